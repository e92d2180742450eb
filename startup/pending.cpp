// Temporary stand-ins, weak so that each real definition replaces its stand-in as the
// subsystems land. Removed once every subsystem is in.
#include <cstdarg>
#include <cstdio>
#include <sys/types.h>
#include "console/progress.h"
#include "console/prompts.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "disk/bootrecord.h"
#include "disk/drives.h"
#include "disk/filesystems.h"
#include "disk/modules.h"
#include "disk/partition.h"
#include "disk/prepare.h"
#include "disk/runner.h"
#include "disk/snapshot.h"
#include "modes/cdrom.h"
#include "modes/floppy.h"
#include "netinstall/remote.h"
#include "packages/catalogue.h"
#include "packages/installrunner.h"
#include "startup/mode.h"
#include "startup/state.h"

// Every definition below is weak: when the link also has a strong definition of the same name,
// such as those in startup/state.cpp, startup/mode.cpp and startup/signals.cpp, the linker uses
// that one and drops this.
#define W __attribute__((weak))

// Starts as in startup/state.cpp, with the abort handler armed and tool output on /dev/tty9,
// whichever definition is linked.
W volatile sig_atomic_t installFinished = 0;
W char toolOutputDevice[20] = "/dev/tty9";
W Terminal consoleTerminal;
// With these empty bodies SIGINT and SIGCHLD do nothing and waitForEnter returns at once, while
// selectMode leaves installerMain to go straight to its reboot.
W void abortHandler(int) {}
W void childReaper(int) {}
W void waitForEnter() {}
W void selectMode(DriveInfo&, int, char**) {}

// A terminal that is not raw and has nothing saved; its methods and the screen helpers below do
// nothing.
W Terminal::Terminal() : saved(), raw(false) {}
W void Terminal::setRaw() {}
W void Terminal::restore() {}
W void setAttributes(int) {}
W void clearLine() {}
W void showCursor(bool) {}
W void clearScreen() {}
W void moveCursor(int, int) {}
W void printLine(const char*, int, bool) {}
W void printLines(const char*, bool) {}
W void printWrapped(const char*, bool) {}
W void waitForKey(int) {}
// askYesNo, askKeepConfig and confirmErase all answer false.
W bool askYesNo(const char*) { return false; }
W void showBanner(const char*) {}
W bool askKeepConfig() { return false; }
W bool confirmErase() { return false; }
W void startProgress(const char*) {}
W void stopProgress() {}
W void progressTick(int) {}

// -1 means no tool process; the launchers below report failure as nullptr or -1.
W pid_t toolPid = -1;
W FILE* pipeToTool(const char*, ...) { return nullptr; }
W FILE* pipeFromTool(const char*, ...) { return nullptr; }
W int closeToolPipe(FILE*) { return -1; }
W int runTool(const char*, const char*, ...) { return -1; }
W int runToolArgv(const char*, const char*, char* const[]) { return -1; }
W void setGeometry(DriveInfo&, uint32_t, uint32_t) {}
W bool parseDriveLine(const char*, DriveInfo&) { return false; }
// No drive is listed or found, and partitionDrive, formatDrive and the boot sector and
// configuration writers all return false.
W DriveInfo* scanDrives() { return nullptr; }
// The device path is returned as its own description.
W const char* driveDescription(const char* device) { return device; }
W bool findHardDrive(DriveInfo&) { return false; }
W bool mountSystem(const char*, const char*, bool) { return false; }
W std::string partitionScript(const DriveInfo&, unsigned) { return std::string(); }
W bool partitionDrive(const DriveInfo&) { return false; }
W bool formatDrive(const DriveInfo&) { return false; }
W void finishInstallation(const DriveInfo&) {}
W void applyBootProgram(unsigned char*) {}
W bool readBootSector(const char*, unsigned char*) { return false; }
W bool writeBootSector(const char*, const unsigned char*) { return false; }
W bool installBootProgram(const char*) { return false; }
W bool writeFstab(const DriveInfo&, const char*) { return false; }
W bool writeLiloConf(const DriveInfo&, const char*) { return false; }
W Snapshot* captureTree(const char*) { return nullptr; }
W bool restoreTree(Snapshot*) { return false; }
W void freeSnapshot(Snapshot*) {}
W bool prepareDisk(const DriveInfo&, bool) { return false; }
// Each module list holds only its terminating nullptr.
W extern const char* const storageModules[] = {nullptr};
W extern const char* const usbModules[] = {nullptr};
W void loadModules(const char* const*) {}

W CataloguePackage::~CataloguePackage() {}
// Three fixed names in a fixed order.
W extern const char* const priorityPackages[3] = {"system", "ppp", "dhcp"};
W PackageCatalogue::PackageCatalogue() : cursor(0), rowsPerColumn(0) {}
W PackageCatalogue::~PackageCatalogue() {}
W bool PackageCatalogue::scan(const char*) { return false; }
// find misses every name, returning NOT_FOUND.
W unsigned PackageCatalogue::find(const std::string&) const { return NOT_FOUND; }
W void PackageCatalogue::selectAll(bool) {}
W void PackageCatalogue::orderedSelection(std::list<PackageFile*>& out) { out.clear(); }
W bool PackageCatalogue::runMenu() { return false; }
W void PackageCatalogue::drawEntry(unsigned) {}
W void PackageCatalogue::drawAll() {}
W void PackageCatalogue::drawInfo() {}
W void PackageCatalogue::toggle(unsigned) {}
W void PackageCatalogue::selectMinimum() {}
W FILE* startInstall(const char*, bool) { return nullptr; }
W void installChild(const char*, bool) {}

W bool remoteInstall(DriveInfo&) { return false; }
// With size 0 the buffer is left alone; otherwise it holds an empty string.
W void readDiskLabel(char* buffer, unsigned size) { if (size) buffer[0] = 0; }
W bool writeReceivedFile(InstallClient&, const char*) { return false; }
W bool streamToInstaller(InstallClient&, const char*, bool) { return false; }

// The four IDE whole-drive paths, hda to hdd.
W extern const char* const cdromDevices[4] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd"};
W bool installFromCdrom(DriveInfo&) { return false; }
W bool installCdromSoftware(DriveInfo&) { return false; }
// Twelve entries, all nullptr.
W extern const char* const mediumDevices[12] = {nullptr};
// Empty and unloaded: load fails and read returns 0 bytes.
W MemoryFile::MemoryFile() : size(0), pos(0), data(nullptr) {}
W MemoryFile::~MemoryFile() {}
W bool MemoryFile::load(const char*) { return false; }
W uint32_t MemoryFile::read(void*, uint32_t) { return 0; }
W void MemoryFile::release() {}
