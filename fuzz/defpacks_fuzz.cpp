// A medium's "defpacks" file, read by the package catalogue of a directory of real packages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <set>
#include <string>
#include <sys/stat.h>

#include "fuzz/confine.h"
#include "packages/catalogue.h"
#include "pkglib/build.h"

namespace {

// The medium directory inside the scratch tmpfs, set once during initialization; it holds the five
// packages and each run's defpacks file.
std::string medium;

void check(bool condition) {
  if (!condition) abort();
}

// Builds an uncompressed package from a folder holding a single text file and writes it to the
// medium as name.qpk, with at most one dependency; any failure aborts, because later checks rely
// on all five packages being present.
void makePackage(const std::string& scratch, const char* name, const char* depends) {
  std::string source = scratch + "/src-" + name;
  if (mkdir(source.c_str(), 0755) != 0) abort();
  FILE* f = fopen((source + "/" + name + ".txt").c_str(), "w");
  if (!f) abort();
  fputs(name, f);
  fclose(f);
  BuildOptions options;
  options.name = name;
  options.version = "1";
  options.compression = "none";
  if (depends) options.depends.push_back(depends);
  std::string error;
  if (!buildPackage(source, medium + "/" + name + ".qpk", options, error)) {
    fprintf(stderr, "fuzz: %s\n", error.c_str());
    abort();
  }
}

}  // namespace

// The catalogue's menu is not part of this; it is never drawn here.
void PackageCatalogue::drawAll() {}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Confinement comes first, so every later write lands in the scratch directory.
  std::string scratch = confineFuzzer(argc, argv);
  silenceStandardOutput();
  medium = scratch + "/floppy";
  if (mkdir(medium.c_str(), 0755) != 0) abort();
  makePackage(scratch, "system", nullptr);
  makePackage(scratch, "ppp", "system");
  makePackage(scratch, "dhcp", "system");
  makePackage(scratch, "web", "ppp");
  makePackage(scratch, "advanced", "web");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Each run writes defpacks again, so the scan sees only this input.
  FILE* f = fopen((medium + "/defpacks").c_str(), "w");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);

  // The words as white space separates them; longer than 79 characters they name nothing.
  std::set<std::string> words;
  std::string word;
  // The loop runs one step past the end with a pretend space, so a last word without trailing
  // white space is still counted; for example, the input "ppp" gives the set {ppp}.
  for (size_t i = 0; i <= text.size(); i++) {
    char c = i < text.size() ? text[i] : ' ';
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty() && word.size() <= 79) words.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }

  PackageCatalogue catalogue;
  check(catalogue.scan(medium.c_str()));
  check(catalogue.size() == 5);
  check(catalogue.entries[0]->name == "system" && catalogue.entries[1]->name == "ppp" &&
        catalogue.entries[2]->name == "dhcp");
  unsigned selected = 0;
  for (CataloguePackage* p : catalogue.entries) {
    // A package is selected exactly when its name appears among the words of the defpacks file.
    check(p->selected == (words.count(p->name) != 0));
    if (p->selected) selected++;
  }
  std::list<PackageFile*> order;
  catalogue.orderedSelection(order);
  // The ordered selection must hold as many packages as were counted as selected.
  check(order.size() == selected);
  std::set<std::string> seen;
  for (PackageFile* p : order) {
    // Each package comes after what it needs, when that is chosen too.
    for (const PackageDep& d : p->dependencies)
      if (words.count(d.name)) check(seen.count(d.name) != 0);
    seen.insert(p->name);
  }
  return 0;
}
