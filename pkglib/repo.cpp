// The process's package repository and its database directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "pkglib/fsutil.h"
#include "pkglib/pkglib.h"

const char* const PACKAGE_DATABASE = "var/pdb";

Repo& Repo::getRepo() {
  static Repo repo;
  return repo;
}

bool Repo::init(bool installationSystem) {
  installationSystem_ = installationSystem;
  ready_ = false;
  WorkingRoot here(root_);
  if (!here.ok()) {
    printf("ERROR: package database: %s\n", here.error().c_str());
    fflush(stdout);
    return false;
  }
  std::vector<std::string> created;
  std::string error;
  std::string db = std::string(PACKAGE_DATABASE) + "/";
  // makeParents creates every leading directory of "var/pdb/", that is var and var/pdb.
  if (!makeParents(db, created, error)) {
    printf("ERROR: package database: %s\n", error.c_str());
    fflush(stdout);
    return false;
  }
  ready_ = true;
  return true;
}
