// Turning the chosen drive into an empty, mounted new system.
#include "disk/prepare.h"

#include <cstdio>
#include <sys/mount.h>
#include <sys/stat.h>

#include "console/progress.h"
#include "disk/bootrecord.h"
#include "disk/drives.h"
#include "disk/filesystems.h"
#include "disk/partition.h"
#include "disk/snapshot.h"

namespace {

// The old system's configuration directory, in memory; null when there is none to keep.
Snapshot* captureOldConfiguration(const DriveInfo& drive) {
  if (!mountSystem(drive.device, "/mnt", false)) return nullptr;
  Snapshot* snapshot = nullptr;
  struct stat status;
  if (lstat("/mnt/quil/store", &status) == 0) {
    startProgress("Reading old configuration...");
    snapshot = captureTree("/mnt/quil/store");
    stopProgress();
    if (snapshot == nullptr) puts("ERROR: couldn't keep config - probably not enough memory");
  }
  umount("/mnt/boot");
  umount("/mnt");
  return snapshot;
}

// A snapshot that can no longer be written back.
void discard(Snapshot* snapshot) {
  if (snapshot != nullptr) freeSnapshot(snapshot);
}

struct SystemDirectory {
  const char* path;     // below the installer's mount point
  const char* visible;  // as the new system will see it
};

const SystemDirectory systemDirectories[] = {
    {"/mnt/proc", "/proc"},
    {"/mnt/quil", "/quil"},
    {"/mnt/quil/etc", "/quil/etc"},
    {"/mnt/var", "/var"},
    {"/mnt/var/pdb", "/var/pdb"},
};

}  // namespace

bool prepareDisk(const DriveInfo& drive, bool keepConfig) {
  Snapshot* snapshot = keepConfig ? captureOldConfiguration(drive) : nullptr;

  // From here on the old file systems are destroyed.
  startProgress("Creating partition...");
  bool partitioned = partitionDrive(drive);
  stopProgress();
  if (!partitioned) {
    discard(snapshot);
    puts("ERROR: could not create partitions");
    return false;
  }

  startProgress("Formatting disk...");
  bool formatted = formatDrive(drive);
  stopProgress();
  if (!formatted) {
    discard(snapshot);
    puts("ERROR: could not format partitions");
    return false;
  }

  const char* failure = nullptr;
  if (!mountSystem(drive.device, "/mnt", true))
    failure = "ERROR: could not mount filesystem";
  else if (!writeLiloConf(drive, "/mnt"))
    failure = "ERROR: could not create lilo.conf";
  else if (!writeFstab(drive, "/mnt"))
    failure = "ERROR: could not create fstab";
  if (failure != nullptr) {
    discard(snapshot);
    puts(failure);
    return false;
  }

  for (const SystemDirectory& directory : systemDirectories) {
    if (mkdir(directory.path, 0755) != 0) {
      fflush(stdout);
      perror(directory.visible);
    }
  }

  if (snapshot != nullptr) {
    startProgress("Writing back old configuration...");
    bool restored = restoreTree(snapshot);
    stopProgress();
    if (!restored) {
      puts("ERROR: couldn't write old configuration - proboably not enough space on the disk");
    }
  }
  fflush(stdout);
  return true;
}
