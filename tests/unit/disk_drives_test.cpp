// The drive listing parser, the geometry flags and the drive descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk/drives.h"

// Each row pairs one line of the drive listing with whether parseDriveLine accepts it and, if so,
// the device, cylinder count and bytes per cylinder it must yield; rejected rows have an empty
// device and zero numbers.
TEST(DiskDrives, ListingLines) {
  struct Row {
    const char* line;
    bool parsed;
    const char* device;
    // Bytes per cylinder are heads times sectors times 512: 255 x 63 x 512 = 8225280, and 16 x 63
    // x 512 = 516096.
    uint32_t cylinders, cylinderBytes;
  };
  const Row rows[] = {
      {"/dev/hda: 1023 cylinders, 16 heads, 63 sectors/track\n", true, "/dev/hda", 1023, 516096},
      {"/dev/sdb: 16383 cylinders, 255 heads, 63 sectors/track", true, "/dev/sdb", 16383, 8225280},
      // Without the colon the token is the name as it stands.
      {"/dev/hdc 80 cylinders, 64 heads, 32 sectors/track\n", true, "/dev/hdc", 80, 1048576},
      {"/dev/hdd:\n", false, "", 0, 0},
      {"/dev/hdd: 10 cylinders, 16 heads\n", false, "", 0, 0},
      {"/dev/hdd: many cylinders, 16 heads, 63 sectors/track\n", false, "", 0, 0},
      {"Disk /dev/hda: 1023 cylinders, 16 heads, 63 sectors/track\n", false, "", 0, 0},
      {" /dev/hda: 1023 cylinders, 16 heads, 63 sectors/track\n", false, "", 0, 0},
      {"/dev/hda: 1023 cylinders, 0 heads, 63 sectors/track\n", false, "", 0, 0},
      {"/dev/hda: 1023 cylinders, 16 heads, 0 sectors/track\n", false, "", 0, 0},
      // heads*sectors*512 beyond 32 bits: no real drive, never a wrapped cylinder size.
      {"/dev/hda: 10 cylinders, 65536 heads, 65536 sectors/track\n", false, "", 0, 0},
      {"/dev/hda: -28 cylinders, 255 heads, 63 sectors/track\n", false, "", 0, 0},
      {"/dev/hda: 1023 cylinders, -16 heads, 63 sectors/track\n", false, "", 0, 0},
      {"\n", false, "", 0, 0},
      {"", false, "", 0, 0},
      // 31 characters fit the 32-byte record; 32 would lose the terminator.
      {"/dev/abcdefghijklmnopqrstuvwxyz: 5 cylinders, 1 heads, 1 sectors/track", true,
       "/dev/abcdefghijklmnopqrstuvwxyz", 5, 512},
      {"/dev/abcdefghijklmnopqrstuvwxyz0: 5 cylinders, 1 heads, 1 sectors/track", false, "", 0,
       0},
      {"/dev/abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij: 5 "
       "cylinders, 1 heads, 1 sectors/track",
       false, "", 0, 0},
  };
  for (const Row& row : rows) {
    DriveInfo drive;
    // The record starts full of non-zero bytes, so a field the parser forgets to set shows up as a
    // wrong value instead of a lucky zero.
    memset(&drive, 0x5a, sizeof drive);
    // The device field is terminated anyway so that EXPECT_STREQ cannot read past it when a parse
    // leaves the name unset.
    drive.device[sizeof drive.device - 1] = 0;
    bool parsed = parseDriveLine(row.line, drive);
    EXPECT_EQ(row.parsed, parsed) << row.line;
    // Fields are compared only when both sides agree the line parsed; a disagreement has already
    // failed the check above.
    if (!parsed || !row.parsed) continue;
    EXPECT_STREQ(row.device, drive.device) << row.line;
    EXPECT_EQ(row.cylinders, drive.cylinders) << row.line;
    EXPECT_EQ(row.cylinderBytes, drive.cylinderBytes) << row.line;
  }
}

// The rows show setGeometry storing both numbers and deriving the flags: two partitions from 1024
// cylinders up, a journal once cylinders times bytes exceed 40 MiB, e.g. 80 x 524288 = 41943040
// has none while 81 x 524288 = 42467328 has one.
TEST(DiskDrives, GeometryFlags) {
  struct Row {
    uint32_t cylinders, cylinderBytes;
    bool twoPartitions, journal;
  };
  const Row rows[] = {
      {1023, 8225280, false, true},
      {1024, 8225280, true, true},
      {1023, 516096, false, true},
      {1024, 516096, true, true},
      // Exactly 40 MiB has no journal; one byte-cylinder more has.
      {80, 524288, false, false},
      {40960, 1024, true, false},
      {81, 524288, false, true},
      {40961, 1024, true, true},
      // Above 4 GiB the size only fits in 64 bits; in 32 bits these three would wrap to
      // 5,483,008 bytes and to 0.
      {1045, 8225280, true, true},
      {65536, 65536, true, true},
      {4096, 1048576, true, true},
      {0, 0, false, false},
  };
  for (const Row& row : rows) {
    DriveInfo drive{};
    // Both flags start as the opposite of the expected result, so a pass proves setGeometry wrote
    // them rather than leaving them as they were.
    drive.twoPartitions = !row.twoPartitions;
    drive.journal = !row.journal;
    setGeometry(drive, row.cylinders, row.cylinderBytes);
    EXPECT_EQ(row.cylinders, drive.cylinders);
    EXPECT_EQ(row.cylinderBytes, drive.cylinderBytes);
    EXPECT_EQ(row.twoPartitions, drive.twoPartitions) << row.cylinders << "x" << row.cylinderBytes;
    EXPECT_EQ(row.journal, drive.journal) << row.cylinders << "x" << row.cylinderBytes;
  }
}

// The four IDE names and the first eight SATA names map to fixed labels; any other name, a
// partition path or the empty string comes back as given.
TEST(DiskDrives, Descriptions) {
  const char* const rows[][2] = {
      {"/dev/hda", "IDE Primary master (disk C)"}, {"/dev/hdb", "IDE Primary slave (disk D)"},
      {"/dev/hdc", "IDE Secondary master (disk E)"}, {"/dev/hdd", "IDE Secondary slave (disk F)"},
      {"/dev/sda", "SATA 1"}, {"/dev/sdb", "SATA 2"}, {"/dev/sdc", "SATA 3"},
      {"/dev/sdd", "SATA 4"}, {"/dev/sde", "SATA 5"}, {"/dev/sdf", "SATA 6"},
      {"/dev/sdg", "SATA 7"}, {"/dev/sdh", "SATA 8"}, {"/dev/sdi", "/dev/sdi"},
      {"/dev/hda1", "/dev/hda1"}, {"/dev/loop0", "/dev/loop0"}, {"", ""},
  };
  for (const auto& row : rows) EXPECT_STREQ(row[1], driveDescription(row[0])) << row[0];
}
