// The protocol client: broadcasts that find a server, exchanges with it, and file transfer.
#include "netinstall/client.h"

#include <cerrno>
#include <cstring>
#include <sys/select.h>
#include <sys/utsname.h>

#include "disk/retry.h"

// Loops until the conversation accepts a packet or the deadline passes. Packets that are rejected
// do not extend the wait. With a 1,000,000 µs timeout, a rejected packet at 300,000 µs leaves
// 700,000 µs for the next wait. A timed-out waitPacket gives -1, which accept refuses, so control
// falls through to the deadline check.
int awaitAccepted(NetInterface& interface, NetConversation& conversation, NetPacket& reply,
                  uint32_t timeoutMicros) {
  int64_t deadline = nowMicros() + timeoutMicros;
  uint32_t remaining = timeoutMicros;
  for (;;) {
    int n = interface.waitPacket(reply.bytes, remaining);
    // A datagram cut to the buffer counts as too short: it is not the packet it claims to be.
    if (conversation.accept(reply, interface.lastCut ? -1 : n)) return n;
    int64_t now = nowMicros();
    if (now >= deadline) return -1;
    remaining = static_cast<uint32_t>(deadline - now);
  }
}

int exchange(NetInterface& interface, NetConversation& conversation, const NetPacket& request,
             NetPacket& reply, uint32_t timeoutMicros, int attempts) {
  unsigned length = HEADER_SIZE + request.dataLength();
  // Each attempt gets the full timeout. With REPLY_TIMEOUT and TRANSFER_ATTEMPTS, a RETR can wait
  // about 30 seconds in total. A short send ends the exchange at once, with no retry.
  for (int attempt = 0; attempt < attempts; attempt++) {
    // The request was stamped once: every copy carries the same sequence number, which is
    // how the server knows a repetition from a new request.
    if (interface.send(request.bytes, length) < static_cast<int>(length)) return -1;
    int n = awaitAccepted(interface, conversation, reply, timeoutMicros);
    if (n >= 0) return n;
  }
  return -1;
}

FileTransfer::FileTransfer(NetInterface* interface, NetConversation* conversation)
    : size(0), blockLength(0), readPosition(0), interface(interface), conversation(conversation) {
  name[0] = 0;
  // A cleared reply has data length 0, so a fresh transfer starts with blockLength equal to
  // readPosition.
  reply.clear();
}

// One RETR exchange into the reply; the reply's length or -1.
int FileTransfer::requestNext() {
  NetPacket request;
  request.clear();
  unsigned length = writeTag(request, "RETR");
  conversation->stamp(request, length);
  return exchange(*interface, *conversation, request, reply, REPLY_TIMEOUT, TRANSFER_ATTEMPTS);
}

bool FileTransfer::requestHeader() {
  // The block state is reset so that the first read after a header requests a new block. The name
  // is emptied so that a failed request leaves it empty.
  size = 0;
  blockLength = 0;
  readPosition = 0;
  name[0] = 0;
  // A successful exchange returns at least HEADER_SIZE, because accept refuses anything shorter,
  // so this test only catches -1.
  if (requestNext() <= 0) return false;
  // Anything but a FILE header (or a broken one) ends the list.
  return parseFileHeader(reply.data(), reply.dataLength(), name, size);
}

int FileTransfer::read(void* buffer, unsigned length) {
  // Bytes are served from the current reply until it is used up, and only then is another RETR
  // sent. A 4076-byte block read 1000 bytes at a time gives 1000 four times, then 76, then a new
  // request.
  if (readPosition == blockLength) {
    if (requestNext() <= 0) return -1;
    blockLength = reply.dataLength();
    readPosition = 0;
    // A reply with no data marks the end of the file, and read returns 0.
    if (blockLength == 0) return 0;
  }
  uint32_t n = blockLength - readPosition;
  if (length < n) n = length;
  memcpy(buffer, reply.data() + readPosition, n);
  readPosition += n;
  return static_cast<int>(n);
}

InstallClient::InstallClient()
    : count(0), interfaces(nullptr), chosen(-1), transfer(nullptr), broadcasts(0) {
  conversation.clear();
  discoveryWait.tv_sec = 0;
  discoveryWait.tv_usec = 0;
}

InstallClient::~InstallClient() {
  delete transfer;
  closeInterfaces(interfaces, count);
}

// If no card opens, openInterfaces leaves count at 0 and the table null, so hasInterfaces then
// reports false.
void InstallClient::init() {
  conversation.clear();
  delete transfer;
  transfer = nullptr;
  closeInterfaces(interfaces, count);
  interfaces = openInterfaces(count);
  broadcasts = 0;
  discoveryWait.tv_sec = 0;
  discoveryWait.tv_usec = 0;
  chosen = -1;
}

const char* InstallClient::interfaceAddressText(uint32_t index) const {
  if (index >= count) return nullptr;
  return macText(interfaces[index]->hardwareAddress);
}

const char* InstallClient::serverAddressText() const {
  return macText(conversation.peer);
}

bool InstallClient::broadcast(NetPacket& packet, unsigned dataLength) {
  // Cards that appeared since the start (a late driver, a cable plugged in) join here.
  if (++broadcasts >= RESCAN_INTERVAL) {
    closeInterfaces(interfaces, count);
    interfaces = openInterfaces(count);
    broadcasts = 0;
  }
  discoveryWait.tv_sec = DISCOVERY_WAIT;
  discoveryWait.tv_usec = 0;
  chosen = -1;
  conversation.reset();
  // With peer zeroed, stamp writes an all-zero destination, and accept will take a reply from any
  // server.
  memset(conversation.peer, 0, MAC_SIZE);
  for (uint32_t i = 0; i < count; i++) {
    // Each copy carries the sending card's own hardware address as its source.
    memcpy(conversation.own, interfaces[i]->hardwareAddress, MAC_SIZE);
    conversation.stamp(packet, dataLength);
    // Every copy is sequence 1: the answer to a broadcast starts the conversation afresh.
    conversation.reset();
    // The first failed send stops the loop, so later cards send nothing.
    if (interfaces[i]->send(packet.bytes, dataLength + HEADER_SIZE) < 0) return false;
  }
  return true;
}

// discoveryWait is shared by every select in this window, and select subtracts the time it waited.
// The window therefore lasts DISCOVERY_WAIT seconds in total, however many packets are rejected
// along the way.
bool InstallClient::waitForAnswer(NetPacket& packet, const char* tag) {
  for (;;) {
    fd_set readable;
    // The set is rebuilt for every call: select leaves it undefined when interrupted.
    int ready = retryOnEintr([&] {
      int highest = -1;
      FD_ZERO(&readable);
      for (uint32_t i = 0; i < count; i++) {
        int s = interfaces[i]->socket;
        // Descriptors outside 1 to FD_SETSIZE-1 are skipped, because FD_SET cannot hold them.
        if (s <= 0 || s >= FD_SETSIZE) continue;
        FD_SET(s, &readable);
        if (s > highest) highest = s;
      }
      return select(highest + 1, &readable, nullptr, nullptr, &discoveryWait);
    });
    // A result of 0 means the window ran out; a negative result is an error from select. Either
    // way the caller broadcasts again.
    if (ready <= 0) return false;

    for (uint32_t i = 0; i < count; i++) {
      NetInterface* interface = interfaces[i];
      if (interface->socket <= 0 || interface->socket >= FD_SETSIZE ||
          !FD_ISSET(interface->socket, &readable))
        continue;
      int n;
      // The socket is non-blocking, so this loop reads until receive returns -1.
      while ((n = interface->receive(packet.bytes)) > 0) {
        // own and peer are set before accept, which compares the destination with own and allows a
        // zero destination only while peer is zero.
        memset(conversation.peer, 0, MAC_SIZE);
        memcpy(conversation.own, interface->hardwareAddress, MAC_SIZE);
        if (!conversation.accept(packet, interface->lastCut ? -1 : n)) continue;
        // An accepted packet that is no answer still used up this window's sequence 1.
        if (isZeroAddress(packet.destination()) || packet.dataLength() == 0 ||
            !packet.hasTag(tag))
          continue;
        // The server's address becomes peer, so later stamps are addressed to it alone.
        chosen = static_cast<int>(i);
        memcpy(conversation.peer, packet.source(), MAC_SIZE);
        return true;
      }
    }
  }
}

void InstallClient::findDriverServer() {
  utsname system;
  // If uname fails, the DRVR request carries an empty release line.
  if (uname(&system) < 0) system.release[0] = 0;
  NetPacket packet;
  for (;;) {
    packet.clear();
    unsigned length = writeDriverRequest(packet, system.release);
    broadcast(packet, length);
    if (waitForAnswer(packet, "OFDR")) return;
  }
}

bool InstallClient::retrieveDrivers() {
  if (!hasInterfaces()) return false;
  findDriverServer();
  // Null arguments fetch only the first FILE header. The result tells whether one arrived.
  return nextFile(nullptr, 0, nullptr);
}

void InstallClient::discover(const char* fieldA, const char* fieldB, const char* label,
                             char* line, unsigned lineSize, bool& keep) {
  keep = false;
  NetPacket packet;
  for (;;) {
    packet.clear();
    unsigned length = writeDiscovery(packet, fieldA, fieldB, label);
    broadcast(packet, length);
    // A broken or oversized offer is as good as none: wait on in the same window.
    while (waitForAnswer(packet, "OFFR")) {
      if (parseOffer(packet.data(), packet.dataLength(), line, lineSize, keep)) return;
    }
  }
}

// Discovery and the YACK confirmation repeat until a confirmation succeeds. The function returns
// false only when there are no interfaces.
bool InstallClient::connect(const char* fieldA, const char* fieldB, const char* label,
                            char* line, unsigned lineSize, bool& keep) {
  if (!hasInterfaces()) return false;
  for (;;) {
    discover(fieldA, fieldB, label, line, lineSize, keep);
    NetPacket request, reply;
    request.clear();
    unsigned length = writeTag(request, "YACK\n");
    // After broadcast, sent is 0. Accepting the offer raised received to 1. So YACK goes out as
    // sequence 1 with acknowledgement 1.
    conversation.stamp(request, length);
    reply.clear();
    if (exchange(*interfaces[chosen], conversation, request, reply, REPLY_TIMEOUT,
                 CONFIRM_ATTEMPTS) >= 0)
      return true;
  }
}

bool InstallClient::requestStart() {
  // This guard rejects a call made before connect has chosen a card.
  if (chosen < 0 || static_cast<uint32_t>(chosen) >= count) return false;
  NetPacket request, reply;
  request.clear();
  unsigned length = writeTag(request, "STRT");
  conversation.stamp(request, length);
  reply.clear();
  return exchange(*interfaces[chosen], conversation, request, reply, REPLY_TIMEOUT,
                  CONFIRM_ATTEMPTS) > 0;
}

bool InstallClient::nextFile(char* name, unsigned nameSize, int* size) {
  delete transfer;
  transfer = nullptr;
  if (chosen < 0 || static_cast<uint32_t>(chosen) >= count) return false;
  // The transfer holds a pointer to this conversation, so its RETR sequence numbers continue the
  // same count.
  transfer = new FileTransfer(interfaces[chosen], &conversation);
  if (!transfer->requestHeader()) return false;
  if (size) *size = transfer->size;
  if (name && nameSize) {
    // The name is cut to nameSize - 1 characters. With nameSize 8, "drivers.tgz" becomes
    // "drivers".
    strncpy(name, transfer->name, nameSize - 1);
    name[nameSize - 1] = 0;
  }
  return true;
}

int InstallClient::read(void* buffer, unsigned length) {
  if (!transfer) return -1;
  return transfer->read(buffer, length);
}

void InstallClient::waitForTermination() {
  if (chosen < 0 || static_cast<uint32_t>(chosen) >= count) return;
  NetInterface& interface = *interfaces[chosen];
  NetPacket request, reply;
  request.clear();
  // WTRM is stamped once, so every resend repeats the same sequence number.
  unsigned length = writeTag(request, "WTRM");
  conversation.stamp(request, length);
  reply.clear();
  for (;;) {
    interface.send(request.bytes, HEADER_SIZE + length);
    timeval budget;
    // The budget is reset only when WTRM is resent. Rejected packets share the same second,
    // because waitPacketOrKey subtracts the time it waits.
    budget.tv_sec = 1;
    budget.tv_usec = 0;
    for (;;) {
      int r = interface.waitPacketOrKey(reply.bytes, budget);
      // -2 means a key arrived on standard input. Timeouts and errors break out and resend the
      // request.
      if (r == -2) return;
      if (r <= 0) break;
      if (!conversation.accept(reply, interface.lastCut ? -1 : r)) continue;
      if (reply.hasTag("TERM")) return;
    }
  }
}
