// Package reading on top of libarchive: metadata first, then each payload member with its checks.
#include "pkglib/reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>

// The metadata is small text; a huge first member is a broken or hostile package, not a big one.
static const int64_t MAX_META_SIZE = 16 << 20;
// The same size serves as the stream buffer, the block size for file reads, and the chunk size in
// readData.
static const size_t BLOCK = 64 * 1024;

// total counts the bytes delivered to libarchive, which tells an empty input apart from one that
// is not a package.
struct PackageReader::StreamSource {
  std::istream* in;
  std::vector<char> buffer;
  uint64_t total;
};

// This is the libarchive read callback. It returns 0 at the end of the stream, and a short final
// read still delivers its bytes. An error is reported only when nothing was read and the stream is
// bad. The buffer stays valid until the next call.
static la_ssize_t readStream(struct archive* a, void* context, const void** data) {
  PackageReader::StreamSource* s = (PackageReader::StreamSource*)context;
  s->in->read(s->buffer.data(), (std::streamsize)s->buffer.size());
  std::streamsize n = s->in->gcount();
  if (n <= 0 && s->in->bad()) {
    archive_set_error(a, EIO, "read error on the package stream");
    return -1;
  }
  *data = s->buffer.data();
  s->total += (uint64_t)n;
  return n;
}

PackageReader::PackageReader()
    : archive_(nullptr), source_(nullptr), mismatch_(false), metaRead_(false), members_(0),
      listedSeen_(0), membersSeen_(0) {}

PackageReader::~PackageReader() {
  if (archive_) archive_read_free(archive_);
  // source_ is set only by openStream, so for a file reader this deletes null.
  delete source_;
}

bool PackageReader::fail(const std::string& message) {
  error_ = message;
  return false;
}

bool PackageReader::setUp() {
  archive_ = archive_read_new();
  if (!archive_) return fail("out of memory");
  archive_read_support_filter_gzip(archive_);
  archive_read_support_filter_xz(archive_);
  archive_read_support_filter_zstd(archive_);
  // Only the tar format is enabled, so other archive formats are refused when opening or at the
  // first header.
  archive_read_support_format_tar(archive_);
  return true;
}

bool PackageReader::openStream(std::istream& in) {
  if (!setUp()) return false;
  source_ = new StreamSource{&in, std::vector<char>(BLOCK), 0};
  if (archive_read_open(archive_, source_, nullptr, readStream, nullptr) != ARCHIVE_OK) {
    // Opening already reads from the stream to detect compression, so total is known here: zero
    // means no bytes at all.
    if (source_->total == 0) return fail("empty input, no package");
    const char* why = archive_error_string(archive_);
    return fail(std::string("not a package file (") + (why ? why : "unreadable") + ")");
  }
  return true;
}

bool PackageReader::openFile(const std::string& path) {
  if (!setUp()) return false;
  struct stat st;
  // Checking with stat first gives plain messages for a missing file, a directory, or an empty
  // file, instead of a libarchive error.
  if (stat(path.c_str(), &st) != 0) return fail(std::string("cannot open: ") + strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail("is a directory, not a package file");
  if (st.st_size == 0) return fail("empty file, not a package file");
  if (archive_read_open_filename(archive_, path.c_str(), BLOCK) != ARCHIVE_OK) {
    const char* why = archive_error_string(archive_);
    return fail(std::string("not a package file (") + (why ? why : "unreadable") + ")");
  }
  return true;
}

// This must run once, after an open call and before next. It takes the first header and fills
// expected_ and members_ from the parsed text.
bool PackageReader::readMeta(PackageMeta& meta) {
  archive_entry* e = nullptr;
  int r = archive_read_next_header(archive_, &e);
  // Only stream readers have source_. Open can succeed on an empty stream, so emptiness is checked
  // again here.
  if (source_ && source_->total == 0 && r != ARCHIVE_OK) return fail("empty input, no package");
  if (r == ARCHIVE_EOF) return fail("empty archive, no package");
  if (r < ARCHIVE_WARN) {
    const char* why = archive_error_string(archive_);
    return fail(std::string("not a package file (") + (why ? why : "unreadable") + ")");
  }
  const char* name = archive_entry_pathname(e);
  if (!name || std::string(name) != QPK_META_NAME || archive_entry_filetype(e) != AE_IFREG)
    return fail(std::string("not a package file (first member is not ") + QPK_META_NAME + ")");
  int64_t size = archive_entry_size(e);
  // The size is checked before the string is allocated, so a forged header cannot request a huge
  // buffer.
  if (size < 0 || size > MAX_META_SIZE) return fail("metadata member too large");
  std::string text((size_t)size, '\0');
  // A zero size skips reading, and parseMeta then reports "empty metadata".
  la_ssize_t got = size ? archive_read_data(archive_, &text[0], (size_t)size) : 0;
  if (got != (la_ssize_t)size) {
    const char* why = archive_error_string(archive_);
    return fail(std::string("cannot read the metadata (") + (why ? why : "truncated") + ")");
  }
  std::string why;
  if (!parseMeta(text, meta, why)) return fail(why);
  for (const PackageMeta::File& f : meta.files) expected_[f.path] = f.digest;
  members_ = meta.members;
  metaRead_ = true;
  return true;
}

// A path is refused when one of its leading directories is a symbolic link of this package:
// extracting through it could write anywhere the link points to.
static bool throughSymlink(const std::set<std::string>& symlinks, const std::string& path,
                           std::string& link) {
  for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    if (symlinks.count(prefix)) {
      link = prefix;
      return true;
    }
  }
  return false;
}

// Returns 1 with the member in m, 0 at the end of the archive, or -1 with error set. The reader's
// sets are updated only after every check has passed, so a refused member leaves no trace in them.
int PackageReader::next(PackageMember& m) {
  if (!metaRead_) {
    fail("metadata not read");
    return -1;
  }
  archive_entry* e = nullptr;
  int r = archive_read_next_header(archive_, &e);
  if (r == ARCHIVE_EOF) return 0;
  if (r < ARCHIVE_WARN) {
    const char* why = archive_error_string(archive_);
    fail(std::string("broken archive (") + (why ? why : "unreadable") + ")");
    return -1;
  }
  m = PackageMember();
  m.entry = e;
  const char* raw = archive_entry_pathname(e);
  std::string why;
  if (!raw || !normaliseMemberPath(raw, m.path, why)) {
    fail(raw ? why : "member without a name");
    return -1;
  }
  std::string shown = "'" + escapeText(m.path) + "'";
  if (m.path == QPK_META_NAME) {
    fail("second metadata member");
    return -1;
  }
  // The package database belongs to the library; a package must not forge records in it.
  if (m.path.compare(0, 8, "var/pdb/") == 0) {
    fail("member " + shown + " inside the package database refused");
    return -1;
  }
  std::string link;
  if (throughSymlink(symlinks_, m.path, link)) {
    fail("member " + shown + " lies behind the symbolic link '" + escapeText(link) + "'");
    return -1;
  }
  const char* hard = archive_entry_hardlink(e);
  mode_t type = archive_entry_filetype(e);
  // The hard-link test comes first, so any entry with a link name is treated as a hard link
  // whatever its file type.
  if (hard) {
    m.type = PackageMember::HARDLINK;
    if (!normaliseMemberPath(hard, m.target, why)) {
      fail("hard link " + shown + ": " + why);
      return -1;
    }
    // regular_ holds only earlier FILE and HARDLINK members, so a link to a directory, a later
    // member, or an outside path fails.
    auto t = regular_.find(m.target);
    if (t == regular_.end()) {
      fail("hard link " + shown + " to '" + escapeText(m.target) +
           "', which is not an earlier file of the package");
      return -1;
    }
    auto x = expected_.find(m.path);
    // The link's own path must be listed with the same digest as its target, since its content is
    // the target's.
    if (x == expected_.end() || x->second != t->second) {
      fail("hard link " + shown + " does not match its digest");
      return -1;
    }
    m.digest = x->second;
  } else if (type == AE_IFREG) {
    m.type = PackageMember::FILE;
    auto x = expected_.find(m.path);
    if (x == expected_.end()) {
      fail("file " + shown + " has no digest in the metadata");
      return -1;
    }
    m.digest = x->second;
  } else if (type == AE_IFDIR) {
    m.type = PackageMember::DIR;
  } else if (type == AE_IFLNK) {
    m.type = PackageMember::SYMLINK;
    const char* target = archive_entry_symlink(e);
    if (!target || !*target) {
      fail("symbolic link " + shown + " without a target");
      return -1;
    }
    m.target = target;
  } else if (type == AE_IFCHR) {
    m.type = PackageMember::CHARDEV;
  } else if (type == AE_IFBLK) {
    m.type = PackageMember::BLOCKDEV;
  } else if (type == AE_IFIFO) {
    m.type = PackageMember::FIFO;
  } else {
    fail("member " + shown + " has an unsupported type");
    return -1;
  }
  // A digest listed for a directory, symbolic link, or device is an error, so listed paths are
  // only regular files and hard links.
  if (m.type != PackageMember::FILE && m.type != PackageMember::HARDLINK && expected_.count(m.path)) {
    fail("member " + shown + " has a digest but is not a regular file");
    return -1;
  }
  // A directory may be repeated (some tar writers do); anything else twice could replace what
  // was just checked.
  if (seen_.count(m.path) && !(m.type == PackageMember::DIR && directories_.count(m.path))) {
    fail("member " + shown + " appears twice");
    return -1;
  }
  seen_.insert(m.path);
  if (m.type == PackageMember::DIR) directories_.insert(m.path);
  if (m.type == PackageMember::SYMLINK) symlinks_.insert(m.path);
  // Each FILE or HARDLINK member has a listed digest and duplicates are refused, so this counts
  // the distinct listed paths seen so far.
  if (m.type == PackageMember::FILE || m.type == PackageMember::HARDLINK) listedSeen_++;
  if (m.type == PackageMember::FILE || m.type == PackageMember::HARDLINK)
    regular_[m.path] = m.digest;
  current_ = m;
  mismatch_ = false;
  membersSeen_++;
  return 1;
}

// This works on the member last returned by next. Non-FILE members return true without reading,
// since a hard link's data is its target's. Every chunk reaches the sink before the digest is
// known, so the caller must keep the data hidden until true is returned.
bool PackageReader::readData(Sink sink, void* context) {
  mismatch_ = false;
  std::string shown = "'" + escapeText(current_.path) + "'";
  if (current_.type != PackageMember::FILE) return true;
  Sha256 digest;
  std::vector<char> buffer(BLOCK);
  for (;;) {
    la_ssize_t n = archive_read_data(archive_, buffer.data(), buffer.size());
    if (n < 0) {
      const char* why = archive_error_string(archive_);
      return fail("broken archive at " + shown + " (" + (why ? why : "unreadable") + ")");
    }
    if (n == 0) break;
    digest.update(buffer.data(), (size_t)n);
    // A sink may set error_ itself; only if it is empty does the generic message apply.
    if (sink && !sink(context, buffer.data(), (size_t)n)) {
      if (error_.empty()) error_ = "cannot write " + shown;
      return false;
    }
  }
  if (digest.hex() != current_.digest) {
    // mismatch_ tells a digest failure apart from a read or write error.
    mismatch_ = true;
    return fail("file " + shown + " does not match its digest");
  }
  return true;
}

// This is called after next has returned 0. listedSeen_ can never exceed the number of listed
// files, so whenever the counts differ, the loop finds a missing path. For example, metadata
// giving members 10 with an archive cut after 7 reports 7 against 10.
bool PackageReader::finish() {
  if (listedSeen_ != expected_.size()) {
    for (const auto& x : expected_)
      if (!seen_.count(x.first))
        return fail("file '" + escapeText(x.first) + "' listed in the metadata is missing");
  }
  if (membersSeen_ != members_)
    return fail("the package holds " + std::to_string(membersSeen_) + " members, its metadata says " +
                std::to_string(members_) + " (cut off?)");
  return true;
}

// Only the metadata member is read. The reader's destructor frees the archive without touching the
// payload.
bool readPackageMeta(const std::string& path, PackageMeta& meta, std::string& error) {
  PackageReader reader;
  if (!reader.openFile(path) || !reader.readMeta(meta)) {
    error = reader.error();
    return false;
  }
  return true;
}
