// The SIGINT abort, the SIGCHLD reaper, their installation, and the wait for ENTER before a restart.
#include "startup/entry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>

#include "console/prompts.h"
#include "console/terminal.h"
#include "startup/state.h"

void waitForEnter() { waitForKey('\n'); }

// Everything happens inside the handler, and it ends in a restart: the interrupted step must
// never run on with a half-prepared disk.
void abortHandler(int) {
  if (installFinished) return;
  puts("\n\nInstallation aborted");
  puts("Press ENTER to reboot");
  umount("/mnt/boot");
  umount("/mnt");
  umount("/floppy");
  waitForEnter();
  consoleTerminal.restore();
  // The restart discards the stdio buffer: without this the sequence that makes the cursor
  // visible again would never reach the terminal.
  fflush(stdout);
  reboot(RB_AUTOBOOT);
}

void childReaper(int) {
  int saved = errno;  // the interrupted code may be about to look at errno
  wait(nullptr);
  errno = saved;
}

void installSignalHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);

  // Without SA_RESTART: once installFinished is set, an interrupted read ends the wait for ENTER.
  action.sa_handler = abortHandler;
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);

  action.sa_handler = SIG_IGN;
  action.sa_flags = 0;
  sigaction(SIGPIPE, &action, nullptr);

  action.sa_handler = childReaper;
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);
}
