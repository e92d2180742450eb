// The installation protocol's packet: header layout, stamping and acceptance, and the messages.
#pragma once
#include <cstdint>

const unsigned PACKET_SIZE = 4096;   // largest datagram
const unsigned HEADER_SIZE = 20;
const unsigned MAX_DATA = PACKET_SIZE - HEADER_SIZE;  // 4076
const unsigned MAC_SIZE = 6;
const unsigned FILE_NAME_MAX = 80;   // characters of a file name kept from a FILE header
const unsigned OFFER_LINE_SIZE = 512;

// Header offsets. Integers are little-endian on the wire whatever the host's order.
const unsigned OFF_SOURCE = 0;
const unsigned OFF_DESTINATION = 6;
const unsigned OFF_RESERVED = 12;
const unsigned OFF_LENGTH = 14;
const unsigned OFF_SEQUENCE = 16;
const unsigned OFF_ACK = 18;

struct NetPacket {
  unsigned char bytes[PACKET_SIZE];

  void clear();
  unsigned char* source() { return bytes + OFF_SOURCE; }
  unsigned char* destination() { return bytes + OFF_DESTINATION; }
  unsigned char* data() { return bytes + HEADER_SIZE; }
  const unsigned char* source() const { return bytes + OFF_SOURCE; }
  const unsigned char* destination() const { return bytes + OFF_DESTINATION; }
  const unsigned char* data() const { return bytes + HEADER_SIZE; }
  uint16_t dataLength() const { return field(OFF_LENGTH); }
  uint16_t sequence() const { return field(OFF_SEQUENCE); }
  uint16_t acknowledgement() const { return field(OFF_ACK); }
  uint16_t field(unsigned offset) const;
  void setField(unsigned offset, uint16_t value);
  // True when the data (within its length) begins with the four letters of tag.
  bool hasTag(const char* tag) const;
};

bool isZeroAddress(const unsigned char* address);

// The client's side of one conversation: counters and the two hardware addresses.
class NetConversation {
public:
  uint32_t sent;
  uint32_t received;
  unsigned char own[MAC_SIZE];
  unsigned char peer[MAC_SIZE];

  void reset();
  void clear();
  void stamp(NetPacket& packet, unsigned dataLength);
  // n is what a receive returned (-1 counts as too short).
  bool accept(const NetPacket& packet, int n);
};

// Message builders; each writes the data part and returns its length.
unsigned writeDriverRequest(NetPacket& packet, const char* release);
unsigned writeDiscovery(NetPacket& packet, const char* fieldA, const char* fieldB,
                        const char* label);
unsigned writeTag(NetPacket& packet, const char* tag);  // "YACK\n" style tags include the line feed

// A FILE header: name (at most FILE_NAME_MAX characters kept) and size. False for the end of
// the list: not a FILE message, a missing line feed, or a size that is negative or too large.
bool parseFileHeader(const unsigned char* data, unsigned length, char* name, int& size);
// An OFFR: the text line into line (lineSize with its NUL) and the keep request. False when a
// line feed is missing or the line does not fit.
bool parseOffer(const unsigned char* data, unsigned length, char* line, unsigned lineSize,
                bool& keep);

// The server's side of the same messages.
// DRVR: the kernel release (at most releaseSize - 1 characters); false when malformed.
bool parseDriverRequest(const unsigned char* data, unsigned length, char* release,
                        unsigned releaseSize);
// DSCV: the third line of the fields, the disk label; false when malformed.
bool parseDiscoveryLabel(const unsigned char* data, unsigned length, char* label,
                         unsigned labelSize);
unsigned writeOffer(NetPacket& packet, const char* line, bool keep);
unsigned writeFileHeader(NetPacket& packet, const char* name, long long size);
