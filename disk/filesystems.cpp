// Making the file systems and finishing an installed system.
#include "disk/filesystems.h"

#include <cstdio>
#include <sys/mount.h>
#include <unistd.h>

#include "console/progress.h"
#include "disk/runner.h"

bool mke2fsCommand(const DriveInfo& drive, int partition, char* argv[4], char* path,
                   unsigned pathSize) {
  int n = snprintf(path, pathSize, "%s%d", drive.device, partition);
  if (n < 0 || (unsigned)n >= pathSize) return false;
  // The boot partition of a two-partition drive never gets a journal.
  bool withJournal = drive.journal && (partition == 2 || !drive.twoPartitions);
  int slot = 0;
  argv[slot++] = const_cast<char*>("/sbin/mke2fs");
  if (withJournal) argv[slot++] = const_cast<char*>("-j");
  argv[slot++] = path;
  argv[slot] = nullptr;
  return true;
}

bool formatDrive(const DriveInfo& drive) {
  int partitions = drive.twoPartitions ? 2 : 1;
  for (int partition = 1; partition <= partitions; ++partition) {
    char path[80];
    char* argv[4];
    if (!mke2fsCommand(drive, partition, argv, path, sizeof path)) return false;
    if (runToolArgv(nullptr, "/sbin/mke2fs", argv) != 0) return false;
  }
  return true;
}

void finishInstallation(const DriveInfo& drive) {
  runTool("/mnt", "/bin/bash", "-c", "/etc/rc.d/rc.postinstall", nullptr);
  sync();
  umount("/mnt/boot");
  if (!drive.twoPartitions) {
    // A remount ignores source and type; only the flags matter.
    if (mount("/dev/hda1", "/mnt", "ext3", MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
      startProgress("Checking disk integrity...");
      runTool("/mnt", "/sbin/fsck", "-d", "-v", nullptr);
      stopProgress();
    }
  }
  umount("/mnt");
}
