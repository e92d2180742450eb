// The package files of a medium, their selection, their installation order, and the menu.
#pragma once
#include <list>
#include <string>
#include <vector>
#include "packages/pkglib.h"

class CataloguePackage : public PackageFile {
public:
  ~CataloguePackage() override;
  bool selected = false;
};

extern const char* const priorityPackages[3];

class PackageCatalogue {
public:
  static const unsigned NOT_FOUND = ~0u;

  PackageCatalogue();
  ~PackageCatalogue();
  PackageCatalogue(const PackageCatalogue&) = delete;
  PackageCatalogue& operator=(const PackageCatalogue&) = delete;

  unsigned size() const { return (unsigned)entries.size(); }
  bool scan(const char* directory);
  unsigned find(const std::string& name) const;
  void selectAll(bool redraw);
  void orderedSelection(std::list<PackageFile*>& out);

  // The selection menu.
  bool runMenu();
  void drawEntry(unsigned i);
  void drawAll();
  void drawInfo();
  void toggle(unsigned i);
  void selectMinimum();

  std::vector<CataloguePackage*> entries;
  unsigned cursor;
  unsigned rowsPerColumn;

  // Menu state beyond three columns: more than 42 packages scroll by whole columns.
  static const unsigned MENU_ROWS = 14;     // rows 7 to 20
  static const unsigned MENU_COLUMNS = 3;   // visible at once, 26 characters apart
  unsigned firstColumn = 0;                 // leftmost visible column
  bool infoTall = false;                    // the last description reached row 24
  // Which column of entries the cursor's column needs to be visible; true when it changed.
  bool scrollToCursor();
};
