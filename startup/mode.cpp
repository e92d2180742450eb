// Mode selection: the floppy request or "/TYPE" picks one sequence; then the ending all modes share.
#include "startup/mode.h"

#include <cstdio>
#include <cstring>
#include <sys/mount.h>

#include "modes/cdrom.h"
#include "modes/floppy.h"
#include "netinstall/remote.h"

bool hasFloppyRequest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && strcmp(argv[i], "-hdd-install") == 0) return true;
  return false;
}

void readModeType(char type[80]) {
  memset(type, 0, 80);
  FILE* file = fopen("/TYPE", "r");
  if (!file) return;
  if (!fgets(type, 80, file)) type[0] = '\0';
  fclose(file);
  if (char* newline = strchr(type, '\n')) *newline = '\0';
}

InstallMode chooseMode(bool floppyRequest, const char* type) {
  // Exact comparisons: the medium is ours, a blank, CR or capital means it was built wrong.
  if (floppyRequest) return InstallMode::Floppy;
  if (strcmp(type, "cdrom") == 0) return InstallMode::Cdrom;
  if (strcmp(type, "net") == 0) return InstallMode::Net;
  return InstallMode::Unknown;
}

void selectMode(DriveInfo& drive, int argc, char** argv) {
  mount("proc", "/proc", "proc", 0, nullptr);
  bool floppy = hasFloppyRequest(argc, argv);
  char type[80];
  readModeType(type);  // read even when the floppy request decides

  bool prompt = true;
  switch (chooseMode(floppy, type)) {
    case InstallMode::Floppy:
      prompt = !installFromFloppy(drive);
      break;
    case InstallMode::Cdrom:
      installFromCdrom(drive);
      break;
    case InstallMode::Net:
      prompt = !remoteInstall(drive);
      break;
    case InstallMode::Unknown:
      puts("FATAL ERROR: internal error");
      break;
  }
  // Still before installFinished: an abort now unmounts the same points itself.
  umount("/floppy");
  umount("/mnt");
  installFinished = 1;
  if (prompt) {
    puts("Press ENTER to reboot");
    waitForEnter();
  }
}
