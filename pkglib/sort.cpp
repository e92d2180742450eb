// Installation order of a list of packages: dependencies first, otherwise as given.
#include <algorithm>
#include <vector>

#include "pkglib/pkglib.h"

namespace {

struct SortState {
  std::vector<PackageInfo*> items;
  std::vector<int> mark;  // 0 not visited, 1 in progress, 2 placed
  std::vector<PackageInfo*> out;
};

// Depth first: a package is placed after everything it depends on. Meeting a package that is
// still in progress means a cycle; that edge is skipped, which breaks the cycle there.
void visit(SortState& s, size_t i) {
  if (s.mark[i]) return;
  s.mark[i] = 1;
  for (const PackageDep& d : s.items[i]->dependencies) {
    for (size_t j = 0; j < s.items.size(); j++) {
      if (s.items[j]->name == d.name) {
        if (j != i) visit(s, j);
        break;
      }
    }
  }
  s.mark[i] = 2;
  s.out.push_back(s.items[i]);
}

}  // namespace

void Repo::sortPackages(std::list<PackageInfo*>& packages, bool reverse, bool keepOrder) {
  sortCount++;
  SortState s;
  s.items.assign(packages.begin(), packages.end());
  if (!keepOrder)
    std::stable_sort(s.items.begin(), s.items.end(),
                     [](const PackageInfo* a, const PackageInfo* b) { return a->name < b->name; });
  s.mark.assign(s.items.size(), 0);
  for (size_t i = 0; i < s.items.size(); i++) visit(s, i);
  if (reverse) std::reverse(s.out.begin(), s.out.end());
  packages.assign(s.out.begin(), s.out.end());
}
