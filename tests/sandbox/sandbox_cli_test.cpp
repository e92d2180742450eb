// The sandbox-run front end: input and output forwarded, outcomes mapped to exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/sandbox.h"

namespace {

// code stays -1 when the pipes cannot be made or the program did not exit normally.
struct CliResult {
  int code = -1;
  std::string output;
};

// Runs build/sandbox-run with these arguments, `input` on its standard input.
CliResult runCli(const std::vector<std::string>& args, const std::string& input) {
  // Runs sandbox-run from the build directory; only its standard output is captured, standard
  // error is left as it is.
  std::string program = TestRoot::buildDir() + "/sandbox-run";
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2];
  CliResult r;
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; dup2 clears the flag, so only fds 0
  // and 1 remain.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    // Code 127 if execv fails; _exit skips the test process's exit handlers in the child.
    _exit(127);
  }
  // The parent closes the child's ends, so that read sees end of file once the program's output
  // closes.
  close(in[0]);
  close(out[1]);
  // The whole input is written before any output is read; closing in[1] then gives the program end
  // of input.
  if (write(in[1], input.data(), input.size()) != ssize_t(input.size())) {}
  close(in[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) r.output.append(buffer, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Exit codes: the program's own code passes through (3), a reboot gives 129 (128 plus SIGHUP's 1),
// a time-out 124, a program that cannot start or a bad option 125.
TEST(SandboxCli, ForwardsAndMapsOutcomes) {
  TestRoot root("cli");
  ASSERT_TRUE(root.addBusybox());
  ASSERT_TRUE(root.addSymlink("/bin/reboot", "busybox"));
  struct Case {
    std::vector<std::string> args;
    std::string input, output;
    int code;
  } cases[] = {
      {{"--", "/bin/sh", "-c", "read a; echo got $a; exit 3"}, "word\n", "got word\n", 3},
      {{"--", "/bin/sh", "-c", "reboot -f"}, "", "", 129},
      {{"--timeout", "0.5", "--", "/bin/sh", "-c", "echo up; sleep 30"}, "", "up\n", 124},
      {{"--", "/no/such/program"}, "", "", 125},
      {{"--bogus"}, "", "", 125},
  };
  for (Case& c : cases) {
    // --root with the fixture's root goes before every case's own arguments.
    std::vector<std::string> args = {"--root", root.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = runCli(args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.output, c.output) << c.args.back();
  }
}

}  // namespace
