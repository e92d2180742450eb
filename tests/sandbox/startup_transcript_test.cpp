// Whole console transcripts of mode selection, the final wait and the abort, byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "disk/modules.h"
#include "sandbox/sandbox.h"

namespace {

const char kInternalError[] = "FATAL ERROR: internal error\r\nPress ENTER to reboot\r\n";
const char kRebooting[] = "\x1b[?25h\r\nRebooting...\r\n";
const char kAborted[] = "\r\n\r\nInstallation aborted\r\nPress ENTER to reboot\r\n";

// The installer in a root without a screen, talking over a serial line the test holds. The line
// does not echo, so the transcript is exactly what the installer wrote.
class SerialInstaller {
public:
  SerialInstaller(const std::string& program, const char* type) {
    EXPECT_TRUE(serial.ok());
    struct termios t;
    tcgetattr(serial.slaveFd(), &t);
    t.c_lflag &= ~ECHO;
    tcsetattr(serial.slaveFd(), TCSANOW, &t);
    EXPECT_TRUE(root.addInstaller(program));
    if (type) {
      EXPECT_TRUE(root.writeFile("/TYPE", type));
    }
    options.root = root.path();
    options.argv = {program};
    options.bindMounts = {serial.bindAs("/dev/ttyS0")};
    options.timeoutMs = 30000;
  }

  // Module files that block whoever opens them: a sequence stops right after "Loading drivers".
  void blockOnModules() {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    for (const char* const* list : {storageModules, usbModules})
      for (; *list; ++list) ASSERT_TRUE(root.addFifo(std::string("/lib/modules/") + u.release + "/" + *list));
  }

  bool start() {
    box.reset(new Sandbox(options));
    return box->start();
  }

  // True once the inside process is blocked in this system call (x86-64 numbers). A signal
  // sent earlier could arrive while a write of stdio is still returning: the handler's own
  // output would then repeat the line that stdio has not yet marked as written.
  bool waitUntilIn(pid_t insidePid, const char* syscallNumber) {
    for (int i = 0; i < 500; ++i) {
      pid_t p = box->outsidePidOf(insidePid);
      std::ifstream in("/proc/" + std::to_string(p) + "/syscall");
      std::string nr;
      if (p > 0 && in >> nr && nr == syscallNumber) return true;
      usleep(10000);
    }
    return false;
  }
  static constexpr const char* kRead = "0";
  static constexpr const char* kOpenat = "257";

  TestRoot root{"transcript"};
  PtyPair serial;
  SandboxOptions options;
  std::unique_ptr<Sandbox> box;
};

TEST(StartupTranscript, UnknownModeTypes) {
  const std::string x79(79, 'x'), cdromPadded = "cdrom" + std::string(95, ' ');
  const std::string longFirst = x79 + "\ncdrom\n", longerFirst = cdromPadded + "\ncdrom\n";
  struct Case {
    const char* name;
    const char* type;  // nullptr: no /TYPE at all
  } cases[] = {
      {"no /TYPE", nullptr},
      {"empty", ""},
      {"trailing blank", "cdrom \n"},
      {"carriage return", "cdrom\r\n"},
      {"capitals", "CDROM\n"},
      {"net with blank", "net \n"},
      {"79 characters", longFirst.c_str()},
      {"first line longer than 79", longerFirst.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialInstaller run("/bin/installer", c.type);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.serial.waitFor(kInternalError, 10000)) << run.serial.output();
    ASSERT_TRUE(run.serial.send("\n"));
    SandboxResult r = run.box->wait(10000);
    run.serial.drain(100);
    EXPECT_TRUE(r.restarted());
    EXPECT_EQ(run.serial.output(), std::string(kInternalError) + kRebooting);
    EXPECT_EQ(r.output, "");  // nothing on the inherited streams: the serial line took over
  }
}

TEST(StartupTranscript, KeysOtherThanEnterRingTheBell) {
  SerialInstaller run("/sbin/init", nullptr);
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.serial.waitFor(kInternalError, 10000));
  ASSERT_TRUE(run.serial.send("ab1 x\n"));
  SandboxResult r = run.box->wait(10000);
  run.serial.drain(100);
  EXPECT_TRUE(r.restarted());
  EXPECT_EQ(run.serial.output(), std::string(kInternalError) + "\a\a\a\a\a" + kRebooting);
}

TEST(StartupTranscript, EndOfInputEndsTheWait) {
  TestRoot root("eof");
  ASSERT_TRUE(root.addInstaller("/sbin/init"));
  ASSERT_TRUE(root.addDevice("/dev/tty0", "/dev/null"));  // a screen: the pipes stay the console
  SandboxOptions o;
  o.root = root.path();
  o.argv = {"/sbin/init"};
  SandboxResult r = runSandbox(o, "");
  EXPECT_TRUE(r.restarted());
  EXPECT_EQ(r.output, "FATAL ERROR: internal error\nPress ENTER to reboot\n\x1b[?25h\nRebooting...\n");
}

TEST(StartupTranscript, InterruptDuringTheCdromSequence) {
  // Ctrl-C on the serial line, which the installer (alone, as the first process) has as its
  // controlling terminal. The sequence has switched the line to raw mode: keys arrive one by one.
  SerialInstaller run("/bin/installer", "cdrom\n");
  run.blockOnModules();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.serial.waitFor("Loading drivers\r\n", 10000)) << run.serial.output();
  ASSERT_TRUE(run.waitUntilIn(1, SerialInstaller::kOpenat));  // blocked on the first module
  ASSERT_TRUE(run.serial.send("\x03"));
  ASSERT_TRUE(run.serial.waitFor("Press ENTER to reboot\r\n", 10000)) << run.serial.output();
  ASSERT_TRUE(run.serial.send("ab"));
  ASSERT_TRUE(run.serial.waitFor("\a\a", 10000));
  ASSERT_TRUE(run.serial.send("\r"));
  SandboxResult r = run.box->wait(10000);
  run.serial.drain(100);
  EXPECT_TRUE(r.restarted());
  EXPECT_EQ(run.serial.output(), std::string("Loading drivers\r\n") + kAborted + "\a\a\x1b[?25h");
}

TEST(StartupTranscript, FloppyRequestBeatsTheModeType) {
  SerialInstaller run("/sbin/init", "cdrom\n");
  run.options.argv = {"/sbin/init", "quiet", "-hdd-install"};
  run.blockOnModules();
  ASSERT_TRUE(run.start());
  const std::string banner =
      "\x1b[?25l\x1b[H\x1b[2JWelcome to Varnholt Router Software hard disk installation\r\n"
      "Press Ctrl-Alt-Delete to abort\r\n\r\nLoading drivers\r\n";
  ASSERT_TRUE(run.serial.waitFor(banner, 10000)) << run.serial.output();
  ASSERT_TRUE(run.waitUntilIn(2, SerialInstaller::kOpenat));
  ASSERT_TRUE(run.box->signalInside(2, SIGINT));
  ASSERT_TRUE(run.serial.waitFor(kAborted, 10000)) << run.serial.output();
  ASSERT_TRUE(run.serial.send("\r"));
  SandboxResult r = run.box->wait(10000);
  run.serial.drain(100);
  EXPECT_TRUE(r.restarted());
  EXPECT_EQ(run.serial.output(), banner + kAborted + "\x1b[?25h");
}

TEST(StartupTranscript, InterruptAfterTheInstallationHasEnded) {
  // Nothing is printed for the signal; the interrupted read ends the wait and the restart follows.
  SerialInstaller run("/sbin/init", "CDROM\n");
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.serial.waitFor(kInternalError, 10000));
  ASSERT_TRUE(run.waitUntilIn(2, SerialInstaller::kRead));
  ASSERT_TRUE(run.box->signalInside(2, SIGINT));
  SandboxResult r = run.box->wait(10000);
  run.serial.drain(100);
  EXPECT_TRUE(r.restarted());
  EXPECT_EQ(run.serial.output(), std::string(kInternalError) + kRebooting);
}

}  // namespace
