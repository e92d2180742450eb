// Making the file systems and finishing an installed system.
#pragma once
#include "startup/state.h"

bool formatDrive(const DriveInfo& drive);
void finishInstallation(const DriveInfo& drive);

// The mke2fs vector for partition 1 or 2 of the drive's layout: argv gets the program, "-j"
// where the layout wants a journal, and the partition path formatted into path. False when
// the path does not fit.
bool mke2fsCommand(const DriveInfo& drive, int partition, char* argv[4], char* path,
                   unsigned pathSize);
