// Times the configuration snapshot (capture plus restore) against `cp -a` of the same tree,
// and sets the snapshot's memory against the tree's size. Prints name=value lines.
//
// Everything happens on a tmpfs mounted in a mount namespace of this process's own, so both
// sides copy memory to memory and nothing is left behind on the host. Needs root.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "disk/snapshot.h"

namespace {

const int DIRECTORIES = 50;
const int FILES_PER_DIRECTORY = 100;
const int ROUNDS = 3;

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool writeFile(const std::string& path, const std::vector<char>& data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), size) == static_cast<ssize_t>(size);
  return close(fd) == 0 && ok;
}

// About 5,000 files and 50 MB: sizes spread from empty to 20 kB, in two levels of directories.
bool makeTree(const std::string& top, uint64_t& bytes, int& files) {
  std::vector<char> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 97);
  if (mkdir(top.c_str(), 0755) != 0) return false;
  bytes = 0;
  files = 0;
  for (int d = 0; d < DIRECTORIES; ++d) {
    std::string dir = top + "/dir" + std::to_string(d);
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    for (int f = 0; f < FILES_PER_DIRECTORY; ++f) {
      size_t size = static_cast<size_t>((d * FILES_PER_DIRECTORY + f) * 7919u % 20000u);
      if (!writeFile(dir + "/file" + std::to_string(f), data, size)) return false;
      bytes += size;
      ++files;
    }
  }
  return true;
}

// Runs a command line through /bin/sh and returns its wall time, or -1.
double timeCommand(const std::string& command) {
  double start = now();
  int status = system(command.c_str());
  double elapsed = now() - start;
  if (status != 0) {
    fprintf(stderr, "bench_snapshot: \"%s\" failed\n", command.c_str());
    return -1;
  }
  return elapsed;
}

uint64_t snapshotBytes(Snapshot* snapshot) {
  uint64_t total = 0;
  for (SnapshotChunk* c = snapshot; c; c = c->next) total += sizeof(SnapshotChunk) + c->length;
  return total;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    fprintf(stderr, "bench_snapshot: needs root (private mounts, owners restored)\n");
    return 1;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    perror("bench_snapshot: private mount namespace");
    return 1;
  }
  char name[] = "/tmp/bench_snapshot.XXXXXX";
  if (!mkdtemp(name)) {
    perror("bench_snapshot: mkdtemp");
    return 1;
  }
  std::string base = name;
  if (mount("tmpfs", base.c_str(), "tmpfs", 0, "size=512m,mode=0755") != 0) {
    perror("bench_snapshot: tmpfs");
    rmdir(base.c_str());
    return 1;
  }

  int result = 1;
  uint64_t treeBytes = 0;
  int files = 0;
  std::string top = base + "/store", moved = base + "/store.orig", copy = base + "/copy";
  double best = 0, bestCp = 0, captureBest = 0, restoreBest = 0;
  uint64_t chainBytes = 0;
  if (!makeTree(top, treeBytes, files)) {
    perror("bench_snapshot: making the tree");
  } else {
    bool ok = true;
    for (int round = 0; ok && round < ROUNDS; ++round) {
      // Ours: capture, let the original go away (a rename, as cheap as it gets), restore.
      double start = now();
      Snapshot* snapshot = captureTree(top.c_str());
      double captured = now();
      if (!snapshot) {
        fprintf(stderr, "bench_snapshot: capture failed\n");
        ok = false;
        break;
      }
      chainBytes = snapshotBytes(snapshot);
      if (rename(top.c_str(), moved.c_str()) != 0) {
        perror("bench_snapshot: rename");
        freeSnapshot(snapshot);
        ok = false;
        break;
      }
      double restoreStart = now();
      bool restored = restoreTree(snapshot);
      double end = now();
      if (!restored) {
        fprintf(stderr, "bench_snapshot: restore failed\n");
        ok = false;
        break;
      }
      double ours = (captured - start) + (end - restoreStart);

      // The reference: cp -a of the very same tree on the same file system.
      double cp = timeCommand("cp -a '" + moved + "' '" + copy + "'");
      if (cp < 0 || timeCommand("rm -rf '" + moved + "' '" + copy + "'") < 0) {
        ok = false;
        break;
      }
      if (round == 0 || ours < best) {
        best = ours;
        captureBest = captured - start;
        restoreBest = end - restoreStart;
      }
      if (round == 0 || cp < bestCp) bestCp = cp;
    }
    if (ok) {
      printf("files=%d\n", files);
      printf("tree_bytes=%llu\n", static_cast<unsigned long long>(treeBytes));
      printf("capture_seconds=%.4f\n", captureBest);
      printf("restore_seconds=%.4f\n", restoreBest);
      printf("snapshot_seconds=%.4f\n", best);
      printf("cp_seconds=%.4f\n", bestCp);
      printf("ratio_vs_cp=%.3f\n", bestCp > 0 ? best / bestCp : 0.0);
      printf("snapshot_bytes=%llu\n", static_cast<unsigned long long>(chainBytes));
      printf("memory_ratio=%.3f\n", treeBytes ? static_cast<double>(chainBytes) / treeBytes : 0);
      result = 0;
    }
  }
  umount2(base.c_str(), MNT_DETACH);
  rmdir(base.c_str());
  return result;
}
