// The drive's first sector with the boot program, and the new system's lilo.conf and fstab.
#pragma once
#include <string>
#include "startup/state.h"

extern const unsigned char bootProgram[184];

// Puts the boot program into a sector as read from the drive, keeping the kept ranges.
void applyBootProgram(unsigned char sector[512]);
bool readBootSector(const char* device, unsigned char* sector);
bool writeBootSector(const char* device, const unsigned char* sector);
bool installBootProgram(const char* device);
// The texts writeFstab and writeLiloConf write, for the drive's layout.
std::string fstabText(const DriveInfo& drive);
std::string liloConfText(const DriveInfo& drive);
bool writeFstab(const DriveInfo& drive, const char* mountPoint);
bool writeLiloConf(const DriveInfo& drive, const char* mountPoint);
