// Reads a package file with libarchive and checks it member by member: paths, links, digests.
#pragma once
#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkglib/digest.h"
#include "pkglib/meta.h"

struct archive;
struct archive_entry;

struct PackageMember {
  enum Type { FILE, DIR, SYMLINK, HARDLINK, CHARDEV, BLOCKDEV, FIFO };
  Type type = FILE;
  std::string path;     // normalised
  std::string target;   // symlink target as stored, or the normalised hard-link target
  std::string digest;   // expected digest (FILE and HARDLINK)
  archive_entry* entry = nullptr;  // libarchive's, valid until the next call of next()
};

class PackageReader {
public:
  PackageReader();
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  bool openStream(std::istream& in);
  bool openFile(const std::string& path);
  // The first member; nothing else is read.
  bool readMeta(PackageMeta& meta);
  // The next payload member, checked: 1 one was read, 0 end of the package, -1 refused (error()).
  int next(PackageMember& member);
  // Streams the data of the current FILE member to sink (may be null) and checks its digest.
  // On a mismatch digestMismatch() is true and the reader may go on with next().
  typedef bool (*Sink)(void* context, const void* data, size_t length);
  bool readData(Sink sink, void* context);
  bool digestMismatch() const { return mismatch_; }
  // After next() returned 0: every listed file was present and the member count agrees.
  bool finish();
  const std::string& error() const { return error_; }
  archive* handle() { return archive_; }

  struct StreamSource;

private:
  bool setUp();
  bool fail(const std::string& message);

  archive* archive_;
  StreamSource* source_;
  std::string error_;
  bool mismatch_;
  bool metaRead_;
  PackageMember current_;
  unsigned long members_;
  std::map<std::string, std::string> expected_;  // path -> digest from the metadata
  std::map<std::string, std::string> regular_;   // regular files seen -> their digest
  std::set<std::string> seen_;                   // every path seen
  std::set<std::string> directories_;
  std::set<std::string> symlinks_;
  unsigned long listedSeen_;
  unsigned long membersSeen_;
};

// Reads exactly the metadata of a package file (for readFrom and `qpk info`).
bool readPackageMeta(const std::string& path, PackageMeta& meta, std::string& error);
