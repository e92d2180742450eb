// Package writer: metadata with the digest of every file first, then the tree as a pax archive.
#include "pkglib/build.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "pkglib/digest.h"
#include "pkglib/fsutil.h"
#include "pkglib/meta.h"

namespace {

// One entry below the source directory, as lstat found it. For a regular file, digest holds its
// SHA-256 in hex. linkTarget doubles as the earlier path of the same inode when the file is a
// further hard link.
struct TreeEntry {
  std::string path;  // relative to the source directory
  struct stat st;
  std::string linkTarget;  // symlink target, or the first path of a hard-linked file
  std::string digest;
};

// Appends entries in pre-order, each directory before its contents, with the names of each
// directory sorted: a tree with a/x and b gives a, a/x, b. The first failing opendir, lstat or
// readlink stops the walk with error set, leaving out partly filled.
bool listTree(const std::string& base, const std::string& rel, std::vector<TreeEntry>& out,
              std::string& error) {
  std::string dirPath = rel.empty() ? base : base + "/" + rel;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) {
    error = dirPath + ": " + strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) names.push_back(d->d_name);
  }
  closedir(dir);
  // Sorted, so that the same tree always gives the same package.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    TreeEntry e;
    e.path = rel.empty() ? n : rel + "/" + n;
    std::string full = base + "/" + e.path;
    if (lstat(full.c_str(), &e.st) != 0) {
      error = full + ": " + strerror(errno);
      return false;
    }
    if (S_ISSOCK(e.st.st_mode)) continue;  // a socket is no file to ship
    if (S_ISLNK(e.st.st_mode)) {
      // For a symlink, lstat's size is the target's length; the 256 spare bytes leave room in case
      // the target changed in between.
      std::vector<char> buf((size_t)e.st.st_size + 256);
      ssize_t n = readlink(full.c_str(), buf.data(), buf.size() - 1);
      if (n < 0) {
        error = full + ": " + strerror(errno);
        return false;
      }
      e.linkTarget.assign(buf.data(), (size_t)n);
    }
    out.push_back(e);
    if (S_ISDIR(e.st.st_mode) && !listTree(base, e.path, out, error)) return false;
  }
  return true;
}

// Reads the file at path from start to end in large pieces, handing each to take; take
// returning false ends the reading early, which is no error. False, with error set, when the
// file cannot be opened or read (a symbolic link is never followed).
template <typename Take>
bool readPieces(const std::string& path, std::string& error, Take take) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // retryOnEintr repeats a read interrupted by a signal, so only real read errors reach the
    // message.
    ssize_t n = retryOnEintr([&] { return read(fd, buffer.data(), buffer.size()); });
    if (n < 0) {
      error = path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0 || !take(buffer.data(), (size_t)n)) break;
  }
  close(fd);
  return true;
}

bool digestFile(const std::string& path, std::string& digest, std::string& error) {
  Sha256 sha;
  bool ok = readPieces(path, error, [&](const char* data, size_t n) {
    sha.update(data, n);
    return true;
  });
  if (!ok) return false;
  digest = sha.hex();
  return true;
}

// size is the length from lstat, already written into the archive header, so exactly that many
// bytes must follow. With size 100 and a file grown to 150, the first piece brings done to 150 and
// nothing is written. Reading then stops without error, and the final check reports the change. A
// file shrunk to 80 ends with done 80 and gives the same message.
bool copyData(archive* a, const std::string& path, int64_t size, std::string& error) {
  int64_t done = 0;
  bool written = true;
  bool ok = readPieces(path, error, [&](const char* data, size_t n) {
    done += (int64_t)n;
    if (done > size) return false;
    written = archive_write_data(a, data, n) == (la_ssize_t)n;
    return written;
  });
  if (!ok) return false;
  if (!written) {
    error = path + ": " + (archive_error_string(a) ? archive_error_string(a) : "write error");
    return false;
  }
  if (done != size) {
    error = path + ": changed while the package was being written";
    return false;
  }
  return true;
}

// Any name but the four listed returns false, which the caller reports together with the accepted
// names.
bool setCompression(archive* a, const std::string& c) {
  if (c == "none") return true;
  if (c == "gzip") return archive_write_add_filter_gzip(a) == ARCHIVE_OK;
  if (c == "xz") return archive_write_add_filter_xz(a) == ARCHIVE_OK;
  if (c == "zstd") return archive_write_add_filter_zstd(a) == ARCHIVE_OK;
  return false;
}

}  // namespace

bool buildPackage(const std::string& sourceDir, const std::string& out, const BuildOptions& options,
                  std::string& error) {
  if (!validPackageName(options.name)) {
    error = "invalid package name '" + options.name + "' (letters, digits, + . _ -; at most 64)";
    return false;
  }
  if (!validVersion(options.version)) {
    error = "invalid version '" + options.version + "'";
    return false;
  }
  for (const std::string& d : options.depends) {
    if (!validPackageName(d)) {
      error = "invalid dependency name '" + d + "'";
      return false;
    }
  }
  struct stat rootSt;
  if (stat(sourceDir.c_str(), &rootSt) != 0 || !S_ISDIR(rootSt.st_mode)) {
    error = sourceDir + ": not a directory";
    return false;
  }
  std::vector<TreeEntry> tree;
  // tree keeps the listing order, and that one order drives both the metadata and the archive.
  if (!listTree(sourceDir, "", tree, error)) return false;

  PackageMeta meta;
  meta.name = options.name;
  meta.version = options.version;
  meta.description = options.description;
  meta.depends = options.depends;
  // members counts every entry, including directories, links and nodes, while files below lists
  // regular files only.
  meta.members = tree.size();
  std::map<std::pair<dev_t, ino_t>, size_t> firstLink;
  for (size_t i = 0; i < tree.size(); i++) {
    TreeEntry& e = tree[i];
    if (!S_ISREG(e.st.st_mode)) continue;
    // Entries are visited in tree order, so the first path seen for an inode is written to the
    // archive before its other links. Those later links point at it and reuse its digest instead
    // of reading the data again.
    if (e.st.st_nlink > 1) {
      auto key = std::make_pair(e.st.st_dev, e.st.st_ino);
      auto f = firstLink.find(key);
      if (f != firstLink.end()) {
        e.linkTarget = tree[f->second].path;
        e.digest = tree[f->second].digest;
      } else {
        firstLink[key] = i;
      }
    }
    if (e.digest.empty() && !digestFile(sourceDir + "/" + e.path, e.digest, error)) return false;
    meta.files.push_back(PackageMeta::File{e.path, e.digest});
  }
  std::string text = formatMeta(meta);

  // The package is built under a name tagged with the process id and renamed over out only after a
  // successful close. out is therefore either the old file or the complete new one.
  std::string temp = out + ".tmp" + std::to_string(getpid());
  archive* a = archive_write_new();
  bool ok = a && archive_write_set_format_pax(a) == ARCHIVE_OK && setCompression(a, options.compression);
  if (!ok) {
    error = "cannot use compression '" + options.compression + "' (none, gzip, xz, zstd)";
    if (a) archive_write_free(a);
    return false;
  }
  if (archive_write_open_filename(a, temp.c_str()) != ARCHIVE_OK) {
    error = out + ": " + (archive_error_string(a) ? archive_error_string(a) : "cannot create");
    archive_write_free(a);
    return false;
  }
  // The metadata member comes first in the archive, dated with the current time.
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, QPK_META_NAME);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, (la_int64_t)text.size());
  archive_entry_set_mtime(e, time(nullptr), 0);
  ok = archive_write_header(a, e) == ARCHIVE_OK &&
       archive_write_data(a, text.data(), text.size()) == (la_ssize_t)text.size();
  for (size_t i = 0; ok && i < tree.size(); i++) {
    const TreeEntry& t = tree[i];
    archive_entry_clear(e);
    archive_entry_copy_stat(e, &t.st);
    archive_entry_set_pathname(e, t.path.c_str());
    // Hard links are stated explicitly through archive_entry_set_hardlink, so the copied link
    // count is reset to 1.
    archive_entry_set_nlink(e, 1);
    if (options.rootOwner) {
      archive_entry_set_uid(e, 0);
      archive_entry_set_gid(e, 0);
    }
    if (S_ISLNK(t.st.st_mode)) archive_entry_set_symlink(e, t.linkTarget.c_str());
    bool hardLink = S_ISREG(t.st.st_mode) && !t.linkTarget.empty();
    if (hardLink) {
      archive_entry_set_hardlink(e, t.linkTarget.c_str());
      archive_entry_set_size(e, 0);
    }
    // Only regular files carry data; directories, symlinks and nodes would otherwise announce
    // their stat size.
    if (!S_ISREG(t.st.st_mode)) archive_entry_set_size(e, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      ok = false;
      break;
    }
    // copyData fills in its own error, so this path cleans up and returns at once instead of going
    // through the shared exit below.
    if (S_ISREG(t.st.st_mode) && !hardLink &&
        !copyData(a, sourceDir + "/" + t.path, t.st.st_size, error)) {
      archive_entry_free(e);
      archive_write_free(a);
      unlink(temp.c_str());
      return false;
    }
  }
  // A failed header leaves error empty, so the library's message is taken here.
  if (!ok && error.empty())
    error = out + ": " + (archive_error_string(a) ? archive_error_string(a) : "write error");
  archive_entry_free(e);
  // Closing flushes the compressor and the last blocks, so a full disk may first show up here.
  if (ok && archive_write_close(a) != ARCHIVE_OK) {
    ok = false;
    error = out + ": " + (archive_error_string(a) ? archive_error_string(a) : "write error");
  }
  archive_write_free(a);
  if (ok && rename(temp.c_str(), out.c_str()) != 0) {
    ok = false;
    error = out + ": " + strerror(errno);
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}
