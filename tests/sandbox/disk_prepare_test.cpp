// The disk preparation from end to end in the sandbox: a loop-device drive, the real sfdisk
// and mke2fs, the new system mounted; the old configuration carried across; every failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "disk_support.h"
#include "sandbox/sandbox.h"

namespace {

// Image sizes below are multiples of this. With 16 heads and 63 sectors of 512 bytes, one cylinder
// is 516,096 bytes, so 40 * MB (41,943,040 bytes) gives the 81 whole cylinders the driver reports.
const unsigned long long MB = 1024 * 1024;

std::string hostFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a fresh root holding busybox, the driver, the built sfdisk and the host's mke2fs.
// A test then attaches a loop image as /dev/hda and runs "driver prepare" with its own arguments.
class DiskPrepare : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.addBusybox());
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/drivers/driver_disk_tool", "/bin/driver"));
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/sfdisk", "/sbin/sfdisk"));
    ASSERT_TRUE(root.addBinary("/sbin/mke2fs", "/sbin/mke2fs"));
    ASSERT_TRUE(root.writeFile("/etc/mke2fs.conf", hostFile("/etc/mke2fs.conf")));
    ASSERT_TRUE(root.makeDir("/mnt"));
    ASSERT_TRUE(root.makeDir("/out"));
    // /out/tools starts empty. The DiskFinish tests read back from it what the finishing tools
    // printed.
    ASSERT_TRUE(root.writeFile("/out/tools", ""));
  }
  // A fresh drive of this size as /dev/hda.
  void useDrive(LoopImage& image) {
    // A failed ASSERT here only returns from useDrive. The failure is recorded, but the calling
    // test goes on.
    ASSERT_TRUE(image.ok());
    ASSERT_TRUE(root.addDevice("/dev/hda", image.device()));
  }
  SandboxResult prepare(const std::vector<std::string>& args, const std::string& geometry = "16,63") {
    SandboxOptions options;
    options.root = root.path();
    options.argv = {"/bin/driver", "prepare"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {"PATH=/sbin:/bin", "SFDISK_GEOMETRY=" + geometry};
    // Four minutes, since formatting the largest images below (over 8 GB) takes time.
    options.timeoutMs = 240000;
    SandboxResult result = runSandbox(options);
    EXPECT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.exited) << result.output;
    result.output = withoutDots(result.output);
    return result;
  }
  // Replaces mke2fs by a script; the real one stays as /sbin/mke2fs.real.
  void wrapMke2fs(const std::string& body) {
    ASSERT_EQ(0, rename(root.hostPath("/sbin/mke2fs").c_str(),
                        root.hostPath("/sbin/mke2fs.real").c_str()));
    // Each call appends its argument line to /out/mke2fs. Tests can then count the calls and see
    // their flags.
    ASSERT_TRUE(root.addFakeTool("/sbin/mke2fs", "echo \"$*\" >> /out/mke2fs\n" + body));
  }
  static std::string debugfs(const std::string& partition, const std::string& request) {
    return hostCommand("debugfs -R '" + request + "' " + partition + " 2>/dev/null");
  }
  // dumpe2fs lists has_journal among the header's features only for a file system made with a
  // journal, that is, ext3.
  static bool hasJournal(const std::string& partition) {
    std::string header = hostCommand("dumpe2fs -h " + partition + " 2>/dev/null");
    return header.find("has_journal") != std::string::npos;
  }
  // e2fsck -f checks even a file system marked clean, and -n changes nothing. An exit status of 0
  // means nothing needed fixing.
  static int fsck(const std::string& partition) {
    int status = -1;
    hostCommand("e2fsck -fn " + partition + " >/dev/null 2>&1", &status);
    return status;
  }
  TestRoot root{"disk-prepare"};
};

// What the driver prints after result=1 for each directory of the new system it checked under
// /mnt. The DiskFinish tests expect "missing" for the same paths once the system is unmounted.
const char* const newSystemDirs =
    "dir /mnt/proc directory 755\n"
    "dir /mnt/quil directory 755\n"
    "dir /mnt/quil/etc directory 755\n"
    "dir /mnt/var directory 755\n"
    "dir /mnt/var/pdb directory 755\n";

TEST_F(DiskPrepare, OnePartitionWithoutJournal) {
  // The drive line gives cylinders, then bytes per cylinder, then two flags. Across these tests
  // the third field is 1 exactly when a second partition is made, and the fourth is 1 exactly when
  // the root gets a journal.
  LoopImage image(40 * MB);  // 81 cylinders of 16x63: just under 40 MiB
  useDrive(image);
  SandboxResult r = prepare({});
  EXPECT_EQ(std::string("drive /dev/hda 81 516096 0 0\n"
                        "Creating partition...\nFormatting disk...\nresult=1\n") +
                newSystemDirs + "mount: /dev/hda1 /mnt ext2\n",
            r.output);
  EXPECT_FALSE(hasJournal(image.partition(1)));
  EXPECT_EQ(0, fsck(image.partition(1)));
  EXPECT_EQ("/dev/hda1  /     ext2 defaults 1 1\nnone /proc proc defaults 0 0\n"
            "none /dev/pts devpts gid=5,mode=620 0 0\n",
            debugfs(image.partition(1), "cat /etc/fstab"));
  EXPECT_NE(std::string::npos, debugfs(image.partition(1), "cat /etc/lilo.conf").find("root=/dev/hda1\n"));
  EXPECT_EQ("", debugfs(image.partition(1), "cat /.nofsck"));
  // The table is read by the host's sfdisk straight from the image file, so it is in sectors
  // rather than cylinders.
  std::string table = hostCommand("sfdisk -d " + image.file() + " | grep '^/'");
  EXPECT_EQ(1, std::count(table.begin(), table.end(), '\n')) << table;
  // Worked number: 81 cylinders × 1,008 sectors = 81,648 sectors. Cylinder 0 loses its first 63
  // sectors, leaving 81,585.
  EXPECT_NE(std::string::npos, table.find("1 : start=          63, size=       81585, type=83, bootable\n"));
}

TEST_F(DiskPrepare, OnePartitionWithJournal) {
  // 104,857,600 / 516,096 = 203.17, so 203 cylinders. At this size the root gets a journal and is
  // mounted as ext3.
  LoopImage image(100 * MB);  // 203 cylinders
  useDrive(image);
  SandboxResult r = prepare({});
  EXPECT_EQ(std::string("drive /dev/hda 203 516096 0 1\n"
                        "Creating partition...\nFormatting disk...\nresult=1\n") +
                newSystemDirs + "mount: /dev/hda1 /mnt ext3\n",
            r.output);
  EXPECT_TRUE(hasJournal(image.partition(1)));
  EXPECT_EQ(0, fsck(image.partition(1)));
  EXPECT_EQ("/dev/hda1  /     ext3 defaults 1 1\nnone /proc proc defaults 0 0\n"
            "none /dev/pts devpts gid=5,mode=620 0 0\n",
            debugfs(image.partition(1), "cat /etc/fstab"));
  EXPECT_NE(std::string::npos, debugfs(image.partition(1), "stat /.nofsck").find("Type: regular"));
}

TEST_F(DiskPrepare, TwoPartitionsWithJournalOnTheRoot) {
  // 1030 × 516,096 bytes gives exactly 1030 cylinders, which is enough for a separate boot
  // partition.
  LoopImage image(1030ULL * 516096);  // 1030 cylinders: boot of 21, root of 1009
  useDrive(image);
  SandboxResult r = prepare({});
  EXPECT_EQ(std::string("drive /dev/hda 1030 516096 1 1\n"
                        "Creating partition...\nFormatting disk...\nresult=1\n") +
                newSystemDirs + "mount: /dev/hda2 /mnt ext3\nmount: /dev/hda1 /mnt/boot ext2\n",
            r.output);
  EXPECT_FALSE(hasJournal(image.partition(1)));
  EXPECT_TRUE(hasJournal(image.partition(2)));
  EXPECT_EQ(0, fsck(image.partition(1)));
  EXPECT_EQ(0, fsck(image.partition(2)));
  std::string table = hostCommand("sfdisk -d " + image.file() + " | grep '^/'");
  // Boot is 21 cylinders × 1,008 = 21,168 sectors, minus the 63 before it, giving 21,105.
  EXPECT_NE(std::string::npos, table.find("1 : start=          63, size=       21105, type=83, bootable\n"));
  // The root starts right after boot, at sector 21,168, and spans 1,009 cylinders × 1,008 =
  // 1,017,072 sectors.
  EXPECT_NE(std::string::npos, table.find("2 : start=       21168, size=     1017072, type=83\n"));
  EXPECT_EQ("/dev/hda2  /     ext3 defaults 1 1\n/dev/hda1  /boot ext2 defaults 1 2\n"
            "none /proc proc defaults 0 0\nnone /dev/pts devpts gid=5,mode=620 0 0\n",
            debugfs(image.partition(2), "cat /etc/fstab"));
}

TEST_F(DiskPrepare, TwoPartitionsWithoutJournal) {
  // 32,256 bytes is 1 × 63 × 512. The drive has 1270 cylinders but only 40,965,120 bytes. It gets
  // two partitions yet no journal, so the two choices do not follow the same measure.
  LoopImage image(1270ULL * 32256);  // 1 head, 63 sectors: 1270 cylinders, under 40 MiB
  useDrive(image);
  SandboxResult r = prepare({}, "1,63");
  EXPECT_EQ(std::string("drive /dev/hda 1270 32256 1 0\n"
                        "Creating partition...\nFormatting disk...\nresult=1\n") +
                newSystemDirs + "mount: /dev/hda2 /mnt ext2\nmount: /dev/hda1 /mnt/boot ext2\n",
            r.output);
  EXPECT_FALSE(hasJournal(image.partition(1)));
  EXPECT_FALSE(hasJournal(image.partition(2)));
  EXPECT_EQ(0, fsck(image.partition(2)));
}

TEST_F(DiskPrepare, TheDefaultGeometryOfALargeDrive) {
  // 8,225,280 bytes is one cylinder of 255 × 63 × 512. Boot takes 2 cylinders: 2 × 16,065 − 63 =
  // 32,067 sectors.
  LoopImage image(1024ULL * 8225280);  // 255x63: a boot partition of 2 cylinders
  useDrive(image);
  // An empty geometry leaves sfdisk at its default of 255 heads and 63 sectors, matching the bytes
  // per cylinder in the drive line.
  SandboxResult r = prepare({}, "");
  EXPECT_EQ(std::string("drive /dev/hda 1024 8225280 1 1\n"
                        "Creating partition...\nFormatting disk...\nresult=1\n") +
                newSystemDirs + "mount: /dev/hda2 /mnt ext3\nmount: /dev/hda1 /mnt/boot ext2\n",
            r.output);
  std::string table = hostCommand("sfdisk -d " + image.file() + " | grep '^/'");
  EXPECT_NE(std::string::npos, table.find("1 : start=          63, size=       32067, type=83, bootable\n"));
  // The root holds the remaining 1,022 cylinders × 16,065 = 16,418,430 sectors, starting after
  // boot's 2 × 16,065.
  EXPECT_NE(std::string::npos, table.find("2 : start=       32130, size=    16418430, type=83\n"));
}

TEST_F(DiskPrepare, MountPointTooLongForTheBootPartition) {
  LoopImage image(1030ULL * 516096);
  useDrive(image);
  // Runs a full preparation first, so that the mount-long command has a two-partition drive to
  // work on.
  ASSERT_NE(std::string::npos, prepare({}).output.find("result=1\n"));
  SandboxOptions options;
  options.root = root.path();
  options.argv = {"/bin/driver", "mount-long"};
  SandboxResult r = runSandbox(options);
  // "/mnt/", 70 characters and "/boot": 80 characters, one more than the buffer holds.
  EXPECT_EQ("long=0\nshort=1\n", r.output);
}

TEST_F(DiskPrepare, KeepsTheOldConfigurationByteForByte) {
  LoopImage image(100 * MB);
  useDrive(image);
  // The old configuration: nested directories, owners, modes, times, an empty file, and files
  // larger than one 16,000-byte chunk.
  std::string src = root.hostPath("/store-src");
  ASSERT_TRUE(root.makeDir("/store-src/net/ifaces"));
  ASSERT_TRUE(root.makeDir("/store-src/empty"));
  ASSERT_TRUE(root.writeFile("/store-src/hostname", "router-7\n", 0644));
  ASSERT_TRUE(root.writeFile("/store-src/secret", std::string(40000, 'k') + "end", 0600));
  ASSERT_TRUE(root.writeFile("/store-src/zero", "", 0640));
  std::string chunk;
  // Bytes cycle through 0 to 250, so the copy must keep every non-text byte intact.
  for (int i = 0; i < 16000; ++i) chunk += (char)(i % 251);
  ASSERT_TRUE(root.writeFile("/store-src/net/ifaces/eth0", chunk, 0644));
  ASSERT_TRUE(root.writeFile("/store-src/net/script", "#!/bin/sh\nexit 0\n", 0755));
  ASSERT_EQ(0, chown((src + "/secret").c_str(), 1000, 100));
  ASSERT_EQ(0, chown((src + "/net").c_str(), 0, 100));
  ASSERT_EQ(0, chmod((src + "/net").c_str(), 0750));
  // Access time and modification time, in seconds. They differ so that swapping the two would show
  // in the manifest.
  struct timeval times[2] = {{1000000000, 0}, {1100000000, 0}};
  for (const char* f : {"/hostname", "/secret", "/zero", "/net/ifaces/eth0", "/net/script"})
    ASSERT_EQ(0, utimes((src + f).c_str(), times));

  // The first run writes the source tree onto the fresh system's store and prints the store's
  // manifest.
  SandboxResult first = prepare({"--copy-store", "/store-src", "--show-store"});
  ASSERT_NE(std::string::npos, first.output.find("result=1\ncopy=0\nmanifest:\n")) << first.output;
  // Keeps only the manifest part of the output: what follows "manifest:\n", up to the first
  // directory check line.
  std::string before = first.output.substr(first.output.find("manifest:\n"));
  before = before.substr(0, before.find("dir /mnt/proc"));
  // The manifest printed inside the sandbox must equal the one built from the source on the host.
  EXPECT_EQ(manifest(src), before.substr(strlen("manifest:\n")));

  // The second run reads the store off the old system before repartitioning and writes it back
  // afterwards. An identical manifest shows that owners, modes, times and contents all survived.
  SandboxResult second = prepare({"--keep", "--show-store"});
  EXPECT_EQ(std::string("drive /dev/hda 203 516096 0 1\nReading old configuration...\n"
                        "Creating partition...\nFormatting disk...\n"
                        "Writing back old configuration...\nresult=1\n") +
                before + newSystemDirs + "mount: /dev/hda1 /mnt ext3\n",
            second.output);
  EXPECT_EQ(0, fsck(image.partition(1)));
}

TEST_F(DiskPrepare, KeepWithoutAnythingToKeep) {
  LoopImage image(100 * MB);
  useDrive(image);
  // A blank drive: the old system cannot be mounted, and nothing is said.
  SandboxResult blank = prepare({"--keep"});
  EXPECT_EQ(std::string("drive /dev/hda 203 516096 0 1\n"
                        "Creating partition...\nFormatting disk...\nresult=1\n") +
                newSystemDirs + "mount: /dev/hda1 /mnt ext3\n",
            blank.output);
  // An old system without a configuration directory: no reading, and it was unmounted in time
  // for the partitions to be replaced.
  SandboxResult old = prepare({"--keep"});
  // If the old system were still mounted from the first run, replacing the partitions would have
  // failed and the outputs would differ.
  EXPECT_EQ(blank.output, old.output);
}

TEST_F(DiskPrepare, OldConfigurationTooLargeForMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "an address-space limit and the address sanitizer do not mix";
#endif
  // 200 MiB is 406 cylinders (209,715,200 / 516,096 = 406.35), which is room for the 96 MiB file.
  LoopImage image(200 * MB);
  useDrive(image);
  ASSERT_TRUE(root.makeDir("/store-src"));
  ASSERT_TRUE(root.writeFile("/store-src/big", ""));
  // truncate makes a sparse 96 MiB file, so the host writes no data.
  ASSERT_EQ(0, truncate(root.hostPath("/store-src/big").c_str(), 96 * MB));
  SandboxResult first = prepare({"--copy-store", "/store-src"});
  ASSERT_NE(std::string::npos, first.output.find("result=1\ncopy=0\n")) << first.output;
  // With memory capped at 48 MiB, the 96 MiB store cannot be held. The message is printed,
  // preparation still succeeds, and the new store's manifest is empty.
  SandboxResult second = prepare({"--keep", "--memory-mb", "48", "--show-store"});
  EXPECT_EQ(std::string("drive /dev/hda 406 516096 0 1\nReading old configuration...\n"
                        "ERROR: couldn't keep config - probably not enough memory\n"
                        "Creating partition...\nFormatting disk...\nresult=1\nmanifest:\n") +
                newSystemDirs + "mount: /dev/hda1 /mnt ext3\n",
            second.output);
}

TEST_F(DiskPrepare, PartitioningToolNotStarted) {
  LoopImage image(100 * MB);
  useDrive(image);
  // With --hold-pipe, sfdisk never runs, so no partition is made. Nothing is formatted, and
  // result=0 follows at once.
  SandboxResult r = prepare({"--hold-pipe"});
  EXPECT_EQ("drive /dev/hda 203 516096 0 1\nCreating partition...\n"
            "ERROR: could not create partitions\nresult=0\n",
            r.output);
}

TEST_F(DiskPrepare, FileSystemNotMade) {
  LoopImage image(100 * MB);
  useDrive(image);
  // Without mke2fs, formatting fails after partitioning has succeeded.
  ASSERT_EQ(0, unlink(root.hostPath("/sbin/mke2fs").c_str()));
  SandboxResult r = prepare({});
  EXPECT_EQ("drive /dev/hda 203 516096 0 1\nCreating partition...\nFormatting disk...\n"
            "ERROR: could not format partitions\nresult=0\n",
            r.output);
  // The second partition is not tried once the first failed.
  LoopImage two(1030ULL * 516096);
  ASSERT_TRUE(two.ok());
  ASSERT_TRUE(root.addDevice("/dev/hda", two.device()));
  // This fake logs its arguments and fails. With two partitions, only one logged line means the
  // root was never attempted.
  ASSERT_TRUE(root.addFakeTool("/sbin/mke2fs", "echo \"$*\" >> /out/mke2fs\nexit 1\n"));
  r = prepare({});
  EXPECT_NE(std::string::npos, r.output.find("ERROR: could not format partitions\nresult=0\n"));
  // The boot partition is formatted without -j, so its line holds only the device.
  EXPECT_EQ("/dev/hda1\n", root.readFile("/out/mke2fs"));
}

TEST_F(DiskPrepare, NewSystemCannotBeMounted) {
  LoopImage image(100 * MB);
  useDrive(image);
  // mke2fs "succeeds" without writing a file system, so only the mount step can notice.
  wrapMke2fs("exit 0\n");
  SandboxResult r = prepare({});
  EXPECT_EQ("drive /dev/hda 203 516096 0 1\nCreating partition...\nFormatting disk...\n"
            "ERROR: could not mount filesystem\nresult=0\n",
            r.output);
  // One call, with -j, because this 203-cylinder drive has a single journaled root.
  EXPECT_EQ("-j /dev/hda1\n", root.readFile("/out/mke2fs"));
}

// Each row plants an obstacle in a template that mke2fs copies into the new file system. The test
// then checks how the driver reports the failure.
TEST_F(DiskPrepare, FailuresInsideTheNewSystem) {
  struct Row {
    const char* name;
    const char* templateSetup;  // shell, run on the host in the template directory
    const char* messages;       // what follows "Formatting disk...\n"
  };
  // A directory where lilo.conf or fstab should be makes creating that file fail, and result=0. A
  // plain file named var makes both /var and /var/pdb fail, yet these are only reported and result
  // stays 1.
  const Row rows[] = {
      {"lilo.conf", "mkdir -p etc/lilo.conf",
       "ERROR: could not create lilo.conf\nresult=0\n"},
      {"fstab", "mkdir -p etc/fstab", "ERROR: could not create fstab\nresult=0\n"},
      {"directories", "echo x > var",
       "/var: File exists\n/var/pdb: Not a directory\nresult=1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A separate root per row keeps one row's template from leaking into the next.
    TestRoot fresh("disk-prepare-template");
    LoopImage image(100 * MB);
    ASSERT_TRUE(image.ok());
    ASSERT_TRUE(fresh.addBusybox());
    ASSERT_TRUE(fresh.addBinary(TestRoot::buildDir() + "/drivers/driver_disk_tool", "/bin/driver"));
    ASSERT_TRUE(fresh.addBinary(TestRoot::buildDir() + "/sfdisk", "/sbin/sfdisk"));
    ASSERT_TRUE(fresh.addBinary("/sbin/mke2fs", "/sbin/mke2fs.real"));
    // Every real mke2fs call gets -d /template first, and "$@" passes the driver's own arguments
    // through unchanged.
    ASSERT_TRUE(fresh.addFakeTool("/sbin/mke2fs", "exec /sbin/mke2fs.real -d /template \"$@\"\n"));
    ASSERT_TRUE(fresh.makeDir("/template"));
    ASSERT_TRUE(fresh.makeDir("/mnt"));
    ASSERT_TRUE(fresh.makeDir("/out"));
    ASSERT_TRUE(fresh.writeFile("/out/tools", ""));
    ASSERT_TRUE(fresh.addDevice("/dev/hda", image.device()));
    int status = -1;
    hostCommand("cd " + fresh.hostPath("/template") + " && " + row.templateSetup, &status);
    ASSERT_EQ(0, status);
    SandboxOptions options;
    options.root = fresh.path();
    options.argv = {"/bin/driver", "prepare"};
    options.env = {"PATH=/sbin:/bin", "SFDISK_GEOMETRY=16,63"};
    options.timeoutMs = 120000;
    SandboxResult r = runSandbox(options);
    std::string output = withoutDots(r.output);
    std::string expected = std::string("drive /dev/hda 203 516096 0 1\nCreating partition...\n"
                                       "Formatting disk...\n") + row.messages;
    // Only the output's prefix is compared, since what follows the failure differs between rows.
    EXPECT_EQ(expected, output.substr(0, expected.size())) << output;
  }
}

TEST_F(DiskPrepare, RestoreThatFailsStillSucceeds) {
  LoopImage image(100 * MB);
  useDrive(image);
  ASSERT_TRUE(root.makeDir("/store-src/sub"));
  ASSERT_TRUE(root.writeFile("/store-src/sub/file", "content\n"));
  SandboxResult first = prepare({"--copy-store", "/store-src"});
  ASSERT_NE(std::string::npos, first.output.find("result=1\ncopy=0\n")) << first.output;
  // The new file system already holds the configuration directory, so writing back fails.
  ASSERT_TRUE(root.makeDir("/template/quil/store"));
  wrapMke2fs("exec /sbin/mke2fs.real -d /template \"$@\"\n");
  SandboxResult second = prepare({"--keep"});
  // Writing back fails with its message, yet result is still 1 and the directory checks and the
  // mount follow.
  EXPECT_EQ(std::string("drive /dev/hda 203 516096 0 1\nReading old configuration...\n"
                        "Creating partition...\nFormatting disk...\n/quil: File exists\n"
                        "Writing back old configuration...\n"
                        "ERROR: couldn't write old configuration - proboably not enough space on "
                        "the disk\nresult=1\n") +
                newSystemDirs + "mount: /dev/hda1 /mnt ext3\n",
            second.output);
}

}  // namespace

namespace {

// After the finish the new system's directories are out of sight again: it is unmounted.
const char* const unmounted =
    "dir /mnt/proc missing\n"
    "dir /mnt/quil missing\n"
    "dir /mnt/quil/etc missing\n"
    "dir /mnt/var missing\n"
    "dir /mnt/var/pdb missing\n";

// Adds fake finishing tools under /finish. rc.postinstall records the name it ran as and leaves
// /postinstall-ran behind. fsck records its arguments and whether / was writable.
class DiskFinish : public DiskPrepare {
protected:
  void SetUp() override {
    DiskPrepare::SetUp();
    ASSERT_TRUE(root.addFakeTool("/finish/bash", "exec /bin/sh \"$@\"\n"));
    ASSERT_TRUE(root.addFakeTool("/finish/rc.postinstall",
                                 "echo \"postinstall as $0\"\necho done > /postinstall-ran\n"));
    ASSERT_TRUE(root.addFakeTool("/finish/fsck",
                                 "echo \"fsck $*\"\n"
                                 "touch /written && echo writable || echo read-only\n"));
  }
};

TEST_F(DiskFinish, OnePartitionIsCheckedReadOnlyThenUnmounted) {
  LoopImage image(100 * MB);
  useDrive(image);
  // With --finish, the new system is also finished and unmounted after preparation.
  SandboxResult r = prepare({"--finish"});
  // Nothing of the new system is mounted afterwards.
  EXPECT_EQ(std::string("drive /dev/hda 203 516096 0 1\nCreating partition...\n"
                        "Formatting disk...\nresult=1\nsystem=0\n"
                        "Checking disk integrity...\n") +
                unmounted,
            r.output);
  std::string tools = root.readFile("/out/tools");
  // The postinstall script ran as /etc/rc.d/rc.postinstall, and fsck ran after it with -d -v.
  EXPECT_NE(std::string::npos,
            tools.find("postinstall as /etc/rc.d/rc.postinstall\nfsck -d -v\n"))
      << tools;
  // fsck could not create /written, so the root was read-only while it was checked.
  EXPECT_NE(std::string::npos, tools.find("\nread-only\n")) << tools;
  // The file on partition 1 shows that the postinstall script ran with the new system as its root.
  EXPECT_EQ("done\n", debugfs(image.partition(1), "cat /postinstall-ran"));
  EXPECT_EQ(0, fsck(image.partition(1)));
}

TEST_F(DiskFinish, TwoPartitionsAreNotChecked) {
  LoopImage image(1030ULL * 516096);
  useDrive(image);
  SandboxResult r = prepare({"--finish"});
  EXPECT_EQ(std::string("drive /dev/hda 1030 516096 1 1\nCreating partition...\n"
                        "Formatting disk...\nresult=1\nsystem=0\n") +
                unmounted,
            r.output);
  std::string tools = root.readFile("/out/tools");
  EXPECT_NE(std::string::npos, tools.find("postinstall as /etc/rc.d/rc.postinstall\n")) << tools;
  // With a separate boot partition, no fsck line appears at all.
  EXPECT_EQ(std::string::npos, tools.find("fsck")) << tools;
  // The marker is on partition 2, the root, not on the boot partition.
  EXPECT_EQ("done\n", debugfs(image.partition(2), "cat /postinstall-ran"));
}

}  // namespace
