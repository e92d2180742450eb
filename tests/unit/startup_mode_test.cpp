// The pure decisions of start-up: who is init, the floppy request, and the mode table.
#include <gtest/gtest.h>

#include <vector>

#include "startup/entry.h"
#include "startup/mode.h"

namespace {

// The cases expect true whenever argv0 contains the lowercase text "init" anywhere:
// "/bin/reinitialise" counts, "/sbin/INIT" does not. Empty and null are false.
TEST(StartupMode, StartedAsInit) {
  struct Case {
    const char* argv0;
    bool init;
  } cases[] = {{"/sbin/init", true},      {"/sbin/initial", true}, {"init", true},
               {"/bin/reinitialise", true}, {"/bin/installer", false}, {"/sbin/INIT", false},
               {"", false},                {nullptr, false}};
  for (const Case& c : cases) EXPECT_EQ(startedAsInit(c.argv0), c.init) << (c.argv0 ? c.argv0 : "null");
}

// Per the cases, only an exact, case-sensitive "-hdd-install" in argv[1] onward counts; prefixes,
// suffixes and a missing dash do not.
TEST(StartupMode, FloppyRequest) {
  struct Case {
    std::vector<const char*> args;
    bool request;
  } cases[] = {
      {{"/sbin/init", "-hdd-install"}, true},
      {{"/sbin/init", "quiet", "-hdd-install", "x"}, true},
      {{"-hdd-install"}, false},  // argv[0] is never looked at
      {{"/sbin/init", "-hdd-installx"}, false},
      {{"/sbin/init", "-HDD-INSTALL"}, false},
      {{"/sbin/init", "hdd-install"}, false},
      {{"/sbin/init"}, false},
  };
  for (Case& c : cases) {
    std::vector<char*> argv;
    // The function takes char**, so the literals are cast. The array ends in nullptr like a real
    // argv.
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    // argc excludes the terminating nullptr.
    EXPECT_EQ(hasFloppyRequest(int(c.args.size()), argv.data()), c.request) << c.args.back();
  }
}

// Per the table, the floppy request wins over any type. Otherwise only exactly "cdrom" or "net"
// choose a mode. Padding, a carriage return, capitals or "floppy" give Unknown.
TEST(StartupMode, ModeTable) {
  struct Case {
    bool floppy;
    const char* type;
    InstallMode mode;
  } cases[] = {
      {false, "cdrom", InstallMode::Cdrom},   {false, "net", InstallMode::Net},
      {true, "cdrom", InstallMode::Floppy},   {true, "net", InstallMode::Floppy},
      {true, "", InstallMode::Floppy},        {false, "", InstallMode::Unknown},
      {false, "cdrom ", InstallMode::Unknown}, {false, "cdrom\r", InstallMode::Unknown},
      {false, "CDROM", InstallMode::Unknown}, {false, " net", InstallMode::Unknown},
      {false, "floppy", InstallMode::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseMode(c.floppy, c.type), c.mode) << c.type;
}

}  // namespace
