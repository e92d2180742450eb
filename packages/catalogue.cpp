// The package files of a medium: scanning, display order, default selection, installation order.
#include "packages/catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>

CataloguePackage::~CataloguePackage() {}

// Out-of-class definitions, for uses that need an address (comparisons in templates).
const unsigned PackageCatalogue::NOT_FOUND;
const unsigned PackageCatalogue::MENU_ROWS;
const unsigned PackageCatalogue::MENU_COLUMNS;

const char* const priorityPackages[3] = {"system", "ppp", "dhcp"};

PackageCatalogue::PackageCatalogue() : cursor(0), rowsPerColumn(0) {}

PackageCatalogue::~PackageCatalogue() {
  for (CataloguePackage* p : entries) delete p;
}

static bool isPackageFileName(const char* name) {
  size_t n = strlen(name);
  return n > 3 && strcmp(name + n - 4, ".qpk") == 0;
}

// Longest "defpacks" word that is looked up; longer words can never be a package name (the
// library allows 64 characters), so they are skipped whole instead of being cut into pieces
// that might match by accident.
static const size_t MAX_WORD = 79;

static void applyDefaults(PackageCatalogue& cat, const char* directory) {
  std::string path = std::string(directory) + "/defpacks";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return;
  std::string word;
  bool tooLong = false;
  for (;;) {
    int c = getc(f);
    bool space = c == EOF || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space) {
      if (word.size() < MAX_WORD) word += (char)c;
      else tooLong = true;
      continue;
    }
    if (!word.empty() && !tooLong) {
      unsigned i = cat.find(word);
      if (i != PackageCatalogue::NOT_FOUND) cat.entries[i]->selected = true;
    }
    word.clear();
    tooLong = false;
    if (c == EOF) break;
  }
  fclose(f);
}

bool PackageCatalogue::scan(const char* directory) {
  DIR* dir = opendir(directory);
  if (!dir) {
    printf("FATAL ERROR: No packages found\n");
    return false;
  }
  while (struct dirent* d = readdir(dir)) {
    if (!isPackageFileName(d->d_name)) continue;
    CataloguePackage* p = new CataloguePackage;
    entries.push_back(p);
    if (!p->readFrom(std::string(directory) + "/" + d->d_name)) {
      printf("FATAL ERROR: Bad package %s\n", p->getFullName().c_str());
      closedir(dir);
      return false;
    }
  }
  closedir(dir);
  if (entries.empty()) {
    printf("FATAL ERROR: No packages found\n");
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const CataloguePackage* a, const CataloguePackage* b) { return a->name < b->name; });
  for (unsigned k = 0; k < 3; k++) {
    unsigned i = find(priorityPackages[k]);
    if (i == NOT_FOUND) continue;
    CataloguePackage* p = entries[i];
    entries.erase(entries.begin() + i);
    // With earlier priority packages absent the target can lie past the end (only "dhcp" and
    // "system" present: dhcp wants position 2 of a two-entry list); it then goes last.
    unsigned at = std::min<unsigned>(k, (unsigned)entries.size());
    entries.insert(entries.begin() + at, p);
  }
  applyDefaults(*this, directory);
  return true;
}

unsigned PackageCatalogue::find(const std::string& name) const {
  for (unsigned i = 0; i < entries.size(); i++)
    if (entries[i]->name == name) return i;
  return NOT_FOUND;
}

void PackageCatalogue::selectAll(bool redraw) {
  for (CataloguePackage* p : entries) p->selected = true;
  if (redraw) drawAll();
}

void PackageCatalogue::orderedSelection(std::list<PackageFile*>& out) {
  std::list<PackageInfo*> chosen;
  for (CataloguePackage* p : entries)
    if (p->selected) chosen.push_back(p);
  Repo::getRepo().sortPackages(chosen, false, true);
  out.clear();
  for (PackageInfo* p : chosen) out.push_back(static_cast<PackageFile*>(p));
}
