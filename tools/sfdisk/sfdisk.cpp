// The installation system's partitioning tool: the drive listing, the table dump and the
// cylinder script, on DOS partition tables.
//
//   sfdisk -g              every drive: "/dev/hda: C cylinders, H heads, S sectors/track"
//   sfdisk -d -uC DEVICE   every entry of the table, one line each, the empty ones included
//   sfdisk -q -uC DEVICE   writes the table read as a cylinder script from standard input
//
// Drives are the block device nodes /dev/hda../dev/hdd and /dev/sda../dev/sdh of the current
// root that can be opened, are writable and are not CD-ROM drives. Their geometry is the one
// the drive reports (HDIO_GETGEO), else 255 heads and 63 sectors per track. The environment
// variable SFDISK_GEOMETRY=HEADS,SECTORS overrides both for every drive, so that a test can
// give a drive image the geometry it wants; cylinders are then the size over heads*sectors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/dostable.h"
#include "disk/retry.h"
#include "tools/sfdisk/nodes.h"

namespace {

const char* const driveNames[] = {"hda", "hdb", "hdc", "hdd", "sda", "sdb",
                                  "sdc", "sdd", "sde", "sdf", "sdg", "sdh"};
// A logical partition chain longer than this is taken to loop.
const unsigned MAX_LOGICAL = 60;
const size_t MAX_SCRIPT = 65536;

int usage() {
  fprintf(stderr, "usage: sfdisk -g | sfdisk -d -uC DEVICE | sfdisk -q -uC DEVICE < script\n");
  return 2;
}

bool geometryOf(int fd, DiskGeometry& geometry) {
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
  geometry.totalSectors = bytes / 512;
  geometry.heads = 255;
  geometry.sectors = 63;
  const char* chosen = getenv("SFDISK_GEOMETRY");
  unsigned heads = 0, sectors = 0;
  char rest;
  if (chosen != nullptr && sscanf(chosen, "%u,%u%c", &heads, &sectors, &rest) == 2 &&
      heads >= 1 && heads <= 255 && sectors >= 1 && sectors <= 63) {
    geometry.heads = heads;
    geometry.sectors = sectors;
    return true;
  }
  struct hd_geometry reported;
  if (ioctl(fd, HDIO_GETGEO, &reported) == 0 && reported.heads != 0 && reported.sectors != 0) {
    geometry.heads = reported.heads;
    geometry.sectors = reported.sectors;
  }
  return true;
}

int listDrives() {
  for (const char* name : driveNames) {
    std::string path = std::string("/dev/") + name;
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) continue;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    int readOnly = 0;
    DiskGeometry geometry;
    bool usable = ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly == 0 &&
                  ioctl(fd, CDROM_GET_CAPABILITY, 0) < 0 && geometryOf(fd, geometry) &&
                  geometry.cylinders() > 0;
    close(fd);
    if (!usable) continue;
    printf("%s: %u cylinders, %u heads, %u sectors/track\n", path.c_str(), geometry.cylinders(),
           geometry.heads, geometry.sectors);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

bool readSector(int fd, uint64_t sector, uint8_t buffer[512]) {
  ssize_t n = retryOnEintr([&] { return pread(fd, buffer, 512, (off_t)(sector * 512)); });
  return n == 512;
}

bool hasSignature(const uint8_t sector[512]) { return sector[510] == 0x55 && sector[511] == 0xaa; }

// Opens device with flags and reads its geometry and first sector; -1, said on standard error,
// when any of that fails.
int openDevice(const std::string& device, int flags, DiskGeometry& geometry, uint8_t sector[512]) {
  int fd = open(device.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || !geometryOf(fd, geometry) || !readSector(fd, 0, sector)) {
    fprintf(stderr, "sfdisk: cannot read %s: %s\n", device.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int dumpTable(const std::string& device, bool inCylinders) {
  DiskGeometry geometry;
  uint8_t sector[512];
  int fd = openDevice(device, O_RDONLY, geometry, sector);
  if (fd < 0) return 1;
  std::string out = "# partition table of " + device + "\n";
  out += inCylinders ? "unit: cylinders\n\n" : "unit: sectors\n\n";
  if (!hasSignature(sector)) {
    out = "# " + device + ": no partition table\n";
    fputs(out.c_str(), stdout);
    close(fd);
    return 0;
  }
  TableEntry primary[PRIMARY_ENTRIES];
  for (unsigned i = 0; i < PRIMARY_ENTRIES; ++i) {
    primary[i] = decodeEntry(sector + TABLE_OFFSET + 16 * i);
    out += dumpLine(device, i + 1, primary[i], geometry, inCylinders);
  }
  // Logical partitions: a chain of extended boot records, each holding one partition (relative
  // to itself) and the link to the next (relative to the extended partition).
  unsigned number = 5;
  for (unsigned i = 0; i < PRIMARY_ENTRIES; ++i) {
    if (primary[i].size == 0 || !isExtendedType(primary[i].type)) continue;
    uint64_t base = primary[i].start, link = 0;
    for (unsigned hops = 0; hops < MAX_LOGICAL; ++hops) {
      uint8_t record[512];
      if (base + link >= geometry.totalSectors || !readSector(fd, base + link, record) ||
          !hasSignature(record))
        break;
      TableEntry logical = decodeEntry(record + TABLE_OFFSET);
      TableEntry next = decodeEntry(record + TABLE_OFFSET + 16);
      if (logical.size != 0) logical.start += (uint32_t)(base + link);
      out += dumpLine(device, number++, logical, geometry, inCylinders);
      if (next.size == 0 || next.start == 0) break;
      link = next.start;
    }
    break;  // a table has at most one extended partition that counts
  }
  close(fd);
  fputs(out.c_str(), stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}

bool readAll(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = retryOnEintr([&] { return read(fd, buffer, sizeof buffer); });
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, (size_t)n);
    if (text.size() > MAX_SCRIPT) return false;
  }
}

int writeTable(const std::string& device) {
  std::string script;
  if (!readAll(0, script)) {
    fprintf(stderr, "sfdisk: cannot read the script\n");
    return 1;
  }
  DiskGeometry geometry;
  uint8_t sector[512];
  int fd = openDevice(device, O_RDWR, geometry, sector);
  if (fd < 0) return 1;
  TableEntry entries[PRIMARY_ENTRIES];
  std::string error;
  if (!parseCylinderScript(script, geometry, entries, error)) {
    fprintf(stderr, "sfdisk: %s: %s\n", device.c_str(), error.c_str());
    close(fd);
    return 1;
  }
  // The rest of the first sector (the boot program) stays as it is.
  for (unsigned i = 0; i < PRIMARY_ENTRIES; ++i)
    encodeEntry(entries[i], geometry, sector + TABLE_OFFSET + 16 * i);
  sector[510] = 0x55;
  sector[511] = 0xaa;
  ssize_t n = retryOnEintr([&] { return pwrite(fd, sector, 512, 0); });
  if (n != 512 || fsync(fd) != 0) {
    fprintf(stderr, "sfdisk: cannot write the table of %s: %s\n", device.c_str(),
            n < 0 ? strerror(errno) : "short write");
    close(fd);
    return 1;
  }
  bool told = updateKernelPartitions(fd, device, entries);
  close(fd);
  if (!told) return 1;
  printf("%s: new partition table written\n", device.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool list = false, dump = false, write = false, inCylinders = false;
  const char* device = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-g") == 0)
      list = true;
    else if (strcmp(argv[i], "-d") == 0)
      dump = true;
    else if (strcmp(argv[i], "-q") == 0)
      write = true;
    else if (strcmp(argv[i], "-uC") == 0)
      inCylinders = true;
    else if (strcmp(argv[i], "-uS") == 0)
      inCylinders = false;
    else if (argv[i][0] != '-' && device == nullptr)
      device = argv[i];
    else
      return usage();
  }
  if (list + dump + write != 1) return usage();
  if (list) return device ? usage() : listDrives();
  if (device == nullptr) return usage();
  if (dump) return dumpTable(device, inCylinders);
  // Scripts are in cylinders only: a number taken for sectors would build another table.
  if (!inCylinders) return usage();
  return writeTable(device);
}
