// The installation system's sfdisk on real loop devices in the sandbox: the drive listing, the
// cylinder script written as a DOS table, the kernel told, the partition nodes made.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "disk_support.h"
#include "sandbox/sandbox.h"

namespace {

// Without a geometry, a cylinder is 255 × 63 × 512 = 8,225,280 bytes, so 100 * MB gives 12
// cylinders.
const unsigned long long MB = 1024 * 1024;

// The root holds only busybox and the built sfdisk. Each test maps loop images to drive names
// under /dev.
class DiskSfdisk : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.addBusybox());
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/sfdisk", "/sbin/sfdisk"));
  }
  // Unlike DiskPrepare::prepare, this leaves SFDISK_GEOMETRY unset when no geometry is given.
  SandboxResult shell(const std::string& script, const std::string& geometry = "") {
    SandboxOptions options;
    options.root = root.path();
    options.argv = {"/bin/sh", "-c", script};
    options.env = {"PATH=/sbin:/bin"};
    if (!geometry.empty()) options.env.push_back("SFDISK_GEOMETRY=" + geometry);
    options.timeoutMs = 30000;
    SandboxResult result = runSandbox(options);
    EXPECT_TRUE(result.started) << result.error;
    return result;
  }
  // The partitions the kernel knows of a loop device, as "loopNp1 loopNp2".
  static std::string kernelPartitions(const LoopImage& image) {
    // For /dev/loop3 this gives "loop3p". That prefix cannot match loop30's partitions, because
    // the p must follow directly.
    std::string name = image.device().substr(5) + "p";
    return hostCommand("awk '$4 ~ /^" + name + "/ {printf \"%s \", $4}' /proc/partitions");
  }
  // Gives 0 for a missing path or anything that is not a block device. Tests therefore compare
  // these numbers with a nonzero one first.
  static dev_t numbersOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : (dev_t)0;
  }
  TestRoot root{"disk-sfdisk"};
};

TEST_F(DiskSfdisk, ListsWritableWholeDisksInOrder) {
  // 600 MiB / 8,225,280 = 76.49, so 76 cylinders. With 16,63 the sizes become 203 and 1,219
  // cylinders.
  LoopImage hda(100 * MB), sdb(600 * MB), readOnly(50 * MB, true), hdd(20 * MB);
  ASSERT_TRUE(hda.ok() && sdb.ok() && readOnly.ok() && hdd.ok());
  ASSERT_TRUE(root.addDevice("/dev/sdb", sdb.device()));
  ASSERT_TRUE(root.addDevice("/dev/hda", hda.device()));
  ASSERT_TRUE(root.addDevice("/dev/hdc", readOnly.device()));  // read-only: passed over
  ASSERT_TRUE(root.addDevice("/dev/sda", "/dev/null"));        // not a block device
  ASSERT_TRUE(root.addDevice("/dev/hdd1", hdd.device()));      // not a whole-disk name
  ASSERT_TRUE(root.addDevice("/dev/sdz", hdd.device()));       // beyond sdh
  SandboxResult plain = shell("sfdisk -g");
  // The listing comes in name order, with hda before sdb, although sdb was added first.
  EXPECT_EQ(
      "/dev/hda: 12 cylinders, 255 heads, 63 sectors/track\n"
      "/dev/sdb: 76 cylinders, 255 heads, 63 sectors/track\n",
      plain.output);
  EXPECT_EQ(0, plain.exitCode);
  SandboxResult chosen = shell("sfdisk -g", "16,63");
  EXPECT_EQ(
      "/dev/hda: 203 cylinders, 16 heads, 63 sectors/track\n"
      "/dev/sdb: 1219 cylinders, 16 heads, 63 sectors/track\n",
      chosen.output);
  // A geometry that cannot be is not taken.
  SandboxResult bad = shell("sfdisk -g", "0,63");
  EXPECT_EQ(plain.output, bad.output);
  // No drive at all: an empty listing, and still success.
  TestRoot empty("disk-sfdisk-empty");
  ASSERT_TRUE(empty.addBinary(TestRoot::buildDir() + "/sfdisk", "/sbin/sfdisk"));
  SandboxOptions options;
  options.root = empty.path();
  options.argv = {"/sbin/sfdisk", "-g"};
  SandboxResult none = runSandbox(options);
  EXPECT_EQ("", none.output);
  EXPECT_EQ(0, none.exitCode);
}

TEST_F(DiskSfdisk, WritesTableKeepsBootCodeAndMakesNodes) {
  LoopImage image(100 * MB), other(10 * MB);
  ASSERT_TRUE(image.ok() && other.ok());
  ASSERT_TRUE(root.addDevice("/dev/hda", image.device()));
  unsigned char sector[512] = {};
  // Fills the boot code area, the 446 bytes before the table, with a pattern. The write must leave
  // that area untouched.
  for (int i = 0; i < 446; ++i) sector[i] = (unsigned char)(i * 7 + 1);
  ASSERT_TRUE(image.writeAt(0, sector, sizeof sector));
  // A node left from an earlier table must go.
  ASSERT_TRUE(root.addDevice("/dev/hda3", other.device()));

  // In cylinder units, partition 1 covers cylinders 0 to 4 and is bootable, and partition 2 covers
  // cylinders 5 to 11. The two "0,0,0" lines leave entries 3 and 4 empty.
  SandboxResult r = shell(
      "sfdisk -d -uC /dev/hda; echo rc=$?;"
      "printf '0,5,83,*\\n5,7,83,-\\n0,0,0\\n0,0,0\\n' | sfdisk -q -uC /dev/hda; echo rc=$?;"
      "sfdisk -d -uC /dev/hda");
  EXPECT_EQ(
      "# /dev/hda: no partition table\nrc=0\n"
      "/dev/hda: new partition table written\nrc=0\n"
      "# partition table of /dev/hda\nunit: cylinders\n\n"
      "/dev/hda1 : start=        0, size=        5, Id=83, bootable\n"
      "/dev/hda2 : start=        5, size=        7, Id=83\n"
      "/dev/hda3 : start=        0, size=        0, Id= 0\n"
      "/dev/hda4 : start=        0, size=        0, Id= 0\n",
      r.output);

  unsigned char after[512];
  ASSERT_TRUE(image.readAt(0, after, sizeof after));
  EXPECT_EQ(0, memcmp(sector, after, 446)) << "the boot code was changed";
  // Bytes 510 and 511 carry the 0x55 0xAA signature of a DOS boot sector.
  EXPECT_EQ(0x55, after[510]);
  EXPECT_EQ(0xaa, after[511]);
  // The table as the reference tool reads it from the image file.
  std::string reference = hostCommand("sfdisk -d " + image.file() + " 2>&1");
  // Cylinder 0 starts at sector 63, so 5 × 16,065 − 63 = 80,262.
  EXPECT_NE(std::string::npos,
            reference.find(image.file() + "1 : start=          63, size=       80262, type=83, bootable"))
      << reference;
  // Partition 2 starts at 5 × 16,065 = 80,325 and spans 7 × 16,065 = 112,455 sectors.
  EXPECT_NE(std::string::npos,
            reference.find(image.file() + "2 : start=       80325, size=      112455, type=83"))
      << reference;

  // The kernel knows both partitions, and the root has nodes with their numbers.
  EXPECT_EQ(image.device().substr(5) + "p1 " + image.device().substr(5) + "p2 ",
            kernelPartitions(image));
  EXPECT_NE((dev_t)0, numbersOf(image.partition(1)));
  EXPECT_EQ(numbersOf(image.partition(1)), numbersOf(root.hostPath("/dev/hda1")));
  EXPECT_EQ(numbersOf(image.partition(2)), numbersOf(root.hostPath("/dev/hda2")));
  EXPECT_FALSE(root.exists("/dev/hda3"));
  EXPECT_FALSE(root.exists("/dev/.sfdisk-proc"));

  // One partition over the whole drive: partition 2 leaves the kernel and the root.
  r = shell("printf '0,12,83,*\\n0,0,0\\n0,0,0\\n0,0,0\\n' | sfdisk -q -uC /dev/hda; echo rc=$?");
  EXPECT_EQ("/dev/hda: new partition table written\nrc=0\n", r.output);
  EXPECT_EQ(image.device().substr(5) + "p1 ", kernelPartitions(image));
  EXPECT_EQ(numbersOf(image.partition(1)), numbersOf(root.hostPath("/dev/hda1")));
  EXPECT_FALSE(root.exists("/dev/hda2"));
}

TEST_F(DiskSfdisk, DumpListsLogicalPartitionsAndScriptRemovesThem) {
  LoopImage image(100 * MB);
  ASSERT_TRUE(image.ok());
  int status = 0;
  // The host's sfdisk, in sectors, writes one primary partition, an extended partition (type 5),
  // and two logical partitions inside it. partx then tells the kernel about them.
  hostCommand("printf 'label: dos\\n,20480,83\\n,,5\\n,10240,83\\n,10240,83\\n' | sfdisk -q " +
                  image.file() + " >/dev/null 2>&1",
              &status);
  ASSERT_EQ(0, status);
  hostCommand("partx -a " + image.device() + " 2>&1", &status);
  ASSERT_EQ(0, status);
  ASSERT_NE(std::string::npos, kernelPartitions(image).find("p6 "));
  ASSERT_TRUE(root.addDevice("/dev/hda", image.device()));

  // 6 entries: four primaries, then logical 5 and 6. Without -uC the dump is in sectors. Each
  // logical partition starts 2,048 sectors after the previous one ends.
  SandboxResult r = shell("sfdisk -d -uC /dev/hda | grep -c '^/dev/hda'; sfdisk -d /dev/hda");
  EXPECT_EQ(
      "6\n# partition table of /dev/hda\nunit: sectors\n\n"
      "/dev/hda1 : start=     2048, size=    20480, Id=83\n"
      "/dev/hda2 : start=    22528, size=   182272, Id= 5\n"
      "/dev/hda3 : start=        0, size=        0, Id= 0\n"
      "/dev/hda4 : start=        0, size=        0, Id= 0\n"
      "/dev/hda5 : start=    24576, size=    10240, Id=83\n"
      "/dev/hda6 : start=    36864, size=    10240, Id=83\n",
      r.output);

  // The installer empties every old entry beyond its own.
  r = shell("printf '0,12,83,*\\n0,0,0\\n0,0,0\\n0,0,0\\n0,0,0\\n0,0,0\\n' | sfdisk -q -uC /dev/hda;"
            "echo rc=$?; sfdisk -d -uC /dev/hda | grep -c '^/dev/hda'");
  // The entries no longer include an extended partition, so the logical partitions disappear. The
  // dump shows 4 entries, and the kernel keeps only p1.
  EXPECT_EQ("/dev/hda: new partition table written\nrc=0\n4\n", r.output);
  EXPECT_EQ(image.device().substr(5) + "p1 ", kernelPartitions(image));
}

TEST_F(DiskSfdisk, RefusesScriptsThatDoNotFit) {
  LoopImage image(100 * MB);
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(root.addDevice("/dev/hda", image.device()));
  struct Row {
    const char* command;
    const char* message;
  };
  // In order, the rows are refused for these reasons: 13 cylinders where the drive has 12; a
  // partition starting at cylinder 4, inside one ending at 5; a start that is not a number; a
  // drive that does not exist; and a script without -uC.
  const Row rows[] = {
      {"printf '0,13,83,*\\n' | sfdisk -q -uC /dev/hda",
       "sfdisk: /dev/hda: line 1: partition beyond the end of the drive\n"},
      {"printf '0,5,83,*\\n4,2,83\\n' | sfdisk -q -uC /dev/hda",
       "sfdisk: /dev/hda: line 2: partition overlaps another\n"},
      {"printf 'zero,5\\n' | sfdisk -q -uC /dev/hda", "sfdisk: /dev/hda: line 1: bad start\n"},
      {"printf '0,5\\n' | sfdisk -q -uC /dev/hdb", "sfdisk: cannot read /dev/hdb: No such file or directory\n"},
      {"printf '0,5\\n' | sfdisk -q /dev/hda", "usage: sfdisk -g | sfdisk -d -uC DEVICE | sfdisk -q -uC DEVICE < script\n"},
  };
  for (const Row& row : rows) {
    SandboxResult r = shell(row.command);
    EXPECT_EQ(row.message, r.output) << row.command;
    EXPECT_NE(0, r.exitCode) << row.command;
  }
  unsigned char after[512], zero[512] = {};
  ASSERT_TRUE(image.readAt(0, after, sizeof after));
  // The first sector must still read as it did on the fresh image, so no refused script wrote a
  // table.
  EXPECT_EQ(0, memcmp(after, zero, 512)) << "a refused script wrote the table";
  EXPECT_EQ("", kernelPartitions(image));
}

}  // namespace
