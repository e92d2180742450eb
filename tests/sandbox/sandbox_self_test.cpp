// The sandbox itself: outcomes, time limit, isolation, pty, bind mounts and its safety guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sandbox/sandbox.h"

namespace {

// Runs a script with /bin/sh -c in the root, with a 20-second limit unless given.
SandboxOptions shell(const TestRoot& root, const std::string& script, int timeoutMs = 20000) {
  SandboxOptions o;
  o.root = root.path();
  o.argv = {"/bin/sh", "-c", script};
  o.timeoutMs = timeoutMs;
  return o;
}

// True when any mount line holds the path after a space, which includes mounts beneath it.
bool hostHasMountBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir) != std::string::npos) return true;
  return false;
}

class SandboxSelf : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(root.addBusybox()); }
  TestRoot root{"self"};
};

TEST_F(SandboxSelf, OutcomesAsExitCodeOrSignal) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 7", true, 7, 0},
      {"echo $$ >/pid; exit 0", true, 0, 0},
      {"exit 255", true, 255, 0},
      {"reboot -f", false, -1, SIGHUP},        // a restart of the jailed "machine"
  };
  // busybox needs a reboot link to run as reboot.
  ASSERT_TRUE(root.addSymlink("/bin/reboot", "busybox"));
  for (const Case& c : cases) {
    SandboxResult r = runSandbox(shell(root, c.script));
    SCOPED_TRACE(c.script);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.signal, c.signal);
    // restarted() must hold only for the SIGHUP outcome; an exit leaves signal at 0, and a signal
    // leaves exitCode at -1.
    EXPECT_EQ(r.restarted(), c.signal == SIGHUP);
  }
  // Only the third case writes /pid, so the file still holds its shell's pid after the later
  // cases.
  EXPECT_EQ(root.readFile("/pid"), "1\n");  // the program is the first process of its namespace
}

TEST_F(SandboxSelf, ProcShowsOnlyTheInside) {
  SandboxResult r = runSandbox(shell(root, "sleep 5 & ls /proc | grep -E '^[0-9]+$' | sort -n | tr '\\n' ' '; kill %1"));
  EXPECT_TRUE(r.exited);
  // pids are sorted numerically, so the shell is 1 and the background sleep 2.
  EXPECT_EQ(r.output.substr(0, 4), "1 2 ");  // the shell, the sleep, then the pipeline's own
  SandboxOptions o = shell(root, "ls /proc | wc -l");
  // Without the proc mount, /proc is an empty directory.
  o.mountProc = false;
  r = runSandbox(o);
  EXPECT_EQ(r.output, "0\n");
}

// 800 ms limit for a script that would run a minute; the two sleeps plus the shell make three
// processes.
TEST_F(SandboxSelf, TimeLimitKillsEverythingInside) {
  Sandbox box(shell(root, "sleep 60 & sleep 60 & echo up; wait", 800));
  ASSERT_TRUE(box.start());
  ASSERT_TRUE(box.waitFor("up", 5000));
  std::vector<pid_t> inside = box.processes();
  EXPECT_EQ(inside.size(), 3u);
  EXPECT_EQ(box.outsidePidOf(1), box.outsidePid());
  SandboxResult r = box.wait(10000);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  // A short pause before probing; kill with signal 0 only tests whether each host pid still
  // exists.
  usleep(200000);
  for (pid_t p : inside) EXPECT_NE(kill(p, 0), 0) << "pid " << p << " survived";
}

TEST_F(SandboxSelf, InputOutputAndEndOfInput) {
  SandboxResult r = runSandbox(shell(root, "cat; echo err >&2; echo end"), "line one\nline two");
  EXPECT_TRUE(r.exited);
  // Input is passed without a final newline, and standard error lands in the same output in order,
  // hence "line twoerr".
  EXPECT_EQ(r.output, "line one\nline twoerr\nend\n");
}

TEST_F(SandboxSelf, NewNetworkNamespaceHoldsOnlyLoopback) {
  // tail -n +3 skips the two header lines of /proc/net/dev, leaving one interface name per line.
  SandboxResult r = runSandbox(shell(root, "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; hostname"));
  EXPECT_EQ(r.output, "lo\nsandbox\n");
}

TEST_F(SandboxSelf, JoinsANamedNetworkNamespace) {
  std::string name = "sbxself" + std::to_string(getpid());
  ASSERT_EQ(system(("ip netns add " + name).c_str()), 0);
  // A dummy interface, or failing that a veth pair, so the namespace holds more than lo; the
  // result is not checked.
  system(("ip netns exec " + name + " ip link add sbxdummy type dummy 2>/dev/null || "
          "ip netns exec " + name + " ip link add sbxv0 type veth peer name sbxv1").c_str());
  SandboxOptions o = shell(root, "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort");
  o.netns = name;
  SandboxResult r = runSandbox(o);
  // The namespace is deleted before the checks, so it goes even if an expectation fails.
  system(("ip netns del " + name).c_str());
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.output.find("lo\n"), std::string::npos);
  EXPECT_NE(r.output, "lo\n");  // the namespace's own interfaces are there too
}

TEST_F(SandboxSelf, PtyIsTheControllingTerminal) {
  SandboxOptions o = shell(root, "trap 'echo caught; exit 5' INT; echo ready; while :; do sleep 1; done");
  o.usePty = true;
  Sandbox box(o);
  ASSERT_TRUE(box.start());
  // The terminal turns "\n" into "\r\n", so the wait must match that form.
  ASSERT_TRUE(box.waitFor("ready\r\n", 5000));  // output processing of a terminal: "\n" -> "\r\n"
  // Byte 0x03 is the terminal's interrupt character; the trap answers SIGINT with exit 5.
  ASSERT_TRUE(box.send("\x03"));                // the interrupt key raises SIGINT inside
  SandboxResult r = box.wait(5000);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.output.find("caught\r\n"), std::string::npos);
}

TEST_F(SandboxSelf, BindMountStaysInside) {
  TestRoot data("selfdata");
  SandboxOptions o = shell(root, "echo written >/data/file; cat /data/given");
  ASSERT_TRUE(data.writeFile("/given", "from host\n"));
  o.bindMounts = {data.path() + ":/data"};
  SandboxResult r = runSandbox(o);
  EXPECT_EQ(r.output, "from host\n");
  EXPECT_EQ(data.readFile("/file"), "written\n");
  // The write went through the mount into the host directory, and after the run nothing stays
  // mounted beneath the root.
  EXPECT_FALSE(root.exists("/data/file"));  // the root's own /data was only the mount point
  EXPECT_FALSE(hostHasMountBelow(root.path()));
}

TEST_F(SandboxSelf, AddBinaryBringsSharedLibraries) {
  // id needs its shared libraries in the root; it then reports user 0 inside.
  ASSERT_TRUE(root.addBinary("/usr/bin/id", "/usr/bin/id"));
  SandboxOptions o;
  o.root = root.path();
  o.argv = {"/usr/bin/id", "-u"};
  SandboxResult r = runSandbox(o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.output, "0\n");
}

TEST_F(SandboxSelf, CannotLoadModules) {
  SandboxResult r = runSandbox(shell(root, "grep -E 'Cap(Inh|Prm|Bnd)' /proc/self/status"));
  std::istringstream lines(r.output);
  std::string name, mask;
  int seen = 0;
  // Each line is a name and a hex mask; bit 16 is CAP_SYS_MODULE, and seen == 3 proves all three
  // lines were parsed.
  while (lines >> name >> mask) {
    unsigned long long bits = strtoull(mask.c_str(), nullptr, 16);
    EXPECT_EQ(bits & (1ull << 16), 0ull) << name;  // CAP_SYS_MODULE
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

// A host root "/" must be refused before anything starts.
TEST(SandboxGuard, RefusesTheHostRootAndTheHostNetwork) {
  SandboxOptions o;
  o.root = "/";
  o.argv = {"/bin/true"};
  SandboxResult r = runSandbox(o);
  EXPECT_FALSE(r.started);

  // A named namespace that is in truth the host's own: the jailed process must refuse to run.
  TestRoot root("guard");
  ASSERT_TRUE(root.addBusybox());
  std::string name = "sbxguard" + std::to_string(getpid());
  std::string path = "/var/run/netns/" + name;
  mkdir("/var/run/netns", 0755);
  // O_EXCL with the pid in the name keeps the mount point from clashing with an existing
  // namespace.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
  ASSERT_GE(fd, 0);
  close(fd);
  // Binding the test's own network namespace gives a named namespace that is the host's.
  ASSERT_EQ(mount("/proc/self/ns/net", path.c_str(), nullptr, MS_BIND, nullptr), 0);
  o.root = root.path();
  o.argv = {"/bin/sh", "-c", "echo ran >/ran"};
  o.netns = name;
  r = runSandbox(o);
  // The mount and file are removed before the checks, so they go even if one fails.
  umount2(path.c_str(), MNT_DETACH);
  unlink(path.c_str());
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("safety guard"), std::string::npos) << r.error;
  // The guard acts before the script, so /ran must not exist.
  EXPECT_FALSE(root.exists("/ran"));
}

// Leaving the scope destroys the root; it must unmount the tmpfs, remove every file, and remove
// the /escape link without touching /etc behind it.
TEST(TestRootCleanup, UnmountsAndRemovesEverything) {
  std::string where;
  {
    TestRoot root("cleanup");
    where = root.path();
    ASSERT_TRUE(root.writeFile("/a/b/c", "x"));
    ASSERT_TRUE(root.makeDir("/m"));
    ASSERT_EQ(mount("tmpfs", root.hostPath("/m").c_str(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_TRUE(root.writeFile("/m/inside", "y"));
    ASSERT_TRUE(root.addSymlink("/escape", "/etc"));
  }
  struct stat st;
  EXPECT_NE(stat(where.c_str(), &st), 0);
  EXPECT_FALSE(hostHasMountBelow(where));
  EXPECT_EQ(stat("/etc/passwd", &st), 0);  // links were removed, never followed
}

}  // namespace
