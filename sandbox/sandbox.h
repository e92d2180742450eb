// The namespace sandbox every test runs the installer in: a throwaway root and a jailed process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory to be a sandbox's root; removed (after unmounting anything below it) on
// destruction. It starts with /dev, /proc and /tmp; the sandbox adds /dev/null when missing.
// Device nodes made here work for disks and loop devices; a pty slave needs a bind mount
// instead (see PtyPair).
class TestRoot {
public:
  explicit TestRoot(const std::string& tag);  // mkdtemp under /tmp, name contains tag
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const;
  std::string hostPath(const std::string& inRoot) const;  // path() + inRoot
  bool makeDir(const std::string& inRoot, mode_t mode = 0755);  // with parents
  bool writeFile(const std::string& inRoot, const std::string& content, mode_t mode = 0644);
  std::string readFile(const std::string& inRoot) const;  // "" when missing
  bool exists(const std::string& inRoot) const;
  // /bin/busybox (Debian busybox-static) and links for sh and the common applets; never the
  // disk tools (mke2fs, fdisk, sfdisk, mount...): tests choose those explicitly.
  bool addBusybox();
  // Copies a host program and its shared libraries (with the ELF interpreter) into the root.
  bool addBinary(const std::string& hostPath, const std::string& inRoot);
  bool addInstaller(const std::string& inRoot);  // BUILD_DIR/installer via addBinary
  // A node of the same type and numbers as hostDevice (mknod).
  bool addDevice(const std::string& inRoot, const std::string& hostDevice);
  // A "#!/bin/sh" script with this body, mode 0755 (the body may start with its own "#!").
  bool addFakeTool(const std::string& inRoot, const std::string& shellScript);
  // A symbolic link inRoot -> target (target is taken literally, resolved inside the root).
  bool addSymlink(const std::string& inRoot, const std::string& target);
  // A named pipe (FIFO) inside the root.
  bool addFifo(const std::string& inRoot, mode_t mode = 0666);

  // The build directory the installer and drivers are taken from: $SANDBOX_BUILD_DIR when set,
  // else the build directory this library was built in (drivers: buildDir() + "/drivers/...").
  static std::string buildDir();

private:
  std::string path_;
};

struct SandboxOptions {
  std::string root;               // TestRoot::path()
  std::vector<std::string> argv;  // argv[0]: program path inside the root, e.g. "/sbin/init"
  std::vector<std::string> env;   // empty: PATH=/sbin:/bin:/usr/sbin:/usr/bin, TERM=linux
  bool usePty = false;            // stdin/stdout/stderr on a pty (80x25) instead of pipes;
                                  // the pty is the controlling terminal, so "\x03" is Ctrl-C
  std::string netns;              // empty: a new, empty network namespace; else the name of
                                  // an existing namespace under /var/run/netns to join
  int timeoutMs = 30000;          // then everything inside is killed
  std::vector<std::string> bindMounts;  // "hostpath:inRoot" pairs, made inside the new mount ns
  std::string hostname = "sandbox";     // set in the new UTS namespace
  bool allowReboot = true;  // false: CAP_SYS_BOOT is dropped too, so reboot() fails with EPERM
  // A proc file system of the new PID namespace on /proc before the program starts (sanitized
  // builds need /proc/self from their first instruction); a second mount by the program stacks.
  bool mountProc = true;
};

struct SandboxResult {
  bool started = false;   // namespaces and chroot were set up and the program was executed
  bool timedOut = false;
  bool exited = false;    // first process exited normally ...
  int exitCode = -1;      // ... with this code
  int signal = 0;         // or was killed by this signal (SIGHUP = the machine "restarted")
  std::string output;     // everything written to stdout+stderr (pty: the terminal's output bytes)
  std::string error;      // why the sandbox could not start, when started is false
  bool restarted() const { return signal == SIGHUP; }
};

// Runs to the end, feeding `input` to standard input (then end of input, for pipes; for a pty the
// input is written and the pty stays open until the program ends or times out).
SandboxResult runSandbox(const SandboxOptions& options, const std::string& input = "");

// Interactive use: start, talk, wait. The first start() sets SIGPIPE to ignored in the test
// process (if it was at its default), so that writing to an ended program fails instead of killing
// the test; the program itself starts with every signal at its default.
class Sandbox {
public:
  explicit Sandbox(const SandboxOptions& options);
  ~Sandbox();  // kills and reaps everything, cleans up
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool start();
  bool send(const std::string& bytes);  // to standard input
  void closeInput();                    // end of input (pipes; a pty gets nothing)
  // Reads output until it contains `text` (searching everything read so far) or the time is up.
  bool waitFor(const std::string& text, int timeoutMs);
  // Reads whatever output arrives within timeoutMs (to settle before comparing transcripts).
  void drain(int timeoutMs);
  // One round of I/O of at most waitMs; false once the first process has ended (for front ends
  // that forward output as it comes).
  bool step(int waitMs);
  const std::string& output() const;  // all output so far
  pid_t outsidePid() const;           // the sandbox's first process, as seen from outside
  std::vector<pid_t> processes() const;  // all processes inside, outside pids
  // The outside pid of the process that is `insidePid` inside the sandbox, or -1.
  pid_t outsidePidOf(pid_t insidePid) const;
  bool signalInside(pid_t insidePid, int sig);  // e.g. SIGINT to the installer child (inside pid 2)
  SandboxResult wait(int timeoutMs);  // until the first process ends (or kill at timeout)
  const std::string& error() const;   // why start() failed

private:
  friend SandboxResult runSandbox(const SandboxOptions&, const std::string&);
  struct Impl;
  Impl* impl_;
};

// A pty pair of the host whose slave a test puts into a root, for example as the serial line:
// options.bindMounts.push_back(pty.bindAs("/dev/ttyS0")). A bind mount, not a device node: the
// kernel opens a pty slave only through its own devpts file (a mknod copy gives EIO). The test
// talks to the master side; the slave stays open here so that the master never sees a hang-up.
class PtyPair {
public:
  PtyPair();  // 80x25, the usual cooked settings of a new terminal
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const;
  const std::string& slavePath() const;  // e.g. "/dev/pts/7" on the host
  std::string bindAs(const std::string& inRoot) const;  // "slavePath:inRoot" for bindMounts
  int masterFd() const;
  int slaveFd() const;
  bool send(const std::string& bytes);
  bool waitFor(const std::string& text, int timeoutMs);  // searches all output read so far
  void drain(int timeoutMs);                             // reads what arrives within the time
  const std::string& output() const;

private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string output_;
};
