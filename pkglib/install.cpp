// Installing one package from a stream: every file is written under a hidden name, checked
// against its digest, and only made visible once the whole package has proved sound.
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "pkglib/fsutil.h"
#include "pkglib/pkglib.h"
#include "pkglib/reader.h"

namespace {

// libarchive itself refuses "..", absolute paths and writing through symbolic links; the reader
// has refused them already with a clearer message, so these flags are the second line.
const int DISK_FLAGS = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                       ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                       ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

struct Installation {
  unsigned flags = 0;
  archive* disk = nullptr;
  std::vector<std::string> createdDirs;                        // in creation order
  std::vector<std::pair<std::string, std::string>> hidden;     // hidden name, final name
  std::vector<archive_entry*> deferred;  // links, nodes and existing directories, made last
  std::vector<std::string> installed;                          // every path, for the record
  unsigned counter = 0;
  std::string error;
  // Times of directories that existed before and get entries added: a refused package puts
  // them back, so that it leaves no trace at all.
  std::map<std::string, std::pair<struct timespec, struct timespec>> touched;

  ~Installation() {
    for (archive_entry* e : deferred) archive_entry_free(e);
    if (disk) archive_write_free(disk);
  }

  bool fail(const std::string& message) {
    error = message;
    return false;
  }

  bool diskFail(const std::string& what) {
    const char* why = archive_error_string(disk);
    return fail(what + ": " + (why ? why : "write error"));
  }

  // Everything made so far is removed again; files that existed before were never touched,
  // because new content only ever went to hidden names.
  void rollBack() {
    if (disk) {
      archive_write_free(disk);
      disk = nullptr;
    }
    for (const auto& h : hidden) unlink(h.first.c_str());
    for (size_t i = createdDirs.size(); i-- > 0;) rmdir(createdDirs[i].c_str());
    for (const auto& t : touched) {
      struct timespec times[2] = {t.second.first, t.second.second};
      utimensat(AT_FDCWD, t.first.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

  // Records the times of every existing directory on the way to path, before anything is
  // created in them.
  void noteParents(const std::string& path) {
    std::string dir = ".";
    size_t pos = 0;
    for (;;) {
      if (!touched.count(dir)) {
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        touched[dir] = std::make_pair(st.st_atim, st.st_mtim);
      }
      size_t slash = path.find('/', pos);
      if (slash == std::string::npos) return;
      dir = path.substr(0, slash);
      pos = slash + 1;
    }
  }
};

std::string quoted(const std::string& path) { return "'" + escapeText(path) + "'"; }

// A non-directory may be replaced only with REPLACE_FILES; a directory never is.
bool checkTarget(Installation& inst, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) return inst.fail("a directory is in the way of " + quoted(path));
  if (!(inst.flags & Repo::REPLACE_FILES)) return inst.fail(quoted(path) + " already exists");
  return true;
}

bool writeToDisk(void* context, const void* data, size_t length) {
  return archive_write_data((archive*)context, data, length) == (la_ssize_t)length;
}

std::string hiddenName(Installation& inst, const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (;;) {
    std::string name = dir + ".qpk-" + std::to_string(getpid()) + "-" + std::to_string(inst.counter++);
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
}

bool installDirectory(Installation& inst, const PackageMember& m) {
  struct stat st;
  bool exists = lstat(m.path.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode))
    return inst.fail(quoted(m.path) + " is in the way of a directory of the package");
  if (exists) {
    // A directory that is already there gets the package's mode, owner and times only when
    // the package is committed; a refused package must not change it.
    archive_entry* e = archive_entry_clone(m.entry);
    if (!e) return inst.fail("out of memory");
    inst.deferred.push_back(e);
    archive_entry_set_pathname(e, m.path.c_str());
    return true;
  }
  archive_entry_set_pathname(m.entry, m.path.c_str());
  if (archive_write_header(inst.disk, m.entry) < ARCHIVE_WARN) return inst.diskFail(quoted(m.path));
  inst.createdDirs.push_back(m.path);
  if (archive_write_finish_entry(inst.disk) < ARCHIVE_WARN) return inst.diskFail(quoted(m.path));
  return true;
}

bool installFile(Installation& inst, PackageReader& reader, const PackageMember& m) {
  if (!checkTarget(inst, m.path)) return false;
  std::string hidden = hiddenName(inst, m.path);
  archive_entry_set_pathname(m.entry, hidden.c_str());
  inst.hidden.push_back(std::make_pair(hidden, m.path));
  if (archive_write_header(inst.disk, m.entry) < ARCHIVE_WARN) return inst.diskFail(quoted(m.path));
  if (!reader.readData(writeToDisk, inst.disk)) {
    const char* why = archive_error_string(inst.disk);
    if (!reader.digestMismatch() && why) return inst.fail(quoted(m.path) + ": " + why);
    return inst.fail(reader.error());
  }
  if (archive_write_finish_entry(inst.disk) < ARCHIVE_WARN) return inst.diskFail(quoted(m.path));
  return true;
}

bool deferMember(Installation& inst, const PackageMember& m) {
  if (!checkTarget(inst, m.path)) return false;
  archive_entry* e = archive_entry_clone(m.entry);
  if (!e) return inst.fail("out of memory");
  inst.deferred.push_back(e);
  archive_entry_set_pathname(e, m.path.c_str());
  if (m.type == PackageMember::HARDLINK) {
    archive_entry_set_hardlink(e, m.target.c_str());
    // A hard link carries no data of its own; with a size libarchive would write into the
    // target, which has already been checked.
    archive_entry_set_size(e, 0);
  }
  return true;
}

// The point of no return: hidden files get their names, then links and nodes are made.
bool commit(Installation& inst) {
  for (const auto& h : inst.hidden) {
    if (rename(h.first.c_str(), h.second.c_str()) != 0)
      return inst.fail("cannot rename into " + quoted(h.second) + ": " + strerror(errno));
  }
  inst.hidden.clear();
  for (archive_entry* e : inst.deferred) {
    std::string path = archive_entry_pathname(e);
    struct stat st;
    bool directory = archive_entry_filetype(e) == AE_IFDIR;
    if (!directory && lstat(path.c_str(), &st) == 0 && unlink(path.c_str()) != 0)
      return inst.fail("cannot replace " + quoted(path) + ": " + strerror(errno));
    if (archive_write_header(inst.disk, e) < ARCHIVE_WARN ||
        archive_write_finish_entry(inst.disk) < ARCHIVE_WARN)
      return inst.diskFail(quoted(path));
  }
  // Closing applies the directories' final modes and times, after everything inside them.
  if (archive_write_close(inst.disk) < ARCHIVE_WARN) return inst.diskFail("directories");
  return true;
}

bool writeRecord(const PackageMeta& meta, const std::vector<std::string>& paths, std::string& error) {
  std::string text = formatMeta(meta);
  for (const std::string& p : paths) text += "installed " + escapeText(p) + "\n";
  std::string final = std::string(PACKAGE_DATABASE) + "/" + meta.name;
  std::string temp = std::string(PACKAGE_DATABASE) + "/." + meta.name + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write the record " + temp + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = retryOnEintr([&] { return write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) break;
    done += (size_t)n;
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(temp.c_str(), final.c_str()) != 0) {
    if (ok) saved = errno;
    unlink(temp.c_str());
    error = "cannot write the record " + final + ": " + strerror(saved);
    return false;
  }
  return true;
}

void drain(std::istream& in) {
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
  }
}

}  // namespace

bool Repo::installFrom(std::istream& in, unsigned int flags, std::map<std::string, bool>& installed) {
  const char* refusedBy = installationSystem_ ? " refused by the installation system: " : " refused: ";
  if (!ready_) {
    printf("ERROR: package database not prepared, nothing installed\n");
    fflush(stdout);
    return false;
  }
  WorkingRoot here(root_);
  if (!here.ok()) {
    printf("ERROR: package not installed: %s\n", here.error().c_str());
    fflush(stdout);
    return false;
  }
  PackageReader reader;
  PackageMeta meta;
  if (!reader.openStream(in) || !reader.readMeta(meta)) {
    printf("ERROR: package%s%s\n", refusedBy, reader.error().c_str());
    fflush(stdout);
    return false;
  }
  std::string full = meta.name + "-" + meta.version;
  Installation inst;
  inst.flags = flags;
  inst.disk = archive_write_disk_new();
  bool ok = inst.disk && archive_write_disk_set_options(inst.disk, DISK_FLAGS) == ARCHIVE_OK;
  if (!ok) inst.error = "cannot set up writing";
  PackageMember m;
  int r = 0;
  while (ok && (r = reader.next(m)) == 1) {
    inst.noteParents(m.path);
    if (!makeParents(m.path, inst.createdDirs, inst.error)) {
      ok = false;
      break;
    }
    switch (m.type) {
      case PackageMember::DIR: ok = installDirectory(inst, m); break;
      case PackageMember::FILE: ok = installFile(inst, reader, m); break;
      default: ok = deferMember(inst, m); break;
    }
    if (ok) inst.installed.push_back(m.path);
  }
  if (ok && r < 0) {
    ok = false;
    inst.error = reader.error();
  }
  if (ok && !reader.finish()) {
    ok = false;
    inst.error = reader.error();
  }
  if (!ok) {
    inst.rollBack();
    installed[meta.name] = false;
    printf("ERROR: package %s%s%s\n", full.c_str(), refusedBy, inst.error.c_str());
    fflush(stdout);
    return false;
  }
  std::string error;
  if (!commit(inst) || !writeRecord(meta, inst.installed, error)) {
    installed[meta.name] = false;
    printf("ERROR: package %s not completely installed: %s\n", full.c_str(),
           inst.error.empty() ? error.c_str() : inst.error.c_str());
    fflush(stdout);
    return false;
  }
  installed[meta.name] = true;
  drain(in);
  return true;
}
