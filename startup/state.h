// Process-wide run state shared by every subsystem: the drive record, the abort switch,
// the tool output device and the console terminal.
#pragma once
#include <csignal>
#include <cstdint>

// The hard drive the system is installed on. Callers copy it whole.
struct DriveInfo {
  char device[32];         // whole-drive path, NUL-terminated ("/dev/hda")
  uint32_t cylinders;      // from the drive listing
  uint32_t cylinderBytes;  // heads * sectors * 512, in 32 bits
  bool twoPartitions;      // cylinders > 1023: boot partition plus root partition
  bool journal;            // size above 40 MiB: root made with a journal, mounted as ext3
};

class Terminal;

// Switches the abort handler off once set; read in signal context.
extern volatile sig_atomic_t installFinished;
// Where tools write what the user need not see: "/dev/tty9", or "/dev/null" on a serial console.
extern char toolOutputDevice[20];
// The one process-wide terminal object; never destroyed.
extern Terminal consoleTerminal;

void abortHandler(int signal);
void childReaper(int signal);
void waitForEnter();
