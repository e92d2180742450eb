// Key input, the yes/no prompt, the banner and the two fixed questions of the CD-ROM installation.
#include "console/prompts.h"

#include <cctype>
#include <cstdio>

#include "console/terminal.h"
#include "startup/state.h"

static void ringBell() {
  putchar('\a');
  fflush(stdout);
}

void waitForKey(int key) {
  // EOF covers both the end of input and a read that a signal interrupted: either ends the wait.
  for (;;) {
    int c = getchar();
    if (c == EOF || c == key) return;
    ringBell();
  }
}

bool askYesNo(const char* question) {
  printf("%s [y/n]:", question);
  for (;;) {
    fflush(stdout);
    int c = getchar();
    if (c == EOF) {
      // No answer can come any more. "No" is the answer that changes nothing; the line is ended
      // so that whatever follows starts on a fresh one.
      putchar('\n');
      return false;
    }
    if (isalpha(c)) {
      c = tolower(c);
      if (c == 'y' || c == 'n') {
        printf("%c\n", c);
        return c == 'y';
      }
    }
    putchar('\a');
  }
}

void showBanner(const char* subtitle) {
  consoleTerminal.setRaw();
  fputs("\033[?25l", stdout);
  fputs("\033[H\033[2J", stdout);
  printf("Welcome to Varnholt Router Software %s\n", subtitle);
  puts("Press Ctrl-Alt-Delete to abort");
}

bool askKeepConfig() {
  bool keep = askYesNo("Do you want to keep old configuration? ");
  puts("");
  return keep;
}

bool confirmErase() {
  puts("Warning: all data on the disk will be erased!");
  puts("");
  if (!askYesNo("Continue?")) return false;
  puts("");
  return true;
}
