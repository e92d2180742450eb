// Small system helpers of the sandbox: EINTR retries, whole writes, and two text parsers.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sbx {

// Repeats a system call while it fails with EINTR. Never used for close().
template <typename Call>
auto retryEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

ssize_t readSome(int fd, void* buffer, size_t size);     // -1 error, 0 end of file
bool writeAll(int fd, const void* data, size_t size);    // false on error (errno kept)

// The octal escapes of /proc/self/mountinfo ("\040" for a blank) decoded.
std::string unescapeMountPath(const std::string& field);
// Library paths named by an ldd listing, the ELF interpreter included.
std::vector<std::string> parseLddOutput(const std::string& listing);
// Runs argv[0] with argv, standard output captured; true when it exited with 0.
bool captureOutput(const std::vector<std::string>& argv, std::string& output);

}  // namespace sbx
