// Directory creation that never follows a symbolic link, and a scoped change of directory.
#include "pkglib/fsutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkglib/meta.h"

// Checks each prefix that ends before a slash: for "a/b/c" it handles "a", then "a/b". lstat never
// follows a link, and existing directories are passed over. Only ENOENT leads to mkdir; any other
// error stops. created grows in creation order, so a caller can undo it by removing in reverse.
bool makeParents(const std::string& path, std::vector<std::string>& created, std::string& error) {
  for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      error = "'" + escapeText(dir) + (S_ISLNK(st.st_mode) ? "' is a symbolic link in the way of '"
                                                           : "' is not a directory, needed for '") +
              escapeText(path) + "'";
      return false;
    }
    if (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0) {
      error = "cannot create directory '" + escapeText(dir) + "': " + strerror(errno);
      return false;
    }
    created.push_back(dir);
  }
  return true;
}

WorkingRoot::WorkingRoot(const std::string& root) : saved_(-1), ok_(false) {
  // The old directory is held as a descriptor opened before chdir, so the return works even if its
  // path changes meanwhile.
  saved_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (saved_ < 0) {
    error_ = std::string("cannot open the working directory: ") + strerror(errno);
    return;
  }
  if (chdir(root.c_str()) != 0) {
    error_ = "cannot enter '" + root + "': " + strerror(errno);
    return;
  }
  ok_ = true;
}

WorkingRoot::~WorkingRoot() {
  if (saved_ < 0) return;
  // ok_ is false when chdir failed, and then the process never left the saved directory.
  if (ok_ && fchdir(saved_) != 0) {
    // Nothing sensible remains to be done; later relative paths would be wrong, so say so.
    perror("fchdir");
  }
  close(saved_);
}
