// The DOS partition table of a drive's first sector: entries, CHS fields, cylinder scripts.
#include "disk/dostable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Only whole cylinders count. A partial cylinder at the drive's end is dropped, zero heads or
// sectors give 0, and a count beyond 32 bits is capped at UINT32_MAX. For example, 1,000,000
// sectors at 16 heads × 63 sectors (1008 per cylinder) give 992.
uint32_t DiskGeometry::cylinders() const {
  uint64_t perCylinder = (uint64_t)heads * sectors;
  if (perCylinder == 0) return 0;
  uint64_t count = totalSectors / perCylinder;
  return count > UINT32_MAX ? UINT32_MAX : (uint32_t)count;
}

// Sector 2016 at 16 heads × 63 sectors gives cylinder 2016/1008 = 2, head (2016/63) % 16 = 0 and
// sector 2016 % 63 + 1 = 1, so the bytes are 0, 1, 2.
void encodeChs(uint64_t sector, const DiskGeometry& geometry, uint8_t out[3]) {
  uint64_t perCylinder = (uint64_t)geometry.heads * geometry.sectors;
  uint64_t cylinder = perCylinder ? sector / perCylinder : 0;
  uint32_t head, sectorInTrack;
  // Without a geometry, or past cylinder 1023, the three bytes cannot hold the address. The
  // largest one is stored instead, and a zero geometry falls back to head 254 and sector 63.
  if (perCylinder == 0 || cylinder > 1023) {
    cylinder = 1023;
    head = geometry.heads ? geometry.heads - 1 : 254;
    sectorInTrack = geometry.sectors ? geometry.sectors : 63;
  } else {
    head = (uint32_t)((sector / geometry.sectors) % geometry.heads);
    sectorInTrack = (uint32_t)(sector % geometry.sectors) + 1;
  }
  out[0] = (uint8_t)head;
  // Cylinder bits 8-9 fill the top two bits of the sector byte. Cylinder 1023 (0x3ff) gives 0xff
  // >> 0 masked to 0xc0, so sector 63 there becomes 0xff.
  out[1] = (uint8_t)((sectorInTrack & 0x3f) | ((cylinder >> 2) & 0xc0));
  out[2] = (uint8_t)(cylinder & 0xff);
}

static void putLittle32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(value >> (8 * i));
}

static uint32_t getLittle32(const uint8_t* in) {
  return (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
}

// The layout is byte 0 boot flag, bytes 1-3 start CHS, byte 4 type, bytes 5-7 end CHS, then start
// and size as little-endian 32-bit numbers. The end CHS addresses the last sector, start + size -
// 1, computed in 64 bits so it cannot wrap.
void encodeEntry(const TableEntry& entry, const DiskGeometry& geometry, uint8_t out[16]) {
  memset(out, 0, 16);
  if (entry.size == 0) return;
  out[0] = entry.bootable ? 0x80 : 0x00;
  encodeChs(entry.start, geometry, out + 1);
  out[4] = entry.type;
  encodeChs((uint64_t)entry.start + entry.size - 1, geometry, out + 5);
  putLittle32(out + 8, entry.start);
  putLittle32(out + 12, entry.size);
}

// The CHS bytes are ignored, and only 0x80 counts as bootable. A type of 0 makes the entry empty
// whatever its size bytes hold, matching the all-zero form encodeEntry writes.
TableEntry decodeEntry(const uint8_t in[16]) {
  TableEntry entry;
  entry.bootable = in[0] == 0x80;
  entry.type = in[4];
  entry.start = getLittle32(in + 8);
  entry.size = getLittle32(in + 12);
  if (entry.type == 0) entry.size = 0;
  return entry;
}

bool isExtendedType(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

namespace {

// Strips spaces, tabs and carriage returns at both ends; a blank text gives an empty string.
std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A whole unsigned number in the given base, nothing else.
bool parseNumber(const std::string& text, int base, uint64_t& value) {
  // At most twelve digits keeps any value far inside 64 bits, so strtoull cannot overflow. Signs,
  // spaces and a "0x" prefix fail the digit check.
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    bool digit = base == 16 ? isxdigit((unsigned char)c) != 0 : (c >= '0' && c <= '9');
    if (!digit) return false;
  }
  value = strtoull(text.c_str(), nullptr, base);
  return true;
}

// The message is cut to fit the 128-byte buffer.
std::string lineError(unsigned number, const char* what) {
  char text[128];
  snprintf(text, sizeof text, "line %u: %s", number, what);
  return text;
}

}  // namespace

// Blank and '#' lines are skipped but still counted, so messages name the script's own line. Each
// line has up to four comma fields, and missing ones count as empty. Cylinder numbers are turned
// into sector addresses for the entries.
bool parseCylinderScript(const std::string& script, const DiskGeometry& geometry,
                         TableEntry entries[PRIMARY_ENTRIES], std::string& error) {
  // Every slot starts empty, so a slot no line fills stays empty.
  for (unsigned i = 0; i < PRIMARY_ENTRIES; ++i) entries[i] = TableEntry{false, 0, 0, 0};
  uint32_t cylinders = geometry.cylinders();
  uint64_t perCylinder = geometry.cylinderSectors();
  if (cylinders == 0) {
    error = "the drive has no whole cylinder";
    return false;
  }
  unsigned entry = 0, lineNumber = 0;
  uint64_t nextFree = 0;  // in cylinders, where a start left empty begins
  size_t position = 0;
  while (position < script.size()) {
    size_t end = script.find('\n', position);
    if (end == std::string::npos) end = script.size();
    std::string line = trim(script.substr(position, end - position));
    position = end + 1;
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;

    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      size_t comma = line.find(',', from);
      fields.push_back(trim(line.substr(from, comma == std::string::npos ? std::string::npos
                                                                          : comma - from)));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (fields.size() > 4) {
      error = lineError(lineNumber, "more than four fields");
      return false;
    }
    fields.resize(4);
    // An empty start continues where the last partition ended, an empty type is 0x83, and an empty
    // flag means not bootable.
    uint64_t start = nextFree, size = 0, type = 0x83;
    if (!fields[0].empty() && !parseNumber(fields[0], 10, start)) {
      error = lineError(lineNumber, "bad start");
      return false;
    }
    // An empty size runs to the drive's end. Start 10 on a 1000-cylinder drive gets 990, and a
    // start past the end gets 0, making an empty entry.
    bool toEnd = fields[1].empty();
    if (!toEnd && !parseNumber(fields[1], 10, size)) {
      error = lineError(lineNumber, "bad size");
      return false;
    }
    if (!fields[2].empty() && (!parseNumber(fields[2], 16, type) || type > 0xff)) {
      error = lineError(lineNumber, "bad type");
      return false;
    }
    if (fields[3] != "" && fields[3] != "*" && fields[3] != "-") {
      error = lineError(lineNumber, "bad flag (\"*\" or \"-\")");
      return false;
    }
    if (toEnd) size = start < cylinders ? cylinders - start : 0;
    // The empty entry still uses up the next slot but does not move nextFree.
    if (size == 0 || type == 0) {
      // An empty entry; past the fourth line it stands for a logical partition that goes away.
      if (entry < PRIMARY_ENTRIES) ++entry;
      continue;
    }
    // A partition that needs a fifth slot is refused.
    if (entry >= PRIMARY_ENTRIES) {
      error = lineError(lineNumber, "only the four primary partitions can be made");
      return false;
    }
    // The check is done in cylinders, and comparing with cylinders - start avoids overflowing
    // start + size.
    if (start >= cylinders || size > cylinders - start) {
      error = lineError(lineNumber, "partition beyond the end of the drive");
      return false;
    }
    // A partition at cylinder 0 leaves the first track to the boot sector.
    uint64_t first = start * perCylinder, last = (start + size) * perCylinder;
    // With 16 × 63, the line "0,2" gives first 63 and last 2016, so the size is 1953 sectors.
    if (start == 0) first = geometry.sectors;
    // This happens when the first track fills the whole partition, for example one cylinder at
    // start 0 on a one-head drive.
    if (first >= last) {
      error = lineError(lineNumber, "partition too small");
      return false;
    }
    // start + size never exceeds a 32-bit cylinder count, but multiplied by the sectors per
    // cylinder the end can exceed what the 32-bit start and size fields can hold.
    if (last > UINT32_MAX) {
      error = lineError(lineNumber, "partition beyond what the table can address");
      return false;
    }
    // Ranges are half-open and compared only with earlier, non-empty slots. Explicit starts may
    // come in any order, so every earlier slot is checked.
    for (unsigned other = 0; other < entry; ++other) {
      const TableEntry& e = entries[other];
      if (e.size != 0 && first < (uint64_t)e.start + e.size && e.start < last) {
        error = lineError(lineNumber, "partition overlaps another");
        return false;
      }
    }
    entries[entry].bootable = fields[3] == "*";
    entries[entry].type = (uint8_t)type;
    entries[entry].start = (uint32_t)first;
    entries[entry].size = (uint32_t)(last - first);
    ++entry;
    nextFree = start + size;
  }
  return true;
}

// An empty device gives only the number.
std::string partitionPath(const std::string& device, unsigned number) {
  std::string path = device;
  if (!path.empty() && path.back() >= '0' && path.back() <= '9') path += 'p';
  return path + std::to_string(number);
}

// In cylinders the start rounds down and the end rounds up. Sectors 63 to 2015 at 16 × 63 show
// start 0, size (63 + 1953 + 1007) / 1008 = 2.
std::string dumpLine(const std::string& device, unsigned number, const TableEntry& entry,
                     const DiskGeometry& geometry, bool inCylinders) {
  uint64_t start = entry.start, size = entry.size;
  uint64_t perCylinder = geometry.cylinderSectors();
  // Empty entries and a zero geometry stay in sectors, and an empty entry prints Id 0 and is never
  // bootable.
  if (inCylinders && perCylinder != 0 && entry.size != 0) {
    uint64_t first = start / perCylinder;
    uint64_t end = (start + size + perCylinder - 1) / perCylinder;
    start = first;
    size = end - first;
  }
  char text[160];
  snprintf(text, sizeof text, "%s : start=%9llu, size=%9llu, Id=%2x%s\n",
           partitionPath(device, number).c_str(), (unsigned long long)start,
           (unsigned long long)size, entry.size ? entry.type : 0,
           entry.size && entry.bootable ? ", bootable" : "");
  return text;
}
