// Key input, the yes/no prompt, the two fixed questions and the banner.
#include <gtest/gtest.h>

#include "console/prompts.h"
#include "console/terminal.h"
#include "startup/state.h"
#include "tests/unit/console_capture.h"

namespace {

// askYesNo accepts y or n in either case and echoes it in lower case before a newline. Every other
// key, control characters included, rings the bell. End of input counts as no. The leftOver column
// shows that no key after the answer is consumed: "Yz" leaves "z".
TEST(ConsolePrompts, AskYesNo) {
  struct Case {
    const char* name;
    std::string keys;
    bool answer;
    std::string output;
    std::string leftOver;  // what a later read still finds
  } cases[] = {
      {"y", "y", true, "Go? [y/n]:y\n", ""},
      {"upper-case Y answers yes", "Yz", true, "Go? [y/n]:y\n", "z"},
      {"upper-case N", "N", false, "Go? [y/n]:n\n", ""},
      {"x, 1 and a blank ring the bell", "x1 n", false, "Go? [y/n]:\a\a\an\n", ""},
      {"control characters ring the bell", "\n\ty", true, "Go? [y/n]:\a\ay\n", ""},
      {"end of input is no", "", false, "Go? [y/n]:\n", ""},
      {"end of input after wrong keys is no", "qq", false, "Go? [y/n]:\a\a\n", ""},
  };
  for (const Case& c : cases) {
    StdinFeed feed(c.keys);
    StdoutCapture capture;
    EXPECT_EQ(askYesNo("Go?"), c.answer) << c.name;
    EXPECT_EQ(capture.text(), c.output) << c.name;
    std::string rest;
    // The feed's write end is already closed, so this loop stops at end of input and collects
    // exactly what the prompt left unread.
    for (int ch; (ch = getchar()) != EOF;) rest += char(ch);
    EXPECT_EQ(rest, c.leftOver) << c.name;
  }
}

// The two questions end differently. Keep adds an empty line after both answers shown. Erase adds
// one only after a yes, so "n" ends right after "n\n", and so does end of input.
TEST(ConsolePrompts, FixedQuestions) {
  struct Case {
    const char* name;
    bool (*ask)();
    std::string keys;
    bool answer;
    std::string output;
  } cases[] = {
      {"keep: two blanks before the bracket", askKeepConfig, "y", true,
       "Do you want to keep old configuration?  [y/n]:y\n\n"},
      {"keep: no", askKeepConfig, "n", false, "Do you want to keep old configuration?  [y/n]:n\n\n"},
      {"erase answered n: nothing after the n", confirmErase, "n", false,
       "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:n\n"},
      {"erase answered y", confirmErase, "y", true,
       "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:y\n\n"},
      {"erase at end of input", confirmErase, "", false,
       "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:\n"},
  };
  for (const Case& c : cases) {
    StdinFeed feed(c.keys);
    StdoutCapture capture;
    EXPECT_EQ(c.ask(), c.answer) << c.name;
    EXPECT_EQ(capture.text(), c.output) << c.name;
  }
}

// Only a line feed ends the wait. A carriage return rings the bell like any other key: "ab \r\n"
// gives four bells. Bytes after the line feed stay unread, and end of input ends the wait without
// a bell.
TEST(ConsolePrompts, WaitForKey) {
  struct Case {
    const char* name;
    std::string keys;
    std::string output;
    std::string leftOver;
  } cases[] = {
      {"enter at once", "\nabc", "", "abc"},
      {"a bell for every other key", "ab \r\nz", "\a\a\a\a", "z"},
      {"end of input ends the wait", "abc", "\a\a\a", ""},
      {"nothing at all", "", "", ""},
  };
  for (const Case& c : cases) {
    StdinFeed feed(c.keys);
    StdoutCapture capture;
    waitForEnter();
    EXPECT_EQ(capture.text(), c.output) << c.name;
    std::string rest;
    for (int ch; (ch = getchar()) != EOF;) rest += char(ch);
    EXPECT_EQ(rest, c.leftOver) << c.name;
  }
}

// showBanner puts the shared consoleTerminal into raw mode and writes the hide-cursor, home and
// clear sequences ahead of the two text lines. Restoring it at the end keeps raw mode from
// reaching later tests.
TEST(ConsolePrompts, Banner) {
  StdinFeed feed("");
  StdoutCapture capture;
  showBanner("remote installation");
  EXPECT_TRUE(consoleTerminal.isRaw());
  EXPECT_EQ(capture.text(),
            "\x1b[?25l\x1b[H\x1b[2JWelcome to Varnholt Router Software remote installation\n"
            "Press Ctrl-Alt-Delete to abort\n");
  consoleTerminal.restore();
  EXPECT_FALSE(consoleTerminal.isRaw());
}

}  // namespace
