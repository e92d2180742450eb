// Telling the kernel a new partition table and keeping the partition nodes of /dev in step.
//
// The kernel is told each partition with BLKPG, because it may not read DOS tables itself.
// The node of partition N is made as device+N in the current root with the numbers the kernel
// gave the partition: those are found in /sys/dev/block when sysfs is mounted, else in
// /proc/partitions, mounting a private proc for the moment when neither is there (the bare
// root of an installation system or of a test).
#include "tools/sfdisk/nodes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk/retry.h"

namespace {

// Partition numbers tried when old partitions are removed: more than any table here holds.
const int MAX_PARTITIONS = 64;
// Stale nodes device+N are looked for up to this number.
const unsigned MAX_NODES = 16;

bool blkpg(int fd, int op, int number, long long start, long long length) {
  struct blkpg_partition partition;
  memset(&partition, 0, sizeof partition);
  partition.pno = number;
  partition.start = start;
  partition.length = length;
  struct blkpg_ioctl_arg arg;
  memset(&arg, 0, sizeof arg);
  arg.op = op;
  arg.datalen = sizeof partition;
  arg.data = &partition;
  return retryOnEintr([&] { return ioctl(fd, BLKPG, &arg); }) == 0;
}

bool readWholeFile(const char* path, char* buffer, size_t size) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  size_t n = fread(buffer, 1, size - 1, file);
  buffer[n] = 0;
  fclose(file);
  return true;
}

// Through sysfs: the partitions are directories below the drive's, each with a "partition"
// file holding its number and a "dev" file holding "major:minor".
bool fromSysfs(dev_t drive, unsigned number, dev_t& out) {
  char directory[64];
  snprintf(directory, sizeof directory, "/sys/dev/block/%u:%u", major(drive), minor(drive));
  DIR* dir = opendir(directory);
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char path[384], text[64];
    snprintf(path, sizeof path, "%s/%s/partition", directory, entry->d_name);
    if (!readWholeFile(path, text, sizeof text) || (unsigned)atoi(text) != number) continue;
    snprintf(path, sizeof path, "%s/%s/dev", directory, entry->d_name);
    unsigned maj = 0, min = 0;
    if (readWholeFile(path, text, sizeof text) && sscanf(text, "%u:%u", &maj, &min) == 2) {
      out = makedev(maj, min);
      found = true;
    }
    break;
  }
  closedir(dir);
  return found;
}

// Through a partitions list: the drive's kernel name from its numbers, then the partition's
// line by the kernel's naming (a "p" after a name that ends in a digit).
bool fromPartitionsList(const char* list, dev_t drive, unsigned number, dev_t& out) {
  FILE* file = fopen(list, "re");
  if (file == nullptr) return false;
  struct Line {
    unsigned maj, min;
    char name[64];
  };
  Line lines[512];
  unsigned count = 0;
  char text[256];
  while (count < 512 && fgets(text, sizeof text, file) != nullptr) {
    Line& l = lines[count];
    unsigned long long blocks;
    if (sscanf(text, "%u %u %llu %63s", &l.maj, &l.min, &blocks, l.name) == 4) ++count;
  }
  fclose(file);
  const char* driveName = nullptr;
  for (unsigned i = 0; i < count; ++i) {
    if (makedev(lines[i].maj, lines[i].min) == drive) driveName = lines[i].name;
  }
  if (driveName == nullptr) return false;
  char wanted[80];
  size_t length = strlen(driveName);
  bool digit = length > 0 && driveName[length - 1] >= '0' && driveName[length - 1] <= '9';
  snprintf(wanted, sizeof wanted, "%s%s%u", driveName, digit ? "p" : "", number);
  for (unsigned i = 0; i < count; ++i) {
    if (strcmp(lines[i].name, wanted) == 0) {
      out = makedev(lines[i].maj, lines[i].min);
      return true;
    }
  }
  return false;
}

bool fromPrivateProc(dev_t drive, unsigned number, dev_t& out) {
  const char* mountPoint = "/dev/.sfdisk-proc";
  if (mkdir(mountPoint, 0700) != 0 && errno != EEXIST) return false;
  bool found = false;
  if (mount("proc", mountPoint, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    found = fromPartitionsList("/dev/.sfdisk-proc/partitions", drive, number, out);
    umount2(mountPoint, MNT_DETACH);
  }
  rmdir(mountPoint);
  return found;
}

bool partitionNumbers(dev_t drive, unsigned number, dev_t& out) {
  return fromSysfs(drive, number, out) ||
         fromPartitionsList("/proc/partitions", drive, number, out) ||
         fromPrivateProc(drive, number, out);
}

// Makes the node unless an equal one is there already (as devtmpfs makes them).
bool makeNode(const std::string& path, dev_t numbers) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) {
    if (S_ISBLK(status.st_mode) && status.st_rdev == numbers) return true;
    if (unlink(path.c_str()) != 0) {
      fprintf(stderr, "sfdisk: cannot replace %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
  }
  if (mknod(path.c_str(), S_IFBLK | 0600, numbers) != 0) {
    fprintf(stderr, "sfdisk: cannot make %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool updateKernelPartitions(int fd, const std::string& device, const TableEntry entries[4]) {
  struct stat driveStatus;
  if (fstat(fd, &driveStatus) != 0 || !S_ISBLK(driveStatus.st_mode)) {
    fprintf(stderr, "sfdisk: %s is not a block device\n", device.c_str());
    return false;
  }
  bool ok = true;
  for (int number = 1; number <= MAX_PARTITIONS; ++number) {
    if (!blkpg(fd, BLKPG_DEL_PARTITION, number, 0, 0) && errno != ENXIO) {
      fprintf(stderr, "sfdisk: cannot remove partition %d of %s: %s\n", number, device.c_str(),
              strerror(errno));
      ok = false;
    }
  }
  if (!ok) return false;

  bool present[MAX_NODES + 1] = {};
  for (unsigned i = 0; i < 4; ++i) {
    const TableEntry& e = entries[i];
    if (e.size == 0) continue;
    // As the kernel does, an extended partition is announced only with its first sectors.
    long long length = isExtendedType(e.type) ? 2 * 512LL : (long long)e.size * 512;
    if (!blkpg(fd, BLKPG_ADD_PARTITION, (int)i + 1, (long long)e.start * 512, length)) {
      fprintf(stderr, "sfdisk: cannot announce partition %u of %s: %s\n", i + 1,
              device.c_str(), strerror(errno));
      ok = false;
      continue;
    }
    dev_t numbers;
    if (!partitionNumbers(driveStatus.st_rdev, i + 1, numbers)) {
      fprintf(stderr, "sfdisk: no device numbers for partition %u of %s\n", i + 1,
              device.c_str());
      ok = false;
      continue;
    }
    if (makeNode(partitionPath(device, i + 1), numbers))
      present[i + 1] = true;
    else
      ok = false;
  }
  // A node left behind would name whatever partition the kernel numbers that way next,
  // perhaps on another drive.
  for (unsigned number = 1; number <= MAX_NODES; ++number) {
    if (present[number]) continue;
    std::string path = partitionPath(device, number);
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) unlink(path.c_str());
  }
  return ok;
}
