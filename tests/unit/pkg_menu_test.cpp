// The package menu at byte level: what it prints and how it reacts to every key.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <functional>
#include <unistd.h>

#include "packages/catalogue.h"

namespace {

const std::string ESC = "\x1b";

std::string mv(int column, int row) {
  return ESC + "[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// One check box as drawEntry prints it.
std::string box(int column, int row, bool selected, const std::string& name, bool cursor) {
  std::string s = mv(column, row) + " ";
  if (cursor) s += ESC + "[m" + ESC + "[7m";
  s += std::string(" [") + (selected ? "X" : " ") + "] " + name + " ";
  if (cursor) s += ESC + "[m";
  return s;
}

std::string info(const std::string& line, const std::string& description) {
  std::string s;
  for (int row = 21; row <= 23; row++) s += mv(0, row) + ESC + "[2K";
  return s + mv(0, 21) + line + "\n" + description;
}

// "name" or "name:dep1,dep2"; every package gets the description "About <name>."
void fill(PackageCatalogue& c, const std::vector<std::string>& descs) {
  for (const std::string& desc : descs) {
    CataloguePackage* p = new CataloguePackage;
    size_t colon = desc.find(':');
    p->name = desc.substr(0, colon);
    p->version = "1";
    p->description = "About " + p->name + ".";
    if (colon != std::string::npos) {
      std::string deps = desc.substr(colon + 1);
      for (size_t pos = 0; pos <= deps.size();) {
        size_t end = deps.find(',', pos);
        if (end == std::string::npos) end = deps.size();
        p->dependencies.push_back(PackageDep{deps.substr(pos, end - pos)});
        pos = end + 1;
      }
    }
    c.entries.push_back(p);
  }
}

struct MenuRun {
  bool result;
  std::string output;
};

// runMenu with the given keys on standard input (then end of input), standard output captured.
MenuRun runMenu(PackageCatalogue& c, const std::string& keys) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], keys.data(), keys.size()), (ssize_t)keys.size());
  close(fds[1]);
  int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  __fpurge(stdin);
  clearerr(stdin);
  testing::internal::CaptureStdout();
  bool result = c.runMenu();
  fflush(stdout);
  MenuRun r{result, testing::internal::GetCapturedStdout()};
  dup2(saved, 0);
  close(saved);
  __fpurge(stdin);
  clearerr(stdin);
  return r;
}

std::string capture(const std::function<void()>& draw) {
  testing::internal::CaptureStdout();
  draw();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string selected(const PackageCatalogue& c) {
  std::string s;
  for (const CataloguePackage* p : c.entries) s += p->selected ? "X" : ".";
  return s;
}

TEST(PkgMenu, StartSequenceAndLeaving) {
  PackageCatalogue c;
  fill(c, {"system", "ppp", "web:system,ppp"});
  c.entries[2]->selected = true;  // as a defaults file would leave it
  MenuRun r = runMenu(c, "q");
  EXPECT_FALSE(r.result);
  std::string expected = ESC + "[2J" + ESC + "[H" + ESC + "[?25l" + ESC + "[m" + ESC + "[1m" +
                         std::string(16, ' ') + "Welcome to Varnholt Router Software installation\n" +
                         std::string(40, ' ') + "\n" + ESC + "[m" +
                         "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. \n"
                         "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to \n"
                         "cancel and reboot. \n";
  // First with the selection found, then the minimum.
  expected += box(0, 7, false, "system", true) + box(26, 7, false, "ppp", false) +
              box(52, 7, true, "web", false);
  expected += box(0, 7, true, "system", true) + box(26, 7, false, "ppp", false) +
              box(52, 7, false, "web", false);
  expected += info("system (depends on nothing):", "About system. \n");
  expected += mv(0, 25) + ESC + "[?25h";
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(c.rowsPerColumn, 1u);
  EXPECT_EQ(selected(c), "X..");
}

TEST(PkgMenu, DrawEntryAndInfo) {
  PackageCatalogue c;
  fill(c, {"system", "ppp", "dhcp", "web:system,ppp", "x"});
  c.rowsPerColumn = 2;
  c.cursor = 3;
  c.entries[3]->selected = true;
  EXPECT_EQ(capture([&] { c.drawEntry(3); }), box(26, 8, true, "web", true));
  EXPECT_EQ(capture([&] { c.drawEntry(4); }), box(52, 7, false, "x", false));
  EXPECT_EQ(capture([&] { c.drawInfo(); }),
            info("web (depends on system, ppp):", "About web. \n"));
  c.cursor = 4;
  // Dependencies are listed whether or not they are in the catalogue.
  c.entries[4]->dependencies.push_back(PackageDep{"elsewhere"});
  EXPECT_EQ(capture([&] { c.drawInfo(); }), info("x (depends on elsewhere):", "About x. \n"));
  c.cursor = 1;
  EXPECT_EQ(capture([&] { c.drawInfo(); }), info("ppp (depends on nothing):", "About ppp. \n"));
}

TEST(PkgMenu, KeyTable) {
  struct Row {
    const char* keys;
    bool result;
    unsigned cursor;
    const char* selection;  // of system p1..p6 after the keys
  } rows[] = {
      {"q", false, 0, "X......"},
      {"Q", false, 0, "X......"},
      {"i", true, 0, "X......"},
      {"I", true, 0, "X......"},
      {"", false, 0, "X......"},  // end of input: nothing to install
      {"\x1bq", false, 0, "X......"},
      {"\x1bi", true, 0, "X......"},
      {"\x1b", false, 0, "X......"},
      {"\x1b[", false, 0, "X......"},
      {"\x1b[Bq", false, 1, "X......"},
      {"\x1b[B\x1b[Aq", false, 0, "X......"},
      {"\x1b[Cq", false, 3, "X......"},
      {"\x1b[C\x1b[Dq", false, 0, "X......"},
      {"\x1b[Zq", false, 0, "X......"},
      {"\x1b[nq", false, 0, "X......"},   // the third character is used up
      {"\x1b[nnq", false, 1, "X......"},
      {"\x1bnq", false, 1, "X......"},    // ESC then another key: that key counts
      {"nnq", false, 2, "X......"},
      {"NNPq", false, 1, "X......"},
      {"pq", false, 0, "X......"},        // no move above the first
      {"nnnnnnnnq", false, 6, "X......"}, // nor past the last
      {"\x1b[D" "q", false, 0, "X......"},
      {"nnnn\x1b[Cq", false, 4, "X......"}, // 4 + 3 is not below 7
      {"\x1b[C\x1b[Cq", false, 6, "X......"},
      {"aq", false, 0, "XXXXXXX"},
      {"Aq", false, 0, "XXXXXXX"},
      {"amq", false, 0, "X......"},
      {"aMq", false, 0, "X......"},
      {"n q", false, 1, "XX....."},
      {"n  q", false, 1, "X......"},
      {" q", false, 0, "X......"},        // system stays selected
      {"xyz\r\n\tq", false, 0, "X......"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.keys)));
    PackageCatalogue c;
    fill(c, {"system", "p1", "p2", "p3", "p4", "p5", "p6"});
    MenuRun r = runMenu(c, row.keys);
    EXPECT_EQ(r.result, row.result);
    EXPECT_EQ(c.cursor, row.cursor);
    EXPECT_EQ(selected(c), row.selection);
    EXPECT_EQ(c.rowsPerColumn, 3u);
    // Whatever happened, the menu ends at row 25 with the cursor shown again.
    std::string tail = mv(0, 25) + ESC + "[?25h";
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
  }
}

TEST(PkgMenu, SevenPackagesInThreeColumns) {
  PackageCatalogue c;
  fill(c, {"system", "p1", "p2", "p3", "p4", "p5", "p6"});
  c.rowsPerColumn = 3;
  c.cursor = 0;
  std::string all = capture([&] { c.drawAll(); });
  std::string expected = box(0, 7, false, "system", true) + box(0, 8, false, "p1", false) +
                         box(0, 9, false, "p2", false) + box(26, 7, false, "p3", false) +
                         box(26, 8, false, "p4", false) + box(26, 9, false, "p5", false) +
                         box(52, 7, false, "p6", false);
  EXPECT_EQ(all, expected);
}

TEST(PkgMenu, MoveRedrawsTwoEntriesAndTheInformation) {
  PackageCatalogue c;
  fill(c, {"system", "p1", "p2", "p3", "p4", "p5", "p6"});
  std::string before = runMenu(c, "q").output;
  PackageCatalogue d;
  fill(d, {"system", "p1", "p2", "p3", "p4", "p5", "p6"});
  std::string after = runMenu(d, "\x1b[Cq").output;
  std::string head = before.substr(0, before.size() - (mv(0, 25) + ESC + "[?25h").size());
  ASSERT_EQ(after.compare(0, head.size(), head), 0);
  std::string move = after.substr(head.size());
  EXPECT_EQ(move, box(0, 7, true, "system", false) + box(26, 7, false, "p3", true) +
                      info("p3 (depends on nothing):", "About p3. \n") + mv(0, 25) + ESC + "[?25h");
}

TEST(PkgMenu, SelectionChangesRedrawEntriesOnly) {
  PackageCatalogue c;
  fill(c, {"system", "p1"});
  std::string before = runMenu(c, "q").output;
  PackageCatalogue d;
  fill(d, {"system", "p1"});
  std::string after = runMenu(d, "aq").output;
  std::string head = before.substr(0, before.size() - (mv(0, 25) + ESC + "[?25h").size());
  EXPECT_EQ(after.substr(head.size()), box(0, 7, true, "system", true) + box(26, 7, true, "p1", false) +
                                           mv(0, 25) + ESC + "[?25h");
}

TEST(PkgMenu, ToggleRules) {
  PackageCatalogue c;
  fill(c, {"system", "a:b", "b:c", "c", "lone:system,elsewhere"});
  // Selecting a selects the chain b, c.
  c.toggle(1);
  EXPECT_EQ(selected(c), ".XXX.");
  // Deselecting c deselects b (which needs c) but not a (which needs only b).
  c.toggle(3);
  EXPECT_EQ(selected(c), ".X...");
  // A dependency outside the catalogue is ignored; system comes along.
  c.toggle(4);
  EXPECT_EQ(selected(c), "XX..X");
  // system cannot be deselected directly.
  c.toggle(0);
  EXPECT_EQ(selected(c), "XX..X");
  // Deselecting b: a needs b, so a goes too; the pass also looks at system.
  c.toggle(2);
  EXPECT_EQ(selected(c), "XXXXX");
  c.toggle(2);
  EXPECT_EQ(selected(c), "X..XX");
}

TEST(PkgMenu, MinimumIgnoresDependencies) {
  PackageCatalogue c;
  fill(c, {"web:system", "system"});
  c.rowsPerColumn = 1;
  c.entries[0]->selected = true;
  capture([&] { c.selectMinimum(); });
  EXPECT_EQ(selected(c), ".X");
}

TEST(PkgMenu, OnePackageNoMoves) {
  PackageCatalogue c;
  fill(c, {"system"});
  MenuRun r = runMenu(c, "\x1b[A\x1b[B\x1b[C\x1b[Dpnq");
  EXPECT_EQ(c.cursor, 0u);
  PackageCatalogue d;
  fill(d, {"system"});
  std::string plain = runMenu(d, "q").output;
  EXPECT_EQ(r.output, plain);
}

TEST(PkgMenu, LongNamesAreCutToTheirColumn) {
  PackageCatalogue c;
  fill(c, {"system", "a-very-long-package-name-indeed"});
  c.rowsPerColumn = 1;
  c.cursor = 0;
  EXPECT_EQ(capture([&] { c.drawEntry(1); }), box(26, 7, false, "a-very-long-packag~", false));
  std::string s = capture([&] { c.drawEntry(1); });
  EXPECT_LE(s.size() - mv(26, 7).size(), 26u);
  c.cursor = 1;
  EXPECT_NE(capture([&] { c.drawInfo(); }).find("a-very-long-package-name-indeed (depends on"),
            std::string::npos);
}

TEST(PkgMenu, LongDescriptionsStayInTheInformationArea) {
  PackageCatalogue c;
  fill(c, {"system", "p1"});
  std::string words;
  for (int i = 0; i < 100; i++) words += "word" + std::to_string(i) + " ";
  c.entries[0]->description = words;
  c.rowsPerColumn = 1;
  std::string tall = capture([&] { c.drawInfo(); });
  // Rows 22 to 24 at most: three lines after the information line.
  size_t newlines = 0;
  for (char ch : tall) newlines += ch == '\n';
  EXPECT_EQ(newlines, 4u);
  c.cursor = 1;
  std::string next = capture([&] { c.drawInfo(); });
  // Row 24 from the tall description is cleared before the short one is drawn.
  EXPECT_NE(next.find(mv(0, 24) + ESC + "[2K"), std::string::npos);
}

TEST(PkgMenu, MoreThanFortyTwoPackagesScrollByColumns) {
  PackageCatalogue c;
  std::vector<std::string> descs = {"system"};
  for (int i = 1; i < 50; i++) descs.push_back("p" + std::to_string(i));
  fill(c, descs);
  MenuRun r = runMenu(c, "q");
  EXPECT_EQ(c.rowsPerColumn, 14u);
  // No entry is ever drawn below row 20.
  for (int row = 21; row <= 25; row++)
    for (int col : {0, 26, 52}) EXPECT_EQ(r.output.find(mv(col, row) + " "), std::string::npos);
  EXPECT_NE(r.output.find(mv(78, 6) + ">>"), std::string::npos);
  // Entry 42 (p42) is in the fourth column: off screen at first, reachable by moving right.
  EXPECT_EQ(r.output.find(" p42 "), std::string::npos);
  PackageCatalogue d;
  fill(d, descs);
  MenuRun s = runMenu(d, "\x1b[C\x1b[C\x1b[Cq");
  EXPECT_EQ(d.cursor, 42u);
  EXPECT_NE(s.output.find(box(52, 7, false, "p42", true)), std::string::npos);
  EXPECT_NE(s.output.find(mv(0, 6) + "<<"), std::string::npos);
}

}  // namespace
