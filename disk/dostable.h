// The DOS partition table of a drive's first sector, in cylinder units: encoding the 16-byte
// entries with their CHS fields, reading the cylinder script, and the dump lines.
#pragma once
#include <cstdint>
#include <string>

struct DiskGeometry {
  uint32_t heads;
  uint32_t sectors;        // per track
  uint64_t totalSectors;   // 512-byte sectors of the whole drive
  uint32_t cylinders() const;
  uint32_t cylinderSectors() const { return heads * sectors; }
};

// One entry of the table, in sectors. An entry of size 0 is empty.
struct TableEntry {
  bool bootable;
  uint8_t type;
  uint32_t start;
  uint32_t size;
};

const unsigned TABLE_OFFSET = 446;
const unsigned PRIMARY_ENTRIES = 4;

// Bytes 1-3 (or 5-7) of an entry: head, sector with the cylinder's top bits, cylinder's low
// byte. Cylinders beyond 1023 are stored as the largest address, 1023 / heads-1 / sectors.
void encodeChs(uint64_t sector, const DiskGeometry& geometry, uint8_t out[3]);
// The 16 bytes of an entry; all zero for an empty one.
void encodeEntry(const TableEntry& entry, const DiskGeometry& geometry, uint8_t out[16]);
TableEntry decodeEntry(const uint8_t in[16]);
bool isExtendedType(uint8_t type);

// Reads a cylinder script ("start,size,type,flag" per line, "0,0,0" an empty entry) into the
// four primary entries. Lines beyond the fourth may only describe empty entries. False with a
// message in error for a line that does not parse or a partition that does not fit the drive.
bool parseCylinderScript(const std::string& script, const DiskGeometry& geometry,
                         TableEntry entries[PRIMARY_ENTRIES], std::string& error);

// The path of partition `number` of `device`: "/dev/hda" gives "/dev/hda1", a name ending in a
// digit gets a "p" ("/dev/loop0" gives "/dev/loop0p1").
std::string partitionPath(const std::string& device, unsigned number);

// One dump line: "/dev/hda1 : start=    0, size= 1023, Id=83, bootable", in cylinders when
// inCylinders is set, else in sectors.
std::string dumpLine(const std::string& device, unsigned number, const TableEntry& entry,
                     const DiskGeometry& geometry, bool inCylinders);
