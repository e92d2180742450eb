// The first sector's layout, the sector reader and writer on real files, and fstab/lilo.conf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk/bootrecord.h"

namespace {

// Returns "<missing>" when the file cannot be opened, so a missing file never compares equal to
// expected or empty text.
std::string readAll(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return "<missing>";
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  fclose(file);
  return text;
}

// Reports success only if every byte was accepted and fclose also succeeded, since buffered data
// may fail to reach the file only at close.
bool writeAll(const std::string& path, const std::vector<unsigned char>& bytes) {
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && ok;
}

// lstat, so a symbolic link counts as present even when its target does not exist.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Makes a fresh directory from the mkdtemp template and removes it recursively on destruction. If
// mkdtemp fails, the path stays empty and nothing is removed.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/disk_bootrecord_test.XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Zeroes the whole DriveInfo so unset fields have a known value. snprintf truncates the device
// name to the field's size.
DriveInfo drive(const char* device, bool twoPartitions, bool journal) {
  DriveInfo info;
  memset(&info, 0, sizeof info);
  snprintf(info.device, sizeof info.device, "%s", device);
  info.twoPartitions = twoPartitions;
  info.journal = journal;
  return info;
}

// A sector whose every byte tells its own offset apart from its neighbours'.
std::vector<unsigned char> patternSector() {
  std::vector<unsigned char> sector(512);
  // Taken mod 256: 7 is odd, so any 256 consecutive offsets get distinct bytes, while offsets 256
  // apart repeat (0 and 256 both hold 3).
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<unsigned char>(i * 7 + 3);
  return sector;
}

// Checks the installer's first-sector layout against the sector it was made from.
void expectLayout(const unsigned char* result, const unsigned char* original) {
  // The five inclusive ranges cover all 512 bytes: 0–183 must equal bootProgram, 184–255 and
  // 336–445 must be zero, and 256–335 and 446–511 must be copied unchanged from the original.
  struct Range {
    size_t from, to;  // inclusive
    enum { PROGRAM, ZERO, KEPT } what;
  };
  const Range ranges[] = {
      {0, 183, Range::PROGRAM}, {184, 255, Range::ZERO}, {256, 335, Range::KEPT},
      {336, 445, Range::ZERO},  {446, 511, Range::KEPT},
  };
  for (const Range& range : ranges) {
    for (size_t i = range.from; i <= range.to; ++i) {
      unsigned char want = range.what == Range::PROGRAM ? bootProgram[i]
                           : range.what == Range::ZERO  ? 0
                                                        : original[i];
      ASSERT_EQ(want, result[i]) << "byte " << i;
    }
  }
}

// "Error loading operating system" is 30 characters, so it occupies 124–153 with its terminator at
// 154 and the second message starts at 155. That one is 24 characters, ending at 179, which leaves
// 180–183 zero.
TEST(DiskBootProgram, MessagesStandWhereTheCodeExpectsThem) {
  EXPECT_STREQ("Error loading operating system", reinterpret_cast<const char*>(bootProgram + 124));
  EXPECT_STREQ("Missing operating system", reinterpret_cast<const char*>(bootProgram + 155));
  for (int i = 180; i < 184; ++i) EXPECT_EQ(0, bootProgram[i]) << "byte " << i;
  // The real program, not an all-zero stand-in: it starts by disabling interrupts.
  EXPECT_EQ(0xFA, bootProgram[0]);
}

TEST(DiskBootSector, ApplyKeepsTableAndSignatureAndClearsTheRest) {
  std::vector<unsigned char> original = patternSector();
  std::vector<unsigned char> sector = original;
  applyBootProgram(sector.data());
  expectLayout(sector.data(), original.data());
}

// The image is much larger than one sector. The checks confirm the layout of the first 512 bytes,
// an unchanged length, and untouched bytes from offset 512 to the end.
TEST(DiskBootSector, InstallRewritesOnlyTheFirstSectorOfAnImage) {
  TempDir dir;
  std::string image = dir.path() + "/disk.img";
  std::vector<unsigned char> disk(64 * 1024);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<unsigned char>(i * 13 + 1);
  ASSERT_TRUE(writeAll(image, disk));

  ASSERT_TRUE(installBootProgram(image.c_str()));

  std::string after = readAll(image);
  ASSERT_EQ(disk.size(), after.size()) << "the image must not be truncated";
  expectLayout(reinterpret_cast<const unsigned char*>(after.data()), disk.data());
  EXPECT_EQ(0, memcmp(after.data() + 512, disk.data() + 512, disk.size() - 512));
}

// With an all-zero source the kept ranges stay zero, so bytes 510 and 511 are checked directly to
// show that no signature is added.
TEST(DiskBootSector, BlankDriveGetsTheProgramButNoTableOrSignature) {
  TempDir dir;
  std::string image = dir.path() + "/blank.img";
  std::vector<unsigned char> blank(4096, 0);
  ASSERT_TRUE(writeAll(image, blank));
  ASSERT_TRUE(installBootProgram(image.c_str()));
  std::string after = readAll(image);
  ASSERT_EQ(blank.size(), after.size());
  expectLayout(reinterpret_cast<const unsigned char*>(after.data()), blank.data());
  EXPECT_EQ(0, after[510]);
  EXPECT_EQ(0, after[511]);
}

// 2048 bytes of 0xEE are more than a sector, so the unchanged size shows the write happens in
// place without truncating.
TEST(DiskBootSector, RoundTripThroughReadAndWrite) {
  TempDir dir;
  std::string image = dir.path() + "/disk.img";
  ASSERT_TRUE(writeAll(image, std::vector<unsigned char>(2048, 0xEE)));
  std::vector<unsigned char> sector = patternSector();
  ASSERT_TRUE(writeBootSector(image.c_str(), sector.data()));
  unsigned char back[512];
  ASSERT_TRUE(readBootSector(image.c_str(), back));
  EXPECT_EQ(0, memcmp(back, sector.data(), 512));
  EXPECT_EQ(2048u, readAll(image).size());
}

// message is matched only as a prefix. The short-read case checks the step name but not the reason
// after it.
struct SectorFailure {
  const char* name;
  std::string (*prepare)(const std::string& dir);  // the device path to use
  bool writing;                                    // writeBootSector, else installBootProgram
  const char* message;                             // start of the stderr line
};

const SectorFailure sectorFailures[] = {
    {"missing device, install", [](const std::string& d) { return d + "/missing"; }, false,
     "could not open MBR: No such file or directory"},
    {"missing device, write", [](const std::string& d) { return d + "/missing"; }, true,
     "could not open MBR: No such file or directory"},
    {"device shorter than a sector",
     [](const std::string& d) {
       std::string path = d + "/short.img";
       writeAll(path, std::vector<unsigned char>(100, 0x11));
       return path;
     },
     false, "could not read MBR: "},
    {"device that is full", [](const std::string&) { return std::string("/dev/full"); }, true,
     "could not write MBR: No space left on device"},
};

TEST(DiskBootSector, FailuresNameTheStepAndChangeNothing) {
  for (const SectorFailure& failure : sectorFailures) {
    SCOPED_TRACE(failure.name);
    TempDir dir;
    std::string device = failure.prepare(dir.path());
    bool isFile = device != "/dev/full";  // which reads as endless zeros
    // For the missing-device cases this stays empty, and the check below then expects the path
    // still not to exist.
    std::string before = isFile && exists(device) ? readAll(device) : "";
    std::vector<unsigned char> sector = patternSector();
    testing::internal::CaptureStderr();
    bool ok = failure.writing ? writeBootSector(device.c_str(), sector.data())
                              : installBootProgram(device.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    // A position of 0 means stderr starts with the message, and the last character must be a
    // newline, so each failure prints one complete line.
    EXPECT_EQ(0u, err.find(failure.message)) << err;
    EXPECT_EQ('\n', err.empty() ? 0 : err.back());
    if (isFile) {
      // Nothing created in place of a missing device, nothing changed in a short one.
      EXPECT_EQ(before.empty(), !exists(device));
      if (!before.empty()) {
        EXPECT_EQ(before, readAll(device));
      }
    }
  }
}

struct LayoutCase {
  bool twoPartitions, journal;
  const char* fstab;
  const char* rootLine;  // lilo.conf's root= line
};

// With one partition, root is partition 1 and there is no /boot line. With two, root moves to
// partition 2 and partition 1 is mounted on /boot as ext2 with pass 2. The journal flag switches
// only root between ext2 and ext3.
const LayoutCase layouts[] = {
    {false, false,
     "/dev/hda1  /     ext2 defaults 1 1\n"
     "none /proc proc defaults 0 0\n"
     "none /dev/pts devpts gid=5,mode=620 0 0\n",
     "  root=/dev/hda1\n"},
    {false, true,
     "/dev/hda1  /     ext3 defaults 1 1\n"
     "none /proc proc defaults 0 0\n"
     "none /dev/pts devpts gid=5,mode=620 0 0\n",
     "  root=/dev/hda1\n"},
    {true, false,
     "/dev/hda2  /     ext2 defaults 1 1\n"
     "/dev/hda1  /boot ext2 defaults 1 2\n"
     "none /proc proc defaults 0 0\n"
     "none /dev/pts devpts gid=5,mode=620 0 0\n",
     "  root=/dev/hda2\n"},
    {true, true,
     "/dev/hda2  /     ext3 defaults 1 1\n"
     "/dev/hda1  /boot ext2 defaults 1 2\n"
     "none /proc proc defaults 0 0\n"
     "none /dev/pts devpts gid=5,mode=620 0 0\n",
     "  root=/dev/hda2\n"},
};

// Across these cases lilo.conf differs only in its root= line; boot= names partition 1.
std::string expectedLilo(const char* rootLine) {
  return std::string(
             "boot=/dev/hda1\n"
             "map=/boot/map\n"
             "install=/boot/boot.b\n"
             "lba32\n"
             "image=/boot/vmlinuz\n"
             "  label=System\n") +
         rootLine + "  read-only\n";
}

TEST(DiskBootFiles, FstabAndLiloConfForEachLayout) {
  for (const LayoutCase& layout : layouts) {
    SCOPED_TRACE(std::string("two partitions ") + (layout.twoPartitions ? "yes" : "no") +
                 ", journal " + (layout.journal ? "yes" : "no"));
    DriveInfo info = drive("/dev/hda", layout.twoPartitions, layout.journal);
    EXPECT_EQ(layout.fstab, fstabText(info));
    EXPECT_EQ(expectedLilo(layout.rootLine), liloConfText(info));

    TempDir dir;
    // Under umask 0077 a file created with the common 0666 request would end up 0600, so finding
    // 0644 below means the written mode does not follow the umask.
    mode_t old = umask(0077);  // the files' mode must not depend on the umask
    ASSERT_TRUE(writeFstab(info, dir.path().c_str()));
    ASSERT_TRUE(writeLiloConf(info, dir.path().c_str()));
    umask(old);
    EXPECT_EQ(layout.fstab, readAll(dir.path() + "/etc/fstab"));
    EXPECT_EQ(expectedLilo(layout.rootLine), readAll(dir.path() + "/etc/lilo.conf"));
    struct stat st;
    ASSERT_EQ(0, stat((dir.path() + "/etc/fstab").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((dir.path() + "/etc/lilo.conf").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // .nofsck must exist exactly when the journal is used, and then be empty.
    ASSERT_EQ(layout.journal, exists(dir.path() + "/.nofsck"));
    if (layout.journal) {
      EXPECT_EQ("", readAll(dir.path() + "/.nofsck"));
    }
  }
}

// Partition names are the device name plus a number, so /dev/sdb gives sdb1 for boot= and sdb2 for
// root with two partitions.
TEST(DiskBootFiles, SataDeviceNamesBothPartitions) {
  DriveInfo info = drive("/dev/sdb", true, false);
  EXPECT_EQ(0u, liloConfText(info).find("boot=/dev/sdb1\n"));
  EXPECT_NE(std::string::npos, liloConfText(info).find("  root=/dev/sdb2\n"));
  EXPECT_EQ(0u, fstabText(info).find("/dev/sdb2  /     ext2"));
}

// A 9000-byte old file inside an existing etc directory must be replaced completely, not partly
// overwritten, and the existing directory must not cause a failure.
TEST(DiskBootFiles, ExistingEtcAndOldFilesAreReplaced) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir.path() + "/etc").c_str(), 0700));
  ASSERT_TRUE(writeAll(dir.path() + "/etc/fstab", std::vector<unsigned char>(9000, 'x')));
  DriveInfo info = drive("/dev/hda", false, false);
  ASSERT_TRUE(writeFstab(info, dir.path().c_str()));
  EXPECT_EQ(fstabText(info), readAll(dir.path() + "/etc/fstab"));
}

TEST(DiskBootFiles, UnwritablePlacesFailAndWriteNothing) {
  TempDir dir;
  DriveInfo info = drive("/dev/hda", true, true);
  // A mount point that does not exist: "etc" cannot be made, the file cannot be created.
  std::string missing = dir.path() + "/nothing/here";
  EXPECT_FALSE(writeFstab(info, missing.c_str()));
  EXPECT_FALSE(writeLiloConf(info, missing.c_str()));

  // A mount point of 75 characters: "%s/etc" still fits the 80-character buffers, the files'
  // paths do not. Failure, and never a file at a truncated path.
  std::string longPoint = dir.path() + "/" + std::string(75 - dir.path().size() - 1, 'x');
  ASSERT_EQ(75u, longPoint.size());
  ASSERT_EQ(0, mkdir(longPoint.c_str(), 0755));
  EXPECT_FALSE(writeFstab(info, longPoint.c_str()));
  EXPECT_FALSE(writeLiloConf(info, longPoint.c_str()));
  EXPECT_FALSE(exists(longPoint + "/.nofsck"));
  // Nothing was created inside or next to it (such as a truncated ".../etc/fst").
  EXPECT_EQ(0, system(("test -z \"$(ls -A '" + longPoint + "')\"").c_str()));
  EXPECT_EQ(0, system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()));
}

TEST(DiskBootFiles, FullDiskIsNotReportedAsSuccess) {
  // /dev/full accepts the open and refuses the data, as a file system that has filled up does.
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir.path() + "/etc").c_str(), 0755));
  // lilo.conf is a symbolic link to /dev/full, so the writer opens the device through it and must
  // report the refused write or close as a failure.
  ASSERT_EQ(0, symlink("/dev/full", (dir.path() + "/etc/lilo.conf").c_str()));
  EXPECT_FALSE(writeLiloConf(drive("/dev/hda", false, false), dir.path().c_str()));
}

}  // namespace
