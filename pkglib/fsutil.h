// Small file-system helpers of the library: EINTR retry, safe directory creation, working root.
#pragma once
#include <cerrno>
#include <string>
#include <vector>

// Retries a system call that failed with EINTR (never used for close).
template <typename F>
auto retryEintr(F call) -> decltype(call()) {
  decltype(call()) r;
  do r = call();
  while (r == -1 && errno == EINTR);
  return r;
}

// Creates the directories leading to relative path (not path itself), mode 0755, recording the
// ones it made in created. Refuses a leading component that is a symbolic link or not a
// directory, so nothing is ever created outside the working directory.
bool makeParents(const std::string& path, std::vector<std::string>& created, std::string& error);

// Makes root the working directory for its lifetime and returns to the former one afterwards.
class WorkingRoot {
public:
  explicit WorkingRoot(const std::string& root);
  ~WorkingRoot();
  WorkingRoot(const WorkingRoot&) = delete;
  WorkingRoot& operator=(const WorkingRoot&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

private:
  int saved_;
  bool ok_;
  std::string error_;
};
