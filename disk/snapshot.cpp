// An in-memory copy of a directory tree, to carry the configuration across a reformat.
//
// The copy is one byte stream of entries (path, lstat record, file content) in pre-order,
// kept in a chain of chunks; see disk/snapshot.h for the chunk header.
#include "disk/snapshot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "disk/retry.h"

namespace {

unsigned char* dataOf(SnapshotChunk* chunk) {
  return reinterpret_cast<unsigned char*>(chunk + 1);
}

SnapshotChunk* newChunk(uint32_t capacity) {
  SnapshotChunk* chunk = static_cast<SnapshotChunk*>(malloc(sizeof(SnapshotChunk) + capacity));
  if (!chunk) return nullptr;
  chunk->magic = SNAPSHOT_MAGIC;
  chunk->length = capacity;
  chunk->position = 0;
  chunk->next = nullptr;
  return chunk;
}

// From filling to reading: length becomes what it holds, position the read position.
void closeChunk(SnapshotChunk* chunk) {
  chunk->length = chunk->position;
  chunk->position = 0;
}

bool linkChunk(SnapshotWriter& writer, uint32_t capacity) {
  SnapshotChunk* chunk = newChunk(capacity);
  if (!chunk) return false;
  closeChunk(writer.tail);
  writer.tail->next = chunk;
  writer.tail = chunk;
  return true;
}

uint32_t freeSpace(const SnapshotChunk* chunk) {
  return chunk->length - chunk->position;
}

// Where an entry began, so that an entry that could not be completed can be taken out again
// and the stream stays readable.
struct Mark {
  SnapshotChunk* chunk;
  uint32_t capacity;
  uint32_t position;
};

Mark markOf(const SnapshotWriter& writer) {
  return Mark{writer.tail, writer.tail->length, writer.tail->position};
}

void rollBack(SnapshotWriter& writer, const Mark& mark) {
  freeSnapshot(mark.chunk->next);
  mark.chunk->next = nullptr;
  mark.chunk->length = mark.capacity;  // reopened: it was closed when a successor was linked
  mark.chunk->position = mark.position;
  writer.tail = mark.chunk;
}

enum Recorded { RECORDED, FAILED, NO_MEMORY };

// Reads the open file into the chain until its end. FAILED when the read fails or the file
// holds another amount than `size` (it changed since it was examined).
Recorded appendContent(SnapshotWriter& writer, int fd, off_t size) {
  uint64_t total = 0;
  for (;;) {
    SnapshotChunk* tail = writer.tail;
    if (freeSpace(tail) == 0) {
      if (!linkChunk(writer, SNAPSHOT_CHUNK_SIZE)) return NO_MEMORY;
      tail = writer.tail;
    }
    ssize_t got = retryOnEintr(
        [&] { return read(fd, dataOf(tail) + tail->position, freeSpace(tail)); });
    if (got < 0) return FAILED;
    if (got == 0) break;
    tail->position += static_cast<uint32_t>(got);
    total += static_cast<uint64_t>(got);
    // A file that grows while it is read must not use up the memory.
    if (total > static_cast<uint64_t>(size)) return FAILED;
  }
  return total == static_cast<uint64_t>(size) ? RECORDED : FAILED;
}

Recorded recordFile(SnapshotWriter& writer, const std::string& path, const struct stat& st) {
  // Not following a link and not waiting on a FIFO: the path may have been replaced since it
  // was examined, and then it is no longer the file that was examined.
  int fd = retryOnEintr([&] {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  });
  if (fd < 0) return FAILED;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(fd);
    return FAILED;
  }
  Mark mark = markOf(writer);
  Recorded result = NO_MEMORY;
  if (appendSnapshotPath(writer, path.c_str()) && appendSnapshotData(writer, &st, sizeof st)) {
    result = appendContent(writer, fd, st.st_size);
  }
  close(fd);
  // A path and status record without their full content would make every later entry
  // unreadable: the partial entry is taken out again.
  if (result == FAILED) rollBack(writer, mark);
  return result;
}

Recorded recordPath(SnapshotWriter& writer, std::string& path);

Recorded recordDirectory(SnapshotWriter& writer, std::string& path, const struct stat& st) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return FAILED;
  if (!appendSnapshotPath(writer, path.c_str()) || !appendSnapshotData(writer, &st, sizeof st)) {
    closedir(dir);
    return NO_MEMORY;
  }
  size_t base = path.size();
  Recorded result = RECORDED;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    path.resize(base);
    path += '/';
    path += name;
    Recorded child = recordPath(writer, path);
    if (child == NO_MEMORY) {
      result = NO_MEMORY;
      break;
    }
    // The first entry that fails ends this directory's listing; the directory stays recorded.
    if (child == FAILED) break;
  }
  path.resize(base);
  closedir(dir);
  return result;
}

Recorded recordPath(SnapshotWriter& writer, std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return FAILED;
  if (S_ISREG(st.st_mode)) return recordFile(writer, path, st);
  if (S_ISDIR(st.st_mode)) return recordDirectory(writer, path, st);
  return RECORDED;  // links, devices, FIFOs and sockets are not carried over
}

// Walks the closed chain. Every chunk is checked before it is used: the chain is only memory,
// and a damaged one must end the restore, never lead it outside the chunks.
class StreamReader {
 public:
  explicit StreamReader(SnapshotChunk* head) : chunk_(head), damaged_(false) {}

  bool damaged() const { return damaged_; }

  // True when unread data remains; passes over chunks that have been read to their end.
  bool more() {
    while (chunk_) {
      if (chunk_->magic != SNAPSHOT_MAGIC || chunk_->position > chunk_->length) {
        damaged_ = true;
        return false;
      }
      if (chunk_->position < chunk_->length) return true;
      chunk_ = chunk_->next;
    }
    return false;
  }

  // The NUL-terminated path at the read position, taken in place; null when none is there.
  const char* takePath() {
    if (!more()) return nullptr;
    const char* start = reinterpret_cast<const char*>(dataOf(chunk_) + chunk_->position);
    const void* end = memchr(start, 0, chunk_->length - chunk_->position);
    if (!end) {
      damaged_ = true;  // paths never straddle chunks
      return nullptr;
    }
    chunk_->position += static_cast<uint32_t>(static_cast<const char*>(end) - start + 1);
    return start;
  }

  // The longest piece, at most `wanted` bytes, that lies in one chunk; 0 when the data ends.
  size_t piece(const unsigned char** at, uint64_t wanted) {
    if (!more()) return 0;
    uint64_t available = chunk_->length - chunk_->position;
    *at = dataOf(chunk_) + chunk_->position;
    return static_cast<size_t>(wanted < available ? wanted : available);
  }

  void skip(size_t bytes) { chunk_->position += static_cast<uint32_t>(bytes); }

  bool read(void* out, size_t size) {
    unsigned char* to = static_cast<unsigned char*>(out);
    while (size > 0) {
      const unsigned char* at;
      size_t got = piece(&at, size);
      if (got == 0) return false;
      memcpy(to, at, got);
      skip(got);
      to += got;
      size -= got;
    }
    return true;
  }

 private:
  SnapshotChunk* chunk_;
  bool damaged_;
};

// Every entry after the first lies below the first one (the top), as captureTree built it:
// the top, "/" and a name per level, no "." or ".." and no empty name.
bool liesBelow(const char* top, size_t topLength, const char* path) {
  if (strncmp(path, top, topLength) != 0 || path[topLength] != '/') return false;
  const char* name = path + topLength + 1;
  for (;;) {
    const char* slash = strchr(name, '/');
    size_t length = slash ? static_cast<size_t>(slash - name) : strlen(name);
    if (length == 0) return false;
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
    if (!slash) return true;
    name = slash + 1;
  }
}

void setTimes(const char* path, const struct stat& st) {
  struct utimbuf times;
  times.actime = st.st_atime;
  times.modtime = st.st_mtime;
  if (utime(path, &times) != 0) {}  // times are worth keeping, not worth failing for
}

bool restoreFile(StreamReader& stream, const char* path, const struct stat& st) {
  if (st.st_size < 0) return false;
  // An existing file is written over, not truncated; a link is never followed out of the tree.
  int fd = retryOnEintr([&] {
    return open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  });
  if (fd < 0) return false;
  bool ok = true;
  uint64_t left = static_cast<uint64_t>(st.st_size);
  while (ok && left > 0) {
    const unsigned char* at;
    size_t size = stream.piece(&at, left);
    if (size == 0) {
      ok = false;
      break;
    }
    size_t done = 0;
    while (done < size) {
      ssize_t put = retryOnEintr([&] { return write(fd, at + done, size - done); });
      if (put <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(put);
    }
    stream.skip(done);
    left -= done;
  }
  if (ok) {
    // Owner before mode: changing the owner clears the set-user-ID and set-group-ID bits.
    // Neither failure matters enough to give up the content that is already written.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {}
    if (fchmod(fd, st.st_mode & 07777) != 0) {}
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

bool restoreDirectory(const char* path, const struct stat& st) {
  if (mkdir(path, 0700) != 0) return false;
  // Owner before mode, as for files; failures leave the directory usable, so they pass.
  if (chown(path, st.st_uid, st.st_gid) != 0) {}
  if (chmod(path, st.st_mode & 07777) != 0) {}
  return true;
}

struct DirectoryTimes {
  const char* path;  // in place in its chunk, valid until the snapshot is freed
  struct stat st;
};

}  // namespace

bool beginSnapshot(SnapshotWriter& writer) {
  writer.head = newChunk(SNAPSHOT_CHUNK_SIZE);
  writer.tail = writer.head;
  return writer.head != nullptr;
}

bool appendSnapshotPath(SnapshotWriter& writer, const char* path) {
  size_t length = strlen(path) + 1;
  if (length > UINT32_MAX - sizeof(SnapshotChunk)) return false;
  if (length > freeSpace(writer.tail) &&
      !linkChunk(writer, static_cast<uint32_t>(length))) {
    return false;
  }
  SnapshotChunk* tail = writer.tail;
  memcpy(dataOf(tail) + tail->position, path, length);
  tail->position += static_cast<uint32_t>(length);
  return true;
}

bool appendSnapshotData(SnapshotWriter& writer, const void* data, size_t size) {
  const unsigned char* from = static_cast<const unsigned char*>(data);
  for (;;) {
    SnapshotChunk* tail = writer.tail;
    size_t part = size < freeSpace(tail) ? size : freeSpace(tail);
    memcpy(dataOf(tail) + tail->position, from, part);
    tail->position += static_cast<uint32_t>(part);
    from += part;
    size -= part;
    if (size == 0) return true;
    if (!linkChunk(writer, SNAPSHOT_CHUNK_SIZE)) return false;
  }
}

Snapshot* finishSnapshot(SnapshotWriter& writer) {
  closeChunk(writer.tail);
  return writer.head;
}

Snapshot* captureTree(const char* path) {
  SnapshotWriter writer;
  if (!beginSnapshot(writer)) return nullptr;
  std::string current(path);
  if (recordPath(writer, current) != RECORDED) {
    freeSnapshot(writer.head);
    return nullptr;
  }
  return finishSnapshot(writer);
}

bool restoreTree(Snapshot* snapshot) {
  if (!snapshot || snapshot->magic != SNAPSHOT_MAGIC) return false;
  StreamReader stream(snapshot);
  std::vector<DirectoryTimes> directories;
  const char* top = nullptr;
  size_t topLength = 0;
  bool ok = true;
  while (stream.more()) {
    const char* path = stream.takePath();
    struct stat st;
    if (!path || !stream.read(&st, sizeof st)) {
      ok = false;
      break;
    }
    if (!top) {
      top = path;
      topLength = strlen(top);
    } else if (!liesBelow(top, topLength, path)) {
      ok = false;
      break;
    }
    if (S_ISREG(st.st_mode)) {
      if (!restoreFile(stream, path, st)) {
        ok = false;
        break;
      }
      setTimes(path, st);
    } else if (S_ISDIR(st.st_mode)) {
      if (!restoreDirectory(path, st)) {
        ok = false;
        break;
      }
      directories.push_back(DirectoryTimes{path, st});
    }
  }
  if (stream.damaged()) ok = false;
  // A directory's times are set once nothing more is created in it: deepest first, which in a
  // pre-order stream is the reverse order.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) setTimes(it->path, it->st);
  freeSnapshot(snapshot);
  return ok;
}

void freeSnapshot(Snapshot* snapshot) {
  // A chunk without the magic is not one of ours (or was freed already): the chain is not
  // followed past it.
  while (snapshot && snapshot->magic == SNAPSHOT_MAGIC) {
    SnapshotChunk* next = snapshot->next;
    snapshot->magic = 0;
    free(snapshot);
    snapshot = next;
  }
}
