// Packet acceptance with the FILE, OFFR, DRVR and DSCV readers, fed with hostile datagrams.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netinstall/packet.h"

namespace {

const unsigned char CLIENT[MAC_SIZE] = {2, 0, 0, 0, 0, 1};
const unsigned char SERVER[MAC_SIZE] = {2, 0, 0, 0, 1, 1};

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the conversation's state; the rest is the datagram as received.
  uint8_t mode = data[0];
  data++;
  size--;

  NetConversation conversation;
  conversation.clear();
  memcpy(conversation.own, CLIENT, MAC_SIZE);
  if (mode & 1) memcpy(conversation.peer, SERVER, MAC_SIZE);
  conversation.sent = (mode >> 1) & 7;
  conversation.received = (mode >> 4) & 3;
  if (mode & 0x40) conversation.received = 0xFFFF;

  NetPacket packet;
  packet.clear();
  size_t kept = size < PACKET_SIZE ? size : PACKET_SIZE;
  memcpy(packet.bytes, data, kept);
  // A datagram longer than the buffer arrives cut to the buffer, as recvfrom returns it.
  int n = static_cast<int>(kept);
  if (mode & 0x80) n = -1;
  NetConversation before = conversation;
  bool accepted = conversation.accept(packet, n);
  if (accepted) {
    check(n >= static_cast<int>(HEADER_SIZE));
    check(static_cast<unsigned>(n) - HEADER_SIZE == packet.dataLength());
    check(packet.dataLength() <= MAX_DATA);
    check(conversation.received == before.received + 1);
  } else {
    check(memcmp(&conversation, &before, sizeof before) == 0);
  }

  // The readers see exactly the data bytes (a heap copy of that size, so that reading one
  // byte too far is caught).
  unsigned length = kept >= HEADER_SIZE ? static_cast<unsigned>(kept - HEADER_SIZE) : 0;
  std::vector<unsigned char> body(packet.data(), packet.data() + length);
  const unsigned char* text = body.empty() ? nullptr : body.data();
  static const unsigned char nothing[1] = {0};
  if (!text) text = nothing;

  char name[FILE_NAME_MAX + 1];
  int fileSize = -1;
  if (parseFileHeader(text, length, name, fileSize)) {
    check(strlen(name) <= FILE_NAME_MAX);
    check(fileSize >= 0);
  }

  unsigned lineSize = 1 + (mode % 64) * 8;
  std::vector<char> line(lineSize);
  bool keep = true;
  if (parseOffer(text, length, line.data(), lineSize, keep)) check(strlen(line.data()) < lineSize);
  char offer[OFFER_LINE_SIZE];
  if (parseOffer(text, length, offer, sizeof offer, keep)) check(strlen(offer) < sizeof offer);

  char release[65];
  if (parseDriverRequest(text, length, release, sizeof release)) check(strlen(release) < sizeof release);
  char label[32];
  if (parseDiscoveryLabel(text, length, label, sizeof label)) check(strlen(label) < sizeof label);

  // What the server writes back from what it read must still be one well-formed datagram.
  NetPacket reply;
  reply.clear();
  if (parseDiscoveryLabel(text, length, label, sizeof label)) {
    unsigned written = writeOffer(reply, label, mode & 1);
    check(written <= MAX_DATA);
    char back[OFFER_LINE_SIZE];
    check(parseOffer(reply.data(), written, back, sizeof back, keep));
    check(strcmp(back, label) == 0 && keep == static_cast<bool>(mode & 1));
  }
  if (length > 0 && length < 200) {
    std::string asName(reinterpret_cast<const char*>(text), length);
    asName = asName.substr(0, strcspn(asName.c_str(), "\n"));
    unsigned written = writeFileHeader(reply, asName.c_str(), static_cast<long long>(length));
    check(written <= MAX_DATA);
    size_t nameLength = strlen(asName.c_str());
    if (nameLength <= FILE_NAME_MAX) {
      check(parseFileHeader(reply.data(), written, name, fileSize));
      check(strcmp(name, asName.c_str()) == 0 && fileSize == static_cast<int>(length));
    }
  }
  return 0;
}
