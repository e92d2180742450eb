// The cylinder scripts of the partition layouts and the mke2fs command lines per layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "disk/drives.h"
#include "disk/filesystems.h"
#include "disk/partition.h"

namespace {

DriveInfo drive(const char* device, uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  DriveInfo d{};
  strcpy(d.device, device);
  setGeometry(d, cylinders, heads * sectors * 512);
  return d;
}

std::string commandLine(const DriveInfo& d, int partition) {
  char* argv[4];
  char path[80];
  if (!mke2fsCommand(d, partition, argv, path, sizeof path)) return "(none)";
  std::string line;
  for (int i = 0; argv[i] != nullptr; ++i) line += (i ? " " : "") + std::string(argv[i]);
  return line;
}

}  // namespace

TEST(DiskPartition, Scripts) {
  struct Row {
    uint32_t cylinders, heads, sectors;
    unsigned oldEntries;
    const char* script;
  };
  const Row rows[] = {
      // One partition, whole drive, old table of four entries.
      {1023, 255, 63, 4, "0,1023,83,*\n0,0,0\n0,0,0\n0,0,0\n"},
      // Two partitions: boot of 2 cylinders at 255x63, the root over the rest.
      {1024, 255, 63, 4, "0,2,83,*\n2,1022,83,-\n0,0,0\n0,0,0\n"},
      // No old table: only the entry lines.
      {1023, 255, 63, 0, "0,1023,83,*\n"},
      {2000, 16, 63, 0, "0,21,83,*\n21,1979,83,-\n"},
      {1024, 64, 32, 1, "0,10,83,*\n10,1014,83,-\n"},
      {1024, 64, 32, 2, "0,10,83,*\n10,1014,83,-\n"},
      {1024, 64, 32, 3, "0,10,83,*\n10,1014,83,-\n0,0,0\n"},
      {80, 64, 32, 1, "0,80,83,*\n"},
      // Logical partitions: six dump lines, so entries 2 to 6 are emptied.
      {100, 255, 63, 6, "0,100,83,*\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n"},
      {4000, 255, 63, 7, "0,2,83,*\n2,3998,83,-\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n0,0,0\n"},
      // A boot partition that would swallow the drive: no script rather than a wrapped size.
      {1024, 1, 1, 4, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.script,
              partitionScript(drive("/dev/hda", row.cylinders, row.heads, row.sectors),
                              row.oldEntries))
        << row.cylinders << " cylinders, " << row.heads << "x" << row.sectors << ", "
        << row.oldEntries << " old entries";
  }
  DriveInfo noGeometry{};
  strcpy(noGeometry.device, "/dev/hda");
  noGeometry.cylinders = 2000;
  noGeometry.twoPartitions = true;
  EXPECT_EQ("", partitionScript(noGeometry, 4));
}

TEST(DiskFilesystems, Mke2fsCommandLines) {
  struct Row {
    const char* device;
    uint32_t cylinders, heads, sectors;
    const char* first;
    const char* second;
  };
  const Row rows[] = {
      // One partition without journal: exactly 40 MiB.
      {"/dev/hda", 80, 64, 16, "/sbin/mke2fs /dev/hda1", nullptr},
      // One partition with journal.
      {"/dev/hda", 81, 64, 16, "/sbin/mke2fs -j /dev/hda1", nullptr},
      // Two partitions without journal (1024 cylinders of 40 KiB).
      {"/dev/sdb", 1024, 1, 80, "/sbin/mke2fs /dev/sdb1", "/sbin/mke2fs /dev/sdb2"},
      // Two partitions with journal: only the root gets one.
      {"/dev/sda", 1024, 255, 63, "/sbin/mke2fs /dev/sda1", "/sbin/mke2fs -j /dev/sda2"},
  };
  for (const Row& row : rows) {
    DriveInfo d = drive(row.device, row.cylinders, row.heads, row.sectors);
    EXPECT_EQ(row.first, commandLine(d, 1)) << row.cylinders;
    if (row.second) {
      EXPECT_TRUE(d.twoPartitions);
      EXPECT_EQ(row.second, commandLine(d, 2)) << row.cylinders;
    } else {
      EXPECT_FALSE(d.twoPartitions);
    }
  }
  // The longest device name the record holds still fits the 80-character path.
  DriveInfo longest = drive("/dev/abcdefghijklmnopqrstuvwxyz", 1024, 255, 63);
  EXPECT_EQ("/sbin/mke2fs -j /dev/abcdefghijklmnopqrstuvwxyz2", commandLine(longest, 2));
  char* argv[4];
  char small[8];
  EXPECT_FALSE(mke2fsCommand(longest, 1, argv, small, sizeof small));
}
