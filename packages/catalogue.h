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
};
