// Drive discovery through the partitioning tool's geometry listing, and mounting an installed system.
#include "disk/drives.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/progress.h"
#include "disk/bootrecord.h"
#include "disk/runner.h"

namespace {

const unsigned DRIVE_SLOTS = 4;
DriveInfo* driveTable = nullptr;

struct Description {
  const char* device;
  const char* text;
};

const Description descriptions[] = {
    {"/dev/hda", "IDE Primary master (disk C)"},
    {"/dev/hdb", "IDE Primary slave (disk D)"},
    {"/dev/hdc", "IDE Secondary master (disk E)"},
    {"/dev/hdd", "IDE Secondary slave (disk F)"},
    {"/dev/sda", "SATA 1"},
    {"/dev/sdb", "SATA 2"},
    {"/dev/sdc", "SATA 3"},
    {"/dev/sdd", "SATA 4"},
    {"/dev/sde", "SATA 5"},
    {"/dev/sdf", "SATA 6"},
    {"/dev/sdg", "SATA 7"},
    {"/dev/sdh", "SATA 8"},
};

// Reads one whole line into buffer; a line longer than the buffer is consumed to its end and
// reported as too long, so that its tail is never taken for a line of its own.
bool readLine(FILE* stream, char* buffer, int size, bool* tooLong) {
  if (fgets(buffer, size, stream) == nullptr) return false;
  *tooLong = false;
  size_t length = strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') return true;
  if (feof(stream)) return true;
  *tooLong = true;
  int c;
  while ((c = fgetc(stream)) != EOF && c != '\n') {
  }
  return true;
}

// The progress dots' alarm interrupts sleep(); the pause between listings is a whole second.
void pauseOneSecond() {
  struct timespec left = {1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool mountPartition(const char* device, char number, const char* target, const char* type) {
  char partition[80];
  int n = snprintf(partition, sizeof partition, "%s%c", device, number);
  if (n < 0 || n >= (int)sizeof partition) return false;
  return mount(partition, target, type, 0, nullptr) == 0;
}

}  // namespace

void setGeometry(DriveInfo& drive, uint32_t cylinders, uint32_t cylinderBytes) {
  drive.cylinders = cylinders;
  drive.cylinderBytes = cylinderBytes;
  drive.twoPartitions = cylinders > 1023;
  drive.journal = (uint64_t)cylinders * cylinderBytes > 41943040ULL;
}

bool parseDriveLine(const char* line, DriveInfo& out) {
  if (strncmp(line, "/dev/", 5) != 0) return false;
  char name[80];
  memset(name, 0, sizeof name);
  unsigned cylinders = 0, heads = 0, sectors = 0;
  int at[3] = {0, 0, 0};
  if (sscanf(line, "%79s %n%u %*s %n%u %*s %n%u", name, &at[0], &cylinders, &at[1], &heads, &at[2],
             &sectors) < 4)
    return false;
  // %u takes a minus sign and wraps the count: "-28 cylinders" would become a huge drive.
  for (int pos : at) {
    if (line[pos] == '-') return false;
  }
  size_t length = strlen(name);
  if (length > 0 && name[length - 1] == ':') name[--length] = 0;
  // A name that does not fit the record would be cut into the name of some other device.
  if (length >= sizeof out.device) return false;
  // Without heads or sectors there is no cylinder to measure partitions in; a cylinder size
  // beyond 32 bits cannot be a real drive's.
  uint64_t cylinderBytes = (uint64_t)heads * sectors * 512;
  if (cylinderBytes == 0 || cylinderBytes > UINT32_MAX) return false;
  memcpy(out.device, name, length + 1);
  setGeometry(out, cylinders, (uint32_t)cylinderBytes);
  return true;
}

DriveInfo* scanDrives() {
  if (driveTable == nullptr) {
    driveTable = new DriveInfo[DRIVE_SLOTS];
    for (unsigned i = 0; i < DRIVE_SLOTS; ++i) {
      driveTable[i].device[0] = 0;
      setGeometry(driveTable[i], 0, 0);
    }
  }
  FILE* listing = pipeFromTool("/sbin/sfdisk", "-g", nullptr);
  if (listing == nullptr) return nullptr;
  unsigned found = 0;
  char line[128];
  bool tooLong = false;
  while (found < DRIVE_SLOTS && readLine(listing, line, sizeof line, &tooLong)) {
    if (tooLong) continue;
    DriveInfo drive;
    if (parseDriveLine(line, drive)) driveTable[found++] = drive;
  }
  closeToolPipe(listing);
  return found > 0 ? driveTable : nullptr;
}

const char* driveDescription(const char* device) {
  for (const Description& d : descriptions) {
    if (strcmp(d.device, device) == 0) return d.text;
  }
  return device;
}

bool findHardDrive(DriveInfo& out) {
  puts("");
  startProgress("Looking for harddrives...");
  DriveInfo* table = nullptr;
  for (int attempt = 0; attempt < 20 && table == nullptr; ++attempt) {
    table = scanDrives();
    if (table == nullptr) pauseOneSecond();
  }
  stopProgress();
  if (table == nullptr) {
    puts("\nFATAL ERROR: no harddrives found");
    return false;
  }
  out = table[0];
  puts("");
  printf("Found harddrive as %s\n", driveDescription(out.device));
  fflush(stdout);
  installBootProgram(out.device);
  return true;
}

bool mountSystem(const char* device, const char* target, bool withBoot) {
  char bootTarget[80];
  int n = snprintf(bootTarget, sizeof bootTarget, "%s/boot", target);
  if (n < 0 || n >= (int)sizeof bootTarget) return false;

  if (!mountPartition(device, '2', target, "ext3")) {
    if (mountPartition(device, '1', target, "ext3")) return true;
    if (!mountPartition(device, '2', target, "ext2")) {
      return mountPartition(device, '1', target, "ext2");
    }
  }
  if (!withBoot) return true;
  if (mkdir(bootTarget, 0755) != 0 && errno != EEXIST) {
    umount(target);
    return false;
  }
  if (!mountPartition(device, '1', bootTarget, "ext2")) {
    umount(target);
    return false;
  }
  return true;
}
