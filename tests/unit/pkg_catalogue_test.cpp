// The catalogue of a medium's package files: scanning, display order, defaults, install order.
#include <gtest/gtest.h>

#include "packages/catalogue.h"
#include "pkg_support.h"
#include "pkglib/build.h"

using namespace pkgtest;

namespace {

// A directory of package files: "name" or "name:dep1,dep2" each, file name = name + ".qpk".
struct Medium {
  // Temporary directory holding the package files; its ".tree" subdirectory stays empty and is the
  // source tree for every package built here.
  std::string dir;
  explicit Medium(const std::vector<std::string>& descs) {
    dir = makeTempDir("medium");
    mkdirs(dir + "/.tree");
    // With no colon, find gives npos and substr keeps the whole string, so "web" becomes "web.qpk"
    // and "web:system" also becomes "web.qpk".
    for (const std::string& s : descs) add(s, s.substr(0, s.find(':')) + ".qpk");
  }
  ~Medium() { removeTree(dir); }
  // The file name is separate from the package name so that tests can add a duplicate package or a
  // file with another suffix.
  void add(const std::string& desc, const std::string& fileName) {
    BuildOptions o;
    size_t colon = desc.find(':');
    o.name = desc.substr(0, colon);
    o.version = "1";
    o.description = "The " + o.name + " package";
    if (colon != std::string::npos) {
      std::string deps = desc.substr(colon + 1);
      // Running while pos <= size means a trailing comma or an empty list gives an empty name. For
      // "a,b": "a" is taken from 0 to 1, "b" from 2 to 3, then pos is 4, which is past the end,
      // and the loop stops.
      for (size_t pos = 0; pos <= deps.size();) {
        size_t end = deps.find(',', pos);
        if (end == std::string::npos) end = deps.size();
        o.depends.push_back(deps.substr(pos, end - pos));
        pos = end + 1;
      }
    }
    std::string error;
    // A failed build is recorded but does not stop the test, so later expectations report what the
    // scan made of the medium.
    if (!buildPackage(dir + "/.tree", dir + "/" + fileName, o, error)) ADD_FAILURE() << error;
  }
};

std::string names(const PackageCatalogue& c) {
  std::string out;
  for (const CataloguePackage* p : c.entries) out += (out.empty() ? "" : " ") + p->name;
  return out;
}

std::string selectedNames(const PackageCatalogue& c) {
  std::string out;
  for (const CataloguePackage* p : c.entries)
    if (p->selected) out += (out.empty() ? "" : " ") + p->name;
  return out;
}

struct ScanResult {
  bool ok;
  std::string output;
};

// scan prints through stdio, so stdout is flushed before the capture ends; otherwise buffered text
// could be missing from the output.
ScanResult scan(PackageCatalogue& c, const std::string& dir) {
  testing::internal::CaptureStdout();
  bool ok = c.scan(dir.c_str());
  fflush(stdout);
  return {ok, testing::internal::GetCapturedStdout()};
}

// The rows show fixed slots rather than relative ones: system goes to index 0, ppp to 1 and dhcp
// to 2 when the catalogue is long enough, and the rest follow in byte order. A slot past the end
// is not kept, so dhcp alone lands at 0.
TEST(PkgCatalogue, ScanTable) {
  struct Row {
    const char* name;
    std::vector<std::string> packages;
    bool ok;
    const char* order;
  } rows[] = {
      {"priority order", {"web", "system", "dhcp", "ppp", "advanced"}, true, "system ppp dhcp advanced web"},
      {"no ppp: dhcp still goes to position 2", {"dhcp", "system", "web"}, true, "system web dhcp"},
      {"no system: ppp goes to position 1", {"ppp", "alpha", "beta"}, true, "alpha ppp beta"},
      {"beyond the end: dhcp and system only", {"dhcp", "system"}, true, "system dhcp"},
      {"beyond the end: dhcp alone", {"dhcp"}, true, "dhcp"},
      {"byte order, prefix first", {"web-extra", "Web", "web", "a"}, true, "Web a web web-extra"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Medium m(r.packages);
    PackageCatalogue c;
    ScanResult s = scan(c, m.dir);
    EXPECT_EQ(s.ok, r.ok);
    EXPECT_EQ(s.output, "");
    EXPECT_EQ(names(c), r.order);
    // A successful scan with no defaults file selects nothing and puts the cursor on the first
    // entry.
    EXPECT_EQ(selectedNames(c), "");
    EXPECT_EQ(c.cursor, 0u);
  }
}

// Neither "system.QPK" nor "web.qpk.old" counts as a package, so the medium is treated as empty.
TEST(PkgCatalogue, SuffixIsCaseSensitive) {
  Medium m({});
  m.add("system", "system.QPK");
  m.add("web", "web.qpk.old");
  PackageCatalogue c;
  ScanResult s = scan(c, m.dir);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.output, "FATAL ERROR: No packages found\n");
}

// Only the suffix of the file name matters; the package name "only" comes from the metadata inside
// the file.
TEST(PkgCatalogue, FileNamedExactlySuffixIsAPackage) {
  Medium m({});
  m.add("only", ".qpk");
  PackageCatalogue c;
  ScanResult s = scan(c, m.dir);
  EXPECT_TRUE(s.ok) << s.output;
  EXPECT_EQ(names(c), "only");
  EXPECT_EQ(c.entries[0]->path, m.dir + "/.qpk");
}

TEST(PkgCatalogue, MissingDirectory) {
  PackageCatalogue c;
  // A missing directory gets the same message as a directory without packages.
  ScanResult s = scan(c, "/tmp/pkgtest-does-not-exist");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.output, "FATAL ERROR: No packages found\n");
}

TEST(PkgCatalogue, BadPackageNamesTheFile) {
  Medium m({"system"});
  writeFile(m.dir + "/broken.qpk", "this is not a package at all, only some text");
  PackageCatalogue c;
  ScanResult s = scan(c, m.dir);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.output, "FATAL ERROR: Bad package " + m.dir + "/broken.qpk\n");
}

// Of the defaults lines, only "web" names a catalogued package. The unknown name, the line with
// "ppp" followed by extra characters and the 300-character line select nothing.
TEST(PkgCatalogue, DefpacksSelectsKnownNamesOnly) {
  Medium m({"system", "web", "ppp"});
  writeFile(m.dir + "/defpacks",
            "web\nnothere\n\t  ppp" + std::string(77, 'x') + "\n" + std::string(300, 'y') + " \n");
  PackageCatalogue c;
  ASSERT_TRUE(scan(c, m.dir).ok);
  EXPECT_EQ(selectedNames(c), "web");
}

TEST(PkgCatalogue, FindGivesTheFirstOfTwo) {
  Medium m({"system", "web"});
  m.add("web", "web-again.qpk");
  PackageCatalogue c;
  ASSERT_TRUE(scan(c, m.dir).ok);
  EXPECT_EQ(names(c), "system web web");
  // The duplicate "web" is kept, and find returns the lower index; a prefix such as "we" does not
  // match.
  EXPECT_EQ(c.find("web"), 1u);
  EXPECT_EQ(c.find("nothere"), PackageCatalogue::NOT_FOUND);
  EXPECT_EQ(c.find("we"), PackageCatalogue::NOT_FOUND);
}

TEST(PkgCatalogue, OrderedSelection) {
  Medium m({"system", "web:advanced,system", "advanced:ppp", "ppp:system", "dhcp"});
  PackageCatalogue c;
  ASSERT_TRUE(scan(c, m.dir).ok);
  EXPECT_EQ(names(c), "system ppp dhcp advanced web");
  std::list<PackageFile*> out;
  // The leftover element shows that orderedSelection replaces the list rather than appending to
  // it.
  out.push_back(nullptr);  // emptied first

  unsigned long before = Repo::getRepo().sortCount;
  c.orderedSelection(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Repo::getRepo().sortCount, before + 1) << "the empty selection still asks for the order";

  // Indexes follow the display order checked just above.
  c.entries[4]->selected = true;  // web
  c.entries[3]->selected = true;  // advanced
  c.entries[0]->selected = true;  // system
  c.orderedSelection(out);
  std::string order;
  for (PackageFile* p : out) order += p->name + " ";
  // Each dependency comes before its dependents: system before advanced and web, and advanced
  // before web. ppp, which advanced needs, is not added because it is not selected.
  EXPECT_EQ(order, "system advanced web ");
  for (PackageFile* p : out) {
    bool ours = false;
    // Comparing pointers checks that the list holds the catalogue's own entries.
    for (CataloguePackage* e : c.entries) ours = ours || e == p;
    EXPECT_TRUE(ours);
  }
}

TEST(PkgCatalogue, SelectAllWithoutRedrawPrintsNothing) {
  Medium m({"system", "web"});
  PackageCatalogue c;
  ASSERT_TRUE(scan(c, m.dir).ok);
  testing::internal::CaptureStdout();
  // Passing false skips drawing, yet every entry still becomes selected.
  c.selectAll(false);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(selectedNames(c), "system web");
}

}  // namespace
