// A throwaway root directory for one sandbox: fixtures, programs with their libraries, devices.
#include "sandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sandbox/sysutil.h"

namespace {

// Keeps only characters that are harmless in a file name.
std::string cleanTag(const std::string& tag) {
  std::string out;
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    // Only ASCII letters, digits, '-' and '_' are kept; "my test/1" becomes "my_test_1".
    out += ok ? c : '_';
  }
  if (out.size() > 40) out.resize(40);
  // The tag is cut to 40 characters, and an empty tag becomes "root".
  return out.empty() ? "root" : out;
}

// Mount points at or below `dir` in this mount namespace, deepest last as listed.
std::vector<std::string> mountsBelow(const std::string& dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, source, target;
    // In mountinfo the fifth field is the mount point; the fourth, read into source, is the
    // mounted root and goes unused.
    fields >> id >> parent >> numbers >> source >> target;
    std::string decoded = sbx::unescapeMountPath(target);
    // Matches dir itself or paths starting with dir plus "/", so "/tmp/sbx-a-X" does not match
    // "/tmp/sbx-a-Xy".
    if (decoded == dir || decoded.compare(0, dir.size() + 1, dir + "/") == 0)
      found.push_back(decoded);
  }
  return found;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // With FTW_DEPTH a directory is reported as FTW_DP after its contents, so it is empty by the
  // time rmdir runs.
  if (type == FTW_DP) {
    if (rmdir(path) != 0) fprintf(stderr, "sandbox: rmdir %s: %s\n", path, strerror(errno));
  } else if (unlink(path) != 0) {
    fprintf(stderr, "sandbox: unlink %s: %s\n", path, strerror(errno));
  }
  // Returning 0 keeps the walk going; a failed removal is only logged.
  return 0;
}

}  // namespace

TestRoot::TestRoot(const std::string& tag) {
  std::string pattern = "/tmp/sbx-" + cleanTag(tag) + "-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    fprintf(stderr, "sandbox: mkdtemp %s: %s\n", pattern.c_str(), strerror(errno));
    // path_ stays empty, so makeDir returns false and the destructor removes nothing.
    return;
  }
  path_ = buffer.data();
  // mkdtemp creates the directory with mode 0700; this widens it so others can enter and read the
  // root.
  chmod(path_.c_str(), 0755);
  makeDir("/dev");
  makeDir("/proc");
  // 01777 sets the sticky bit with write for everyone.
  makeDir("/tmp", 01777);
}

TestRoot::~TestRoot() {
  if (path_.empty()) return;
  // Unmount whatever a test left mounted below the root, deepest first, before removing
  // anything: removing files through a live mount would destroy the mounted file system's data.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<std::string> mounts = mountsBelow(path_);
    if (mounts.empty()) break;
    // Longer paths come first, so root/a/b is detached before root/a.
    std::sort(mounts.begin(), mounts.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& m : mounts) umount2(m.c_str(), MNT_DETACH);
  }
  // FTW_MOUNT keeps the walk on the root's own file system, FTW_PHYS never follows links.
  nftw(path_.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

const std::string& TestRoot::path() const { return path_; }

std::string TestRoot::hostPath(const std::string& inRoot) const {
  // A relative path is placed under the root too: "etc/x" becomes path_ + "/etc/x".
  if (inRoot.empty() || inRoot[0] != '/') return path_ + "/" + inRoot;
  return path_ + inRoot;
}

bool TestRoot::makeDir(const std::string& inRoot, mode_t mode) {
  if (path_.empty()) return false;
  std::string full = hostPath(inRoot);
  // Scans from just past the root's own path and creates each prefix ending at a slash, then the
  // full path: for "/a/b" it creates path_/a, then path_/a/b, and EEXIST is accepted.
  for (size_t at = path_.size() + 1; at <= full.size(); ++at) {
    if (at != full.size() && full[at] != '/') continue;
    std::string part = full.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      fprintf(stderr, "sandbox: mkdir %s: %s\n", part.c_str(), strerror(errno));
      return false;
    }
  }
  // mkdir's mode is reduced by the umask and leaves existing directories as they are, so only the
  // last component gets the requested mode here.
  chmod(full.c_str(), mode);
  return true;
}

static std::string parentOf(const std::string& inRoot) {
  size_t slash = inRoot.rfind('/');
  // "/x" and "x" both give "/", and "/a/b/c" gives "/a/b".
  return slash == std::string::npos || slash == 0 ? "/" : inRoot.substr(0, slash);
}

bool TestRoot::writeFile(const std::string& inRoot, const std::string& content, mode_t mode) {
  if (!makeDir(parentOf(inRoot))) return false;
  std::string full = hostPath(inRoot);
  // Removing the old entry first replaces an existing file or symlink instead of writing through
  // it; O_NOFOLLOW then refuses a link in its place.
  unlink(full.c_str());
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    fprintf(stderr, "sandbox: create %s: %s\n", full.c_str(), strerror(errno));
    return false;
  }
  bool ok = sbx::writeAll(fd, content.data(), content.size());
  if (!ok) fprintf(stderr, "sandbox: write %s: %s\n", full.c_str(), strerror(errno));
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  fchmod(fd, mode);
  close(fd);
  return ok;
}

std::string TestRoot::readFile(const std::string& inRoot) const {
  std::ifstream in(hostPath(inRoot), std::ios::binary);
  // A missing or unreadable file gives an empty string, the same as an empty file.
  if (!in) return std::string();
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool TestRoot::exists(const std::string& inRoot) const {
  struct stat st;
  // lstat counts a dangling symlink as existing.
  return lstat(hostPath(inRoot).c_str(), &st) == 0;
}

bool TestRoot::addSymlink(const std::string& inRoot, const std::string& target) {
  if (!makeDir(parentOf(inRoot))) return false;
  std::string full = hostPath(inRoot);
  unlink(full.c_str());
  if (symlink(target.c_str(), full.c_str()) != 0) {
    fprintf(stderr, "sandbox: symlink %s: %s\n", full.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool TestRoot::addFifo(const std::string& inRoot, mode_t mode) {
  if (!makeDir(parentOf(inRoot))) return false;
  std::string full = hostPath(inRoot);
  unlink(full.c_str());
  if (mkfifo(full.c_str(), mode) != 0) {
    fprintf(stderr, "sandbox: mkfifo %s: %s\n", full.c_str(), strerror(errno));
    return false;
  }
  // mkfifo's mode is reduced by the umask, so it is set again exactly.
  chmod(full.c_str(), mode);
  return true;
}

static bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fprintf(stderr, "sandbox: open %s: %s\n", from.c_str(), strerror(errno));
    return false;
  }
  unlink(to.c_str());
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    fprintf(stderr, "sandbox: create %s: %s\n", to.c_str(), strerror(errno));
    close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = sbx::readSome(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || !sbx::writeAll(out, buffer, size_t(n))) {
      fprintf(stderr, "sandbox: copy %s: %s\n", from.c_str(), strerror(errno));
      ok = false;
      break;
    }
  }
  fchmod(out, mode);
  close(in);
  close(out);
  return ok;
}

bool TestRoot::addBinary(const std::string& hostPath_, const std::string& inRoot) {
  struct stat st;
  if (stat(hostPath_.c_str(), &st) != 0) {
    fprintf(stderr, "sandbox: %s: %s\n", hostPath_.c_str(), strerror(errno));
    return false;
  }
  if (!makeDir(parentOf(inRoot))) return false;
  // The copy keeps the host file's permission bits, including setuid, setgid and sticky (07777).
  if (!copyFile(hostPath_, hostPath(inRoot), st.st_mode & 07777)) return false;
  // The program's shared libraries and its ELF interpreter go to the same paths inside.
  std::string listing;
  // When ldd fails or exits non-zero, only the program itself is copied and the call still
  // succeeds.
  if (!sbx::captureOutput({"/usr/bin/ldd", hostPath_}, listing)) return true;  // static binary
  for (const std::string& lib : sbx::parseLddOutput(listing)) {
    std::string real = lib;
    char resolved[PATH_MAX];
    // The content is taken from the fully resolved file, but it is placed at the path ldd named,
    // which is where the loader looks inside the root.
    if (realpath(lib.c_str(), resolved)) real = resolved;
    struct stat ls;
    // Libraries that cannot be stat'ed on the host are skipped.
    if (stat(real.c_str(), &ls) != 0) continue;
    // A library already in the root, such as one shared with a program added earlier, is not
    // copied again.
    if (exists(lib)) continue;
    if (!makeDir(parentOf(lib))) return false;
    if (!copyFile(real, hostPath(lib), ls.st_mode & 07777)) return false;
  }
  return true;
}

bool TestRoot::addInstaller(const std::string& inRoot) {
  return addBinary(buildDir() + "/installer", inRoot);
}

bool TestRoot::addBusybox() {
  if (!makeDir("/bin") || !makeDir("/sbin") || !makeDir("/usr/bin") || !makeDir("/usr/sbin"))
    return false;
  // The applets below are relative symlinks to "busybox", so they resolve inside /bin of the root
  // wherever the root is mounted.
  if (!addBinary("/bin/busybox", "/bin/busybox")) return false;
  static const char* const applets[] = {
      "sh", "ash", "cat", "echo", "printf", "ls", "mkdir", "rmdir", "rm", "cp", "mv", "ln",
      "sleep", "true", "false", "test", "[", "grep", "sed", "awk", "head", "tail", "wc", "tr",
      "cut", "sort", "uniq", "touch", "chmod", "chown", "stat", "dd", "od", "hexdump", "env",
      "kill", "ps", "sync", "id", "pwd", "basename", "dirname", "readlink", "find", "xargs",
      "tee", "cmp", "diff", "md5sum", "sha256sum", "tar", "gzip", "gunzip", "zcat", "uname",
      "hostname", "ip", "ifconfig", "date", "expr", "seq", "yes", "timeout", "which", "mknod",
      "usleep", "nc"};
  for (const char* a : applets)
    if (!addSymlink(std::string("/bin/") + a, "busybox")) return false;
  return true;
}

bool TestRoot::addDevice(const std::string& inRoot, const std::string& hostDevice) {
  struct stat st;
  if (stat(hostDevice.c_str(), &st) != 0) {
    fprintf(stderr, "sandbox: %s: %s\n", hostDevice.c_str(), strerror(errno));
    return false;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    fprintf(stderr, "sandbox: %s is not a device\n", hostDevice.c_str());
    return false;
  }
  if (!makeDir(parentOf(inRoot))) return false;
  std::string full = hostPath(inRoot);
  unlink(full.c_str());
  // The node gets the host device's type and device number with mode 0660, which the umask can
  // still reduce.
  if (mknod(full.c_str(), (st.st_mode & S_IFMT) | 0660, st.st_rdev) != 0) {
    fprintf(stderr, "sandbox: mknod %s: %s\n", full.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool TestRoot::addFakeTool(const std::string& inRoot, const std::string& shellScript) {
  // A script without a "#!" line gets "#!/bin/sh" prepended, so it runs through the root's
  // /bin/sh.
  std::string text = shellScript.compare(0, 2, "#!") == 0 ? shellScript : "#!/bin/sh\n" + shellScript;
  return writeFile(inRoot, text, 0755);
}

std::string TestRoot::buildDir() {
  const char* fromEnv = getenv("SANDBOX_BUILD_DIR");
  // Order: a non-empty SANDBOX_BUILD_DIR environment variable, then the compile-time macro, then
  // two levels above the running executable.
  if (fromEnv && *fromEnv) return fromEnv;
#ifdef SANDBOX_BUILD_DIR
  return SANDBOX_BUILD_DIR;
#else
  char self[PATH_MAX];
  // readlink does not add a terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string dir = self;
  dir = dir.substr(0, dir.rfind('/'));
  // Drops the file name, then one more directory: "/b/tests/run" gives "/b".
  return dir.substr(0, dir.rfind('/'));
#endif
}
