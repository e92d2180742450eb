// The package tool from the command line: exit codes and messages that name file and fault.
#include <gtest/gtest.h>

#include "pkg_support.h"

using namespace pkgtest;

namespace {

// build/tests/unit/unit_pkg_qpk_test -> build/qpk
std::string qpkPath() {
  // readlink does not terminate the buffer, so the length comes from n. On failure n is -1, self
  // is empty, and the result is just "/qpk", which SetUp then reports as missing.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? (size_t)n : 0);
  // When "/tests/unit/" is absent, rfind gives npos and substr keeps the whole path before "/qpk"
  // is appended.
  return self.substr(0, self.rfind("/tests/unit/")) + "/qpk";
}

struct ToolRun {
  // The tool's exit code, or -1 when popen failed or the tool did not exit normally.
  int status;
  std::string output;  // standard output and error together
};

ToolRun qpk(const std::string& args) {
  // The arguments pass through the shell, so tests quote values with spaces ('Base files'). "2>&1"
  // sends error messages into the same pipe.
  std::string cmd = qpkPath() + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ToolRun r{-1, ""};
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = p ? pclose(p) : -1;
  // pclose returns a wait status; only a normal exit yields a code to compare.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class PkgQpk : public ::testing::Test {
protected:
  // The source tree holds a directory, a 23-byte file and a relative symlink. The marker text lets
  // the tamper test find the file's bytes inside an uncompressed package.
  void SetUp() override {
    work = makeTempDir("qpk");
    mkdirs(work + "/src/etc");
    writeFile(work + "/src/etc/motd", "UNIQUE-CONTENT-OF-MOTD\n");
    ASSERT_EQ(::symlink("motd", (work + "/src/etc/issue").c_str()), 0);
    // Fails early when the tool was not built next to the tests.
    ASSERT_TRUE(exists(qpkPath())) << qpkPath();
  }
  void TearDown() override { removeTree(work); }
  std::string work;
};

TEST_F(PkgQpk, BuildInfoListVerify) {
  // --root-owner makes the listing show owner 0/0; --compress none keeps the bytes readable by
  // tar.
  ToolRun b = qpk("build --name base --version 3 --description 'Base files' --depends system,ppp "
              "--compress none --root-owner " + work + "/src " + work + "/base.qpk");
  ASSERT_EQ(b.status, 0) << b.output;
  // A successful build prints nothing.
  EXPECT_EQ(b.output, "");
  ToolRun i = qpk("info " + work + "/base.qpk");
  EXPECT_EQ(i.status, 0);
  // "files: 1" counts only etc/motd, which carries a digest. "members: 3" counts etc, etc/issue
  // and etc/motd.
  EXPECT_EQ(i.output, "name: base\nversion: 3\ndescription: Base files\ndepends: system, ppp\n"
                      "files: 1\nmembers: 3\n");
  ToolRun l = qpk("list " + work + "/base.qpk");
  EXPECT_EQ(l.status, 0);
  // List lines read: type letter, four-digit octal mode, uid/gid, size right-aligned in ten
  // columns, path. The 23 for etc/motd is the length of its content, newline included.
  EXPECT_NE(l.output.find("d 0755 0/0          0 etc\n"), std::string::npos) << l.output;
  EXPECT_NE(l.output.find("l 0777 0/0          0 etc/issue -> motd\n"), std::string::npos) << l.output;
  EXPECT_NE(l.output.find("f 0644 0/0         23 etc/motd\n"), std::string::npos) << l.output;
  ToolRun v = qpk("verify " + work + "/base.qpk");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.output, work + "/base.qpk: OK, 1 files match their digests\n");
  // Anyone can read a package with tar.
  std::string cmd = "tar -tf " + work + "/base.qpk";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  ASSERT_TRUE(fgets(buf, sizeof buf, p));
  pclose(p);
  // The metadata entry .qpkinfo must be the first tar member.
  EXPECT_STREQ(buf, ".qpkinfo\n");
}

TEST_F(PkgQpk, VerifyFindsTamperedAndBrokenFiles) {
  // Uncompressed, so the marker text appears verbatim in the package bytes.
  ASSERT_EQ(qpk("build --name base --version 3 --compress none " + work + "/src " + work + "/p.qpk").status, 0);
  std::string bytes = readFile(work + "/p.qpk");
  size_t at = bytes.find("UNIQUE-CONTENT");
  ASSERT_NE(at, std::string::npos);
  std::string tampered = bytes;
  // One changed content byte keeps the archive readable but breaks the file's digest.
  tampered[at] = 'X';
  writeFile(work + "/tampered.qpk", tampered);
  // Cutting 5 bytes into the content leaves a truncated archive.
  writeFile(work + "/cut.qpk", bytes.substr(0, at + 5));
  writeFile(work + "/text.qpk", "hello, I am no package\n");
  struct Row {
    const char* file;
    int status;
    const char* message;
  } rows[] = {
      {"tampered.qpk", 1, "tampered.qpk: file 'etc/motd' does not match its digest"},
      {"cut.qpk", 1, "cut.qpk: broken archive"},
      {"text.qpk", 1, "text.qpk: not a package file"},
      {"missing.qpk", 1, "missing.qpk: cannot open: No such file or directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    ToolRun v = qpk(std::string("verify ") + work + "/" + r.file);
    EXPECT_EQ(v.status, r.status);
    // Every message starts with "qpk: " and the package path, so the fault can be tied to its
    // file.
    EXPECT_NE(v.output.find(std::string("qpk: ") + work + "/" + r.message), std::string::npos) << v.output;
  }
}

// Exit 2 marks a command line that usage() rejects, such as a missing --name; exit 1 marks a
// failure after parsing, with a message naming the bad value or path.
TEST_F(PkgQpk, BadCommandLines) {
  struct Row {
    std::string args;
    int status;
    const char* message;
  } rows[] = {
      {"", 2, "usage:"},
      {"frobnicate x", 2, "usage:"},
      {"build --version 1 " + work + "/src " + work + "/x.qpk", 2, "usage:"},
      {"build --name 'bad name' --version 1 " + work + "/src " + work + "/x.qpk", 1,
       "invalid package name 'bad name'"},
      {"build --name a --version 1 --compress lzma " + work + "/src " + work + "/x.qpk", 1,
       "cannot use compression 'lzma'"},
      {"build --name a --version 1 " + work + "/nosuchdir " + work + "/x.qpk", 1,
       "nosuchdir: not a directory"},
      {"build --name a --version 1 " + work + "/src /nonexistent-dir/x.qpk", 1, "/nonexistent-dir/x.qpk"},
      {"info " + work + "/src", 1, "is a directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    ToolRun v = qpk(r.args);
    EXPECT_EQ(v.status, r.status) << v.output;
    EXPECT_NE(v.output.find(r.message), std::string::npos) << v.output;
  }
  // No row may leave an output package behind.
  EXPECT_FALSE(exists(work + "/x.qpk"));
}

}  // namespace
