// Escape sequences, attributes, cursor addressing and the three text printers.
#include <gtest/gtest.h>

#include <functional>

#include "console/screen.h"
#include "tests/unit/console_capture.h"

namespace {

// Runs one call under a fresh capture and returns exactly what it wrote to standard output.
std::string printed(const std::function<void()>& call) {
  StdoutCapture capture;
  call();
  return capture.text();
}

std::string blanks(size_t n) { return std::string(n, ' '); }

// In every case setAttributes first resets with ESC[m. It then adds one sequence per set bit in
// the order 1 underline, 2 reverse, 4 blink, 8 bold, so 10 = 2 + 8 gives reverse then bold.
// showCursor(true) hides the cursor. moveCursor takes the column first but emits the row first.
TEST(ConsoleScreen, EscapeSequences) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {"attributes 0", [] { setAttributes(0); }, "\x1b[m"},
      {"underline", [] { setAttributes(1); }, "\x1b[m\x1b[4m"},
      {"reverse", [] { setAttributes(2); }, "\x1b[m\x1b[7m"},
      {"blink", [] { setAttributes(4); }, "\x1b[m\x1b[5m"},
      {"bold", [] { setAttributes(8); }, "\x1b[m\x1b[1m"},
      {"reverse and bold", [] { setAttributes(10); }, "\x1b[m\x1b[7m\x1b[1m"},
      {"all four in order", [] { setAttributes(15); }, "\x1b[m\x1b[4m\x1b[7m\x1b[5m\x1b[1m"},
      {"clear line", [] { clearLine(); }, "\x1b[2K"},
      {"hide cursor", [] { showCursor(true); }, "\x1b[?25l"},
      {"show cursor", [] { showCursor(false); }, "\x1b[?25h"},
      {"clear screen", [] { clearScreen(); }, "\x1b[2J\x1b[H"},
      {"row first, then column", [] { moveCursor(26, 8); }, "\x1b[8;26H"},
      {"left edge", [] { moveCursor(0, 1); }, "\x1b[1;0H"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.call), c.expected) << c.name;
}

// printLine writes exactly length bytes, even when the text is longer, indented by
// centringIndent(length) when centred. printLines prints each newline-separated piece, including
// an empty last piece after a trailing newline. printWrapped joins words with single blanks and
// treats newlines as blanks. Its trailing blank counts for centring: "abc def " is 8 long, so the
// indent is 36.
TEST(ConsoleScreen, Printers) {
  const std::string w80(80, 'w'), w81(81, 'w');
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {"8 characters centred", [] { printLine("abcdefgh", 8, true); }, blanks(36) + "abcdefgh\n"},
      {"not centred", [] { printLine("abc", 3, false); }, "abc\n"},
      {"exactly length bytes", [] { printLine("abcdef", 3, false); }, "abc\n"},
      {"79 characters centred", [&] { printLine(w81.c_str(), 79, true); }, std::string(79, 'w') + "\n"},
      {"80 characters centred", [&] { printLine(w80.c_str(), 80, true); }, w80 + "\n"},
      {"81 characters centred, whole", [&] { printLine(w81.c_str(), 81, true); }, w81 + "\n"},
      {"empty centred", [] { printLine("", 0, true); }, blanks(40) + "\n"},
      {"lines: final empty line", [] { printLines("abc\n", false); }, "abc\n\n"},
      {"lines: centred pieces", [] { printLines("a\nbb", true); }, blanks(39) + "a\n" + blanks(39) + "bb\n"},
      {"lines: empty text", [] { printLines("", false); }, "\n"},
      {"lines: centred final empty line", [] { printLines("abc\n", true); },
       blanks(38) + "abc\n" + blanks(40) + "\n"},
      {"wrapped: empty centred", [] { printWrapped("", true); }, blanks(40) + "\n"},
      {"wrapped: trailing blank", [] { printWrapped("abc def", false); }, "abc def \n"},
      {"wrapped: centred counts the blank", [] { printWrapped("abc def", true); }, blanks(36) + "abc def \n"},
      {"wrapped: newline is a blank", [] { printWrapped("abc\ndef\n", false); }, "abc def \n"},
      {"wrapped: runs of blanks", [] { printWrapped("  abc   def  ", false); }, "abc def \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.call), c.expected) << c.name;
}

// A line holds at most 78 characters, each word followed by a blank. Fifteen "word " fill 75, and
// a sixteenth would make 80, so it starts a new line. Longer words are cut into 77-character
// pieces: 200 = 77 + 77 + 46, and the last piece shares its line with " cd ".
TEST(ConsoleScreen, WordWrap) {
  std::string fifteen, twenty;
  for (int i = 0; i < 15; ++i) fifteen += "word ";
  for (int i = 0; i < 20; ++i) twenty += "word ";
  const std::string x77(77, 'x'), x200(200, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {""}},
      {"fifteen words of four fill a line", twenty, {fifteen, "word word word word word "}},
      {"a 77-character word fits", "ab " + x77, {"ab ", x77 + " "}},
      {"a 200-character word is cut in pieces of 77", "ab " + x200 + " cd",
       {"ab ", x77 + " ", x77 + " ", std::string(46, 'x') + " cd "}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapText(c.text.c_str()), c.lines) << c.name;

  // However long the words, no line overflows the 80-character buffer or the screen.
  std::string hostile;
  // The lengths sit around the 77-character cut and the 80-character buffer; 78 is the longest
  // line the cases above produce.
  for (int n : {1, 76, 77, 78, 79, 80, 155, 1000}) hostile += std::string(size_t(n), 'y') + " ";
  for (const std::string& line : wrapText(hostile.c_str())) EXPECT_LE(line.size(), 78u);
}

// For lengths 0 to 80 the result is (80 - length) / 2 rounded down: 9 gives 35 and 79 gives 0.
// Longer and negative lengths give 0.
TEST(ConsoleScreen, CentringIndent) {
  struct Case {
    int length, indent;
  } cases[] = {{0, 40}, {8, 36}, {9, 35}, {78, 1}, {79, 0}, {80, 0}, {81, 0}, {500, 0}, {-3, 0}};
  for (const Case& c : cases) EXPECT_EQ(centringIndent(c.length), c.indent) << c.length;
}

}  // namespace
