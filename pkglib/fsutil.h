// Small file-system helpers of the library: safe directory creation, working root.
#pragma once
#include <string>
#include <vector>

// The project's one EINTR-retry helper (header-only), for the library's system calls too.
#include "disk/retry.h"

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
