// Escape-sequence operations and the three text printers (80-column console).
#pragma once
#include <string>
#include <vector>

void setAttributes(int flags);  // 1 underline, 2 reverse, 4 blink, 8 bold
void clearLine();
void showCursor(bool hide);
void clearScreen();
void moveCursor(int column, int row);

void printLine(const char* text, int length, bool centred);
void printLines(const char* text, bool centred);
void printWrapped(const char* text, bool centred);

// Blanks before a centred line of this length; 0 for lines of 80 characters or more.
int centringIndent(int length);
// The lines printWrapped prints, each with the blank after its last word.
std::vector<std::string> wrapText(const char* text);
