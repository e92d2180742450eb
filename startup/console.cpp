// Where the dialogue runs: the text console when the machine has one, else the first serial port.
#include "startup/entry.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "startup/state.h"

void selectConsole() {
  // Opened for writing like fopen's "w" would, but never created: on a writable root a
  // created plain file would pass for a screen that the machine does not have.
  int console = open("/dev/tty0", O_WRONLY);
  if (console >= 0) {
    close(console);
    return;
  }
  // No screen: tools must not scribble over the serial dialogue.
  strcpy(toolOutputDevice, "/dev/null");
  // A failure cannot be reported anywhere: there is no console to report it on.
  if (!freopen("/dev/ttyS0", "r", stdin)) {}
  if (!freopen("/dev/ttyS0", "w", stdout)) {}
  if (!freopen("/dev/ttyS0", "w", stderr)) {}
}
