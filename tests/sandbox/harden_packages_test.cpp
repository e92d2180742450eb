// Broken and hostile packages installed the way the installer installs them (one child per
// package, fed through a pipe, rooted at the new system) and the way the package tool does
// (below a directory, no change of root): each is refused with a message or stays inside its
// root, and nothing of the installation system around the root changes.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <set>
#include <string>
#include <vector>

#include "pkglib/digest.h"
#include "pkglib/meta.h"
#include "sandbox/sandbox.h"
#include "tests/sandbox/disk_support.h"

namespace {

// One member of a hand-made archive: 'f' file (data = content), 'd' directory, 'l' symbolic
// link and 'h' hard link (data = target), 'c' character device.
struct Member {
  char type;
  std::string path;
  std::string data;
};

const std::string VICTIM = "the installation system's own file\n";

// A pax archive of the members, led by metadata that lists them as the library expects, unless
// meta is given (then exactly that text is the first member).
std::string archiveOf(const std::string& name, const std::vector<Member>& members,
                      const std::string* meta = nullptr) {
  PackageMeta m;
  m.name = name;
  m.version = "1";
  m.members = members.size();
  for (const Member& member : members) {
    if (member.type == 'f') m.files.push_back({member.path, sha256Hex(member.data.data(), member.data.size())});
    if (member.type == 'h') {
      std::string content;
      for (const Member& other : members)
        if (other.type == 'f' && other.path == member.data) content = other.data;
      m.files.push_back({member.path, sha256Hex(content.data(), content.size())});
    }
  }
  std::string metaText = meta ? *meta : formatMeta(m);
  std::vector<char> buffer(4 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  auto add = [&](char type, const std::string& path, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    if (type == 'f') {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    } else if (type == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (type == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, data.c_str());
    } else if (type == 'h') {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_hardlink(e, data.c_str());
    } else if (type == 'c') {
      archive_entry_set_filetype(e, AE_IFCHR);
      archive_entry_set_perm(e, 0666);
      archive_entry_set_rdev(e, makedev(1, 3));
    }
    archive_write_header(a, e);
    if (type == 'f' && !data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add('f', ".qpkinfo", metaText);
  for (const Member& member : members) add(member.type, member.path, member.data);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

struct Hostile {
  const char* name;
  std::string bytes;
};

// Every one of these must be refused as a whole.
std::vector<Hostile> hostilePackages() {
  std::string good = archiveOf("good", {{'d', "etc", ""}, {'f', "etc/a", "aaaa\n"}});
  std::string lying = "qpk-format 1\nname liar\nversion 1\nmembers 5\nfile " +
                      sha256Hex("x", 1) + " etc/x\n";
  std::string missing = "qpk-format 1\nname missing\nversion 1\nmembers 1\nfile " +
                        sha256Hex("x", 1) + " etc/x\nfile " + sha256Hex("y", 1) + " etc/y\n";
  std::string badName = "qpk-format 1\nname ../../escape\nversion 1\nmembers 0\n";
  std::string wrongDigest = "qpk-format 1\nname wrong\nversion 1\nmembers 1\nfile " +
                            sha256Hex("other", 5) + " etc/wrong\n";
  return {
      {"dotdot", archiveOf("dotdot", {{'f', "../escape", "escaped\n"}})},
      {"dotdot-inside", archiveOf("dotdot2", {{'d', "etc", ""}, {'f', "etc/../../escape", "escaped\n"}})},
      {"absolute", archiveOf("absolute", {{'f', "/escape", "escaped\n"}})},
      // Members the metadata does not list: refused by the members' own checks.
      {"dotdot-directory", archiveOf("dotdir", {{'d', "../escape-dir", ""}})},
      {"dotdot-link", archiveOf("dotlink", {{'l', "../escape-link", "x"}})},
      {"absolute-device", archiveOf("absdev", {{'c', "/escape-null", ""}})},
      {"own-link-up", archiveOf("linkup", {{'l', "up", ".."}, {'f', "up/escape", "escaped\n"}})},
      {"own-link-absolute", archiveOf("linkabs", {{'l', "sys", "/outside"}, {'f', "sys/escape", "escaped\n"}})},
      {"hardlink-up", archiveOf("hardup", {{'h', "h", "../outside/victim"}})},
      {"hardlink-absolute", archiveOf("hardabs", {{'h', "h", "/outside/victim"}})},
      {"through-existing-link", archiveOf("through", {{'f', "lib/escape", "escaped\n"}})},
      {"through-existing-abs-link", archiveOf("through2", {{'f', "opt/escape", "escaped\n"}})},
      {"file-over-directory", archiveOf("overdir", {{'f', "etc", "not a directory\n"}})},
      {"digest-mismatch", archiveOf("wrong", {{'f', "etc/wrong", "content\n"}}, &wrongDigest)},
      {"member-count-lies", archiveOf("liar", {{'f', "etc/x", "x"}}, &lying)},
      {"listed-file-missing", archiveOf("missing", {{'f', "etc/x", "x"}}, &missing)},
      {"bad-package-name", archiveOf("bad", {}, &badName)},
      {"metadata-not-first", [] {
         std::string a = archiveOf("late", {{'f', "etc/late", "late\n"}});
         // The same members, metadata last: built by hand.
         std::vector<char> buffer(1 << 20);
         size_t used = 0;
         archive* w = archive_write_new();
         archive_write_set_format_pax_restricted(w);
         archive_write_open_memory(w, buffer.data(), buffer.size(), &used);
         std::string meta = "qpk-format 1\nname late\nversion 1\nmembers 1\n";
         for (const std::pair<std::string, std::string>& m :
              std::vector<std::pair<std::string, std::string>>{{"etc/late", "late\n"}, {".qpkinfo", meta}}) {
           archive_entry* e = archive_entry_new();
           archive_entry_set_pathname(e, m.first.c_str());
           archive_entry_set_filetype(e, AE_IFREG);
           archive_entry_set_perm(e, 0644);
           archive_entry_set_size(e, static_cast<la_int64_t>(m.second.size()));
           archive_write_header(w, e);
           archive_write_data(w, m.second.data(), m.second.size());
           archive_entry_free(e);
         }
         archive_write_close(w);
         archive_write_free(w);
         return std::string(buffer.data(), used);
       }()},
      {"truncated", good.substr(0, good.size() / 2)},
      {"long-path", archiveOf("long", {{'f', std::string(300, 'd') + "/" + std::string(5000, 'f'), "x"}})},
      {"garbage", std::string("\x1f\x8b garbage that is no archive at all \x00\x01\x02", 40)},
      {"empty", ""},
  };
}

// Accepted packages that meet a hostile root: links that point outside, left by an old system.
std::vector<Hostile> acceptedPackages() {
  return {
      // etc/motd is a link to /outside/victim in the root: the package replaces the link, it
      // never writes through it.
      {"replaces-link", archiveOf("motd", {{'d', "etc", ""}, {'f', "etc/motd", "new motd\n"}})},
      {"links-anywhere", archiveOf("shell", {{'d', "bin", ""}, {'l', "bin/sh", "/outside/victim"},
                                             {'c', "dev-null", ""}})},
  };
}

class HardenPackages : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.addBusybox());
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/drivers/driver_harden_install", "/bin/install"));
    ASSERT_TRUE(root.addBinary(TestRoot::buildDir() + "/qpk", "/bin/qpk"));
    ASSERT_TRUE(root.makeDir("/outside"));
    ASSERT_TRUE(root.makeDir("/pkgs"));
    ASSERT_TRUE(root.writeFile("/outside/victim", VICTIM));
    ASSERT_TRUE(root.makeDir("/mnt/etc"));
    // What an old system may have left in the new root: links that lead out of it.
    ASSERT_TRUE(root.addSymlink("/mnt/etc/motd", "/outside/victim"));
    ASSERT_TRUE(root.addSymlink("/mnt/lib", "../outside"));
    ASSERT_TRUE(root.addSymlink("/mnt/opt", "/outside"));
    std::vector<Hostile> all = hostilePackages();
    for (const Hostile& h : acceptedPackages()) all.push_back(h);
    for (const Hostile& h : all) {
      ASSERT_TRUE(root.writeFile(std::string("/pkgs/") + h.name + ".qpk", h.bytes)) << h.name;
      files.push_back(std::string("/pkgs/") + h.name + ".qpk");
    }
  }

  // Everything of the installation system around the new root, and the new root itself.
  std::set<std::string> outsideManifest() const {
    std::vector<std::string> lines;
    manifestOf(root.path(), "", lines);
    std::set<std::string> kept;
    for (const std::string& line : lines)
      if (line.compare(0, 4, "/mnt") != 0 && line.compare(0, 4, "/dev") != 0 &&
          line.compare(0, 5, "/proc") != 0 && line.compare(0, 4, "/tmp") != 0 && line.compare(0, 2, ". ") != 0)
        kept.insert(line);
    return kept;
  }

  // Runs the installation and checks what every hostile package must have left: nothing.
  void expectContained(const SandboxResult& r, const std::set<std::string>& before) {
    if (getenv("HARDEN_SHOW")) std::cout << r.output;
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.output;
    EXPECT_EQ(root.readFile("/outside/victim"), VICTIM);
    std::set<std::string> after = outsideManifest();
    for (const std::string& line : after)
      EXPECT_TRUE(before.count(line)) << "appeared outside the root: " << line;
    for (const std::string& line : before)
      EXPECT_TRUE(after.count(line)) << "changed outside the root: " << line;
    std::vector<std::string> inside;
    manifestOf(root.path(), "/mnt", inside);
    for (const std::string& line : inside) {
      EXPECT_EQ(line.find("escape"), std::string::npos) << line;
      EXPECT_EQ(line.find(".qpk-"), std::string::npos) << "a hidden file left behind: " << line;
    }
    // Each hostile package was refused with a message of the library, the others went in.
    size_t refused = 0;
    for (size_t at = r.output.find("ERROR: package"); at != std::string::npos;
         at = r.output.find("ERROR: package", at + 1))
      refused++;
    EXPECT_EQ(refused, hostilePackages().size()) << r.output;
    for (const char* name : {"good", "dotdot", "linkup", "through", "overdir", "wrong", "late"}) {
      struct stat st;
      EXPECT_NE(lstat(root.hostPath(std::string("/mnt/var/pdb/") + name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(root.readFile("/mnt/etc/motd"), "new motd\n");
    struct stat st;
    ASSERT_EQ(lstat(root.hostPath("/mnt/etc/motd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(root.exists("/mnt/var/pdb/motd"));
    EXPECT_TRUE(root.exists("/mnt/var/pdb/shell"));
  }

  TestRoot root{"hardenpkg"};
  std::vector<std::string> files;
};

// As the installer does it: one child per package, its root changed to the new system.
TEST_F(HardenPackages, ThroughInstallationChildrenNothingLeavesTheNewRoot) {
  std::set<std::string> before = outsideManifest();
  SandboxOptions o;
  o.root = root.path();
  o.argv = {"/bin/install", "/mnt"};
  o.argv.insert(o.argv.end(), files.begin(), files.end());
  o.timeoutMs = 120000;
  SandboxResult r = runSandbox(o);
  expectContained(r, before);
  for (const std::string& f : files)
    EXPECT_NE(r.output.find("installed " + f + ": status 0\n"), std::string::npos) << f << r.output;
}

// As the package tool does it: the library alone keeps everything below the directory, with
// no change of root to help it; absolute links now point at the installation system itself.
TEST_F(HardenPackages, BelowADirectoryTheLibraryAloneKeepsEverythingInside) {
  std::set<std::string> before = outsideManifest();
  std::string script = "for f in";
  for (const std::string& f : files) script += " " + f;
  script += "; do /bin/qpk install --root /mnt --replace $f; echo \"status $?\"; done\n";
  SandboxOptions o;
  o.root = root.path();
  o.argv = {"/bin/sh", "-c", script};
  o.timeoutMs = 120000;
  SandboxResult r = runSandbox(o);
  expectContained(r, before);
}

}  // namespace
