// The CD-ROM installation: drivers, hard disk, the CD's catalogue and menu, two questions,
// then every chosen package file fed to its own installation child.
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include "console/prompts.h"
#include "console/terminal.h"
#include "disk/drives.h"
#include "disk/filesystems.h"
#include "disk/modules.h"
#include "disk/prepare.h"
#include "disk/retry.h"
#include "disk/runner.h"
#include "modes/cdrom.h"
#include "packages/catalogue.h"
#include "packages/installrunner.h"

// The four IDE positions, in the order a CD drive is looked for.
const char* const cdromDevices[4] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd"};

// Read-only, with the old mount magic in the upper half that the kernel strips.
static const unsigned long cdromMountFlags = 0xC0ED0001UL;

bool installFromCdrom(DriveInfo& drive) {
  consoleTerminal.setRaw();
  puts("Loading drivers");
  loadModules(storageModules);
  loadModules(usbModules);
  if (!findHardDrive(drive)) return false;
  return installCdromSoftware(drive);
}

static bool mountCdrom() {
  for (const char* device : cdromDevices) {
    if (mount(device, "/floppy", "iso9660", cdromMountFlags, nullptr) == 0) return true;
  }
  puts("\nFATAL ERROR: no CD-ROM found");
  return false;
}

// Copies one package file unchanged into a fresh installation child. The child's verdict is
// not ours to judge: a package the library refuses does not stop the installation.
static bool installPackageFile(const PackageFile& package, unsigned char* buffer) {
  FILE* stream = startInstall("/mnt", false);
  if (!stream) {
    puts("\nFATAL ERROR: couldn't start install");
    return false;
  }
  // A file that cannot be opened shows up as the failed read below.
  int fd = open(package.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (;;) {
    ssize_t n = fd < 0 ? -1 : retryOnEintr([&] { return read(fd, buffer, 4096); });
    if (n < 0) {
      closeToolPipe(stream);
      if (fd >= 0) close(fd);
      puts("\nFATAL ERROR: corrupted CD-ROM");
      return false;
    }
    if (n == 0) {
      closeToolPipe(stream);
      close(fd);
      return true;
    }
    if (fwrite(buffer, (size_t)n, 1, stream) != 1) {
      puts("");
      closeToolPipe(stream);
      close(fd);
      return false;
    }
  }
}

bool installCdromSoftware(DriveInfo& drive) {
  if (!mountCdrom()) return false;

  // The list points into the catalogue, so it is declared after it and destroyed first.
  PackageCatalogue catalogue;
  if (!catalogue.scan("/floppy")) return false;
  if (!catalogue.runMenu()) {
    puts("Installation canceled");
    return false;
  }
  bool keep = askKeepConfig();
  if (!confirmErase()) return false;

  // Point of no return: from here on the disk is repartitioned.
  if (!prepareDisk(drive, keep)) return false;
  puts("");

  std::list<PackageFile*> chosen;
  catalogue.orderedSelection(chosen);
  static unsigned char buffer[4096];
  for (PackageFile* package : chosen) {
    if (!installPackageFile(*package, buffer)) return false;
  }

  int marker = creat("/mnt/CDINSTALL", 0600);
  if (marker >= 0) close(marker);

  finishInstallation(drive);
  puts("");
  puts("Software installed.");
  return true;
}
