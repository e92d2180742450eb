// Small system helpers of the sandbox: reads and whole writes, and two text parsers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The project's one EINTR-retry helper (header-only), for the sandbox's system calls too.
#include "disk/retry.h"

namespace sbx {

ssize_t readSome(int fd, void* buffer, size_t size);     // -1 error, 0 end of file (EINTR retried)
bool writeAll(int fd, const void* data, size_t size);    // false on error (errno kept)

// The octal escapes of /proc/self/mountinfo ("\040" for a blank) decoded.
std::string unescapeMountPath(const std::string& field);
// Library paths named by an ldd listing, the ELF interpreter included.
std::vector<std::string> parseLddOutput(const std::string& listing);
// Runs argv[0] with argv, standard output captured; true when it exited with 0.
bool captureOutput(const std::vector<std::string>& argv, std::string& output);

}  // namespace sbx
