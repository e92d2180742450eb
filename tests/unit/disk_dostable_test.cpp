// The partitioning tool's table codec: CHS fields, entry bytes, cylinder scripts, dump lines.
#include <gtest/gtest.h>

#include <string>

#include "disk/dostable.h"

namespace {

DiskGeometry geometry(uint32_t heads, uint32_t sectors, uint64_t cylinders) {
  return DiskGeometry{heads, sectors, cylinders * heads * sectors};
}

std::string hex(const uint8_t* bytes, unsigned count) {
  std::string text;
  char two[4];
  for (unsigned i = 0; i < count; ++i) {
    snprintf(two, sizeof two, "%s%02x", i ? " " : "", bytes[i]);
    text += two;
  }
  return text;
}

}  // namespace

TEST(DiskDosTable, ChsFields) {
  struct Row {
    uint32_t heads, sectors;
    uint64_t sector;
    const char* bytes;  // head, sector | cylinder bits 8-9, cylinder bits 0-7
  };
  const Row rows[] = {
      {255, 63, 0, "00 01 00"},
      {255, 63, 63, "01 01 00"},          // the first partition's start: after the first track
      {255, 63, 16064, "fe 3f 00"},       // last sector of cylinder 0
      {255, 63, 16065, "00 01 01"},
      {255, 63, 256 * 16065, "00 41 00"},  // cylinder 256: bit 8 in the sector byte
      {255, 63, 1023 * 16065, "00 c1 ff"},
      {255, 63, 1023 * 16065 + 16064, "fe ff ff"},
      {255, 63, 1024 * 16065, "fe ff ff"},  // beyond 1023: the largest address
      {255, 63, 4000000000ULL, "fe ff ff"},
      {16, 63, 1008, "00 01 01"},
      {16, 63, 1008 + 63 * 3 + 5, "03 06 01"},
      {64, 32, 2048 * 700 + 32 * 10 + 31, "0a a0 bc"},  // cylinder 700 = 0x2bc
  };
  for (const Row& row : rows) {
    uint8_t out[3];
    encodeChs(row.sector, geometry(row.heads, row.sectors, 2000), out);
    EXPECT_EQ(row.bytes, hex(out, 3)) << row.heads << "x" << row.sectors << " @" << row.sector;
  }
}

TEST(DiskDosTable, EntryBytesFromScripts) {
  struct Row {
    uint32_t heads, sectors, cylinders;
    const char* script;
    const char* entries[4];
  };
  const Row rows[] = {
      {255, 63, 1024, "0,2,83,*\n2,1022,83,-\n0,0,0\n0,0,0\n",
       {"80 01 01 00 83 fe 3f 01 3f 00 00 00 43 7d 00 00",
        "00 00 01 02 83 fe ff ff 82 7d 00 00 7e 86 fa 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
      // One partition over 1023 cylinders of 16x63: ends in cylinder 1022, head 15, sector 63.
      {16, 63, 1023, "0,1023,83,*\n0,0,0\n0,0,0\n0,0,0\n",
       {"80 01 01 00 83 0f ff fe 3f 00 00 00 d1 bb 0f 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
      // A root starting beyond cylinder 1023 has both CHS fields at the largest address.
      {255, 63, 3000, "0,1100,83,*\n1100,1900,83,-\n",
       {"80 01 01 00 83 fe ff ff 3f 00 00 00 0d a5 0d 01",
        "00 fe ff ff 83 fe ff ff 4c a5 0d 01 6c c0 d1 01",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
      // Lines past the fourth describe logical partitions that go away; a type other than 83.
      {64, 32, 100, "0,0,0\n10,20,b\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n",
       {"00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "00 00 01 0a 0b 3f 20 1d 00 50 00 00 00 a0 00 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
  };
  for (const Row& row : rows) {
    DiskGeometry g = geometry(row.heads, row.sectors, row.cylinders);
    TableEntry entries[4];
    std::string error;
    ASSERT_TRUE(parseCylinderScript(row.script, g, entries, error)) << row.script << error;
    for (unsigned i = 0; i < 4; ++i) {
      uint8_t bytes[16];
      encodeEntry(entries[i], g, bytes);
      EXPECT_EQ(row.entries[i], hex(bytes, 16)) << row.script << " entry " << i + 1;
      TableEntry back = decodeEntry(bytes);
      EXPECT_EQ(entries[i].start * (entries[i].size != 0), back.start);
      EXPECT_EQ(entries[i].size, back.size);
    }
  }
}

TEST(DiskDosTable, ScriptsRefused) {
  struct Row {
    const char* script;
    const char* error;
  };
  const Row rows[] = {
      {"0,1001,83,*\n", "line 1: partition beyond the end of the drive"},
      {"1000,1,83\n", "line 1: partition beyond the end of the drive"},
      {"0,500,83,*\n499,10,83\n", "line 2: partition overlaps another"},
      {"0,x,83\n", "line 1: bad size"},
      {"-1,5,83\n", "line 1: bad start"},
      {"0,5,zz\n", "line 1: bad type"},
      {"0,5,100\n", "line 1: bad type"},
      {"0,5,83,+\n", "line 1: bad flag (\"*\" or \"-\")"},
      {"0,5,83,*,9\n", "line 1: more than four fields"},
      {"0,1,83\n1,1,83\n2,1,83\n3,1,83\n4,1,83\n",
       "line 5: only the four primary partitions can be made"},
      {"99999999999999999999,1,83\n", "line 1: bad start"},
  };
  DiskGeometry g = geometry(255, 63, 1000);
  for (const Row& row : rows) {
    TableEntry entries[4];
    std::string error;
    EXPECT_FALSE(parseCylinderScript(row.script, g, entries, error)) << row.script;
    EXPECT_EQ(row.error, error) << row.script;
  }
  // A drive smaller than one cylinder has nothing to partition.
  TableEntry entries[4];
  std::string error;
  EXPECT_FALSE(parseCylinderScript("0,1,83\n", DiskGeometry{255, 63, 16064}, entries, error));
  // Sectors beyond what 32-bit table fields address (a drive above 2 TiB).
  EXPECT_FALSE(parseCylinderScript("0,300000,83\n", geometry(255, 63, 300000), entries, error));
  EXPECT_EQ("line 1: partition beyond what the table can address", error);
}

TEST(DiskDosTable, ScriptDefaults) {
  DiskGeometry g = geometry(255, 63, 100);
  TableEntry entries[4];
  std::string error;
  // An empty size runs to the end, an empty start follows the previous partition, blank lines
  // and comments are passed over, type defaults to 83.
  ASSERT_TRUE(parseCylinderScript("# layout\n0,10,83,*\n\n,,\n", g, entries, error)) << error;
  EXPECT_EQ(63u, entries[0].start);
  EXPECT_TRUE(entries[0].bootable);
  EXPECT_EQ(10u * 16065, entries[1].start);
  EXPECT_EQ(90u * 16065, entries[1].size);
  EXPECT_EQ(0x83, entries[1].type);
  EXPECT_FALSE(entries[1].bootable);
  EXPECT_EQ(0u, entries[2].size);
}

TEST(DiskDosTable, DumpLinesAndNames) {
  DiskGeometry g = geometry(255, 63, 1024);
  EXPECT_EQ("/dev/hda1 : start=        0, size=        2, Id=83, bootable\n",
            dumpLine("/dev/hda", 1, TableEntry{true, 0x83, 63, 32067}, g, true));
  EXPECT_EQ("/dev/hda1 : start=       63, size=    32067, Id=83, bootable\n",
            dumpLine("/dev/hda", 1, TableEntry{true, 0x83, 63, 32067}, g, false));
  EXPECT_EQ("/dev/hda2 : start=        2, size=     1022, Id=83\n",
            dumpLine("/dev/hda", 2, TableEntry{false, 0x83, 32130, 16418430}, g, true));
  EXPECT_EQ("/dev/loop7p3 : start=        0, size=        0, Id= 0\n",
            dumpLine("/dev/loop7", 3, TableEntry{false, 0, 0, 0}, g, true));
  EXPECT_EQ("/dev/sdb12", partitionPath("/dev/sdb", 12));
  EXPECT_EQ("/dev/loop0p1", partitionPath("/dev/loop0", 1));
  EXPECT_EQ("/dev/mmcblk0p2", partitionPath("/dev/mmcblk0", 2));
}
