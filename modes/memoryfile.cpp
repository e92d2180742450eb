// Whole files held in memory, so that the floppy mode can overwrite the disk they came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "disk/retry.h"
#include "modes/floppy.h"

MemoryFile::MemoryFile() : size(0), pos(0), data(nullptr) {}

MemoryFile::~MemoryFile() { release(); }

// Reads the whole file. A file larger than the 32-bit size can count, or one that ends before
// the size its status reported, fails: the caller must never install a package with bytes
// missing, and a short file must not make us wait for bytes that will never come.
bool MemoryFile::load(const char* path) {
  // A slot is loaded once per sequence; starting afresh keeps size, pos and data consistent
  // even if a caller reuses one.
  release();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0 || (uint64_t)st.st_size > UINT32_MAX) {
    close(fd);
    return false;
  }
  if (st.st_size == 0) {
    close(fd);
    return true;
  }
  uint32_t want = (uint32_t)st.st_size;
  unsigned char* buffer = (unsigned char*)malloc(want);
  if (!buffer) {
    close(fd);
    return false;
  }
  uint32_t got = 0;
  while (got < want) {
    ssize_t n = retryOnEintr([&] { return ::read(fd, buffer + got, want - got); });
    // End of file before the reported size counts as a failure, like a read error.
    if (n <= 0) {
      close(fd);
      free(buffer);
      return false;
    }
    got += (uint32_t)n;
  }
  close(fd);
  data = buffer;
  size = want;
  return true;
}

uint32_t MemoryFile::read(void* destination, uint32_t length) {
  if (pos >= size) return 0;
  if ((uint64_t)pos + length > size) length = size - pos;
  memcpy(destination, data + pos, length);
  pos += length;
  return length;
}

void MemoryFile::release() {
  size = 0;
  pos = 0;
  free(data);
  data = nullptr;
}
