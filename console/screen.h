// Escape-sequence operations and the three text printers (80-column console).
#pragma once

void setAttributes(int flags);  // 1 underline, 2 reverse, 4 blink, 8 bold
void clearLine();
void showCursor(bool hide);
void clearScreen();
void moveCursor(int column, int row);

void printLine(const char* text, int length, bool centred);
void printLines(const char* text, bool centred);
void printWrapped(const char* text, bool centred);
