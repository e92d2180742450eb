// Runs one piece of the disk preparation inside the sandbox and prints what came of it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../disk_support.h"
#include "disk/drives.h"
#include "disk/filesystems.h"
#include "disk/modules.h"
#include "disk/prepare.h"
#include "disk/runner.h"
#include "startup/state.h"

namespace {

// snprintf copies path into toolOutputDevice cut to its size and always terminated; each mode
// below sets it before its first call into the runner.
void useOutputDevice(const char* path) {
  snprintf(toolOutputDevice, sizeof toolOutputDevice, "%s", path);
}

// The marker at position `where` (0 to 3) among the arguments a, b, c; -1 for no marker.
FILE* pipeWithMarker(int where) {
  // The same three plain arguments every time, so the only difference between cases is where
  // ">null" sits; any other value of where, including main's default of -1, passes no marker.
  const char* fake = "/bin/fake";
  switch (where) {
    case 0: return pipeToTool(fake, ">null", "a", "b", "c", nullptr);
    case 1: return pipeToTool(fake, "a", ">null", "b", "c", nullptr);
    case 2: return pipeToTool(fake, "a", "b", ">null", "c", nullptr);
    case 3: return pipeToTool(fake, "a", "b", "c", ">null", nullptr);
    default: return pipeToTool(fake, "a", "b", "c", nullptr);
  }
}

// Writes one line into the tool's input and prints what closeToolPipe returns for it.
int runnerMarker(int where) {
  useOutputDevice("/out/tooldev");
  FILE* stream = pipeWithMarker(where);
  if (stream == nullptr) {
    puts("null");
    return 1;
  }
  fputs("input line\n", stream);
  printf("status=%d\n", closeToolPipe(stream));
  return 0;
}

int runnerSecond() {
  useOutputDevice("/dev/null");
  // Three pipes are opened before any is closed, and each line says whether the runner gave a
  // stream or null.
  FILE* first = pipeFromTool("/bin/fake", "first", nullptr);
  printf("first=%s\n", first ? "stream" : "null");
  FILE* second = pipeToTool("/bin/fake", "second", nullptr);
  printf("second=%s\n", second ? "stream" : "null");
  FILE* third = pipeFromTool("/bin/fake", "third", nullptr);
  printf("third=%s\n", third ? "stream" : "null");
  char line[128];
  while (first && fgets(line, sizeof line, first)) printf("read=%s", line);
  // -2 is printed when first is null, without calling closeToolPipe at all.
  printf("close=%d\n", first ? closeToolPipe(first) : -2);
  printf("again=%d\n", closeToolPipe(first));
  // Opened only after first is closed, to show whether a new pipe is given once the earlier one is
  // gone.
  FILE* fourth = pipeToTool("/bin/fake", "fourth", nullptr);
  printf("fourth=%s\n", fourth ? "stream" : "null");
  if (fourth) printf("close=%d\n", closeToolPipe(fourth));
  return 0;
}

int runnerCloseNone() {
  // A stream the runner never opened, so closeToolPipe's answer for a foreign stream is what gets
  // printed.
  FILE* stream = fopen("/tmp/plain", "w");
  if (stream == nullptr) return 1;
  printf("close=%d\n", closeToolPipe(stream));
  // The stream must still be usable: its owner closes it.
  bool written = fputs("still open\n", stream) >= 0;
  printf("written=%d fclose=%d\n", written ? 1 : 0, fclose(stream));
  return 0;
}

int runnerRun() {
  useOutputDevice("/out/tooldev");
  // The first argument is the root to run in: a path that does not exist, then a regular file
  // instead of a folder, then nullptr for no change of root.
  printf("noroot=%d\n", runTool("/nonexistent", "/bin/true", nullptr));
  printf("fileroot=%d\n", runTool("/bin/busybox", "/bin/true", nullptr));
  printf("missing=%d\n", runTool(nullptr, "/bin/missing", nullptr));
  useOutputDevice("/out/chroot");
  // The shell exits 3 and prints "in-root" only if /inside exists, which holds only once it runs
  // inside /newroot.
  printf("chroot=%d\n", runTool("/newroot", "/bin/sh", "-c", "test -f /inside && echo in-root && exit 3", nullptr));
  useOutputDevice("/out/stdin");
  // The shell reads one line of standard input and echoes it back prefixed with "read:".
  printf("stdin=%d\n", runTool(nullptr, "/bin/sh", "-c", "read x; echo \"read:$x\"; exit 0", nullptr));
  return 0;
}

// The process-wide reaper collects any child it sees; the runner must still get its status.
void reaper(int) {
  // wait can change errno, and the code the signal interrupted may be about to read it.
  int saved = errno;
  // Takes any one ended child, whichever pid it has, so it races with the runner's own wait for
  // the same child.
  wait(nullptr);
  errno = saved;
}

int runnerReaper(int rounds) {
  useOutputDevice("/dev/null");
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = reaper;
  // SA_RESTART makes calls cut short by SIGCHLD, such as the read under fgets, start again instead
  // of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);
  int failures = 0;
  // Two children per round, one from runTool and one from pipeFromTool, hence the total of 2 *
  // rounds.
  for (int i = 0; i < rounds; ++i) {
    if (runTool(nullptr, "/bin/true", nullptr) != 0) ++failures;
    FILE* stream = pipeFromTool("/bin/echo", "x", nullptr);
    char line[16];
    while (stream && fgets(line, sizeof line, stream)) {
    }
    usleep(2000);  // the child has ended before the wait
    if (!stream || closeToolPipe(stream) != 0) ++failures;
  }
  printf("failures=%d of %d\n", failures, 2 * rounds);
  return 0;
}

// Device, cylinders, cylinder bytes, then the two flags as 1 or 0.
void printRecord(const DriveInfo& d) {
  printf("%s %u %u %d %d\n", d.device, d.cylinders, d.cylinderBytes, d.twoPartitions ? 1 : 0,
         d.journal ? 1 : 0);
}

// scanDrives is called times times and its four records printed each time, so a repeat scan can be
// compared with the first.
int scan(int times) {
  for (int i = 0; i < times; ++i) {
    DriveInfo* table = scanDrives();
    printf("scan %d: %s\n", i + 1, table ? "table" : "null");
    if (table)
      for (int r = 0; r < 4; ++r) printRecord(table[r]);
  }
  return 0;
}

// A mount point whose "/boot" does not fit the 80-character buffer: refused before anything
// is mounted, even though the partitions exist.
int mountLong() {
  // "/mnt/" is 5 characters, the x's 70 and "/boot" 5 more: 80 characters, which need 81 bytes
  // with the terminator.
  std::string target = "/mnt/" + std::string(70, 'x');
  mkdir(target.c_str(), 0755);
  printf("long=%d\n", mountSystem("/dev/hda", target.c_str(), true) ? 1 : 0);
  printf("short=%d\n", mountSystem("/dev/hda", "/mnt", true) ? 1 : 0);
  // /mnt/boot lies inside /mnt and keeps it busy, so it is unmounted first.
  umount("/mnt/boot");
  umount("/mnt");
  return 0;
}

int find() {
  DriveInfo drive{};
  bool found = findHardDrive(drive);
  printf("found=%d\n", found ? 1 : 0);
  if (found) printRecord(drive);
  return 0;
}

bool capabilityBounded(int capability) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  // All ones to start with: with no CapBnd line every capability counts as still possible, and the
  // answer is false.
  unsigned long long bounding = ~0ULL;
  while (fgets(line, sizeof line, status)) sscanf(line, "CapBnd: %llx", &bounding);
  fclose(status);
  // Shift binds tighter than &, so this tests bit capability; for 16 that is the bit of 0x10000.
  return (bounding >> capability & 1) == 0;
}

int modules(const std::string& which) {
  // Never hand an image to a kernel that could load it: only where module loading is gone.
  mount("proc", "/proc", "proc", 0, nullptr);
  if (!capabilityBounded(16 /* CAP_SYS_MODULE */)) {
    puts("refused: module loading is possible here");
    return 3;
  }
  // A list holding only its terminator, so loadModules is handed nothing to load.
  static const char* const empty[] = {nullptr};
  // A value of which that matches no name loads nothing and still returns 0.
  if (which == "storage") loadModules(storageModules);
  if (which == "usb") loadModules(usbModules);
  if (which == "empty") loadModules(empty);
  return 0;
}

int prepare(int argc, char** argv) {
  bool keep = false, holdPipe = false, showStore = false, finish = false;
  const char* copyStore = nullptr;
  long memoryHeadroom = 0;
  // Arguments here are those after the mode name; unknown ones are ignored, and a value option
  // given last is skipped.
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") keep = true;
    if (a == "--hold-pipe") holdPipe = true;
    if (a == "--show-store") showStore = true;
    if (a == "--finish") finish = true;
    if (a == "--copy-store" && i + 1 < argc) copyStore = argv[++i];
    if (a == "--memory-mb" && i + 1 < argc) memoryHeadroom = atol(argv[++i]);
  }
  useOutputDevice("/out/tools");
  // The installer mounts /proc before any mode starts.
  mount("proc", "/proc", "proc", 0, nullptr);
  DriveInfo* table = scanDrives();
  if (table == nullptr) {
    puts("no drive");
    return 1;
  }
  // Only the first record of the table is used.
  DriveInfo drive = table[0];
  printf("drive ");
  printRecord(drive);
  fflush(stdout);
  // The pipe to cat stays open through prepareDisk and is closed only after it returns.
  FILE* held = holdPipe ? pipeToTool("/bin/cat", ">null", nullptr) : nullptr;
  if (memoryHeadroom > 0) {
    struct rlimit limit;
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    long vmSize = 0;
    while (status && fgets(line, sizeof line, status)) sscanf(line, "VmSize: %ld", &vmSize);
    if (status) fclose(status);
    // VmSize is in kB and the headroom in MB; e.g. 4000 kB and --memory-mb 8 give (4000 + 8192) *
    // 1024 = 12484608 bytes. Soft and hard limits are set equal, so the limit cannot be raised
    // again.
    limit.rlim_cur = limit.rlim_max = (rlim_t)(vmSize + memoryHeadroom * 1024) * 1024;
    setrlimit(RLIMIT_AS, &limit);
  }
  bool result = prepareDisk(drive, keep);
  // Both streams are flushed before the result line, so all that prepareDisk wrote comes ahead of
  // it.
  fflush(stdout);
  fflush(stderr);
  printf("result=%d\n", result ? 1 : 0);
  if (held) closeToolPipe(held);
  if (result && copyStore) {
    // cp -a keeps modes, owners and times, the fields the manifest at --show-store reports.
    std::string command = std::string("cp -a ") + copyStore + " /mnt/quil/store";
    printf("copy=%d\n", runTool(nullptr, "/bin/sh", "-c", command.c_str(), nullptr));
  }
  if (result && showStore) printf("manifest:\n%s", manifest("/mnt/quil/store").c_str());
  if (result && finish) {
    // A new system with a shell, its post-installation script and a file-system check that
    // only report what they were asked to do.
    printf("system=%d\n",
           runTool(nullptr, "/bin/sh", "-c",
                   "mkdir -p /mnt/bin /mnt/sbin /mnt/etc/rc.d && cp /bin/busybox /mnt/bin/ &&"
                   "ln -s busybox /mnt/bin/sh && cp /finish/bash /mnt/bin/bash &&"
                   "cp /finish/rc.postinstall /mnt/etc/rc.d/ && cp /finish/fsck /mnt/sbin/fsck",
                   nullptr));
    fflush(stdout);
    finishInstallation(drive);
  }
  if (result) {
    // For each path, whether it exists, is a directory, and its permission bits.
    for (const char* path : {"/mnt/proc", "/mnt/quil", "/mnt/quil/etc", "/mnt/var", "/mnt/var/pdb"}) {
      struct stat st;
      if (lstat(path, &st) != 0)
        printf("dir %s missing\n", path);
      else
        printf("dir %s %s %o\n", path, S_ISDIR(st.st_mode) ? "directory" : "other",
               (unsigned)(st.st_mode & 07777));
    }
    FILE* mounts = fopen("/proc/self/mounts", "r");
    char line[512];
    while (mounts && fgets(line, sizeof line, mounts)) {
      char source[128], target[128], type[32];
      // The widths keep each field within its buffer; the 4-character prefix test also matches
      // "/mnt/boot" and "/mnt/quil".
      if (sscanf(line, "%127s %127s %31s", source, target, type) == 3 &&
          strncmp(target, "/mnt", 4) == 0)
        printf("mount: %s %s %s\n", source, target, type);
    }
    if (mounts) fclose(mounts);
    umount("/mnt/boot");
    umount("/mnt");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering sends each line as soon as it ends even into a pipe, so it stays in order with
  // what child processes print.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // 2 is the answer for a missing or unknown mode.
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "runner-marker") return runnerMarker(argc > 2 ? atoi(argv[2]) : -1);
  if (command == "runner-second") return runnerSecond();
  if (command == "runner-close-none") return runnerCloseNone();
  if (command == "runner-run") return runnerRun();
  if (command == "runner-reaper") return runnerReaper(argc > 2 ? atoi(argv[2]) : 20);
  if (command == "scan") return scan(argc > 2 ? atoi(argv[2]) : 1);
  if (command == "find") return find();
  if (command == "mount-long") return mountLong();
  if (command == "modules") return modules(argc > 2 ? argv[2] : "");
  // prepare sees only the arguments after its own name.
  if (command == "prepare") return prepare(argc - 2, argv + 2);
  return 2;
}
