// Making a package file from a directory tree (the package tool and tests use it).
#pragma once
#include <string>
#include <vector>

struct BuildOptions {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> depends;
  std::string compression = "gzip";  // "none", "gzip", "xz" or "zstd"
  bool rootOwner = false;            // every member owned by 0:0 instead of the source's owners
};

// Writes out (through a temporary file beside it, renamed at the end) from every entry below
// sourceDir. False with a message naming the file and the problem in error.
bool buildPackage(const std::string& sourceDir, const std::string& out, const BuildOptions& options,
                  std::string& error);
