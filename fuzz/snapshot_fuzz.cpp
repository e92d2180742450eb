// Restoring a configuration snapshot whose entries carry hostile names, modes and sizes (what an
// old system's disk can hold), or whose stream is cut or corrupt: nothing may be written
// outside the restored tree.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/snapshot.h"
#include "fuzz/confine.h"

namespace {

std::string scratch, root, top;

void check(bool condition) {
  if (!condition) abort();
}

bool appendEntry(SnapshotWriter& writer, const std::string& path, mode_t mode, const std::string& data) {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_mode = mode;
  st.st_size = static_cast<off_t>(data.size());
  st.st_mtime = 1700000000;
  return appendSnapshotPath(writer, path.c_str()) && appendSnapshotData(writer, &st, sizeof st) &&
         (!S_ISREG(mode) || appendSnapshotData(writer, data.data(), data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  scratch = confineFuzzer(argc, argv);
  silenceStandardOutput();
  root = scratch + "/root";
  top = root + "/quil";
  check(mkdir(root.c_str(), 0755) == 0);
  return 0;
}

// Entries: a byte of kind and mode (bit 7: the bytes that follow go into the stream raw), a
// byte of name length, the name (joined to the top with "/"), two bytes of size, the content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SnapshotWriter writer;
  check(beginSnapshot(writer));
  bool built = appendEntry(writer, top, S_IFDIR | 0755, "");
  size_t at = 0;
  while (built && at + 2 <= size) {
    uint8_t kind = data[at];
    size_t nameLength = data[at + 1];
    at += 2;
    if (kind & 0x80) {  // raw bytes: a stream that is cut or does not parse
      size_t n = nameLength < size - at ? nameLength : size - at;
      built = appendSnapshotData(writer, data + at, n);
      at += n;
      continue;
    }
    if (nameLength > size - at) nameLength = size - at;
    std::string name(reinterpret_cast<const char*>(data + at), nameLength);
    name = name.substr(0, strnlen(name.c_str(), name.size()));
    at += nameLength;
    size_t contentLength = 0;
    if (at + 2 <= size) {
      contentLength = (data[at] | data[at + 1] << 8) % 20000;
      at += 2;
    }
    if (contentLength > size - at) contentLength = size - at;
    std::string content(reinterpret_cast<const char*>(data + at), contentLength);
    at += contentLength;
    mode_t type = (kind & 0x40) ? S_IFDIR : (kind & 0x20) ? S_IFLNK : S_IFREG;
    mode_t mode = type | ((kind & 0x1f) << 4) | 0600;
    built = appendEntry(writer, top + "/" + name, mode, content);
  }
  Snapshot* snapshot = finishSnapshot(writer);
  check(snapshot != nullptr);
  restoreTree(snapshot);  // frees the snapshot
  check(listDirectory(scratch) == "root ");
  std::string inRoot = listDirectory(root);
  check(inRoot == "" || inRoot == "quil ");
  emptyDirectory(root);
  return 0;
}
