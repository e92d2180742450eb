// Start-up in the sandbox: the waiting init parent and its raw wait status, the console choice.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "sandbox/sandbox.h"

namespace {

// A root holding the installer at `program`, a console "/dev/tty0" unless told otherwise, no /TYPE.
void prepareRoot(TestRoot& root, const std::string& program, bool screen = true) {
  ASSERT_TRUE(root.addInstaller(program));
  if (screen) {
    ASSERT_TRUE(root.addDevice("/dev/tty0", "/dev/null"));
  }
}

SandboxOptions ptyRun(const TestRoot& root, const std::string& program) {
  SandboxOptions o;
  o.root = root.path();
  o.argv = {program};
  o.usePty = true;
  o.timeoutMs = 20000;
  return o;
}

TEST(StartupEntry, InitForksAndReturnsTheRawWaitStatus) {
  struct Case {
    const char* program;
    size_t processes;
  } cases[] = {{"/sbin/init", 2}, {"/sbin/initial", 2}, {"/bin/installer", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TestRoot root("entry");
    prepareRoot(root, c.program);
    Sandbox box(ptyRun(root, c.program));
    ASSERT_TRUE(box.start()) << box.error();
    ASSERT_TRUE(box.waitFor("Press ENTER to reboot\r\n", 10000)) << box.output();
    EXPECT_EQ(box.processes().size(), c.processes);
    if (c.processes == 2) {
      // The child is the installer; killed by signal 9, the parent ends with the status word 9.
      ASSERT_TRUE(box.signalInside(2, SIGKILL));
      SandboxResult r = box.wait(10000);
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.exitCode, 9);
    } else {
      ASSERT_TRUE(box.send("\n"));
      SandboxResult r = box.wait(10000);
      EXPECT_TRUE(r.restarted());
    }
  }
}

TEST(StartupEntry, FailedRestartEndsNormally) {
  // Without the right to restart, main returns 0: as init the parent then returns the child's
  // status word, 0; alone, the installer's own exit code is 0.
  for (const char* program : {"/sbin/init", "/bin/installer"}) {
    SCOPED_TRACE(program);
    TestRoot root("noboot");
    prepareRoot(root, program);
    SandboxOptions o = ptyRun(root, program);
    o.allowReboot = false;
    Sandbox box(o);
    ASSERT_TRUE(box.start()) << box.error();
    ASSERT_TRUE(box.waitFor("Press ENTER to reboot\r\n", 10000)) << box.output();
    ASSERT_TRUE(box.send("\n"));
    SandboxResult r = box.wait(10000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find("Rebooting...\r\n"), std::string::npos);
  }
}

TEST(StartupConsole, SerialLineWithoutScreen) {
  struct Case {
    bool screen;
    const char* onSerial;   // what the serial line shows
    const char* onConsole;  // what the inherited standard output shows
  } cases[] = {
      {false, "tool output: /dev/null\r\nread: hello\r\n", ""},
      {true, "", "tool output: /dev/tty9\nread: hello\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen ? "with /dev/tty0" : "without /dev/tty0");
    TestRoot root("console");
    PtyPair serial;
    ASSERT_TRUE(serial.ok());
    struct termios t;
    ASSERT_EQ(tcgetattr(serial.slaveFd(), &t), 0);
    t.c_lflag &= ~ECHO;  // only what the program writes
    ASSERT_EQ(tcsetattr(serial.slaveFd(), TCSANOW, &t), 0);
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/drivers/driver_startup_console", "/bin/driver"));
    if (c.screen) {
      ASSERT_TRUE(root.addDevice("/dev/tty0", "/dev/null"));
    }
    ASSERT_TRUE(serial.send("hello\n"));
    SandboxOptions o;
    o.root = root.path();
    o.argv = {"/bin/driver"};
    o.bindMounts = {serial.bindAs("/dev/ttyS0")};
    o.timeoutMs = 10000;
    SandboxResult r = runSandbox(o, "hello\n");
    serial.drain(300);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(serial.output(), c.onSerial);
    EXPECT_EQ(r.output, c.onConsole);
  }
}

}  // namespace
