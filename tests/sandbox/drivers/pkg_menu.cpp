// Test driver: the package menu on a real terminal, for a directory of package files.
//   pkg_menu DIR   scans DIR, runs the menu, then prints the outcome and the selection
#include <cstdio>

#include "packages/catalogue.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  PackageCatalogue catalogue;
  if (!catalogue.scan(argv[1])) return 1;
  bool install = catalogue.runMenu();
  printf("\nmenu: %s;", install ? "install" : "cancel");
  for (const CataloguePackage* p : catalogue.entries)
    if (p->selected) printf(" %s", p->name.c_str());
  printf("\n");
  fflush(stdout);
  return 0;
}
