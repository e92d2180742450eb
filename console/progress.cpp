// The progress line: a message, then one dot a second written straight from the SIGALRM handler.
#include "console/progress.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Runs in signal context as well: only sigaction and alarm.
static void arm() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = progressTick;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &action, nullptr) == 0) alarm(1);
}

void progressTick(int) {
  int saved = errno;  // the interrupted code may be about to look at errno
  ssize_t ignored = write(1, ".", 1);
  (void)ignored;
  arm();
  errno = saved;
}

void startProgress(const char* message) {
  fputs(message, stdout);
  fflush(stdout);  // the message must reach the screen before the first dot, which bypasses stdio
  arm();
}

void stopProgress() {
  puts("");
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
}
