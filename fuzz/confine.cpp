// Confinement of a fuzz target: what it writes can only land in its scratch tmpfs.
#include "fuzz/confine.h"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <vector>

namespace {

[[noreturn]] void giveUp(const char* what) {
  fprintf(stderr, "fuzz: cannot confine the target: %s: %s\n", what, strerror(errno));
  abort();
}

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return "";
  return resolved;
}

// Mount points, in the order the kernel lists them; "\040" and friends decoded.
std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  FILE* info = fopen("/proc/self/mountinfo", "r");
  if (!info) giveUp("/proc/self/mountinfo");
  char line[8192];
  while (fgets(line, sizeof line, info)) {
    // id parent major:minor root mountpoint ...
    char* field = line;
    for (int i = 0; i < 4 && field; i++) {
      field = strchr(field, ' ');
      if (field) field++;
    }
    if (!field) continue;
    std::string point;
    for (char* p = field; *p && *p != ' '; p++) {
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] && p[3]) {
        point += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
        p += 3;
      } else {
        point += *p;
      }
    }
    points.push_back(point);
  }
  fclose(info);
  return points;
}

void bindWritable(const std::string& dir) {
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) giveUp(dir.c_str());
}

}  // namespace

std::string confineFuzzer(int* argc, char*** argv) {
  // The folders libFuzzer writes into: corpus folders among the arguments, the artifact
  // prefix's folder and the working directory (the default place of crash files).
  std::set<std::string> writable;
  std::string cwd = absolute(".");
  if (!cwd.empty()) writable.insert(cwd);
  for (int i = 1; argc && i < *argc; i++) {
    std::string arg = (*argv)[i];
    if (arg.compare(0, 17, "-artifact_prefix=") == 0) {
      std::string prefix = arg.substr(17);
      std::string dir = prefix.find('/') == std::string::npos ? "." : prefix.substr(0, prefix.rfind('/') + 1);
      std::string full = absolute(dir);
      if (!full.empty()) writable.insert(full);
      continue;
    }
    if (arg[0] == '-') continue;
    struct stat st;
    if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) writable.insert(absolute(arg));
  }
  // Writing everywhere is no confinement at all.
  if (writable.count("/")) {
    errno = EINVAL;
    giveUp("run it from a folder of its own, not from /");
  }

  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) giveUp("unshare");
  // Nothing done below may reach the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) giveUp("private mounts");

  // The scratch tmpfs covers /mnt of the private namespace: it vanishes with the process and
  // leaves nothing behind on the machine.
  const std::string scratch = "/mnt";
  for (const std::string& dir : writable)
    if (dir == scratch || dir.compare(0, scratch.size() + 1, scratch + "/") == 0) {
      errno = EINVAL;
      giveUp("the fuzzer's folders must not lie below /mnt");
    }
  if (mount("fuzz", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0)
    giveUp("tmpfs");
  for (const std::string& dir : writable) bindWritable(dir);
  writable.insert(scratch);
  // The working directory still points into the mount below the new bind: step onto the bind,
  // or crash files written there would meet the read-only root.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) giveUp("chdir");

  for (const std::string& point : mountPoints()) {
    if (writable.count(point)) continue;
    // Mounts that cannot be made read-only (a few kernel ones) hold nothing a target writes.
    mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  }
  // The root itself must be read-only, or the confinement is a fiction.
  if (access("/etc", W_OK) == 0 || access("/tmp", W_OK) == 0) {
    errno = EPERM;
    giveUp("the root is still writable");
  }
  return scratch;
}

static int removeEntry(const char* path, const struct stat*, int type, struct FTW* where) {
  if (where->level == 0) return 0;
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  return 0;
}

void emptyDirectory(const std::string& dir) {
  // Directories left without write or search permission by a package are opened up first.
  nftw(dir.c_str(), [](const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
  }, 64, FTW_PHYS);
  nftw(dir.c_str(), removeEntry, 64, FTW_DEPTH | FTW_PHYS);
}

std::string listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return "";
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += n + " ";
  return text;
}

int lowestFreeDescriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

void silenceStandardOutput() {
  fflush(stdout);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
}
