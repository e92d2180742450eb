// The command runner in the sandbox: the ">null" marker, one piped child at a time, closing
// without a child, roots that cannot be entered, and statuses that survive the child reaper.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"

namespace {

// Records its start, arguments and input; writes one line to each output; exits 5.
const char* const fakeTool =
    "echo \"start $*\" >> /out/record\n"
    "for a in \"$@\"; do echo \"arg[$a]\" >> /out/record; done\n"
    "if [ \"$1\" = first ]; then echo line-from-first; exit 0; fi\n"
    "while read l; do echo \"stdin[$l]\" >> /out/record; done\n"
    "echo to-stdout\n"
    "echo to-stderr >&2\n"
    "exit 5\n";

class DiskRunner : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.addBusybox());
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/drivers/driver_disk_tool", "/bin/driver"));
    ASSERT_TRUE(root.addFakeTool("/bin/fake", fakeTool));
    ASSERT_TRUE(root.makeDir("/out"));
  }
  SandboxResult run(const std::vector<std::string>& args) {
    SandboxOptions options;
    options.root = root.path();
    options.argv = {"/bin/driver"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeoutMs = 20000;
    SandboxResult result = runSandbox(options);
    EXPECT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.exited) << result.output;
    return result;
  }
  TestRoot root{"disk-runner"};
};

TEST_F(DiskRunner, NullMarkerRemovedWhereverItStands) {
  for (const char* where : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(where);
    root.writeFile("/out/record", "");
    root.writeFile("/out/tooldev", "");
    SandboxResult r = run({"runner-marker", where});
    EXPECT_EQ("status=1280\n", r.output);  // exit code 5; nothing of the tool on the console
    EXPECT_EQ("start a b c\narg[a]\narg[b]\narg[c]\nstdin[input line]\n",
              root.readFile("/out/record"));
    EXPECT_EQ("to-stdout\nto-stderr\n", root.readFile("/out/tooldev"));
  }
  // Without the marker the tool writes to the installer's own output.
  root.writeFile("/out/record", "");
  root.writeFile("/out/tooldev", "");
  SandboxResult r = run({"runner-marker", "-1"});
  EXPECT_NE(std::string::npos, r.output.find("to-stdout\n"));
  EXPECT_NE(std::string::npos, r.output.find("to-stderr\n"));
  EXPECT_NE(std::string::npos, r.output.find("status=1280\n"));
  EXPECT_EQ("", root.readFile("/out/tooldev"));
  EXPECT_EQ("start a b c\narg[a]\narg[b]\narg[c]\nstdin[input line]\n",
            root.readFile("/out/record"));
}

TEST_F(DiskRunner, OnePipedChildAtATime) {
  SandboxResult r = run({"runner-second"});
  EXPECT_EQ(
      "first=stream\nsecond=null\nthird=null\nread=line-from-first\nclose=0\nagain=-1\n"
      "fourth=stream\nto-stdout\nto-stderr\nclose=1280\n",
      r.output);
  // The refused programs never started.
  EXPECT_EQ("start first\narg[first]\nstart fourth\narg[fourth]\n", root.readFile("/out/record"));
}

TEST_F(DiskRunner, CloseWithoutChildLeavesStreamOpen) {
  SandboxResult r = run({"runner-close-none"});
  EXPECT_EQ("close=-1\nwritten=1 fclose=0\n", r.output);
  EXPECT_EQ("still open\n", root.readFile("/tmp/plain"));
}

TEST_F(DiskRunner, RunToolRootsAndStatuses) {
  // A root of its own with a shell, to tell that the program ran inside it.
  ASSERT_TRUE(root.addBinary("/bin/busybox", "/newroot/bin/busybox"));
  ASSERT_TRUE(root.addSymlink("/newroot/bin/sh", "busybox"));
  ASSERT_TRUE(root.writeFile("/newroot/inside", "x"));
  // The output device is opened, never created: both exist as the consoles would.
  root.writeFile("/out/chroot", "");
  root.writeFile("/out/stdin", "");
  SandboxResult r = run({"runner-run"});
  EXPECT_EQ("noroot=32512\nfileroot=32512\nmissing=32512\nchroot=768\nstdin=0\n", r.output);
  // Output and errors of run tools go to the output device; standard input is /dev/null.
  EXPECT_EQ("in-root\n", root.readFile("/out/chroot"));
  EXPECT_EQ("read:\n", root.readFile("/out/stdin"));
}

TEST_F(DiskRunner, StatusesSurviveTheChildReaper) {
  SandboxResult r = run({"runner-reaper", "25"});
  EXPECT_EQ("failures=0 of 50\n", r.output);
}

}  // namespace
