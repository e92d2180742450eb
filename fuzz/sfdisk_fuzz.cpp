// The installation system's partitioning tool: the cylinder script it reads on its standard
// input, the table entries it writes, and the dump lines it prints from a hostile first sector.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/dostable.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

// Six bytes of geometry (heads, sectors a track, 32 bits of size in sectors), then the script.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  DiskGeometry geometry;
  geometry.heads = 1 + data[0] % 255;
  geometry.sectors = 1 + data[1] % 63;
  geometry.totalSectors = static_cast<uint64_t>(data[2]) | static_cast<uint64_t>(data[3]) << 8 |
                          static_cast<uint64_t>(data[4]) << 16 | static_cast<uint64_t>(data[5]) << 24;
  std::string script(reinterpret_cast<const char*>(data + 6), size - 6);

  TableEntry entries[PRIMARY_ENTRIES];
  std::string error;
  uint64_t driveEnd = static_cast<uint64_t>(geometry.cylinders()) * geometry.cylinderSectors();
  if (parseCylinderScript(script, geometry, entries, error)) {
    for (unsigned i = 0; i < PRIMARY_ENTRIES; i++) {
      const TableEntry& e = entries[i];
      if (e.size == 0) continue;
      // Inside the drive's whole cylinders, past the first track, overlapping nothing.
      check(e.start >= geometry.sectors);
      check(static_cast<uint64_t>(e.start) + e.size <= driveEnd);
      check(e.type != 0);
      for (unsigned j = 0; j < i; j++) {
        const TableEntry& o = entries[j];
        if (o.size) check(e.start >= o.start + o.size || o.start >= e.start + e.size);
      }
      uint8_t raw[16];
      encodeEntry(e, geometry, raw);
      TableEntry back = decodeEntry(raw);
      check(back.start == e.start && back.size == e.size && back.type == e.type &&
            back.bootable == e.bootable);
      std::string line = dumpLine("/dev/hda", i + 1, e, geometry, true);
      check(line.size() < 160 && line.back() == '\n');
    }
  } else {
    check(!error.empty());
  }

  // The same bytes as the four entries of a first sector read from a hostile disk.
  uint8_t sector[64];
  memset(sector, 0, sizeof sector);
  memcpy(sector, script.data(), script.size() < sizeof sector ? script.size() : sizeof sector);
  for (unsigned i = 0; i < PRIMARY_ENTRIES; i++) {
    TableEntry e = decodeEntry(sector + 16 * i);
    for (bool cylinders : {true, false}) {
      std::string line = dumpLine("/dev/loop7", i + 1, e, geometry, cylinders);
      check(line.size() < 160 && line.back() == '\n');
    }
  }
  return 0;
}
