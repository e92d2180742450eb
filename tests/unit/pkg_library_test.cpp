// The package library end to end: build, read back, install through a pipe, refuse bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <set>

#include "pkglib/build.h"
#include "pkg_support.h"

using namespace pkgtest;

namespace {

// root and outside sit side by side under top, so anything that escapes the root lands where the
// test can see it.
struct Jail {
  std::string top, root, outside;
  Jail() {
    top = makeTempDir("jail");
    root = top + "/root";
    outside = top + "/outside";
    mkdirs(root);
    mkdirs(outside);
  }
  ~Jail() { removeTree(top); }
  // What the refused package may leave: the database directory that init made, nothing more.
  void expectUntouched() {
    EXPECT_EQ(listTree(root), (std::vector<std::string>{"var", "var/pdb"}));
    EXPECT_TRUE(listTree(outside).empty());
    // The four entries are root, root/var, root/var/pdb and outside.
    EXPECT_EQ(listTree(top).size(), 4u) << "something appeared beside the root";
  }
};

void setTimes(const std::string& path, time_t sec, long nsec) {
  // The access time is set to 100 seconds earlier and the modification time to sec and nsec. With
  // AT_SYMLINK_NOFOLLOW, a symbolic link's own times change, not its target's. A failed ASSERT
  // here returns only from this helper.
  struct timespec ts[2] = {{sec - 100, 7}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree with everything a package may carry.
void makeSourceTree(const std::string& src) {
  mkdirs(src + "/bin");
  mkdirs(src + "/etc/conf.d");
  mkdirs(src + "/srv/private");
  // The file is 300003 bytes with the set-user-ID bit set, and a hard link to it follows, so the
  // install must keep both the mode bits and the shared inode.
  writeFile(src + "/bin/tool", std::string(300000, 'x') + "end", 04755);
  ASSERT_EQ(link((src + "/bin/tool").c_str(), (src + "/bin/tool-alias").c_str()), 0);
  ASSERT_EQ(::symlink("tool", (src + "/bin/short").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/conf.d/main.conf", (src + "/bin/abs-link").c_str()), 0);
  writeFile(src + "/etc/conf.d/main.conf", "key=value\n", 0600);
  writeFile(src + "/etc/empty", "", 0444);
  writeFile(src + "/etc/name with space\nand newline", "odd name\n");
  // The explicit length of 9 (three control bytes plus "binary") keeps the leading NUL byte, which
  // the C-string constructor would stop at.
  writeFile(src + "/srv/private/data", std::string("\0\1\2binary", 9), 0640);
  // chown to another user needs privileges; when it fails, the assertion stops this helper.
  ASSERT_EQ(chown((src + "/srv/private/data").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chown((src + "/srv/private").c_str(), 1234, 5678), 0);
  ASSERT_EQ(mkfifo((src + "/srv/fifo").c_str(), 0620), 0);
  chmod((src + "/srv/private").c_str(), 0750);
  chmod((src + "/etc/conf.d").c_str(), 0700);
  setTimes(src + "/bin/tool", 1500000000, 123456789);
  setTimes(src + "/etc/conf.d/main.conf", 1400000000, 5);
  setTimes(src + "/etc/empty", 1300000000, 0);
  setTimes(src + "/srv/private/data", 1200000000, 999999999);
  // Directory times are set last because creating entries inside a directory changes its
  // modification time.
  for (const char* d : {"/bin", "/etc/conf.d", "/etc", "/srv/private", "/srv"})
    setTimes(src + d, 1600000000, 424242);
}

void compareTrees(const std::string& src, const std::string& dst) {
  std::vector<std::string> names = listTree(src);
  std::vector<std::string> installed;
  for (const std::string& n : listTree(dst))
    if (n != "var" && n.compare(0, 3, "var") != 0) installed.push_back(n);
  ASSERT_EQ(names, installed);
  std::map<ino_t, std::string> srcLinks, dstLinks;
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    struct stat a, b;
    ASSERT_EQ(lstat((src + "/" + n).c_str(), &a), 0);
    ASSERT_EQ(lstat((dst + "/" + n).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    if (S_ISLNK(a.st_mode)) {
      // The buffers are zeroed and readlink reads at most 255 bytes, so each target ends with a
      // NUL for EXPECT_STREQ. Link times are not compared.
      char x[256] = {0}, y[256] = {0};
      EXPECT_GT(readlink((src + "/" + n).c_str(), x, 255), 0);
      EXPECT_GT(readlink((dst + "/" + n).c_str(), y, 255), 0);
      EXPECT_STREQ(x, y);
      continue;
    }
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    if (S_ISREG(a.st_mode)) {
      EXPECT_EQ(a.st_nlink, b.st_nlink);
      EXPECT_EQ(readFile(src + "/" + n), readFile(dst + "/" + n));
      // Hard links: the same names share an inode on both sides.
      if (a.st_nlink > 1) {
        // Each inode maps to the first name seen for it. A later name sharing a source inode must
        // share an installed inode that maps to that same first name.
        if (srcLinks.count(a.st_ino)) {
          EXPECT_EQ(dstLinks[b.st_ino], srcLinks[a.st_ino]);
        }
        srcLinks.emplace(a.st_ino, n);
        dstLinks.emplace(b.st_ino, n);
      }
    }
  }
}

class PkgRoundTrip : public ::testing::TestWithParam<const char*> {};

// Runs once for each compression name: build from the source tree, read the metadata back, install
// into an empty root and compare the two trees.
TEST_P(PkgRoundTrip, BuildReadInstallCompare) {
  std::string work = makeTempDir("roundtrip");
  std::string src = work + "/src", pkg = work + "/demo.qpk", root = work + "/root";
  mkdirs(src);
  mkdirs(root);
  makeSourceTree(src);

  BuildOptions o;
  o.name = "demo";
  o.version = "2.1-3";
  // The description keeps its newline after being read back.
  o.description = "Demo package\nwith two lines";
  o.depends = {"system", "ppp"};
  o.compression = GetParam();
  std::string error;
  ASSERT_TRUE(buildPackage(src, pkg, o, error)) << error;

  PackageFile f;
  ASSERT_TRUE(f.readFrom(pkg)) << f.error;
  EXPECT_EQ(f.name, "demo");
  EXPECT_EQ(f.version, "2.1-3");
  EXPECT_EQ(f.getFullName(), "demo-2.1-3");
  EXPECT_EQ(f.description, o.description);
  ASSERT_EQ(f.dependencies.size(), 2u);
  EXPECT_EQ(f.dependencies[1].name, "ppp");
  EXPECT_EQ(f.path, pkg);

  InstallResult r = installBytes(root, readFile(pkg));
  ASSERT_TRUE(r.ok) << r.output;
  // A successful install prints nothing.
  EXPECT_EQ(r.output, "");
  compareTrees(src, root);
  // No hidden names are left behind.
  for (const std::string& n : listTree(root)) EXPECT_EQ(n.find(".qpk-"), std::string::npos) << n;

  // The database record is var/pdb/<name>, with paths relative to the root. The newline in a file
  // name is written as backslash and n, so each record line stays one line.
  std::string record = readFile(root + "/var/pdb/demo");
  EXPECT_NE(record.find("name demo\n"), std::string::npos);
  EXPECT_NE(record.find("version 2.1-3\n"), std::string::npos);
  EXPECT_NE(record.find("installed bin/tool\n"), std::string::npos);
  EXPECT_NE(record.find("installed srv/fifo\n"), std::string::npos);
  EXPECT_NE(record.find("installed etc/name with space\\nand newline\n"), std::string::npos);
  removeTree(work);
}

INSTANTIATE_TEST_SUITE_P(PkgCompressions, PkgRoundTrip, ::testing::Values("none", "gzip", "xz", "zstd"));

// With rootOwner set, the source owner 77:88 is installed as 0:0.
TEST(PkgInstall, RootOwnerOptionOwnsEverythingByRoot) {
  std::string work = makeTempDir("owner");
  mkdirs(work + "/src/d");
  writeFile(work + "/src/d/f", "x");
  ASSERT_EQ(chown((work + "/src/d/f").c_str(), 77, 88), 0);
  BuildOptions o;
  o.name = "own";
  o.version = "1";
  o.rootOwner = true;
  std::string error;
  ASSERT_TRUE(buildPackage(work + "/src", work + "/p.qpk", o, error)) << error;
  mkdirs(work + "/root");
  ASSERT_TRUE(installBytes(work + "/root", readFile(work + "/p.qpk")).ok);
  struct stat st;
  ASSERT_EQ(lstat((work + "/root/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  removeTree(work);
}

struct HostileCase {
  const char* name;
  std::string bytes;
  const char* message;  // part of the refusal
};

// The cases are built from the outside path, so the absolute and symbolic-link cases aim at the
// outside directory of the jail under test.
std::vector<HostileCase> hostileCases(const std::string& outside) {
  std::vector<HostileCase> cases;
  // withMeta builds metadata that matches the members exactly, so the only defect is the one the
  // case names.
  auto withMeta = [](const std::vector<Member>& m) { return craft(formatMeta(metaFor("bad", m)), m); };
  {
    std::vector<Member> m = {file("fine", "ok"), file(outside + "/evil", "x")};
    PackageMeta meta = metaFor("bad", {file("fine", "ok")});
    // The member count is raised to 2 so that it agrees with the archive, leaving the bad path as
    // the only defect.
    meta.members = 2;
    cases.push_back({"absolute path", craft(formatMeta(meta), m), "absolute path"});
  }
  {
    std::vector<Member> m = {file("fine", "ok"), file("../outside/evil", "x")};
    PackageMeta meta = metaFor("bad", {file("fine", "ok")});
    meta.members = 2;
    cases.push_back({"dot-dot", craft(formatMeta(meta), m), "\"..\""});
    // A ".." in the middle of a path is refused just like a leading one.
    m[1].path = "a/../../outside/evil";
    cases.push_back({"dot-dot inside", craft(formatMeta(meta), m), "\"..\""});
  }
  cases.push_back({"symlink then file through it",
                   withMeta({slink("link", outside), file("link/evil", "x")}),
                   "behind the symbolic link 'link'"});
  // From root/d, "../.." resolves to the jail's top, so d/up/outside is the real outside
  // directory.
  cases.push_back({"symlink to a directory then a file below",
                   withMeta({dir("d"), slink("d/up", "../.."), dir("d/up/outside"),
                             file("d/up/outside/evil", "x")}),
                   "behind the symbolic link 'd/up'"});
  {
    std::vector<Member> m = {dir("newdir"), file("newdir/good", "good"), file("newdir/bad", "bad")};
    PackageMeta meta = metaFor("bad", m);
    // The second listed file gets a wrong digest. The directory and "newdir/good" come before it,
    // so the refusal must also remove what was already written.
    meta.files[1].digest = sha256Hex("something else", 14);
    cases.push_back({"digest mismatch", craft(formatMeta(meta), m), "'newdir/bad' does not match its digest"});
  }
  {
    std::vector<Member> m = {file("a", std::string(200000, 'a')), file("b", std::string(200000, 'b'))};
    std::string whole = withMeta(m);
    // The two payloads total 400000 bytes, and the cut at 250000 falls before the archive ends.
    cases.push_back({"truncated in a file", whole.substr(0, 250000), "broken archive"});
    // Cut exactly after the first file's data: the archive looks complete to a tar reader.
    std::string gz = craft(formatMeta(metaFor("bad", m)), m, "gzip");
    cases.push_back({"truncated gzip", gz.substr(0, gz.size() / 2), "broken archive"});
  }
  {
    std::vector<Member> m = {file("a", "aaa"), slink("z", "a")};
    // The metadata, the file "a" (pax header, ustar header, data) and nothing else.
    PackageMeta meta = metaFor("bad", m);
    // The metadata describes "a" and "z", but the archive carries only "a".
    std::string cut = craft(formatMeta(meta), {file("a", "aaa")});
    cases.push_back({"cut before the last member", cut, "cut off"});
  }
  cases.push_back({"empty stream", "", "empty input"});
  {
    std::string noise;
    // The fixed seed makes the noise the same on every run.
    srand(42);
    for (int i = 0; i < 100000; i++) noise += (char)(rand() & 0xff);
    cases.push_back({"random bytes", noise, "not a package file"});
  }
  // Empty metadata text makes the archive begin with the file "a".
  cases.push_back({"no metadata first", craft("", {file("a", "x")}), "first member is not"});
  {
    PackageMeta meta = metaFor("bad", {});
    meta.members = 1;
    // The metadata lists no files while the archive carries one, so "a" has no digest.
    cases.push_back({"file without digest", craft(formatMeta(meta), {file("a", "x")}), "has no digest"});
  }
  {
    std::vector<Member> m = {hlink("stolen", "etc/passwd")};
    PackageMeta meta = metaFor("bad", {});
    meta.members = 1;
    // The hard link's target is not a file that appears earlier in the package.
    meta.files.push_back({"stolen", sha256Hex("", 0)});
    cases.push_back({"hard link to a file outside the package", craft(formatMeta(meta), m),
                     "not an earlier file of the package"});
  }
  {
    std::vector<Member> m = {file("a", "x"), file("a", "x")};
    PackageMeta meta = metaFor("bad", {file("a", "x")});
    meta.members = 2;
    // The metadata lists "a" once while the archive holds it twice.
    cases.push_back({"same file twice", craft(formatMeta(meta), m), "appears twice"});
  }
  cases.push_back({"forged database record",
                   withMeta({file("var/pdb/system", "name system\n")}), "package database"});
  return cases;
}

TEST(PkgInstall, HostileAndBrokenPackagesAreRefusedWithoutTrace) {
  // The probe jail only supplies the case names. Each case gets a fresh jail and cases rebuilt for
  // that jail's outside path, so the expected leftovers are the same every time.
  Jail probe;
  for (const HostileCase& c : hostileCases(probe.outside)) {
    SCOPED_TRACE(c.name);
    Jail jail;
    // The same rows, with the outside path of this jail.
    std::vector<HostileCase> rows = hostileCases(jail.outside);
    const HostileCase* row = nullptr;
    for (const HostileCase& x : rows)
      if (std::string(x.name) == c.name) row = &x;
    ASSERT_NE(row, nullptr);
    InstallResult r = installBytes(jail.root, row->bytes);
    EXPECT_FALSE(r.ok);
    // 15 is the length of "ERROR: package ".
    EXPECT_EQ(r.output.compare(0, 15, "ERROR: package "), 0) << r.output;
    EXPECT_NE(r.output.find(row->message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.back(), '\n');
    jail.expectUntouched();
  }
}

TEST(PkgInstall, SymlinkAlreadyInTheRootIsNotFollowed) {
  Jail jail;
  // The link is placed in the root before the install, and the install must refuse to write
  // through it.
  ASSERT_EQ(::symlink("../outside", (jail.root + "/lnk").c_str()), 0);
  std::vector<Member> m = {file("lnk/sub/evil", "x")};
  InstallResult r = installBytes(jail.root, craft(formatMeta(metaFor("bad", m)), m));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.output.find("'lnk' is a symbolic link in the way"), std::string::npos) << r.output;
  EXPECT_TRUE(listTree(jail.outside).empty());
}

TEST(PkgInstall, RefusedPackageLeavesExistingDirectoriesAlone) {
  Jail jail;
  mkdirs(jail.root + "/etc");
  chmod((jail.root + "/etc").c_str(), 0755);
  setTimes(jail.root + "/etc", 1234567890, 0);
  std::vector<Member> m = {dir("etc"), file("etc/good", "g"), file("etc/bad", "b")};
  // The package asks for mode 0700 on an "etc" that already exists with mode 0755 and a set time.
  m[0].mode = 0700;
  PackageMeta meta = metaFor("bad", m);
  meta.files[1].digest = sha256Hex("other", 5);
  InstallResult r = installBytes(jail.root, craft(formatMeta(meta), m));
  EXPECT_FALSE(r.ok);
  struct stat st;
  ASSERT_EQ(lstat((jail.root + "/etc").c_str(), &st), 0);
  // The refused install left the existing directory's mode, time and (empty) contents as they
  // were.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_TRUE(listTree(jail.root + "/etc").empty());
  // The same package, sound, does apply the directory's mode and time.
  meta.files[1].digest = sha256Hex("b", 1);
  r = installBytes(jail.root, craft(formatMeta(meta), m));
  EXPECT_TRUE(r.ok) << r.output;
  ASSERT_EQ(lstat((jail.root + "/etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST(PkgInstall, ExistingFilesNeedTheReplaceFlag) {
  Jail jail;
  writeFile(jail.root + "/keep", "old");
  std::vector<Member> m = {file("new", "n"), file("keep", "new")};
  std::string pkg = craft(formatMeta(metaFor("rep", m)), m);
  // With flags 0, the existing "keep" stops the install, and "new", which comes first in the
  // archive, is not left behind either.
  InstallResult r = installBytes(jail.root, pkg, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.output.find("'keep' already exists"), std::string::npos) << r.output;
  EXPECT_EQ(readFile(jail.root + "/keep"), "old");
  EXPECT_FALSE(exists(jail.root + "/new"));
  r = installBytes(jail.root, pkg, Repo::REPLACE_FILES);
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(readFile(jail.root + "/keep"), "new");
  EXPECT_EQ(readFile(jail.root + "/new"), "n");
}

TEST(PkgInstall, WithoutInitNothingHappens) {
  Jail jail;
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  // Closing the write end gives the child an immediate end of input.
  close(in[1]);
  // A fresh repository in a child: init never ran.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    Repo repo;
    repo.setRoot(jail.root);
    std::map<std::string, bool> m;
    // A failed installFrom exits with 0, so the parent's expectation of status 0 means the install
    // was refused. _exit stops the child without running the test framework's exit handlers.
    _exit(repo.installFrom(std::cin, 1, m) ? 1 : 0);
  }
  close(in[0]);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without init, not even var/pdb is created.
  EXPECT_TRUE(listTree(jail.root).empty());
}

TEST(PkgReadFrom, BadFilesFailAndNameThemselves) {
  std::string work = makeTempDir("readfrom");
  writeFile(work + "/noise.qpk", "definitely not a tar archive, just some text that is long enough");
  writeFile(work + "/empty.qpk", "");
  std::vector<Member> m = {file("a", "x")};
  writeFile(work + "/nometa.qpk", craft("", m));
  writeFile(work + "/badname.qpk", craft("qpk-format 1\nname ../evil\nversion 1\nmembers 0\n", {}));
  struct Row { const char* file; const char* error; } rows[] = {
      {"noise.qpk", "not a package file"},
      {"empty.qpk", "empty file"},
      {"nometa.qpk", "first member is not .qpkinfo"},
      {"badname.qpk", "invalid package name"},
      {"missing.qpk", "No such file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    PackageFile f;
    EXPECT_FALSE(f.readFrom(work + "/" + row.file));
    EXPECT_NE(f.error.find(row.error), std::string::npos) << f.error;
    EXPECT_EQ(f.name, "");
    // After a failed read the name stays empty, and getFullName falls back to the file's path.
    EXPECT_EQ(f.getFullName(), work + "/" + row.file);
  }
  removeTree(work);
}

TEST(PkgReadFrom, ReadsOnlyTheMetadata) {
  // A package whose payload is garbage after the metadata still reads: readFrom stops early.
  std::vector<Member> m = {file("a", "x")};
  std::string pkg = craft(formatMeta(metaFor("early", m)), m);
  std::string work = makeTempDir("early");
  // Only the first 2048 bytes are kept and the rest is 0xff. Success shows that readFrom stops
  // once it has the metadata.
  writeFile(work + "/p.qpk", pkg.substr(0, 2048) + std::string(10000, '\xff'));
  PackageFile f;
  EXPECT_TRUE(f.readFrom(work + "/p.qpk")) << f.error;
  EXPECT_EQ(f.name, "early");
  removeTree(work);
}

TEST(PkgRequires, DirectDependenciesOnly) {
  PackageInfo a, b, c;
  a.name = "a";
  b.name = "b";
  c.name = "c";
  b.dependencies.push_back(PackageDep{"a"});
  c.dependencies.push_back(PackageDep{"b"});
  EXPECT_TRUE(b.requires(a));
  EXPECT_TRUE(c.requires(b));
  // requires looks only at direct dependencies by name, so c, which needs b, which needs a, does
  // not require a.
  EXPECT_FALSE(c.requires(a));
  EXPECT_FALSE(a.requires(b));
}

}  // namespace
