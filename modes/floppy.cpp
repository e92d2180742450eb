// The hard disk installation from a prepared medium: a vfat file system over a whole disk that
// carries the packages, a configuration script and a boot record image, and that becomes the
// installed disk itself.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include "console/progress.h"
#include "console/prompts.h"
#include "disk/drives.h"
#include "disk/filesystems.h"
#include "disk/modules.h"
#include "disk/prepare.h"
#include "disk/retry.h"
#include "disk/runner.h"
#include "modes/floppy.h"
#include "packages/catalogue.h"
#include "packages/installrunner.h"

const char* const mediumDevices[12] = {
    "/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", "/dev/sda", "/dev/sdb",
    "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh",
};

// Every chosen package is held in memory before the disk is overwritten; this many slots exist.
static const unsigned packageSlots = 50;
static const int searchPasses = 20;

static bool fileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Looks for the medium in passes over every device; on success it stays mounted on "/floppy".
static const char* findMedium() {
  for (int pass = 0; pass < searchPasses; pass++) {
    for (const char* device : mediumDevices) {
      if (mount(device, "/floppy", "vfat", 0, nullptr) != 0) continue;
      if (fileExists("/floppy/mbr") && fileExists("/floppy/autorun.scr")) return device;
      umount("/floppy");
    }
    sleep(1);
  }
  return nullptr;
}

static bool readBootRecordImage(unsigned char* record) {
  int fd = open("/floppy/mbr", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    puts("\nFATAL ERROR: Couldn't open mbr file");
    return false;
  }
  ssize_t n = retryOnEintr([&] { return read(fd, record, 512); });
  close(fd);
  if (n != 512) {
    puts("\nFATAL ERROR: Couldn't read mbr file");
    return false;
  }
  return true;
}

// Overwrites the first sector of the medium's own disk: the vfat file system is gone after this.
static bool writeBootRecordImage(const char* device, const unsigned char* record) {
  int fd = open(device, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    puts("\nFATAL ERROR: Couldn't open disk");
    return false;
  }
  ssize_t n = retryOnEintr([&] { return write(fd, record, 512); });
  if (n != 512) {
    close(fd);
    puts("\nFATAL ERROR: Couldn't write to disk");
    return false;
  }
  // The partitioning that follows reads this sector back through the same device.
  fsync(fd);
  close(fd);
  return true;
}

static bool installFromMemory(MemoryFile& file, unsigned char* buffer) {
  FILE* stream = startInstall("/mnt", false);
  if (!stream) {
    puts("\nFATAL ERROR: Couldn't start install");
    return false;
  }
  uint32_t n;
  while ((n = file.read(buffer, 4096)) != 0) {
    if (fwrite(buffer, n, 1, stream) != 1) {
      puts("");
      closeToolPipe(stream);
      return false;
    }
  }
  closeToolPipe(stream);
  file.release();
  return true;
}

static bool writeScript(const MemoryFile& script) {
  FILE* out = fopen("/mnt/autorun.scr", "w");
  if (!out) {
    puts("\nFATAL ERROR: couldn't make script");
    return false;
  }
  if (script.size != 0 && fwrite(script.data, script.size, 1, out) != 1) {
    fclose(out);
    puts("\nFATAL ERROR: Writing configuration failed");
    return false;
  }
  // The script is the new system's configuration: a failed flush is a failed write.
  if (fclose(out) != 0) {
    puts("\nFATAL ERROR: Writing configuration failed");
    return false;
  }
  return true;
}

bool installFromFloppy(DriveInfo& drive) {
  showBanner("hard disk installation");
  puts("");
  puts("Loading drivers");
  loadModules(storageModules);
  loadModules(usbModules);

  startProgress("Looking for harddrives...");
  const char* device = findMedium();
  stopProgress();
  if (!device) {
    puts("\nFATAL ERROR: No hard disk found");
    return false;
  }

  bool choose = false;
  if (FILE* flag = fopen("/floppy/CHOOSE", "r")) {
    choose = true;
    fclose(flag);
  }

  // Declared so that they are released in the order script, slots, list, catalogue.
  PackageCatalogue catalogue;
  std::list<PackageFile*> chosen;
  MemoryFile slots[packageSlots];
  MemoryFile script;
  static unsigned char record[512];
  static unsigned char buffer[4096];

  if (!catalogue.scan("/floppy")) return false;
  if (choose) {
    if (!catalogue.runMenu()) {
      puts("Installation canceled");
      return false;
    }
  } else {
    catalogue.selectAll(false);
  }
  catalogue.orderedSelection(chosen);
  // Refused while nothing has been written: a medium must not start an installation it
  // cannot finish.
  if (chosen.size() > packageSlots) {
    printf("\nFATAL ERROR: too many packages (%zu), at most %u can be installed\n", chosen.size(),
           packageSlots);
    return false;
  }

  unsigned count = 0;
  for (PackageFile* package : chosen) {
    printf("Reading: %s...", package->getFullName().c_str());
    fflush(stdout);
    startProgress("");
    if (!slots[count].load(package->path.c_str())) {
      stopProgress();
      printf("\nFATAL ERROR: could not read file %s\n", package->path.c_str());
      return false;
    }
    stopProgress();
    count++;
  }
  if (!script.load("/floppy/autorun.scr")) {
    puts("\nFATAL ERROR: could not read configuration");
    return false;
  }
  if (!choose && !readBootRecordImage(record)) return false;

  umount("/floppy");
  // Point of no return: from here on the medium's own disk is overwritten.
  if (!choose && !writeBootRecordImage(device, record)) return false;

  DriveInfo* table = scanDrives();
  int found = -1;
  for (int i = 0; table && i < 4 && found < 0; i++) {
    if (strcmp(table[i].device, device) == 0) found = i;
  }
  if (found < 0) {
    puts("\nFATAL ERROR: Couldn't find the disk!");
    return false;
  }
  drive = table[found];
  puts("");

  if (!prepareDisk(drive, false)) return false;
  puts("");

  for (unsigned i = 0; i < count; i++) {
    if (!installFromMemory(slots[i], buffer)) return false;
  }
  if (!writeScript(script)) return false;

  finishInstallation(drive);
  puts("");
  puts("Software installed.");
  sleep(2);
  return true;
}
