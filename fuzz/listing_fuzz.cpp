// The partitioning tool's drive listing and table dump, as the installer reads them, with the
// tool replaced by the fuzzer's bytes: the listing feeds scanDrives and findHardDrive, the
// same bytes as a dump feed partitionDrive, whose script is then read back.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/progress.h"
#include "disk/bootrecord.h"
#include "disk/dostable.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "disk/runner.h"
#include "fuzz/confine.h"

namespace {

std::string toolOutput;       // what the "tool" prints this run
char* scriptText = nullptr;   // what the installer wrote into the "tool"
size_t scriptSize = 0;
FILE* scriptStream = nullptr;

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

// Stand-ins for the parts that start programs and draw on the console.
pid_t toolPid = -1;
void startProgress(const char*) {}
void stopProgress() {}
bool installBootProgram(const char*) { return true; }

FILE* pipeFromTool(const char*, ...) {
  if (toolOutput.empty()) return fopen("/dev/null", "r");
  return fmemopen(const_cast<char*>(toolOutput.data()), toolOutput.size(), "r");
}

FILE* pipeToTool(const char*, ...) {
  free(scriptText);
  scriptText = nullptr;
  scriptSize = 0;
  scriptStream = open_memstream(&scriptText, &scriptSize);
  return scriptStream;
}

int closeToolPipe(FILE* stream) {
  fclose(stream);
  if (stream == scriptStream) scriptStream = nullptr;
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  toolOutput.assign(reinterpret_cast<const char*>(data), size);
  DriveInfo* table = scanDrives();
  if (!table) return 0;
  DriveInfo drive;
  check(findHardDrive(drive));
  check(strlen(drive.device) < sizeof drive.device);
  check(strncmp(drive.device, "/dev/", 5) == 0);
  check(drive.twoPartitions == (drive.cylinders > 1023));
  (void)driveDescription(drive.device);

  // The same bytes as the dump of the drive's old table: however many entries it claims, the
  // script the installer writes must describe the layout and nothing outside the drive.
  if (!partitionDrive(drive)) return 0;
  check(scriptText != nullptr);
  std::string script(scriptText, scriptSize);
  if (drive.cylinderBytes % 512 != 0 || drive.cylinders == 0) return 0;
  // A geometry with these cylinders: 63 sectors a track when the size allows, else one.
  uint32_t cylinderSectors = drive.cylinderBytes / 512;
  DiskGeometry geometry;
  geometry.sectors = cylinderSectors % 63 == 0 ? 63 : 1;
  geometry.heads = cylinderSectors / geometry.sectors;
  geometry.totalSectors = static_cast<uint64_t>(drive.cylinders) * cylinderSectors;
  if (geometry.heads == 0 || geometry.cylinders() != drive.cylinders) return 0;
  // A DOS table addresses 32 bits of sectors; the tool refuses a layout beyond that, and the
  // installer learns it only when formatting fails.
  if (geometry.totalSectors > UINT32_MAX) return 0;
  TableEntry entries[PRIMARY_ENTRIES];
  std::string error;
  check(parseCylinderScript(script, geometry, entries, error) || geometry.cylinders() < 2);
  return 0;
}
