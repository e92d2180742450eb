// Installation order: dependencies first, given order otherwise, cycles broken the same way always.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <sstream>

#include "pkglib/pkglib.h"

namespace {

// "a:b,c d e:a" -> packages a (needs b, c), d, e (needs a), in that order.
std::vector<std::unique_ptr<PackageInfo>> packages(const std::string& desc) {
  // Each word is one package; the part after ':' is split on commas into dependency names.
  std::vector<std::unique_ptr<PackageInfo>> out;
  std::istringstream in(desc);
  std::string word;
  while (in >> word) {
    std::unique_ptr<PackageInfo> p(new PackageInfo);
    size_t colon = word.find(':');
    p->name = word.substr(0, colon);
    if (colon != std::string::npos) {
      std::string deps = word.substr(colon + 1);
      size_t pos = 0;
      // Looping while pos <= size makes "a:" yield one dependency with an empty name, and "a:b," a
      // trailing empty one.
      while (pos <= deps.size()) {
        size_t end = deps.find(',', pos);
        if (end == std::string::npos) end = deps.size();
        p->dependencies.push_back(PackageDep{deps.substr(pos, end - pos)});
        pos = end + 1;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string sorted(const std::string& desc, bool reverse = false, bool keepOrder = true) {
  // owned keeps the packages alive during the sort; the list holds only borrowed pointers.
  auto owned = packages(desc);
  std::list<PackageInfo*> list;
  for (auto& p : owned) list.push_back(p.get());
  Repo::getRepo().sortPackages(list, reverse, keepOrder);
  std::string out;
  for (PackageInfo* p : list) {
    bool ours = false;
    // The sort may only reorder the given pointers, never add, drop or replace one.
    for (auto& q : owned) ours = ours || q.get() == p;
    EXPECT_TRUE(ours) << "a pointer that was not given";
    out += (out.empty() ? "" : " ") + p->name;
  }
  EXPECT_EQ(list.size(), owned.size());
  return out;
}

// Traces from the rows: "x c:b y b:a a" gives "x a b c y", because c pulls b, which pulls a, in
// just before c. In "a:b b:a" the sort enters a, places its dependency b first and ignores b's
// need of a, giving "b a". For "u:d d d", the first d moves before u and the second stays in
// place.
TEST(PkgSort, Table) {
  struct Row {
    const char* name;
    const char* given;
    const char* expected;
  } rows[] = {
      {"empty", "", ""},
      {"independent keep their order", "web ppp dhcp system", "web ppp dhcp system"},
      {"chain given backwards", "c:b b:a a", "a b c"},
      {"chain given forwards", "a b:a c:b", "a b c"},
      {"dependency placed just before its first user", "x c:b y b:a a", "x a b c y"},
      {"diamond", "top:left,right left:base right:base base", "base left right top"},
      {"two-cycle broken where entered", "a:b b:a", "b a"},
      {"two-cycle the other way", "b:a a:b", "a b"},
      {"three-cycle with a follower", "f:a a:b b:c c:a", "c b a f"},
      {"self dependency ignored", "a:a b", "a b"},
      {"missing dependency ignored", "web:ppp,nothere system", "web system"},
      {"duplicate names: the first is depended on", "u:d d d", "d u d"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sorted(r.given), r.expected);
  }
}

TEST(PkgSort, Flags) {
  // reverse reverses the dependency order: "c b a" instead of "a b c".
  EXPECT_EQ(sorted("c:b b:a a", true, true), "c b a");
  // keepOrder false orders by name before dependencies apply: "web:system dhcp system" gives "dhcp
  // system web", or reversed "web system dhcp".
  EXPECT_EQ(sorted("web dhcp system ppp", false, false), "dhcp ppp system web");
  EXPECT_EQ(sorted("web:system dhcp system", false, false), "dhcp system web");
  EXPECT_EQ(sorted("web:system dhcp system", true, false), "web system dhcp");
}

TEST(PkgSort, CountsCalls) {
  // sortCount must grow by exactly one per call, even for an empty list.
  unsigned long before = Repo::getRepo().sortCount;
  sorted("");
  EXPECT_EQ(Repo::getRepo().sortCount, before + 1);
}

}  // namespace
