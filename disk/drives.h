// Drive discovery through the partitioning tool's geometry listing, and mounting an installed system.
#pragma once
#include <cstdint>
#include "startup/state.h"

void setGeometry(DriveInfo& drive, uint32_t cylinders, uint32_t cylinderBytes);
// Parses one line of "sfdisk -g"; false for a line that is not a drive.
bool parseDriveLine(const char* line, DriveInfo& out);
DriveInfo* scanDrives();
const char* driveDescription(const char* device);
bool findHardDrive(DriveInfo& out);
bool mountSystem(const char* device, const char* target, bool withBoot);
