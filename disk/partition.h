// The installer's partition layout, written through the partitioning tool.
#pragma once
#include <string>
#include "startup/state.h"

// The cylinder script for a drive whose old table had oldEntries entries.
std::string partitionScript(const DriveInfo& drive, unsigned oldEntries);
bool partitionDrive(const DriveInfo& drive);
