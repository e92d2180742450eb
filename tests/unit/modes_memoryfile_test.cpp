// Whole files read into memory and handed out in pieces, as the hard disk installation does.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "modes/floppy.h"

namespace {

class TempDir {
public:
  TempDir() {
    char name[] = "/tmp/modes_memoryfile.XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    std::string file = path + "/" + name;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      EXPECT_EQ((ssize_t)content.size(), ::write(fd, content.data(), content.size()));
      close(fd);
    }
    return file;
  }
  std::string path;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + i / 251);
  return s;
}

// Reads the whole file back in pieces of `piece` bytes, recording each piece's length.
std::string drain(MemoryFile& f, uint32_t piece, std::vector<uint32_t>& lengths) {
  std::string out;
  std::vector<char> buffer(piece);
  uint32_t n;
  while ((n = f.read(buffer.data(), piece)) != 0) {
    lengths.push_back(n);
    out.append(buffer.data(), n);
  }
  return out;
}

TEST(MemoryFile, StartsEmpty) {
  MemoryFile f;
  char c;
  EXPECT_EQ(0u, f.size);
  EXPECT_EQ(0u, f.pos);
  EXPECT_EQ(nullptr, f.data);
  EXPECT_EQ(0u, f.read(&c, 1));
}

TEST(MemoryFile, LoadsAndHandsOutPieces) {
  struct Case {
    size_t size;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {4095, {4095}},
      {4096, {4096}},
      {8193, {4096, 4096, 1}},
      {100000, std::vector<uint32_t>(24, 4096)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = pattern(c.size);
    std::string file = dir.write("p" + std::to_string(c.size), content);
    MemoryFile f;
    ASSERT_TRUE(f.load(file.c_str()));
    EXPECT_EQ(c.size, f.size);
    EXPECT_EQ(0u, f.pos);
    // An empty file is loaded without any allocation.
    EXPECT_EQ(c.size == 0, f.data == nullptr);
    std::vector<uint32_t> lengths;
    EXPECT_EQ(content, drain(f, 4096, lengths));
    std::vector<uint32_t> expected = c.pieces;
    if (c.size == 100000) expected.push_back(100000 - 24 * 4096);
    EXPECT_EQ(expected, lengths);
    EXPECT_EQ(f.size, f.pos);
    char c1;
    EXPECT_EQ(0u, f.read(&c1, 1));
  }
}

TEST(MemoryFile, ReleaseGivesMemoryBack) {
  TempDir dir;
  MemoryFile f;
  ASSERT_TRUE(f.load(dir.write("a", pattern(5000)).c_str()));
  char buffer[10];
  EXPECT_EQ(10u, f.read(buffer, 10));
  f.release();
  EXPECT_EQ(0u, f.size);
  EXPECT_EQ(0u, f.pos);
  EXPECT_EQ(nullptr, f.data);
  EXPECT_EQ(0u, f.read(buffer, 10));
  f.release();  // twice is harmless
}

TEST(MemoryFile, LoadingAgainReplacesTheContent) {
  TempDir dir;
  MemoryFile f;
  ASSERT_TRUE(f.load(dir.write("long", pattern(9000)).c_str()));
  char buffer[8192];
  EXPECT_EQ(8192u, f.read(buffer, 8192));
  ASSERT_TRUE(f.load(dir.write("short", "abc").c_str()));
  EXPECT_EQ(3u, f.size);
  EXPECT_EQ(3u, f.read(buffer, 8192));
  EXPECT_EQ(std::string("abc"), std::string(buffer, 3));
}

TEST(MemoryFile, FailuresLeaveNothingHeld) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string path;
  };
  std::vector<Case> cases = {
      {"missing file", dir.path + "/missing"},
      // A directory opens, reports a size, and then refuses to be read.
      {"directory", dir.path},
  };
  // A file beyond what the 32-bit size can count (sparse, so it costs nothing) is refused
  // before any memory is asked for.
  std::string huge = dir.path + "/huge";
  if (truncate(dir.write("huge", "").c_str(), 0x100000001LL) == 0) cases.push_back({"4 GiB + 1", huge});
  // A sysfs attribute reports a size of a page but ends after a few bytes: the file ends before
  // its reported size, which must fail rather than wait or succeed with bytes missing.
  const char* shortFile = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  if (stat(shortFile, &st) == 0 && st.st_size == 4096) cases.push_back({"short file", shortFile});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile f;
    EXPECT_FALSE(f.load(c.path.c_str()));
    EXPECT_EQ(0u, f.size);
    EXPECT_EQ(nullptr, f.data);
  }
}

TEST(MemoryFile, ReadNeverPassesTheEnd) {
  TempDir dir;
  MemoryFile f;
  ASSERT_TRUE(f.load(dir.write("a", "0123456789").c_str()));
  char buffer[16] = {0};
  EXPECT_EQ(7u, f.read(buffer, 7));
  // A length that would overflow pos + length in 32 bits still stops at the end.
  EXPECT_EQ(3u, f.read(buffer, 0xFFFFFFFFu));
  EXPECT_EQ(std::string("789"), std::string(buffer, 3));
  EXPECT_EQ(0u, f.read(buffer, 0xFFFFFFFFu));
}

}  // namespace
