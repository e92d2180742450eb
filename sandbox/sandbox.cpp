// Runs one program jailed: new PID, mount, network, UTS and IPC namespaces, chrooted into a test root.
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

#include "sandbox/sysutil.h"

namespace {

// Why the child gave up before exec, sent back through a close-on-exec pipe.
enum Stage {
  // childFail writes one of these as the first int of its report, and start() turns it into text
  // with stageText.
  kGuardPid = 1, kGuardNet, kGuardMnt, kJoinNetns, kPrivateMounts, kBindMount, kStdio,
  kCapabilities, kChroot, kExec
};

// Maps a stage number read from the status pipe to the message start() stores in error; any other
// number gives a generic text.
const char* stageText(int stage) {
  switch (stage) {
    case kGuardPid: return "safety guard: not the first process of a new PID namespace";
    case kGuardNet: return "safety guard: still in the host's network namespace";
    case kGuardMnt: return "safety guard: still in the host's mount namespace";
    case kJoinNetns: return "cannot join the network namespace";
    case kPrivateMounts: return "cannot make the mounts private";
    case kBindMount: return "bind mount failed";
    case kStdio: return "cannot connect standard input and output";
    case kCapabilities: return "cannot drop capabilities";
    case kChroot: return "cannot chroot into the root";
    case kExec: return "cannot execute the program";
  }
  return "unknown failure";
}

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Each namespace has one inode under /proc/self/ns, so equal inodes mean the same namespace; 0
// means it could not be told, which the guards in childMain treat as failure.
ino_t nsInode(const char* link) {
  struct stat st;
  return stat(link, &st) == 0 ? st.st_ino : 0;
}

// Everything the child needs, prepared before clone so that the child only makes system calls.
struct ChildPlan {
  std::string root;
  // argv and envp point into the buffers of argvStore and envStore and end with a null pointer as
  // execve needs, so the stores must not change after the pointers are taken.
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  std::vector<std::string> bindSources, bindTargets;
  std::string netnsPath;
  std::string hostname;
  // Inodes of the parent's network and mount namespaces, read before clone, that the child
  // compares its own with.
  ino_t hostNet = 0, hostMnt = 0;
  int stdinFd = -1, outputFd = -1;
  bool pty = false;
  bool allowReboot = true;
  bool mountProc = true;
  std::string procTarget;
  // Write end of the close-on-exec status pipe: a report on it means failure, while a successful
  // exec just closes it.
  int statusFd = -1;
};

// Sends {stage, errno} as two ints; the guards pass 0 because errno means nothing there, and -1
// takes errno now. _exit skips the atexit handlers and stdio buffers copied from the parent.
[[noreturn]] void childFail(const ChildPlan* plan, int stage, int error = -1) {
  int report[2] = {stage, error < 0 ? errno : error};
  ssize_t ignored = write(plan->statusFd, report, sizeof report);
  (void)ignored;
  _exit(127);
}

// Drops CAP_SYS_MODULE, and CAP_SYS_BOOT unless keepBoot, first from the bounding set and then
// from the inheritable, permitted and effective sets; only data[0] changes since both numbers are
// below 32.
bool dropCapabilities(bool keepBoot) {
  if (prctl(PR_CAPBSET_DROP, CAP_SYS_MODULE, 0, 0, 0) != 0) return false;
  if (!keepBoot && prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0) != 0) return false;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // A root program regains every capability of (inheritable | bounding) at exec, so the
  // inheritable set must lose it too, not only the bounding set.
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &header, data) != 0) return false;
  unsigned bit = (1u << CAP_SYS_MODULE) | (keepBoot ? 0u : 1u << CAP_SYS_BOOT);
  data[0].inheritable &= ~bit;
  data[0].permitted &= ~bit;
  data[0].effective &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

int childMain(void* arg) {
  const ChildPlan* plan = static_cast<const ChildPlan*>(arg);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // The child inherits the test process's handlers and mask; resetting them starts the program
  // with defaults. The calls for SIGKILL and SIGSTOP fail and are ignored.
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // SIGKILL reaches the child when the thread that cloned it ends, so a crashed test leaves no
  // jailed process behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);

  // SAFETY GUARD. Everything below may mount, reboot and touch devices; it must only ever
  // happen inside namespaces of its own. Before this point nothing has been changed.
  if (getpid() != 1) childFail(plan, kGuardPid, 0);
  // The named namespace is joined before the network guard, so the guard checks the namespace the
  // program will really use.
  if (!plan->netnsPath.empty()) {
    int fd = open(plan->netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) childFail(plan, kJoinNetns);
    close(fd);
  }
  ino_t net = nsInode("/proc/self/ns/net");
  if (net == 0 || net == plan->hostNet) childFail(plan, kGuardNet, 0);
  ino_t mnt = nsInode("/proc/self/ns/mnt");
  if (mnt == 0 || mnt == plan->hostMnt) childFail(plan, kGuardMnt, 0);

  // Private before any mount, so that nothing made inside propagates to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail(plan, kPrivateMounts);
  // bindSources and bindTargets are parallel; the targets are host paths under root, mounted
  // before chroot while the sources are still reachable.
  for (size_t i = 0; i < plan->bindSources.size(); ++i)
    if (mount(plan->bindSources[i].c_str(), plan->bindTargets[i].c_str(), nullptr, MS_BIND | MS_REC,
              nullptr) != 0)
      childFail(plan, kBindMount);
  // Errors of mkdir and mount are ignored, so the program may run without /proc.
  if (plan->mountProc) {
    mkdir(plan->procTarget.c_str(), 0555);
    mount("proc", plan->procTarget.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  }
  sethostname(plan->hostname.data(), plan->hostname.size());

  // setsid makes the child a session leader with no controlling terminal, which TIOCSCTTY needs to
  // adopt the pty slave.
  if (setsid() < 0) childFail(plan, kStdio);
  if (plan->pty && ioctl(plan->stdinFd, TIOCSCTTY, 0) != 0) childFail(plan, kStdio);
  if (dup2(plan->stdinFd, 0) < 0 || dup2(plan->outputFd, 1) < 0 || dup2(plan->outputFd, 2) < 0)
    childFail(plan, kStdio);
  // Only the status pipe survives (it closes itself at exec).
  if (plan->statusFd > 3) syscall(SYS_close_range, 3u, unsigned(plan->statusFd - 1), 0u);
  // With statusFd 7 the two calls close 3 to 6 and 8 upward; the pipe or pty descriptors are
  // already copied to 0, 1 and 2.
  syscall(SYS_close_range, unsigned(plan->statusFd + 1), ~0u, 0u);

  // Module loading would reach the host's kernel: no namespace contains it.
  if (!dropCapabilities(plan->allowReboot)) childFail(plan, kCapabilities);

  // chroot comes last because the mounts above use host paths; chdir("/") keeps the working
  // directory from staying outside the root.
  if (chroot(plan->root.c_str()) != 0 || chdir("/") != 0) childFail(plan, kChroot);
  // On success exec closes the status pipe and start() reads 0 bytes; any return falls through to
  // a report.
  execve(plan->argv[0], plan->argv.data(), plan->envp.data());
  childFail(plan, kExec);
}

// True when no existing component of root + inRoot below the root is a symbolic link, so that
// making mount points cannot create anything outside the root.
bool staysInRoot(const std::string& root, const std::string& inRoot) {
  // Checks each prefix ending before a '/' or at the end: for "/dev/null" it lstat's root +
  // "/dev", then root + "/dev/null"; starting at 1 skips the lone leading slash.
  for (size_t at = 1; at <= inRoot.size(); ++at) {
    if (at != inRoot.size() && inRoot[at] != '/') continue;
    struct stat st;
    std::string part = root + inRoot.substr(0, at);
    if (lstat(part.c_str(), &st) != 0) return true;  // missing from here on: made as directories
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void ignoreSigpipeOnce() {
  // Writing to a program that has ended must fail with EPIPE, not kill the test.
  struct sigaction old;
  // Only a default disposition is changed; a handler or ignore set by the test stays.
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

}  // namespace

struct Sandbox::Impl {
  SandboxOptions options;
  pid_t pid = -1;
  int pidFd = -1;
  int inFd = -1;     // standard input of the program (pipe end or pty master)
  int outFd = -1;    // its output (pipe end or the same pty master)
  // Set on end of file or a read error other than EAGAIN or EINTR; pump then stops polling the
  // output.
  bool outEof = false;
  bool started = false;
  // The status is collected; after this pid is no longer signalled or waited for.
  bool reaped = false;
  bool timedOut = false;
  int status = 0;
  long long startedAt = 0;
  std::string pending;  // input not yet written
  // Set by runSandbox for pipes so that stdin closes once all of pending is written.
  bool closeAfterPending = false;
  std::string output;
  std::string error;

  // Every wait in Sandbox is capped by this time; step, waitFor and wait kill everything once it
  // has passed.
  long long hardDeadline() const { return startedAt + options.timeoutMs; }
  void pump(int waitMs);
  bool reap(bool block);
  void killAll();
  void drainAfterExit();
  void closeIn();
};

// The descriptor is closed only when separate from outFd, since a pty master also carries the
// output; unsent input is discarded.
void Sandbox::Impl::closeIn() {
  if (inFd >= 0 && inFd != outFd) close(inFd);
  inFd = -1;
  pending.clear();
}

// One round of I/O: write pending input, read available output, notice the end of the program.
void Sandbox::Impl::pump(int waitMs) {
  struct pollfd fds[3];
  int n = 0, outAt = -1, inAt = -1, pidAt = -1;
  if (outFd >= 0 && !outEof) { fds[n] = {outFd, POLLIN, 0}; outAt = n++; }
  if (inFd >= 0 && !pending.empty()) {
    // For a pty both directions share one pollfd entry, so inAt and outAt are the same index.
    if (inFd == outFd && outAt >= 0) { fds[outAt].events |= POLLOUT; inAt = outAt; }
    else { fds[n] = {inFd, POLLOUT, 0}; inAt = n++; }
  }
  if (pidFd >= 0 && !reaped) { fds[n] = {pidFd, POLLIN, 0}; pidAt = n++; }
  // Without a pidfd the end is only found by a WNOHANG waitpid, so waiting is cut to 20 ms to
  // notice it soon.
  if (pidFd < 0 && !reaped && waitMs > 20) waitMs = 20;  // no pidfd: look for the end by polling
  // With nothing to poll it sleeps instead, so callers that loop on pump until a deadline still
  // advance.
  int ready = n ? poll(fds, nfds_t(n), waitMs) : (usleep(useconds_t(waitMs) * 1000), 0);
  if (ready < 0) return;
  // POLLERR and POLLHUP also trigger a write, whose error then clears pending instead of leaving
  // it to wait forever.
  if (inAt >= 0 && (fds[inAt].revents & (POLLOUT | POLLERR | POLLHUP))) {
    ssize_t w = write(inFd, pending.data(), pending.size());
    if (w > 0) pending.erase(0, size_t(w));
    else if (w < 0 && errno != EAGAIN && errno != EINTR) pending.clear();  // reader gone
    if (pending.empty() && closeAfterPending && inFd != outFd) closeIn();
  }
  if (outAt >= 0 && (fds[outAt].revents & (POLLIN | POLLHUP | POLLERR))) {
    char buffer[8192];
    ssize_t r = read(outFd, buffer, sizeof buffer);
    if (r > 0) output.append(buffer, size_t(r));
    else if (r == 0 || (errno != EAGAIN && errno != EINTR)) outEof = true;  // EIO: pty slave closed
  }
  // A readable pidfd means the process has ended, so a non-blocking reap collects it.
  if (pidAt >= 0 && (fds[pidAt].revents & POLLIN)) reap(false);
  if (pidFd < 0 && !reaped) reap(false);
}

bool Sandbox::Impl::reap(bool block) {
  if (reaped || pid < 0) return reaped;
  int st = 0;
  pid_t r = retryOnEintr([&] { return waitpid(pid, &st, block ? 0 : WNOHANG); });
  if (r == pid) {
    status = st;
    reaped = true;
  }
  return reaped;
}

void Sandbox::Impl::killAll() {
  // The first process's end takes every other process of its PID namespace with it.
  if (pid > 0 && !reaped) {
    kill(pid, SIGKILL);
    reap(true);
  }
}

void Sandbox::Impl::drainAfterExit() {
  // The namespace's other processes die asynchronously after its first one; read until every
  // writer is gone, but never wait long for a straggler.
  long long until = nowMs() + 2000;
  while (outFd >= 0 && !outEof && nowMs() < until) pump(50);
}

Sandbox::Sandbox(const SandboxOptions& options) : impl_(new Impl) { impl_->options = options; }

Sandbox::~Sandbox() {
  // Killing first means no process is still writing while the descriptors close.
  impl_->killAll();
  impl_->closeIn();
  if (impl_->outFd >= 0) close(impl_->outFd);
  if (impl_->pidFd >= 0) close(impl_->pidFd);
  delete impl_;
}

bool Sandbox::start() {
  Impl& s = *impl_;
  // A Sandbox runs one program; a second start() is refused.
  if (s.started || s.pid > 0) { s.error = "already started"; return false; }
  const SandboxOptions& o = s.options;
  ChildPlan plan;
  char resolved[PATH_MAX];
  // realpath resolves links, so a root that leads to "/" through a symbolic link is refused too;
  // plan.root keeps the resolved path.
  if (o.root.empty() || !realpath(o.root.c_str(), resolved) || std::string(resolved) == "/") {
    s.error = "refusing root \"" + o.root + "\": it must be an existing directory other than /";
    fprintf(stderr, "sandbox: %s\n", s.error.c_str());
    return false;
  }
  plan.root = resolved;
  if (o.argv.empty() || o.argv[0].empty() || o.argv[0][0] != '/') {
    s.error = "argv[0] must be an absolute path inside the root";
    fprintf(stderr, "sandbox: %s\n", s.error.c_str());
    return false;
  }
  if (!o.netns.empty()) {
    // The name must be a single path component, so the path cannot leave /var/run/netns.
    if (o.netns.find('/') != std::string::npos || o.netns == "." || o.netns == "..") {
      s.error = "bad network namespace name " + o.netns;
      fprintf(stderr, "sandbox: %s\n", s.error.c_str());
      return false;
    }
    plan.netnsPath = "/var/run/netns/" + o.netns;
  }
  for (const std::string& pair : o.bindMounts) {
    size_t colon = pair.find(':');
    std::string inRoot = colon == std::string::npos ? "" : pair.substr(colon + 1);
    // Refuses targets without ':' or a leading '/', and ".." as a whole component: "/a/../b" and
    // "/a/.." fail, "/a/..b" passes.
    if (colon == std::string::npos || inRoot.empty() || inRoot[0] != '/' ||
        inRoot.find("/../") != std::string::npos ||
        (inRoot.size() >= 3 && inRoot.compare(inRoot.size() - 3, 3, "/..") == 0)) {
      s.error = "bad bind mount \"" + pair + "\" (want hostpath:/path/in/root)";
      fprintf(stderr, "sandbox: %s\n", s.error.c_str());
      return false;
    }
    std::string source = pair.substr(0, colon), target = plan.root + inRoot;
    if (!staysInRoot(plan.root, inRoot)) {
      s.error = "bind mount point " + inRoot + " leads through a symbolic link";
      fprintf(stderr, "sandbox: %s\n", s.error.c_str());
      return false;
    }
    struct stat st, tt;
    if (stat(source.c_str(), &st) != 0) {
      s.error = "bind mount source " + source + ": " + strerror(errno);
      fprintf(stderr, "sandbox: %s\n", s.error.c_str());
      return false;
    }
    if (lstat(target.c_str(), &tt) != 0) {  // make the mount point, a directory or a file
      std::string dir = target.substr(0, target.rfind('/'));
      // Makes missing parents below the root: root "/r", target "/r/a/b/c" gives dir "/r/a/b", so
      // mkdir "/r/a" then "/r/a/b"; existing ones just fail with EEXIST.
      for (size_t at = plan.root.size() + 1; at <= dir.size(); ++at)
        if (at == dir.size() || dir[at] == '/') mkdir(dir.substr(0, at).c_str(), 0755);
      // The mount point matches the source's kind, a directory for a directory and an empty file
      // otherwise, as a bind mount needs.
      if (S_ISDIR(st.st_mode)) mkdir(target.c_str(), 0755);
      else close(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    plan.bindSources.push_back(source);
    plan.bindTargets.push_back(target);
  }
  // /dev/null is what nearly every program expects; the test adds any other node itself.
  std::string devNull = plan.root + "/dev/null";
  struct stat dn;
  // Made only when nothing is there and no component is a symbolic link; chmod after mknod
  // restores bits the umask may have cleared.
  if (staysInRoot(plan.root, "/dev/null") && lstat(devNull.c_str(), &dn) != 0) {
    mkdir((plan.root + "/dev").c_str(), 0755);
    mknod(devNull.c_str(), S_IFCHR | 0666, makedev(1, 3));
    chmod(devNull.c_str(), 0666);
  }

  plan.argvStore = o.argv;
  plan.envStore = o.env.empty() ? std::vector<std::string>{"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "TERM=linux"}
                                : o.env;
  for (std::string& a : plan.argvStore) plan.argv.push_back(&a[0]);
  plan.argv.push_back(nullptr);
  for (std::string& e : plan.envStore) plan.envp.push_back(&e[0]);
  plan.envp.push_back(nullptr);
  plan.hostname = o.hostname;
  // Read in the parent, which is still in the host's namespaces.
  plan.hostNet = nsInode("/proc/self/ns/net");
  plan.hostMnt = nsInode("/proc/self/ns/mnt");
  plan.pty = o.usePty;
  plan.allowReboot = o.allowReboot;
  plan.mountProc = o.mountProc;
  plan.procTarget = plan.root + "/proc";

  int childIn = -1, childOut = -1;
  if (o.usePty) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      s.error = std::string("cannot open a pty: ") + strerror(errno);
      if (master >= 0) close(master);
      fprintf(stderr, "sandbox: %s\n", s.error.c_str());
      return false;
    }
    char name[128];
    int slave = ptsname_r(master, name, sizeof name) == 0 ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
      s.error = std::string("cannot open the pty's slave: ") + strerror(errno);
      close(master);
      fprintf(stderr, "sandbox: %s\n", s.error.c_str());
      return false;
    }
    struct winsize ws = {25, 80, 0, 0};
    ioctl(slave, TIOCSWINSZ, &ws);
    // The parent uses the master both ways; the child gets the slave as stdin, stdout and stderr.
    s.inFd = s.outFd = master;
    childIn = childOut = slave;
  } else {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      s.error = std::string("pipe: ") + strerror(errno);
      return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      s.error = std::string("pipe: ") + strerror(errno);
      close(in[0]);
      close(in[1]);
      return false;
    }
    // The parent writes in[1] and reads out[0]; the other ends go to the child.
    s.inFd = in[1];
    s.outFd = out[0];
    childIn = in[0];
    childOut = out[1];
  }
  plan.stdinFd = childIn;
  plan.outputFd = childOut;
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    s.error = std::string("pipe: ") + strerror(errno);
    close(childIn);
    if (childOut != childIn) close(childOut);
    return false;
  }
  plan.statusFd = status[1];
  ignoreSigpipeOnce();
  fflush(nullptr);  // the child's copy of stdio buffers must hold nothing to flush twice

  const size_t stackSize = 512 * 1024;
  // Freed right after clone: without CLONE_VM the child runs on its own copy of this memory. The
  // top is passed because the stack grows down.
  char* stack = static_cast<char*>(malloc(stackSize));
  pid_t pid = stack ? clone(childMain, stack + stackSize,
                            CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | SIGCHLD,
                            &plan)
                    : -1;
  // Saved before free and close can change errno.
  int cloneErrno = errno;
  free(stack);
  // The parent drops its copy of the write end, so the read below returns 0 once the child's copy
  // closes at exec.
  close(status[1]);
  close(childIn);
  if (childOut != childIn) close(childOut);
  if (pid < 0) {
    close(status[0]);
    s.error = std::string("clone: ") + strerror(cloneErrno);
    fprintf(stderr, "sandbox: %s\n", s.error.c_str());
    return false;
  }
  s.pid = pid;
  s.startedAt = nowMs();
  int report[2] = {0, 0};
  // Blocks until the child either execs or reports why it stopped.
  ssize_t got = sbx::readSome(status[0], report, sizeof report);
  close(status[0]);
  if (got > 0) {
    s.error = stageText(report[0]);
    if (report[1]) s.error += std::string(": ") + strerror(report[1]);
    fprintf(stderr, "sandbox: %s\n", s.error.c_str());
    // The child has called _exit(127); reaping it leaves no zombie.
    s.reap(true);
    return false;
  }
  s.started = true;
  // When pidfd_open fails, pidFd is -1 and pump falls back to a waitpid every 20 ms.
  s.pidFd = int(syscall(SYS_pidfd_open, pid, 0));
  if (s.pidFd >= 0) fcntl(s.pidFd, F_SETFD, FD_CLOEXEC);
  setNonBlocking(s.outFd);
  if (s.inFd != s.outFd) setNonBlocking(s.inFd);
  return true;
}

// Queues the bytes and pumps for up to 10 s or the hard deadline; true only when all were written
// and stdin is still open.
bool Sandbox::send(const std::string& bytes) {
  Impl& s = *impl_;
  if (!s.started || s.inFd < 0) return false;
  s.pending += bytes;
  long long until = std::min(nowMs() + 10000, s.hardDeadline());
  while (!s.pending.empty() && s.inFd >= 0 && nowMs() < until) s.pump(50);
  return s.pending.empty() && s.inFd >= 0;
}

void Sandbox::closeInput() {
  Impl& s = *impl_;
  // A pty's input and output share the master, so closing it would also end the output.
  if (s.inFd == s.outFd) return;  // a pty has no end of input apart from hanging up
  long long until = std::min(nowMs() + 10000, s.hardDeadline());
  while (!s.pending.empty() && s.inFd >= 0 && nowMs() < until) s.pump(50);
  s.closeIn();
}

bool Sandbox::waitFor(const std::string& text, int timeoutMs) {
  Impl& s = *impl_;
  if (!s.started) return false;
  // Returns false at once on end of output; at the hard deadline everything is killed, and
  // timedOut is set only when the program had not ended by itself.
  long long until = std::min(nowMs() + timeoutMs, s.hardDeadline());
  for (;;) {
    if (s.output.find(text) != std::string::npos) return true;
    if (s.outEof) return false;
    long long left = until - nowMs();
    if (left <= 0) {
      if (nowMs() >= s.hardDeadline()) { s.timedOut = !s.reaped; s.killAll(); }
      return s.output.find(text) != std::string::npos;
    }
    if (s.reaped && s.options.usePty) {  // a pty may keep no writer yet never report the hang-up
      s.drainAfterExit();
      return s.output.find(text) != std::string::npos;
    }
    s.pump(int(std::min<long long>(left, 100)));
  }
}

void Sandbox::drain(int timeoutMs) {
  Impl& s = *impl_;
  long long until = nowMs() + timeoutMs;
  while (s.started && !s.outEof && nowMs() < until) s.pump(int(std::max<long long>(1, until - nowMs())));
}

bool Sandbox::step(int waitMs) {
  Impl& s = *impl_;
  if (!s.started) return false;
  // Kills at the hard deadline even when the caller never waits.
  if (!s.reaped && nowMs() >= s.hardDeadline()) {
    s.timedOut = true;
    s.killAll();
  }
  if (!s.reaped) s.pump(waitMs);
  return !s.reaped;
}

const std::string& Sandbox::output() const { return impl_->output; }
const std::string& Sandbox::error() const { return impl_->error; }
pid_t Sandbox::outsidePid() const { return impl_->pid; }

// Lists every /proc entry whose pid namespace matches the first process's by inode and device, the
// first process included.
std::vector<pid_t> Sandbox::processes() const {
  std::vector<pid_t> found;
  if (impl_->pid <= 0 || impl_->reaped) return found;
  std::string nsLink = "/proc/" + std::to_string(impl_->pid) + "/ns/pid";
  struct stat ns;
  if (stat(nsLink.c_str(), &ns) != 0) return found;
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long p = strtol(e->d_name, &end, 10);
    // Skips names that are not plain positive numbers, such as "self".
    if (p <= 0 || *end) continue;
    struct stat other;
    std::string link = std::string("/proc/") + e->d_name + "/ns/pid";
    if (stat(link.c_str(), &other) == 0 && other.st_ino == ns.st_ino && other.st_dev == ns.st_dev)
      found.push_back(pid_t(p));
  }
  closedir(dir);
  return found;
}

pid_t Sandbox::outsidePidOf(pid_t insidePid) const {
  for (pid_t p : processes()) {
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // NSpid lists a process's pids from the outermost namespace inward, so the last is its pid
      // inside the sandbox: "NSpid: 4321 2" maps inside pid 2 to 4321.
      if (line.compare(0, 6, "NSpid:") != 0) continue;
      std::istringstream fields(line.substr(6));
      long value = -1, last = -1;
      while (fields >> value) last = value;
      if (last == insidePid) return p;
    }
  }
  return -1;
}

bool Sandbox::signalInside(pid_t insidePid, int sig) {
  pid_t p = outsidePidOf(insidePid);
  return p > 0 && kill(p, sig) == 0;
}

SandboxResult Sandbox::wait(int timeoutMs) {
  Impl& s = *impl_;
  SandboxResult r;
  r.started = s.started;
  r.error = s.error;
  if (!s.started) return r;
  long long until = std::min(nowMs() + timeoutMs, s.hardDeadline());
  while (!s.reaped && nowMs() < until) s.pump(int(std::max<long long>(1, std::min<long long>(until - nowMs(), 100))));
  if (!s.reaped) {
    s.timedOut = true;
    s.killAll();
  }
  s.drainAfterExit();
  r.timedOut = s.timedOut;
  // After a timeout the status is the SIGKILL from killAll, so exited and signal are cleared
  // rather than report it.
  r.exited = WIFEXITED(s.status) && !s.timedOut;
  r.exitCode = r.exited ? WEXITSTATUS(s.status) : -1;
  r.signal = WIFSIGNALED(s.status) && !s.timedOut ? WTERMSIG(s.status) : 0;
  r.output = s.output;
  return r;
}

SandboxResult runSandbox(const SandboxOptions& options, const std::string& input) {
  Sandbox box(options);
  // wait(0) on an unstarted Sandbox just returns started false with the error.
  if (!box.start()) return box.wait(0);
  // Input is fed while output is read, so a program that reads late or never cannot block us.
  box.impl_->pending = input;
  box.impl_->closeAfterPending = !options.usePty;
  // With pipes and no input, stdin closes at once and the program reads end of file.
  if (input.empty() && !options.usePty) box.impl_->closeIn();
  return box.wait(options.timeoutMs);
}
