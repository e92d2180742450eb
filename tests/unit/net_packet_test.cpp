// Packet stamping and acceptance, message text and parsing, file names from the server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netinstall/interfaces.h"
#include "netinstall/packet.h"
#include "netinstall/remote.h"

namespace {

// OWN, SERVER and OTHER differ only in their last byte. ZERO serves as the unset peer of a
// conversation and, as a destination, as a packet sent to anyone, as the case names use it.
const unsigned char OWN[6] = {0x02, 0, 0, 0, 0, 0x01};
const unsigned char SERVER[6] = {0x02, 0, 0, 0, 0, 0x99};
const unsigned char OTHER[6] = {0x02, 0, 0, 0, 0, 0x77};
const unsigned char ZERO[6] = {0, 0, 0, 0, 0, 0};

// Each row sets a conversation's counters and known peer, builds a header, and states whether
// accept must take a reply of n received bytes.
struct AcceptCase {
  const char* name;
  // conversation before
  uint32_t sent, received;
  const unsigned char* peer;
  // packet
  const unsigned char* source;
  const unsigned char* destination;
  int lengthField;  // data length written into the header
  // A header takes 20 bytes, so the rows reject a negative n, an n below 20, and any length field
  // larger than n minus 20: 30 bytes saying 12 would need 32.
  int n;            // what the receive returned
  uint16_t sequence, ack;
  bool accepted;
};

// Rules these rows pin down: the sequence must equal received plus one, and the ack may not exceed
// sent. While the peer is ZERO the source may not be our own address, and the destination may be
// our own or zero. Once a peer is known, the source must be that peer and the destination must be
// our own address.
const AcceptCase acceptCases[] = {
    // name                         sent rcv peer    source  dest    len  n    seq ack  ok
    {"good reply to broadcast",      0,  0,  ZERO,   SERVER, OWN,    4,   24,  1,  0,   true},
    {"broadcast reply to anyone",    0,  0,  ZERO,   SERVER, ZERO,   4,   24,  1,  0,   true},
    {"receive failed",               0,  0,  ZERO,   SERVER, OWN,    0,   -1,  1,  0,   false},
    {"19 bytes",                     0,  0,  ZERO,   SERVER, OWN,    0,   19,  1,  0,   false},
    {"exactly a header",             0,  0,  ZERO,   SERVER, OWN,    0,   20,  1,  0,   true},
    {"30 bytes saying 12",           0,  0,  ZERO,   SERVER, OWN,    12,  30,  1,  0,   false},
    {"own broadcast come back",      0,  0,  ZERO,   OWN,    ZERO,   4,   24,  1,  0,   false},
    {"for another client",           0,  0,  ZERO,   SERVER, OTHER,  4,   24,  1,  0,   false},
    {"to anyone, server known",      3,  3,  SERVER, SERVER, ZERO,   4,   24,  4,  3,   false},
    {"from another host",            3,  3,  SERVER, OTHER,  OWN,    4,   24,  4,  3,   false},
    {"from the known server",        3,  3,  SERVER, SERVER, OWN,    4,   24,  4,  3,   true},
    {"ack ahead of sent",            0,  0,  ZERO,   SERVER, OWN,    4,   24,  1,  1,   false},
    {"ack behind sent",              5,  4,  SERVER, SERVER, OWN,    4,   24,  5,  2,   true},
    {"repeated sequence",            3,  3,  SERVER, SERVER, OWN,    4,   24,  3,  3,   false},
    {"skipped sequence",             1,  1,  SERVER, SERVER, OWN,    4,   24,  3,  1,   false},
    {"next sequence",                1,  1,  SERVER, SERVER, OWN,    4,   24,  2,  1,   true},
    // Length is checked before the source: a bad length from ourselves is still just bad.
    {"own packet with bad length",   0,  0,  ZERO,   OWN,    ZERO,   9,   24,  1,  0,   false},
    // The 16-bit sequence is compared with the 32-bit sum: past 65535 nothing fits.
    {"counter past 16 bits",         70000, 65535, SERVER, SERVER, OWN, 4, 24, 0, 0,   false},
};

// A fresh cleared conversation per row keeps counters and peer from carrying over between rows.
TEST(NetPacket, AcceptanceTable) {
  for (const AcceptCase& c : acceptCases) {
    NetConversation conversation;
    conversation.clear();
    conversation.sent = c.sent;
    conversation.received = c.received;
    memcpy(conversation.own, OWN, 6);
    memcpy(conversation.peer, c.peer, 6);
    NetPacket packet;
    packet.clear();
    memcpy(packet.source(), c.source, 6);
    memcpy(packet.destination(), c.destination, 6);
    packet.setField(OFF_LENGTH, static_cast<uint16_t>(c.lengthField));
    packet.setField(OFF_SEQUENCE, c.sequence);
    packet.setField(OFF_ACK, c.ack);
    EXPECT_EQ(conversation.accept(packet, c.n), c.accepted) << c.name;
    // Acceptance counts one more received packet and leaves sent untouched; a rejection changes
    // neither.
    EXPECT_EQ(conversation.received, c.received + (c.accepted ? 1 : 0)) << c.name;
    EXPECT_EQ(conversation.sent, c.sent) << c.name;
  }
}

// A reply that skips ahead is not held for later: 3 is refused while received is 1. After 2 is
// accepted, the same 3 becomes the next one and is taken, and a second copy is then a repeat.
TEST(NetPacket, SkippedSequenceThenTheMissingOne) {
  NetConversation conversation;
  conversation.clear();
  memcpy(conversation.own, OWN, 6);
  memcpy(conversation.peer, SERVER, 6);
  conversation.sent = 3;
  conversation.received = 1;
  NetPacket packet;
  packet.clear();
  memcpy(packet.source(), SERVER, 6);
  memcpy(packet.destination(), OWN, 6);
  packet.setField(OFF_SEQUENCE, 3);
  EXPECT_FALSE(conversation.accept(packet, 20));
  EXPECT_EQ(conversation.received, 1u);
  packet.setField(OFF_SEQUENCE, 2);
  EXPECT_TRUE(conversation.accept(packet, 20));
  packet.setField(OFF_SEQUENCE, 3);
  EXPECT_TRUE(conversation.accept(packet, 20));
  EXPECT_FALSE(conversation.accept(packet, 20));  // the same reply twice
  EXPECT_EQ(conversation.received, 3u);
}

// From the expected bytes: the first six hold our own address and the next six the peer's. Byte 13
// is zero, and length, sent and received follow low byte first. sent is raised before it is
// written, so 0x1233 goes out as 0x34 0x12.
TEST(NetPacket, StampWritesTheHeaderLittleEndian) {
  NetConversation conversation;
  conversation.clear();
  memcpy(conversation.own, OWN, 6);
  memcpy(conversation.peer, SERVER, 6);
  conversation.sent = 0x1233;
  conversation.received = 0xABCD;
  NetPacket packet;
  packet.clear();
  // clear() zeroes the header, so this 0x55 surviving shows stamp does not write byte 12.
  packet.bytes[12] = 0x55;  // the reserved field is left alone
  conversation.stamp(packet, 0x0102);
  const unsigned char expected[20] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x99,
                                      0x55, 0, 0x02, 0x01, 0x34, 0x12, 0xCD, 0xAB};
  EXPECT_EQ(0, memcmp(packet.bytes, expected, 20));
  EXPECT_EQ(conversation.sent, 0x1234u);
}

TEST(NetPacket, MessageText) {
  NetPacket packet;
  packet.clear();
  // "DRVR\n" (5) plus "2.6.35" (6) plus the closing NUL gives 12, so the returned length counts
  // the NUL.
  unsigned length = writeDriverRequest(packet, "2.6.35");
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(0, memcmp(packet.data(), "DRVR\n2.6.35\0", 12));

  packet.clear();
  // The fields are written one per line, with "i386" appended as the last line. An empty first
  // field still yields its own empty line, and the length again includes the NUL.
  length = writeDiscovery(packet, "", "line of offer", "MyRouter1");
  std::string text("DSCV\n\nline of offer\nMyRouter1\ni386\n");
  EXPECT_EQ(length, text.size() + 1);
  EXPECT_EQ(0, memcmp(packet.data(), text.c_str(), text.size() + 1));

  packet.clear();
  // writeTag returns the tag's length without the NUL it writes after it. The second call starts
  // again at the data and its NUL lands on the first tag's line feed.
  EXPECT_EQ(writeTag(packet, "YACK\n"), 5u);
  EXPECT_EQ(writeTag(packet, "RETR"), 4u);
  EXPECT_EQ(0, memcmp(packet.data(), "RETR\0", 5));

  // A field B of the largest size still fits, NUL and all.
  packet.clear();
  std::string longLine(511, 'b');
  // The length works out to 5 + 9 + 512 + 32 + 5 + 1 = 564: each field counts its line feed, and
  // the NUL is counted once at the end.
  length = writeDiscovery(packet, "12345678", longLine.c_str(), std::string(31, 'L').c_str());
  EXPECT_EQ(length, 5 + 9 + 512 + 32 + 5 + 1u);
}

struct FileCase {
  const char* name;
  std::string data;
  bool ok;
  const char* fileName;
  int size;
};

// From these rows, the size is read as digits up to the first other character, and an empty size
// line reads as 0. A line feed must follow the size, and a negative or overflowing size is
// refused. A name longer than the buffer is cut to the expected string rather than refused.
const FileCase fileCases[] = {
    {"ordinary", std::string("FILE\nsystem.qpk\n700\n"), true, "system.qpk", 700},
    {"trailing text after digits", std::string("FILE\na.scr\n12abc\n"), true, "a.scr", 12},
    {"empty size line", std::string("FILE\na\n\n"), true, "a", 0},
    {"no size line", std::string("FILE\nsystem.qpk\n"), false, "", 0},
    {"no line feed after size", std::string("FILE\nsystem.qpk\n700"), false, "", 0},
    {"only the tag", std::string("FILE"), false, "", 0},
    {"negative size", std::string("FILE\nx\n-1\n"), false, "", 0},
    {"size beyond int", std::string("FILE\nx\n99999999999999999999\n"), false, "", 0},
    {"not a FILE", std::string("DONE\nx\n1\n"), false, "", 0},
    {"name of 90 characters", "FILE\n" + std::string(90, 'n') + "\n5\n", true,
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 5},
};

TEST(NetPacket, FileHeaderTable) {
  for (const FileCase& c : fileCases) {
    char name[FILE_NAME_MAX + 1];
    // No case expects -5, so a success that leaves size unwritten fails the size check.
    int size = -5;
    bool ok = parseFileHeader(reinterpret_cast<const unsigned char*>(c.data.data()),
                              static_cast<unsigned>(c.data.size()), name, size);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_STREQ(name, c.fileName) << c.name;
      EXPECT_EQ(size, c.size) << c.name;
    }
  }
}

TEST(NetPacket, FileHeaderReadOnlyWithinItsLength) {
  // The bytes after the data length are not part of the message.
  std::string data("FILE\nabc\n700\n");
  char name[FILE_NAME_MAX + 1];
  int size;
  // The string is 13 bytes. Passing 12 drops the line feed after 700, which must then fail as a
  // missing line feed does.
  EXPECT_FALSE(parseFileHeader(reinterpret_cast<const unsigned char*>(data.data()), 12, name, size));
}

struct OfferCase {
  const char* name;
  std::string data;
  bool ok;
  std::string line;
  bool keep;
};

// The keep flag is set only by a line of exactly "keep", lowercase and ended by a line feed. A
// line that does not fit the buffer with its NUL is refused, not shortened: 511 characters fit and
// 512 do not.
const OfferCase offerCases[] = {
    {"line only", "OFFR\nhello\n", true, "hello", false},
    {"keep with line feed", "OFFR\nhello\nkeep\n", true, "hello", true},
    {"keep without line feed", "OFFR\nhello\nkeep", true, "hello", false},
    {"keeps", "OFFR\nhello\nkeeps\n", true, "hello", false},
    {"Keep in capitals", "OFFR\nhello\nKeep\n", true, "hello", false},
    {"empty line", "OFFR\n\n", true, "", false},
    {"511 characters", "OFFR\n" + std::string(511, 'x') + "\n", true, std::string(511, 'x'), false},
    {"512 characters", "OFFR\n" + std::string(512, 'x') + "\n", false, "", false},
    {"no second line feed", "OFFR\nhello", false, "", false},
    {"no line feed", "OFFR", false, "", false},
};

TEST(NetPacket, OfferTable) {
  for (const OfferCase& c : offerCases) {
    char line[OFFER_LINE_SIZE];
    // Starting keep as true shows that parseOffer also clears it when the keep line is absent.
    bool keep = true;
    bool ok = parseOffer(reinterpret_cast<const unsigned char*>(c.data.data()),
                         static_cast<unsigned>(c.data.size()), line, sizeof line, keep);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::string(line), c.line) << c.name;
      EXPECT_EQ(keep, c.keep) << c.name;
    }
  }
}

TEST(NetPacket, TagsAndAddresses) {
  NetPacket packet;
  packet.clear();
  memcpy(packet.data(), "TERMxyz", 7);
  packet.setField(OFF_LENGTH, 3);
  // The data length of 3 is shorter than the four-character tag, so the bytes past it are not
  // looked at.
  EXPECT_FALSE(packet.hasTag("TERM"));  // the tag must lie within the data
  packet.setField(OFF_LENGTH, 7);
  EXPECT_TRUE(packet.hasTag("TERM"));
  EXPECT_TRUE(isZeroAddress(ZERO));
  const unsigned char last[6] = {0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(isZeroAddress(last));
  const unsigned char mac[6] = {0x00, 0x0C, 0x29, 0xAB, 0xCD, 0xEF};
  EXPECT_STREQ(macText(mac), "00:0C:29:AB:CD:EF");
}

TEST(NetPacket, FileNamesThatStayInside) {
  // A ".." is refused only as a whole path component; inside a name such as "a..b.scr" it is
  // allowed. An empty name is refused.
  struct { const char* name; bool inside; } cases[] = {
      {"autorun.scr", true},   {"etc/x.scr", true},     {"..scr", true},
      {"a..b.scr", true},      {"../x.scr", false},     {"a/../../x.scr", false},
      {"a/..", false},         {"..", false},           {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(nameStaysInside(c.name), c.inside) << c.name;
}

TEST(NetPacket, LabelsAndScripts) {
  // Spaces, tabs, CR and LF are removed, and both bytes of the two-byte é go with them. Letters,
  // digits and the punctuation shown stay.
  struct { const char* line; const char* label; } labels[] = {
      {"  My Router 1\n", "MyRouter1"},
      {"a\tb\r\n", "ab"},
      {"caf\xc3\xa9-1", "caf-1"},
      {"  \n", ""},
      {"x.y/z:!", "x.y/z:!"},
  };
  for (auto& c : labels) {
    char buffer[64];
    strcpy(buffer, c.line);
    keepLabelCharacters(buffer);
    EXPECT_STREQ(buffer, c.label) << c.line;
  }
  // Only a lowercase ".scr" ending with at least one character before it counts as a configuration
  // script.
  struct { const char* name; bool script; } names[] = {
      {"autorun.scr", true}, {"a.scr", true}, {".scr", false}, {"config.SCR", false},
      {"scr", false},        {"x.scr.qpk", false},
  };
  for (auto& c : names) EXPECT_EQ(isConfigurationScript(c.name), c.script) << c.name;
}

}  // namespace
