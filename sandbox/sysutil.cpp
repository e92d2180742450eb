// System helpers of the sandbox: reads, whole writes, mountinfo and ldd parsing.
#include "sandbox/sysutil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace sbx {

ssize_t readSome(int fd, void* buffer, size_t size) {
  // Repeats read while it fails with EINTR; any other result is returned as read gave it.
  return retryOnEintr([&] { return read(fd, buffer, size); });
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // write may accept fewer bytes than asked, so the loop advances p and shrinks size until every
    // byte is written or an error stops it.
    ssize_t n = retryOnEintr([&] { return write(fd, p, size); });
    if (n < 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

std::string unescapeMountPath(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash followed by three octal digits, the first at most 3 so the value fits in a
    // byte, is decoded: "a\040b" becomes "a b", with i skipping the three digits; any other
    // backslash is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string> parseLddOutput(const std::string& listing) {
  std::vector<std::string> libs;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
    size_t arrow = line.find("=> ");
    // With "=> " the path starts right after it, otherwise at the first slash; a line without a
    // slash, or "libx.so => not found", fails the check below and is skipped.
    size_t start = arrow == std::string::npos ? line.find('/') : arrow + 3;
    if (start == std::string::npos || start >= line.size() || line[start] != '/') continue;
    // The path ends at the next blank, before the load address, or at the end of the line if there
    // is none.
    size_t end = line.find(' ', start);
    libs.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return libs;
}

bool captureOutput(const std::vector<std::string>& argv, std::string& output) {
  output.clear();
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on descriptor 1, so only the pipe's write end, as standard output,
    // survives execv.
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execv(args[0], args.data());
    // Reached only if execv fails; the parent then sees exit code 127 and returns false.
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or the reads below would never see end of
  // file.
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = readSome(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  if (retryOnEintr([&] { return waitpid(pid, &status, 0); }) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sbx
