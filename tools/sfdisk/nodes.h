// Telling the kernel a new partition table and keeping the partition nodes of /dev in step.
#pragma once
#include <string>
#include <sys/types.h>
#include "disk/dostable.h"

// Replaces the kernel's partitions of the open drive by the non-empty entries (BLKPG), then
// makes /dev nodes device+N for them and removes nodes of partitions that are gone. False after
// a message on standard error.
bool updateKernelPartitions(int fd, const std::string& device, const TableEntry entries[4]);
