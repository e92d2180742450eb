// The installer's partition layout, written through the partitioning tool.
#include "disk/partition.h"

#include <cstdio>
#include <cstring>

#include "disk/runner.h"

namespace {

const uint32_t BOOT_PARTITION_BYTES = 10485760;

// Counts the lines of the tool's dump that name a partition entry; only the start of a line
// counts, however long the line is.
unsigned countDumpEntries(FILE* dump) {
  unsigned entries = 0;
  char buffer[256];
  bool atLineStart = true;
  while (fgets(buffer, sizeof buffer, dump) != nullptr) {
    if (atLineStart && strncmp(buffer, "/dev/", 5) == 0) ++entries;
    size_t length = strlen(buffer);
    atLineStart = length > 0 && buffer[length - 1] == '\n';
  }
  return entries;
}

}  // namespace

std::string partitionScript(const DriveInfo& drive, unsigned oldEntries) {
  char line[64];
  std::string script;
  unsigned newEntries;
  if (!drive.twoPartitions) {
    snprintf(line, sizeof line, "0,%u,83,*\n", drive.cylinders);
    script += line;
    newEntries = 1;
  } else {
    // Without a cylinder size, or with a boot partition that leaves no room for the root, the
    // layout cannot be formed: an empty script, never a wrapped-around root size.
    if (drive.cylinderBytes == 0) return std::string();
    uint32_t boot = (drive.cylinderBytes + (BOOT_PARTITION_BYTES - 1)) / drive.cylinderBytes;
    if (boot >= drive.cylinders) return std::string();
    snprintf(line, sizeof line, "0,%u,83,*\n", boot);
    script += line;
    snprintf(line, sizeof line, "%u,%u,83,-\n", boot, drive.cylinders - boot);
    script += line;
    newEntries = 2;
  }
  for (unsigned entry = newEntries + 1; entry <= oldEntries; ++entry) script += "0,0,0\n";
  return script;
}

bool partitionDrive(const DriveInfo& drive) {
  if (partitionScript(drive, 0).empty()) return false;
  FILE* dump = pipeFromTool("/sbin/sfdisk", "-d", "-uC", drive.device, nullptr);
  if (dump == nullptr) return false;
  unsigned oldEntries = countDumpEntries(dump);
  closeToolPipe(dump);

  FILE* input = pipeToTool("/sbin/sfdisk", "-q", "-uC", drive.device, ">null", nullptr);
  if (input == nullptr) return false;
  std::string script = partitionScript(drive, oldEntries);
  fwrite(script.data(), 1, script.size(), input);
  closeToolPipe(input);
  return true;
}
