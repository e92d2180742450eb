// An in-memory copy of a directory tree, to carry the configuration across a reformat.
#pragma once
#include <cstddef>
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

// The steps captureTree builds its chain with, open so that the chunk rules can be tested with
// entries no file system would let it capture (paths beyond the system's path limit).
struct SnapshotWriter {
  Snapshot* head;
  SnapshotChunk* tail;  // the chunk being filled
};
// Starts a chain with one empty chunk of SNAPSHOT_CHUNK_SIZE; false when out of memory.
bool beginSnapshot(SnapshotWriter& writer);
// Appends a path and its NUL in one piece, in a chunk of its own exact size when the current
// chunk has not room enough.
bool appendSnapshotPath(SnapshotWriter& writer, const char* path);
// Appends bytes that may be split across chunks.
bool appendSnapshotData(SnapshotWriter& writer, const void* data, size_t size);
// Closes the last chunk and returns the finished snapshot.
Snapshot* finishSnapshot(SnapshotWriter& writer);
