// Runs the installer's console check, then reports on the chosen console where tool output goes.
#include <cstdio>

#include "startup/entry.h"
#include "startup/state.h"

int main() {
  selectConsole();
  printf("tool output: %s\n", toolOutputDevice);
  char line[80];
  if (fgets(line, sizeof line, stdin)) printf("read: %s", line);
  fflush(stdout);
  return 0;
}
