// Test driver: installs package files through the installation runner, as the sequences do.
//   pkg_install two FILE1 FILE2   one child per file, into /mnt
//   pkg_install empty             a child that gets no data at all
//   pkg_install busy              startInstall while a tool pipe is open
//   pkg_install self FILE         root null, init true: into the running system itself
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "disk/runner.h"
#include "packages/installrunner.h"

// Children of this process, from /proc.
static int countChildren() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) continue;
    int pid = 0, ppid = 0;
    char state;
    char comm[256];
    if (fscanf(f, "%d %255s %c %d", &pid, comm, &state, &ppid) == 4 && ppid == getpid()) n++;
    fclose(f);
  }
  closedir(d);
  return n;
}

// Copies a file into a fresh installation child in pieces of 4096 bytes, like the CD sequence.
static bool installFile(const char* root, bool initFlag, const char* file) {
  FILE* in = fopen(file, "rb");
  if (!in) {
    printf("cannot open %s\n", file);
    return false;
  }
  FILE* stream = startInstall(root, initFlag);
  if (!stream) {
    printf("startInstall refused\n");
    fclose(in);
    return false;
  }
  pid_t child = toolPid;
  FILE* second = startInstall(root, initFlag);
  printf("second while open: %s\n", second ? "started" : "refused");
  char buffer[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
    if (fwrite(buffer, n, 1, stream) != 1) ok = false;
  fclose(in);
  int status = closeToolPipe(stream);
  printf("child %d status %d writes %s toolPid %d\n", (int)child, status, ok ? "ok" : "failed",
         (int)toolPid);
  return true;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "two" && argc == 4) {
    installFile("/mnt", false, argv[2]);
    installFile("/mnt", false, argv[3]);
    return 0;
  }
  if (mode == "self" && argc == 3) {
    installFile(nullptr, true, argv[2]);
    return 0;
  }
  if (mode == "empty") {
    FILE* stream = startInstall("/mnt", false);
    if (!stream) return 1;
    printf("empty status %d\n", closeToolPipe(stream));
    return 0;
  }
  if (mode == "busy") {
    // The sandbox has its own mount and PID namespaces: this /proc shows only its processes.
    mkdir("/proc", 0555);
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) perror("mount /proc");
    FILE* tool = pipeToTool("/bin/cat", ">null", nullptr);
    if (!tool) {
      printf("no tool\n");
      return 1;
    }
    int before = countChildren();
    FILE* stream = startInstall("/mnt", false);
    printf("busy: %s, children %d -> %d\n", stream ? "started" : "refused", before, countChildren());
    closeToolPipe(tool);
    return 0;
  }
  return 2;
}
