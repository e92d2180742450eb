// Start-up and end of the installer: the waiting init parent, console, signals, mode, restart.
#include "startup/entry.h"

#include <cstdio>
#include <cstring>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/terminal.h"
#include "disk/retry.h"
#include "startup/mode.h"
#include "startup/state.h"

bool startedAsInit(const char* argv0) { return argv0 && strstr(argv0, "init") != nullptr; }

int installerMain(int argc, char** argv) {
  if (argc > 0 && startedAsInit(argv[0])) {
    // The kernel must never see its first process end, so init only waits; the child is the
    // installer. When fork fails, init itself is the installer.
    pid_t pid = fork();
    if (pid > 0) {
      int status = 0;
      if (retryOnEintr([&] { return waitpid(pid, &status, 0); }) < 0) return -1;
      return status;  // the raw wait status, not the decoded exit code
    }
  }
  selectConsole();
  installSignalHandlers();

  DriveInfo drive;
  memset(&drive, 0, sizeof drive);
  selectMode(drive, argc, argv);

  consoleTerminal.restore();
  puts("");
  puts("Rebooting...");
  fflush(stdout);
  reboot(RB_AUTOBOOT);
  return 0;
}
