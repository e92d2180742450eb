// The full-screen package selection menu: check boxes in columns, an information area, keys.
#include <cstdio>
#include <cerrno>
#include <string>
#include <vector>

#include "console/screen.h"
#include "console/terminal.h"
#include "packages/catalogue.h"

namespace {

const char* const HELP_TEXT =
    "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. Select all with "
    "'a', minimum with 'm'. Press 'i' to install locally or 'q' to cancel and reboot.";
const unsigned COLUMN_WIDTH = 26;
const unsigned FIRST_ROW = 7;
const unsigned INFO_ROW = 21;
// A name wider than this would run into the next column; it is cut and marked with "~" (the
// information line still shows it in full).
const size_t NAME_WIDTH = 19;
// The description may use rows 22 to 24; a fourth line would reach row 25, and a line break
// there scrolls the whole screen.
const unsigned DESCRIPTION_LINES = 3;
const size_t INFO_WIDTH = 80;

}  // namespace

bool PackageCatalogue::scrollToCursor() {
  if (rowsPerColumn == 0) return false;
  unsigned column = cursor / rowsPerColumn;
  unsigned old = firstColumn;
  if (column < firstColumn) firstColumn = column;
  if (column >= firstColumn + MENU_COLUMNS) firstColumn = column - (MENU_COLUMNS - 1);
  return old != firstColumn;
}

void PackageCatalogue::drawEntry(unsigned i) {
  if (i >= entries.size() || rowsPerColumn == 0) return;
  unsigned column = i / rowsPerColumn;
  if (column < firstColumn || column >= firstColumn + MENU_COLUMNS) return;
  moveCursor((int)((column - firstColumn) * COLUMN_WIDTH), (int)(i % rowsPerColumn + FIRST_ROW));
  printf(" ");
  if (i == cursor) setAttributes(2);
  std::string name = entries[i]->name;
  if (name.size() > NAME_WIDTH) name = name.substr(0, NAME_WIDTH - 1) + "~";
  printf(" [%c] %s ", entries[i]->selected ? 'X' : ' ', name.c_str());
  if (i == cursor) setAttributes(0);
}

void PackageCatalogue::drawAll() {
  for (unsigned i = 0; i < entries.size(); i++) drawEntry(i);
}

// Only with more than 42 packages: the entry rows are cleared and refilled for the visible
// columns, and row 6 shows "<<" / ">>" where more columns lie beyond the screen.
static void redrawColumns(PackageCatalogue& cat) {
  for (unsigned row = 6; row < FIRST_ROW + PackageCatalogue::MENU_ROWS; row++) {
    moveCursor(0, (int)row);
    clearLine();
  }
  unsigned columns = (cat.size() + cat.rowsPerColumn - 1) / cat.rowsPerColumn;
  if (cat.firstColumn > 0) {
    moveCursor(0, 6);
    printf("<<");
  }
  if (cat.firstColumn + PackageCatalogue::MENU_COLUMNS < columns) {
    moveCursor(78, 6);
    printf(">>");
  }
  cat.drawAll();
}

void PackageCatalogue::drawInfo() {
  if (cursor >= entries.size()) return;
  for (unsigned row = INFO_ROW; row <= INFO_ROW + 2; row++) {
    moveCursor(0, (int)row);
    clearLine();
  }
  if (infoTall) {
    moveCursor(0, (int)INFO_ROW + 3);
    clearLine();
    infoTall = false;
  }
  moveCursor(0, (int)INFO_ROW);
  const CataloguePackage* p = entries[cursor];
  std::string line = p->name + " (depends on ";
  if (p->dependencies.empty()) line += "nothing";
  for (size_t k = 0; k < p->dependencies.size(); k++)
    line += (k ? ", " : "") + p->dependencies[k].name;
  line += "):";
  // A longer line would wrap into the description's rows.
  if (line.size() > INFO_WIDTH) line = line.substr(0, INFO_WIDTH - 1) + "~";
  printf("%s\n", line.c_str());
  std::vector<std::string> lines = wrapText(p->description.c_str());
  if (lines.size() >= DESCRIPTION_LINES) infoTall = true;
  if (lines.size() <= DESCRIPTION_LINES) {
    printWrapped(p->description.c_str(), false);
  } else {
    for (unsigned k = 0; k < DESCRIPTION_LINES; k++)
      printLine(lines[k].data(), (int)lines[k].size(), false);
  }
}

void PackageCatalogue::toggle(unsigned i) {
  if (i >= entries.size()) return;
  CataloguePackage* p = entries[i];
  if (p->selected) {
    if (p->name == "system") return;
    p->selected = false;
    for (CataloguePackage* q : entries)
      if (q->requires(*p)) q->selected = false;
    return;
  }
  p->selected = true;
  for (const PackageDep& d : p->dependencies) {
    unsigned j = find(d.name);
    if (j != NOT_FOUND && !entries[j]->selected) toggle(j);
  }
}

void PackageCatalogue::selectMinimum() {
  for (CataloguePackage* p : entries) p->selected = p->name == "system";
  drawAll();
}

// Moves the cursor when the move is possible: two entries and the information area are redrawn,
// or the visible columns when the cursor left them.
static void moveTo(PackageCatalogue& cat, unsigned target) {
  unsigned old = cat.cursor;
  cat.cursor = target;
  if (cat.scrollToCursor()) {
    redrawColumns(cat);
  } else {
    cat.drawEntry(old);
    cat.drawEntry(target);
  }
  cat.drawInfo();
}

// One character of input; EOF at the end of input. A read interrupted by a signal is repeated.
static int readKey() {
  fflush(stdout);
  for (;;) {
    int c = getchar();
    if (c != EOF || !ferror(stdin) || errno != EINTR) return c;
    clearerr(stdin);
  }
}

bool PackageCatalogue::runMenu() {
  unsigned count = size();
  if (count == 0) return false;
  rowsPerColumn = count / 3 + (count % 3 ? 1 : 0);
  // Beyond 42 packages the columns would reach the information area: keep 14 rows and scroll.
  if (rowsPerColumn > MENU_ROWS) rowsPerColumn = MENU_ROWS;
  if (cursor >= count) cursor = 0;
  firstColumn = 0;
  infoTall = false;
  scrollToCursor();
  Terminal terminal;
  terminal.setRaw();
  clearScreen();
  showCursor(true);
  setAttributes(8);
  printLines("Welcome to Varnholt Router Software installation\n", true);
  setAttributes(0);
  printWrapped(HELP_TEXT, false);
  if (count > MENU_ROWS * MENU_COLUMNS) {
    redrawColumns(*this);
  } else {
    drawAll();
  }
  selectMinimum();
  drawInfo();

  bool result = false;
  for (;;) {
    int c = readKey();
    // End of input: nobody can answer any more, so nothing is installed.
    if (c == EOF) break;
    unsigned move = 0;  // 1 up, 2 down, 3 right, 4 left
    if (c == 27) {
      c = readKey();
      if (c == EOF) break;
      if (c == '[') {
        c = readKey();
        if (c == EOF) break;
        if (c >= 'A' && c <= 'D') move = (unsigned)(c - 'A') + 1;
        c = 0;  // every other "ESC [ x" is used up and ignored
      }
    }
    if (c == 'p' || c == 'P') move = 1;
    if (c == 'n' || c == 'N') move = 2;
    unsigned r = rowsPerColumn;
    if (move == 1 && cursor > 0) moveTo(*this, cursor - 1);
    if (move == 2 && cursor + 1 < count) moveTo(*this, cursor + 1);
    if (move == 3 && cursor + r < count) moveTo(*this, cursor + r);
    if (move == 4 && cursor >= r) moveTo(*this, cursor - r);
    if (move) continue;
    if (c == 'a' || c == 'A') {
      selectAll(true);
    } else if (c == 'm' || c == 'M') {
      selectMinimum();
    } else if (c == ' ') {
      toggle(cursor);
      drawAll();
    } else if (c == 'i' || c == 'I') {
      result = true;
      break;
    } else if (c == 'q' || c == 'Q') {
      break;
    }
  }
  moveCursor(0, 25);
  terminal.restore();
  fflush(stdout);
  return result;
}
