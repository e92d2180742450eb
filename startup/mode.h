// Choice of the installation mode and the ending every mode shares.
#pragma once
#include "startup/state.h"

void selectMode(DriveInfo& drive, int argc, char** argv);

enum class InstallMode { Floppy, Cdrom, Net, Unknown };

// True when "-hdd-install" is one of argv[1] .. argv[argc-1] (argv[0] is not looked at).
bool hasFloppyRequest(int argc, char** argv);
// The first line of "/TYPE" without its newline, at most 79 characters; empty when unreadable.
void readModeType(char type[80]);
// The floppy request wins; otherwise the mode type compared exactly ("cdrom", "net").
InstallMode chooseMode(bool floppyRequest, const char* type);
