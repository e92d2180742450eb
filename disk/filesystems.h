// Making the file systems and finishing an installed system.
#pragma once
#include "startup/state.h"

bool formatDrive(const DriveInfo& drive);
void finishInstallation(const DriveInfo& drive);
