// Drive discovery in the sandbox against a listing tool that the test controls: four records
// of five, records kept across scans, the drive found and named, twenty tries for none.
#include <gtest/gtest.h>

#include <string>

#include "disk/bootrecord.h"
#include "disk_support.h"
#include "sandbox/sandbox.h"

namespace {

// Prints /listing.N on its N-th start (counting from 0) and records its arguments.
const char* const fakeSfdisk =
    "n=$(cat /count 2>/dev/null || echo 0)\n"
    "echo $((n + 1)) > /count\n"
    "echo \"$*\" >> /args\n"
    "cat /listing.$n 2>/dev/null\n"
    "exit 0\n";

class DiskDrives : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.addBusybox());
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/drivers/driver_disk_tool", "/bin/driver"));
    ASSERT_TRUE(root.addFakeTool("/sbin/sfdisk", fakeSfdisk));
  }
  SandboxResult run(const std::vector<std::string>& args) {
    SandboxOptions options;
    options.root = root.path();
    options.argv = {"/bin/driver"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeoutMs = 60000;
    SandboxResult result = runSandbox(options);
    EXPECT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.exited) << result.output;
    return result;
  }
  TestRoot root{"disk-drives"};
};

TEST_F(DiskDrives, FourOfFiveAndRecordsKeptAcrossScans) {
  root.writeFile("/listing.0",
                 "Disk geometry listing\n"
                 "/dev/hda: 1023 cylinders, 16 heads, 63 sectors/track\n"
                 "/dev/hdb: unreadable\n"
                 "\n"
                 "/dev/hdc 1024 cylinders, 16 heads, 63 sectors/track\n"
                 "/dev/sda: 80 cylinders, 64 heads, 16 sectors/track\n"
                 "/dev/sdb: 81 cylinders, 64 heads, 16 sectors/track\n"
                 "/dev/sdc: 5000 cylinders, 255 heads, 63 sectors/track\n");
  root.writeFile("/listing.1", "/dev/sdh: 2000 cylinders, 255 heads, 63 sectors/track\n");
  SandboxResult r = run({"scan", "3"});
  EXPECT_EQ(
      "scan 1: table\n"
      "/dev/hda 1023 516096 0 1\n"
      "/dev/hdc 1024 516096 1 1\n"
      "/dev/sda 80 524288 0 0\n"
      "/dev/sdb 81 524288 0 1\n"
      "scan 2: table\n"
      "/dev/sdh 2000 8225280 1 1\n"
      "/dev/hdc 1024 516096 1 1\n"
      "/dev/sda 80 524288 0 0\n"
      "/dev/sdb 81 524288 0 1\n"
      "scan 3: null\n",
      r.output);
  EXPECT_EQ("-g\n-g\n-g\n", root.readFile("/args"));
}

TEST_F(DiskDrives, FindsAndNamesTheFirstDriveAndWritesTheBootProgram) {
  root.writeFile("/listing.0",
                 "/dev/sdb: 1024 cylinders, 255 heads, 63 sectors/track\n"
                 "/dev/hda: 1023 cylinders, 255 heads, 63 sectors/track\n");
  // The drive is a plain file here: its first sector is all the boot program touches.
  std::string sector(512, '\0');
  for (int i = 0; i < 512; ++i) sector[i] = (char)(i * 13 + 5);
  root.writeFile("/dev/sdb", sector);
  SandboxResult r = run({"find"});
  EXPECT_EQ("\nLooking for harddrives...\n\nFound harddrive as SATA 2\n"
            "found=1\n/dev/sdb 1024 8225280 1 1\n",
            withoutDots(r.output));
  std::string after = root.readFile("/dev/sdb");
  ASSERT_EQ(512u, after.size());
  EXPECT_EQ(std::string((const char*)bootProgram, 184), after.substr(0, 184));
  EXPECT_EQ(sector.substr(446), after.substr(446));
}

TEST_F(DiskDrives, UnknownPathIsItsOwnDescription) {
  root.writeFile("/listing.0", "/dev/loop7: 100 cylinders, 64 heads, 32 sectors/track\n");
  SandboxResult r = run({"find"});
  // No such node here: the boot program's own message, and the drive is taken all the same.
  EXPECT_NE(std::string::npos, r.output.find("\nFound harddrive as /dev/loop7\n"
                                             "could not open MBR: No such file or directory\n"
                                             "found=1\n"))
      << r.output;
}

TEST_F(DiskDrives, NoDriveAfterTwentyListings) {
  SandboxResult r = run({"find"});
  EXPECT_EQ("\nLooking for harddrives...\n\nFATAL ERROR: no harddrives found\nfound=0\n",
            withoutDots(r.output));
  EXPECT_EQ("20\n", root.readFile("/count"));
}

}  // namespace
