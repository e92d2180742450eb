// Packet layout, stamping, acceptance and the text of the protocol's messages.
#include "netinstall/packet.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void NetPacket::clear() {
  memset(bytes, 0, sizeof bytes);
}

uint16_t NetPacket::field(unsigned offset) const {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

void NetPacket::setField(unsigned offset, uint16_t value) {
  bytes[offset] = static_cast<unsigned char>(value & 0xff);
  bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
}

bool NetPacket::hasTag(const char* tag) const {
  return dataLength() >= 4 && dataLength() <= MAX_DATA && memcmp(data(), tag, 4) == 0;
}

bool isZeroAddress(const unsigned char* address) {
  for (unsigned i = 0; i < MAC_SIZE; i++)
    if (address[i] != 0) return false;
  return true;
}

void NetConversation::reset() {
  sent = 0;
  received = 0;
}

void NetConversation::clear() {
  reset();
  memset(own, 0, sizeof own);
  memset(peer, 0, sizeof peer);
}

void NetConversation::stamp(NetPacket& packet, unsigned dataLength) {
  packet.setField(OFF_LENGTH, static_cast<uint16_t>(dataLength));
  packet.setField(OFF_ACK, static_cast<uint16_t>(received));
  sent++;
  packet.setField(OFF_SEQUENCE, static_cast<uint16_t>(sent));
  memcpy(packet.source(), own, MAC_SIZE);
  memcpy(packet.destination(), peer, MAC_SIZE);
}

// The order of the checks matters: a packet addressed to everyone is only good while no
// server is known, and only the last check changes the conversation.
bool NetConversation::accept(const NetPacket& packet, int n) {
  if (n < static_cast<int>(HEADER_SIZE)) return false;
  if (static_cast<unsigned>(n) - HEADER_SIZE != packet.dataLength()) return false;
  if (memcmp(packet.source(), own, MAC_SIZE) == 0) return false;
  if (isZeroAddress(packet.destination())) {
    if (!isZeroAddress(peer)) return false;
  } else if (memcmp(packet.destination(), own, MAC_SIZE) != 0) {
    return false;
  }
  if (!isZeroAddress(peer) && memcmp(packet.source(), peer, MAC_SIZE) != 0) return false;
  if (packet.acknowledgement() > sent) return false;
  if (packet.sequence() != static_cast<uint64_t>(received) + 1) return false;
  received++;
  return true;
}

// snprintf into the data area; the NUL it writes is counted where the message sends it.
static unsigned writeText(NetPacket& packet, bool withNul, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

static unsigned writeText(NetPacket& packet, bool withNul, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(reinterpret_cast<char*>(packet.data()), MAX_DATA, format, args);
  va_end(args);
  if (n < 0) n = 0;
  // A text cut by the buffer keeps its last byte as the NUL.
  unsigned length = static_cast<unsigned>(n) >= MAX_DATA ? MAX_DATA - 1 : static_cast<unsigned>(n);
  return withNul ? length + 1 : length;
}

unsigned writeDriverRequest(NetPacket& packet, const char* release) {
  return writeText(packet, true, "%s\n%s", "DRVR", release);
}

unsigned writeDiscovery(NetPacket& packet, const char* fieldA, const char* fieldB,
                        const char* label) {
  return writeText(packet, true, "%s\n%s\n%s\n%s\n%s\n", "DSCV", fieldA, fieldB, label, "i386");
}

unsigned writeTag(NetPacket& packet, const char* tag) {
  return writeText(packet, false, "%s", tag);
}

// Position of the next line feed at or after from, or -1.
static long nextLineFeed(const unsigned char* data, unsigned length, unsigned from) {
  for (unsigned i = from; i < length; i++)
    if (data[i] == '\n') return i;
  return -1;
}

bool parseFileHeader(const unsigned char* data, unsigned length, char* name, int& size) {
  size = 0;
  name[0] = 0;
  if (length < 4 || memcmp(data, "FILE", 4) != 0) return false;
  long first = nextLineFeed(data, length, 0);
  if (first < 0) return false;
  long second = nextLineFeed(data, length, first + 1);
  if (second < 0) return false;
  long third = nextLineFeed(data, length, second + 1);
  if (third < 0) return false;

  unsigned nameLength = static_cast<unsigned>(second - first - 1);
  if (nameLength > FILE_NAME_MAX) nameLength = FILE_NAME_MAX;
  memcpy(name, data + first + 1, nameLength);
  name[nameLength] = 0;

  // The size line is read like atoi (leading digits, the rest ignored), but within the
  // data only and without the overflow that atoi leaves undefined.
  char digits[32];
  unsigned sizeLength = static_cast<unsigned>(third - second - 1);
  if (sizeLength > sizeof digits - 1) sizeLength = sizeof digits - 1;
  memcpy(digits, data + second + 1, sizeLength);
  digits[sizeLength] = 0;
  errno = 0;
  long value = strtol(digits, nullptr, 10);
  if (errno == ERANGE || value < 0 || value > INT_MAX) {
    name[0] = 0;
    return false;
  }
  size = static_cast<int>(value);
  return true;
}

bool parseOffer(const unsigned char* data, unsigned length, char* line, unsigned lineSize,
                bool& keep) {
  keep = false;
  long first = nextLineFeed(data, length, 0);
  if (first < 0) return false;
  long second = nextLineFeed(data, length, first + 1);
  if (second < 0) return false;
  unsigned lineLength = static_cast<unsigned>(second - first - 1);
  if (lineSize == 0 || lineLength > lineSize - 1) return false;
  memcpy(line, data + first + 1, lineLength);
  line[lineLength] = 0;
  long third = nextLineFeed(data, length, second + 1);
  keep = third == second + 5 && memcmp(data + second + 1, "keep", 4) == 0;
  return true;
}

// Copies line number `index` (0 = the tag's line) of a text message; false when absent or too long.
static bool textLine(const unsigned char* data, unsigned length, unsigned index, char* out,
                     unsigned outSize) {
  // The client counts its NUL in the data; the text ends there.
  const unsigned char* nul = static_cast<const unsigned char*>(memchr(data, 0, length));
  if (nul) length = static_cast<unsigned>(nul - data);
  unsigned start = 0;
  for (unsigned i = 0; i < index; i++) {
    long feed = nextLineFeed(data, length, start);
    if (feed < 0) return false;
    start = static_cast<unsigned>(feed) + 1;
  }
  long feed = nextLineFeed(data, length, start);
  unsigned end = feed < 0 ? length : static_cast<unsigned>(feed);
  if (end - start > outSize - 1) return false;
  memcpy(out, data + start, end - start);
  out[end - start] = 0;
  return true;
}

bool parseDriverRequest(const unsigned char* data, unsigned length, char* release,
                        unsigned releaseSize) {
  if (length < 5 || memcmp(data, "DRVR\n", 5) != 0) return false;
  return textLine(data, length, 1, release, releaseSize);
}

bool parseDiscoveryLabel(const unsigned char* data, unsigned length, char* label,
                         unsigned labelSize) {
  if (length < 5 || memcmp(data, "DSCV\n", 5) != 0) return false;
  return textLine(data, length, 3, label, labelSize);
}

unsigned writeOffer(NetPacket& packet, const char* line, bool keep) {
  return writeText(packet, false, "OFFR\n%s\n%s", line, keep ? "keep\n" : "");
}

unsigned writeFileHeader(NetPacket& packet, const char* name, long long size) {
  return writeText(packet, false, "FILE\n%s\n%lld\n", name, size);
}
