// The CD-ROM installation sequence.
#pragma once
#include "startup/state.h"

extern const char* const cdromDevices[4];
bool installFromCdrom(DriveInfo& drive);
bool installCdromSoftware(DriveInfo& drive);
