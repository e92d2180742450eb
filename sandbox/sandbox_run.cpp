// sandbox-run: runs one program in the namespace sandbox from a shell, forwarding its input and output.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "sandbox/sandbox.h"
#include "sandbox/sysutil.h"

static int usage() {
  fprintf(stderr,
          "usage: sandbox-run --root DIR [--pty] [--netns NAME] [--timeout SECONDS] [--bind HOST:INROOT]...\n"
          "                   [--env NAME=VALUE]... -- PROGRAM [ARGUMENTS...]\n"
          "Exits with the program's exit code, 128+N when signal N ended it (129: restart),\n"
          "124 when the time limit ran out, 125 when the sandbox could not start.\n");
  return 125;
}

int main(int argc, char** argv) {
  SandboxOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // "--" ends option parsing, so every later word belongs to the program, even one that begins
    // with "--".
    if (a == "--") { ++i; break; }
    if (a == "--pty") { options.usePty = true; continue; }
    // Every option except --pty takes a value, so any other option in last place is a usage error.
    if (i + 1 >= argc) return usage();
    if (a == "--root") options.root = argv[++i];
    else if (a == "--netns") options.netns = argv[++i];
    else if (a == "--bind") options.bindMounts.push_back(argv[++i]);
    else if (a == "--env") options.env.push_back(argv[++i]);
    else if (a == "--timeout") {
      char* end = nullptr;
      double seconds = strtod(argv[++i], &end);
      // strtod leaves end on the first character it could not parse, so trailing text is rejected;
      // an empty value parses as 0 and fails the positive check along with negative times.
      if (*end || seconds <= 0) return usage();
      // Truncates to whole milliseconds: 2.5 gives 2500, and 0.0004 gives 0.
      options.timeoutMs = int(seconds * 1000);
    } else {
      return usage();
    }
  }
  // Both --root and at least one word naming the program are required.
  if (options.root.empty() || i >= argc) return usage();
  for (; i < argc; ++i) options.argv.push_back(argv[i]);

  Sandbox box(options);
  if (!box.start()) {
    fprintf(stderr, "sandbox-run: %s\n", box.error().c_str());
    return 125;
  }
  bool inputOpen = true;
  size_t shown = 0;
  // The descriptor may be shared with the calling shell: put its flags back at the end.
  int stdinFlags = fcntl(0, F_GETFL);
  // With stdin non-blocking, read returns at once with EAGAIN when nothing is typed, so the loop
  // keeps stepping the sandbox and copying its output.
  if (stdinFlags >= 0) fcntl(0, F_SETFL, stdinFlags | O_NONBLOCK);
  for (;;) {
    bool running = box.step(20);
    if (inputOpen) {
      char buffer[4096];
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n > 0) {
        box.send(std::string(buffer, size_t(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        box.closeInput();
        inputOpen = false;
      }
    }
    const std::string& out = box.output();
    // shown counts the bytes already copied to stdout, so only the new tail of output() is
    // written.
    if (out.size() > shown) {
      sbx::writeAll(1, out.data() + shown, out.size() - shown);
      shown = out.size();
    }
    // Leaves only after this pass has copied input and output, so output from the last step is not
    // lost.
    if (!running) break;
  }
  if (stdinFlags >= 0) fcntl(0, F_SETFL, stdinFlags);
  SandboxResult r = box.wait(0);
  // The final result can hold output beyond what output() showed; only the part past shown is
  // written.
  if (r.output.size() > shown) sbx::writeAll(1, r.output.data() + shown, r.output.size() - shown);
  if (r.timedOut) {
    fprintf(stderr, "sandbox-run: time limit reached, sandbox killed\n");
    return 124;
  }
  if (r.exited) return r.exitCode;
  // A program ended by signal N yields 128+N, e.g. 137 for signal 9.
  return 128 + r.signal;
}
