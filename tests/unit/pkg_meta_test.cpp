// The metadata text, name rules and member path normalisation.
#include <gtest/gtest.h>

#include "pkglib/meta.h"

namespace {

// Each row pairs an input with whether normaliseMemberPath accepts it; on acceptance the third
// field is the exact normalised form, on refusal a text that must appear in the error. Per the
// rows, "." segments and repeated or trailing slashes fold away ("./a//b/" becomes "a/b"). A
// leading slash, any ".." segment, or a path that folds to nothing is refused. "..a/b.." passes
// because ".." only counts as a whole segment.
TEST(PkgMemberPath, Table) {
  struct Row {
    const char* in;
    bool ok;
    const char* out;  // normalised, or part of the reason
  } rows[] = {
      {"a/b/c", true, "a/b/c"},
      {"./a//b/", true, "a/b"},
      {"././x", true, "x"},
      {"a/./b", true, "a/b"},
      {"/etc/passwd", false, "absolute path"},
      {"//x", false, "absolute path"},
      {"..", false, "\"..\""},
      {"a/../../b", false, "\"..\""},
      {"a/..", false, "\"..\""},
      {"", false, "empty path"},
      {"./", false, "empty path"},
      {"..a/b..", true, "..a/b.."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::string out, error;
    // The return value is checked for every row, but the output only on success and the error only
    // on failure.
    EXPECT_EQ(normaliseMemberPath(r.in, out, error), r.ok);
    if (r.ok) EXPECT_EQ(out, r.out);
    else EXPECT_NE(error.find(r.out), std::string::npos) << error;
  }
}

// Per the checks, names are bounded at 64 characters (65 'a' refused) and may hold letters,
// digits, '+', '_', '-' and '.'. Empty names, a leading dot, a slash or a space are refused.
// Versions may hold '~' and '+' but not a space or a slash.
TEST(PkgNames, Table) {
  EXPECT_TRUE(validPackageName("system"));
  EXPECT_TRUE(validPackageName("lib-c++_2.1"));
  EXPECT_FALSE(validPackageName(""));
  EXPECT_FALSE(validPackageName(".hidden"));
  EXPECT_FALSE(validPackageName("a/b"));
  EXPECT_FALSE(validPackageName("a b"));
  EXPECT_FALSE(validPackageName(std::string(65, 'a')));
  EXPECT_TRUE(validPackageName(std::string(64, 'a')));
  EXPECT_TRUE(validVersion("1.0~rc1+b2"));
  EXPECT_FALSE(validVersion("1 0"));
  EXPECT_FALSE(validVersion("1/0"));
}

TEST(PkgEscape, RoundTripEveryByte) {
  std::string all;
  // Every byte value except zero goes through the escaper at once.
  for (int c = 1; c < 256; c++) all += (char)c;
  std::string escaped = escapeText(all);
  // The escaped form must hold no newline, so any value fits on one line of the metadata text.
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  std::string back;
  ASSERT_TRUE(unescapeText(escaped, back));
  EXPECT_EQ(back, all);
  // A lone backslash, an unknown escape letter, a short \x sequence and a non-hex one must each be
  // refused.
  for (const char* bad : {"\\", "\\q", "\\x4", "\\xzz"}) EXPECT_FALSE(unescapeText(bad, back)) << bad;
}

TEST(PkgMeta, FormatParseRoundTrip) {
  PackageMeta m;
  m.name = "web";
  m.version = "1.2";
  // The newline and backslash make formatMeta escape the description; the round trip must restore
  // it byte for byte.
  m.description = "Web server\nsecond line \\ with backslash";
  m.depends = {"system", "ppp"};
  m.members = 3;
  // A file path ending in a newline must survive formatting and parsing too.
  m.files = {{"srv/www/index.html", std::string(64, 'a')}, {"odd name\n", std::string(64, 'b')}};
  PackageMeta back;
  std::string error;
  // ASSERT rather than EXPECT, so fields are never compared after a failed parse.
  ASSERT_TRUE(parseMeta(formatMeta(m), back, error)) << error;
  EXPECT_EQ(back.name, m.name);
  EXPECT_EQ(back.version, m.version);
  EXPECT_EQ(back.description, m.description);
  EXPECT_EQ(back.depends, m.depends);
  EXPECT_EQ(back.members, 3u);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[1].path, "odd name\n");
}

TEST(PkgMeta, RefusedTexts) {
  // A valid text starts with this format line; the rows build on it to fail one rule each.
  const std::string head = "qpk-format 1\n";
  const std::string digest(64, 'c');
  struct Row {
    std::string text;
    const char* reason;
  } rows[] = {
      {"", "empty metadata"},
      {"tar 1\nname a\n", "unknown format"},
      {head + "name a\nversion 1\nmembers 0", "line break"},
      {head + "version 1\nmembers 0\n", "no name"},
      {head + "name a\nmembers 0\n", "no version"},
      {head + "name a\nversion 1\n", "no member count"},
      {head + "name ../x\nversion 1\nmembers 0\n", "invalid package name"},
      {head + "name a\nname b\nversion 1\nmembers 0\n", "second name"},
      {head + "name a\nversion 1\ndepends a/b\nmembers 0\n", "invalid dependency"},
      {head + "name a\nversion 1\nmembers x\n", "bad member count"},
      {head + "name a\nversion 1\nmembers 1\nfile " + digest + " /etc/passwd\n", "absolute path"},
      {head + "name a\nversion 1\nmembers 1\nfile " + digest + " ../x\n", "\"..\""},
      {head + "name a\nversion 1\nmembers 1\nfile ABC x\n", "malformed file line"},
      {head + "name a\nversion 1\nmembers 2\nfile " + digest + " x\nfile " + digest + " ./x\n",
       "listed twice"},
      {head + "name a\nversion 1\nmembers 0\nfile " + digest + " x\n", "more files than members"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    PackageMeta m;
    std::string error;
    // Each row must fail, and the error must name the reason. The rows show that a text without a
    // final newline is refused. A second file line differing only by "./" counts as listed twice,
    // so paths are normalised before the duplicate check. File lines beyond the member count are
    // refused.
    EXPECT_FALSE(parseMeta(r.text, m, error));
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
}

TEST(PkgMeta, UnknownKeysAreSkipped) {
  PackageMeta m;
  std::string error;
  // The unknown key "licence" between known keys must not fail the parse.
  EXPECT_TRUE(parseMeta("qpk-format 1\nname a\nversion 1\nlicence free\nmembers 0\n", m, error)) << error;
}

}  // namespace
