// Per-client conversation state of the server.
#include "server/session.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// The server address is that of the interface the client came in on, and it is written into every
// reply as its source.
Session::Session(const unsigned char* clientAddress, int interfaceIndex,
                 const unsigned char* serverAddress)
    : interface(interfaceIndex) {
  memcpy(client, clientAddress, MAC_SIZE);
  memcpy(server, serverAddress, MAC_SIZE);
  reply.clear();
}

Session::~Session() {
  closeFile();
}

void Session::closeFile() {
  if (fd >= 0) close(fd);
  fd = -1;
  offset = 0;
}

// sentCounter counts stamped replies: the first gets sequence 1, and once 65535 have gone out
// every further call fails without touching reply.
bool Session::stampReply(unsigned dataLength, uint16_t acknowledgement) {
  // The client can take 65535 packets in one conversation; a 16-bit sequence cannot wrap.
  if (sentCounter >= 0xFFFF) return false;
  sentCounter++;
  memcpy(reply.source(), server, MAC_SIZE);
  memcpy(reply.destination(), client, MAC_SIZE);
  reply.setField(OFF_RESERVED, 0);
  reply.setField(OFF_LENGTH, static_cast<uint16_t>(dataLength));
  reply.setField(OFF_SEQUENCE, static_cast<uint16_t>(sentCounter));
  reply.setField(OFF_ACK, acknowledgement);
  replyLength = HEADER_SIZE + dataLength;
  return true;
}

// Uppercase and colon-separated, 17 characters, as used for the sessions key, e.g.
// 00:1A:2B:3C:4D:5E.
std::string macString(const unsigned char* a) {
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}
