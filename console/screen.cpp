// Escape-sequence operations and the three text printers of the 80-column console.
#include "console/screen.h"

#include <cstdio>
#include <cstring>

void setAttributes(int flags) {
  fputs("\033[m", stdout);
  if (flags & 1) fputs("\033[4m", stdout);
  if (flags & 2) fputs("\033[7m", stdout);
  if (flags & 4) fputs("\033[5m", stdout);
  if (flags & 8) fputs("\033[1m", stdout);
}

void clearLine() { fputs("\033[2K", stdout); }

void showCursor(bool hide) { fputs(hide ? "\033[?25l" : "\033[?25h", stdout); }

void clearScreen() { fputs("\033[2J\033[H", stdout); }

void moveCursor(int column, int row) { printf("\033[%d;%dH", row, column); }

int centringIndent(int length) {
  // A line wider than the screen gets no indent: a negative one cannot be printed, and the
  // text itself must not be cut.
  return length >= 80 || length < 0 ? 0 : (80 - length) / 2;
}

void printLine(const char* text, int length, bool centred) {
  if (length < 0) length = 0;
  if (centred)
    for (int i = centringIndent(length); i > 0; --i) putchar(' ');
  fwrite(text, 1, size_t(length), stdout);
  putchar('\n');
}

void printLines(const char* text, bool centred) {
  for (;;) {
    const char* end = strchr(text, '\n');
    if (!end) {
      printLine(text, int(strlen(text)), centred);  // the last piece, even when empty
      return;
    }
    printLine(text, int(end - text), centred);
    text = end + 1;
  }
}

std::vector<std::string> wrapText(const char* text) {
  std::vector<std::string> lines;
  char line[80];
  size_t used = 0;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\n') ++p;
    if (!*p) break;
    size_t length = strcspn(p, " \n");
    // A word longer than 77 characters is cut into pieces of 77, each a word of its own, so
    // that a piece and its blank (78 characters) always fit the 80-character line.
    while (length > 0) {
      size_t piece = length > 77 ? 77 : length;
      if (piece + used > 77) {
        lines.emplace_back(line, used);
        used = 0;
      }
      memcpy(line + used, p, piece);
      used += piece;
      line[used++] = ' ';
      p += piece;
      length -= piece;
    }
  }
  lines.emplace_back(line, used);
  return lines;
}

void printWrapped(const char* text, bool centred) {
  for (const std::string& line : wrapText(text)) printLine(line.data(), int(line.size()), centred);
}
