// Module loading in the sandbox, where the capability to load modules is gone: the message per
// missing file naming the list entry, the shorter one for a file that cannot be mapped, and
// nothing for a file the kernel refuses or an empty list.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "disk/modules.h"
#include "sandbox/sandbox.h"

namespace {

class DiskModules : public ::testing::Test {
protected:
  void SetUp() override {
    struct utsname system;
    ASSERT_EQ(0, uname(&system));
    directory = std::string("/lib/modules/") + system.release + "/";
    ASSERT_TRUE(root.makeDir(directory));
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/drivers/driver_disk_tool", "/bin/driver"));
  }
  SandboxResult run(const std::string& list) {
    SandboxOptions options;
    options.root = root.path();
    options.argv = {"/bin/driver", "modules", list};
    SandboxResult result = runSandbox(options);
    EXPECT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.exitCode) << result.output;
    return result;
  }
  static std::string missing(const char* const* list) {
    std::string text;
    for (; *list; ++list) text += std::string("ERROR: could not load module ") + *list + ": file not found\n";
    return text;
  }
  TestRoot root{"disk-modules"};
  std::string directory;
};

TEST_F(DiskModules, EveryMissingFileNamed) {
  SandboxResult storage = run("storage");
  EXPECT_EQ(missing(storageModules), storage.output);
  EXPECT_EQ(28, std::count(storage.output.begin(), storage.output.end(), '\n'));
  EXPECT_NE(std::string::npos,
            storage.output.find("ERROR: could not load module kernel/fs/ext2/ext2.ko: file not found\n"));
  SandboxResult usb = run("usb");
  EXPECT_EQ(missing(usbModules), usb.output);
  EXPECT_EQ(6, std::count(usb.output.begin(), usb.output.end(), '\n'));
  EXPECT_EQ("", run("empty").output);
}

TEST_F(DiskModules, PresentFilesRefusedSilentlyEmptyFileReported) {
  // Not a module at all; and the sandbox cannot load modules anyway.
  ASSERT_TRUE(root.writeFile(directory + "kernel/drivers/usb/core/usbcore.ko", "not a module"));
  ASSERT_TRUE(root.writeFile(directory + "kernel/drivers/hid/usbhid/usbhid.ko", ""));
  SandboxResult usb = run("usb");
  EXPECT_EQ(
      "ERROR: could not load module kernel/drivers/usb/host/uhci-hcd.ko: file not found\n"
      "ERROR: could not load module kernel/drivers/usb/host/ohci-hcd.ko: file not found\n"
      "ERROR: could not load module kernel/drivers/usb/host/ehci-hcd.ko: file not found\n"
      "ERROR: could not load module kernel/drivers/hid/usbhid/usbhid.ko\n"
      "ERROR: could not load module kernel/drivers/usb/storage/usb-storage.ko: file not found\n",
      usb.output);
}

}  // namespace
