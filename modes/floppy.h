// The hard disk installation from a prepared medium.
#pragma once
#include <cstdint>
#include "startup/state.h"

extern const char* const mediumDevices[12];

// Holds one whole file in heap memory: load fills it, read hands it out in chunks from pos, and
// release frees it.
class MemoryFile {
public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool load(const char* path);
  uint32_t read(void* destination, uint32_t length);
  void release();

  uint32_t size;
  // read returns 0 once this reaches size.
  uint32_t pos;
  unsigned char* data;
};

bool installFromFloppy(DriveInfo& drive);
