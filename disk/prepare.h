// Turning the chosen drive into an empty, mounted new system.
#pragma once
#include "startup/state.h"

bool prepareDisk(const DriveInfo& drive, bool keepConfig);
