// The package menu as a user sees it: a real terminal (tmux, 80x25) driven by key presses.
// The menu touches nothing but the terminal, so its driver runs outside the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkglib/build.h"
#include "sandbox/sandbox.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// One screen row of check boxes. moveCursor's columns go to the terminal unchanged and the
// terminal counts from 1 (0 counts as 1), so menu columns 0, 26 and 52 are cells 0, 25 and 51.
std::string row(const std::vector<std::string>& boxes) {
  static const size_t cells[] = {0, 25, 51};
  std::string out;
  for (size_t i = 0; i < boxes.size(); i++) {
    out.resize(cells[i], ' ');
    out += " " + boxes[i];
  }
  return out;
}

class PkgMenuScreen : public ::testing::Test {
protected:
  void SetUp() override {
    socket = "pkgmenu" + std::to_string(getpid());
    ASSERT_TRUE(medium.makeDir("/cd/.tree"));
    struct P {
      const char* name;
      std::vector<std::string> deps;
      const char* description;
    } packages[] = {
        {"system", {}, "The base system."},
        {"ppp", {}, "Dial-up and DSL links."},
        {"dhcp", {"system"}, "Address server for the LAN."},
        {"advanced", {"ppp"}, "Advanced routing."},
        {"web", {"system"}, "Web administration."},
    };
    for (const P& p : packages) {
      BuildOptions o;
      o.name = p.name;
      o.version = "1";
      o.depends = p.deps;
      o.description = p.description;
      std::string error;
      ASSERT_TRUE(buildPackage(medium.hostPath("/cd/.tree"),
                               medium.hostPath(std::string("/cd/") + p.name + ".qpk"), o, error))
          << error;
    }
  }
  void TearDown() override { run(tmux() + " kill-server 2>/dev/null"); }

  std::string tmux() const { return "tmux -L " + socket + " -f /dev/null"; }
  std::string screen(bool escapes = false) {
    return run(tmux() + " capture-pane -p" + (escapes ? " -e" : "") + " -t menu");
  }
  bool waitFor(const std::string& text) {
    for (int i = 0; i < 100; i++) {
      if (screen().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
  void keys(const std::string& k) {
    run(tmux() + " send-keys -t menu " + k);
    usleep(300000);
  }

  TestRoot medium{"pkgmenu"};
  std::string socket;
};

TEST_F(PkgMenuScreen, WhatTheUserSees) {
  std::string driver = TestRoot::buildDir() + "/drivers/driver_pkg_menu";
  std::string command = "sh -c '" + driver + " " + medium.hostPath("/cd") + "; sleep 30'";
  ASSERT_EQ(system((tmux() + " new-session -d -s menu -x 80 -y 25 \"" + command + "\"").c_str()), 0);
  ASSERT_TRUE(waitFor("cancel and reboot.")) << screen();
  ASSERT_TRUE(waitFor("system (depends on nothing):")) << screen();

  // Down three times to "advanced", select it (ppp follows), try right (no column there),
  // then left to "ppp".
  keys("Down Down Down Space Right Left");
  std::vector<std::string> rows = lines(screen());
  ASSERT_GE(rows.size(), 22u) << screen();
  EXPECT_EQ(rows[0], std::string(16, ' ') + "Welcome to Varnholt Router Software installation");
  EXPECT_EQ(rows[2], "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'.");
  EXPECT_EQ(rows[3], "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to");
  EXPECT_EQ(rows[4], "cancel and reboot.");
  EXPECT_EQ(rows[5], "");
  // Five packages: two rows per column, three columns.
  EXPECT_EQ(rows[6], row({" [X] system", " [ ] dhcp", " [ ] web"}));
  EXPECT_EQ(rows[7], row({" [X] ppp", " [X] advanced"}));
  for (int r = 8; r < 20; r++) EXPECT_EQ(rows[r], "") << "row " << r + 1;
  EXPECT_EQ(rows[20], "ppp (depends on nothing):");
  EXPECT_EQ(rows[21], "Dial-up and DSL links.");

  // The highlighted entry is "ppp", and only that one.
  std::vector<std::string> shown = lines(screen(true));
  ASSERT_GE(shown.size(), 8u);
  EXPECT_NE(shown[7].find("\x1b[7m [X] ppp \x1b[" ), std::string::npos) << shown[7];
  EXPECT_EQ(shown[6].find("\x1b[7m"), std::string::npos) << shown[6];

  // Install: the menu ends and reports what was chosen, in catalogue order.
  keys("i");
  ASSERT_TRUE(waitFor("menu: install; system ppp advanced")) << screen();
}

TEST_F(PkgMenuScreen, DependenciesShownAndMinimumRestored) {
  std::string driver = TestRoot::buildDir() + "/drivers/driver_pkg_menu";
  std::string command = "sh -c '" + driver + " " + medium.hostPath("/cd") + "; sleep 30'";
  ASSERT_EQ(system((tmux() + " new-session -d -s menu -x 80 -y 25 \"" + command + "\"").c_str()), 0);
  ASSERT_TRUE(waitFor("system (depends on nothing):")) << screen();
  keys("n n n n");  // to "web", in the third column
  std::vector<std::string> rows = lines(screen());
  ASSERT_GE(rows.size(), 22u);
  EXPECT_EQ(rows[20], "web (depends on system):");
  EXPECT_EQ(rows[21], "Web administration.");
  keys("a");
  rows = lines(screen());
  EXPECT_EQ(rows[6], row({" [X] system", " [X] dhcp", " [X] web"}));
  keys("m");
  rows = lines(screen());
  EXPECT_EQ(rows[6], row({" [X] system", " [ ] dhcp", " [ ] web"}));
  EXPECT_EQ(rows[7], row({" [ ] ppp", " [ ] advanced"}));
  keys("q");
  ASSERT_TRUE(waitFor("menu: cancel; system")) << screen();
}

TEST_F(PkgMenuScreen, MoreThanFortyTwoPackagesScroll) {
  // 50 packages: 14 rows per column, four columns of which three are visible at a time.
  ASSERT_TRUE(medium.makeDir("/many"));
  for (int i = 0; i < 45; i++) {
    BuildOptions o;
    char name[16];
    snprintf(name, sizeof name, "pkg%02d", i);
    o.name = name;
    o.version = "1";
    o.description = std::string("Package number ") + std::to_string(i) + ".";
    std::string error;
    ASSERT_TRUE(buildPackage(medium.hostPath("/cd/.tree"), medium.hostPath("/many/") + name + ".qpk",
                             o, error)) << error;
  }
  for (const char* n : {"system", "ppp", "dhcp", "advanced", "web"})
    ASSERT_EQ(link(medium.hostPath(std::string("/cd/") + n + ".qpk").c_str(),
                   medium.hostPath(std::string("/many/") + n + ".qpk").c_str()), 0);
  std::string driver = TestRoot::buildDir() + "/drivers/driver_pkg_menu";
  std::string command = "sh -c '" + driver + " " + medium.hostPath("/many") + "; sleep 30'";
  ASSERT_EQ(system((tmux() + " new-session -d -s menu -x 80 -y 25 \"" + command + "\"").c_str()), 0);
  ASSERT_TRUE(waitFor("system (depends on nothing):")) << screen();
  std::vector<std::string> rows = lines(screen());
  ASSERT_GE(rows.size(), 22u);
  EXPECT_EQ(rows[5], std::string(77, ' ') + ">>");
  // system, ppp, dhcp, advanced, pkg00 to pkg44, web: the first column ends with pkg09.
  EXPECT_EQ(rows[6], row({" [X] system", " [ ] pkg10", " [ ] pkg24"}));
  EXPECT_EQ(rows[19], row({" [ ] pkg09", " [ ] pkg23", " [ ] pkg37"}));
  EXPECT_EQ(rows[20], "system (depends on nothing):");
  keys("Right Right Right");
  rows = lines(screen());
  EXPECT_EQ(rows[5].substr(0, 2), "<<");
  EXPECT_EQ(rows[6], row({" [ ] pkg10", " [ ] pkg24", " [ ] pkg38"}));
  EXPECT_EQ(rows[12], row({" [ ] pkg16", " [ ] pkg30", " [ ] pkg44"}));
  EXPECT_EQ(rows[13], row({" [ ] pkg17", " [ ] pkg31", " [ ] web"}));
  EXPECT_EQ(rows[14], row({" [ ] pkg18", " [ ] pkg32"}));
  EXPECT_EQ(rows[20], "pkg38 (depends on nothing):");
  EXPECT_EQ(rows[21], "Package number 38.");
  keys("q");
  ASSERT_TRUE(waitFor("menu: cancel; system")) << screen();
}

}  // namespace
