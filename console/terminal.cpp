// Raw, key-at-a-time mode of standard input, and the way back.
#include "console/terminal.h"

#include <cstdio>
#include <unistd.h>

Terminal::Terminal() : saved(), raw(false) {}

void Terminal::setRaw() {
  if (raw) return;  // a second call must not overwrite the settings to go back to
  tcgetattr(0, &saved);
  struct termios keys = saved;
  // Only line editing and echo go: signal keys still raise signals, CR still arrives as NL.
  keys.c_lflag &= ~(ICANON | ECHO);
  keys.c_cc[VMIN] = 1;
  keys.c_cc[VTIME] = 0;
  tcsetattr(0, TCSAFLUSH, &keys);
  raw = true;
}

void Terminal::restore() {
  if (raw) {
    tcsetattr(0, TCSAFLUSH, &saved);
    raw = false;
  }
  fputs("\033[?25h", stdout);
}
