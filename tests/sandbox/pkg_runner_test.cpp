// The installation runner in the sandbox: children rooted at /mnt, fed through pipes.
#include <gtest/gtest.h>

#include <fstream>

#include "pkglib/build.h"
#include "sandbox/sandbox.h"

namespace {

// Every test gets a fresh root with busybox, the install driver as /sbin/pkgdriver, the /mnt
// target, and two packages on /floppy, "two" depending on "one".
class PkgRunner : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.addBusybox());
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/drivers/driver_pkg_install", "/sbin/pkgdriver"));
    ASSERT_TRUE(root.makeDir("/mnt"));
    ASSERT_TRUE(root.makeDir("/floppy"));
    ASSERT_TRUE(root.makeDir("/src/one/etc"));
    ASSERT_TRUE(root.writeFile("/src/one/etc/one.conf", "first\n"));
    ASSERT_TRUE(root.makeDir("/src/two/usr/bin"));
    // Mode 0755, so the installed file's permissions can be seen as carried through.
    ASSERT_TRUE(root.writeFile("/src/two/usr/bin/two", "#!/bin/sh\necho two\n", 0755));
    build("/src/one", "/floppy/one.qpk", "one", {});
    build("/src/two", "/floppy/two.qpk", "two", {"one"});
  }

  // Builds a package from a tree inside the root, using host paths; rootOwner is set for every
  // package here.
  void build(const std::string& src, const std::string& out, const std::string& name,
             std::vector<std::string> deps) {
    BuildOptions o;
    o.name = name;
    o.version = "1.0";
    o.depends = deps;
    o.rootOwner = true;
    std::string error;
    ASSERT_TRUE(buildPackage(root.hostPath(src), root.hostPath(out), o, error)) << error;
  }

  // The first argument selects what the driver does ("two", "empty", "busy", "self"); the rest
  // follow unchanged, with a 30-second limit.
  SandboxResult run(std::vector<std::string> args) {
    SandboxOptions o;
    o.root = root.path();
    o.argv = {"/sbin/pkgdriver"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeoutMs = 30000;
    return runSandbox(o);
  }

  TestRoot root{"pkgrunner"};
};

TEST_F(PkgRunner, TwoPackagesTwoChildren) {
  SandboxResult r = run({"two", "/floppy/one.qpk", "/floppy/two.qpk"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
  EXPECT_EQ(root.readFile("/mnt/etc/one.conf"), "first\n");
  EXPECT_EQ(root.readFile("/mnt/usr/bin/two"), "#!/bin/sh\necho two\n");
  // The package database lives in var/pdb of the target root, one file per package with its name
  // and dependency lines.
  EXPECT_NE(root.readFile("/mnt/var/pdb/one").find("name one\n"), std::string::npos);
  EXPECT_NE(root.readFile("/mnt/var/pdb/two").find("depends one\n"), std::string::npos);
  // Everything went below the child's new root, nothing into the installer's own.
  EXPECT_FALSE(root.exists("/var/pdb"));
  EXPECT_FALSE(root.exists("/etc/one.conf"));
  // Each package had its own child, a second start while one is open is refused, and every
  // child ends with status 0 and leaves toolPid at -1.
  int pids[2] = {0, 0}, n = 0;
  // Collects at most two "child <pid> status <code>" reports; pos++ moves past the match so the
  // same report is not found again.
  size_t pos = 0;
  while ((pos = r.output.find("child ", pos)) != std::string::npos && n < 2) {
    int pid, status;
    ASSERT_EQ(sscanf(r.output.c_str() + pos, "child %d status %d", &pid, &status), 2);
    EXPECT_EQ(status, 0);
    pids[n++] = pid;
    pos++;
  }
  ASSERT_EQ(n, 2) << r.output;
  // Two distinct pids show that each package was installed by a child of its own.
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(r.output.find("second while open: started"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("writes ok toolPid -1"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
}

// A run with no package at all is reported as refused, yet the driver still ends with status 0.
TEST_F(PkgRunner, EmptyStream) {
  SandboxResult r = run({"empty"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_NE(r.output.find("ERROR: package refused: empty input, no package\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("empty status 0\n"), std::string::npos) << r.output;
  // The database is prepared; nothing else appears.
  EXPECT_TRUE(root.exists("/mnt/var/pdb"));
  EXPECT_FALSE(root.exists("/mnt/etc"));
}

// A start while a tool pipe is open must leave the child count at 1 and must not even prepare
// /mnt/var.
TEST_F(PkgRunner, RefusedWhileAToolPipeIsOpen) {
  SandboxResult r = run({"busy"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_NE(r.output.find("busy: refused, children 1 -> 1\n"), std::string::npos) << r.output;
  EXPECT_FALSE(root.exists("/mnt/var"));
}

// With no root, installation goes into the driver's own root, here the sandbox's /, and /mnt stays
// untouched.
TEST_F(PkgRunner, NullRootInstallsIntoTheRunningSystem) {
  SandboxResult r = run({"self", "/floppy/one.qpk"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_NE(r.output.find("status 0"), std::string::npos) << r.output;
  EXPECT_EQ(root.readFile("/etc/one.conf"), "first\n");
  EXPECT_TRUE(root.exists("/var/pdb/one"));
  EXPECT_FALSE(root.exists("/mnt/etc"));
}

// The bad package is the first half of a good one, so it fails while being unpacked in its child.
TEST_F(PkgRunner, CorruptPackageIsRefusedInTheChild) {
  std::string good = root.readFile("/floppy/one.qpk");
  ASSERT_GT(good.size(), 100u);
  std::ofstream(root.hostPath("/floppy/bad.qpk"), std::ios::binary) << good.substr(0, good.size() / 2);
  SandboxResult r = run({"two", "/floppy/bad.qpk", "/floppy/two.qpk"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_NE(r.output.find("ERROR: package "), std::string::npos) << r.output;
  EXPECT_FALSE(root.exists("/mnt/etc/one.conf"));
  EXPECT_FALSE(root.exists("/mnt/var/pdb/one"));
  // The next package still gets its own child.
  EXPECT_TRUE(root.exists("/mnt/usr/bin/two"));
}

}  // namespace
