// An in-memory copy of a directory tree, to carry the configuration across a reformat.
#pragma once
#include <cstdint>

struct SnapshotChunk {
  uint32_t magic;     // 0x5A0937EB while alive
  uint32_t length;    // capacity while filling, bytes held once closed
  uint32_t position;  // bytes used while filling, read position once closed
  SnapshotChunk* next;
  // the data area follows the header in the same allocation
};
typedef SnapshotChunk Snapshot;

const uint32_t SNAPSHOT_MAGIC = 0x5A0937EB;
const uint32_t SNAPSHOT_CHUNK_SIZE = 16000;

Snapshot* captureTree(const char* path);
bool restoreTree(Snapshot* snapshot);
void freeSnapshot(Snapshot* snapshot);
