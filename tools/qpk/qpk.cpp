// qpk: the package tool of release engineers (build, info, list, verify, install).
#include <archive_entry.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pkglib/build.h"
#include "pkglib/pkglib.h"
#include "pkglib/reader.h"

static int usage() {
  // Printed to standard error; 2 is the exit status for a rejected command line, apart from 1 for
  // failures after parsing.
  fprintf(stderr,
          "usage: qpk build --name N --version V [--description D] [--depends a,b]\n"
          "                 [--compress none|gzip|xz|zstd] [--root-owner] SOURCE_DIR OUT.qpk\n"
          "       qpk info FILE\n"
          "       qpk list FILE\n"
          "       qpk verify FILE\n"
          "       qpk install [--root DIR] [--replace] FILE\n");
  return 2;
}

// Empty items are dropped: "a,,b," gives a and b, and "" gives nothing.
static std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    if (!item.empty()) out.push_back(item);
    pos = end + 1;
  }
  return out;
}

static int cmdBuild(int argc, char** argv) {
  BuildOptions o;
  std::vector<std::string> rest;
  bool haveName = false, haveVersion = false;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    // An option needing a value at the end of the arguments falls through to the unknown-option
    // branch.
    bool hasValue = i + 1 < argc;
    if (a == "--name" && hasValue) {
      o.name = argv[++i];
      haveName = true;
    } else if (a == "--version" && hasValue) {
      o.version = argv[++i];
      haveVersion = true;
    } else if (a == "--description" && hasValue) {
      o.description = argv[++i];
    } else if (a == "--depends" && hasValue) {
      o.depends = splitList(argv[++i]);
    } else if (a == "--compress" && hasValue) {
      o.compression = argv[++i];
    } else if (a == "--root-owner") {
      o.rootOwner = true;
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "qpk build: unknown option or missing value: %s\n", a.c_str());
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  // Name and version are required, plus exactly two positionals: source directory, then output
  // file.
  if (!haveName || !haveVersion || rest.size() != 2) return usage();
  std::string error;
  // Build failures exit 1 with buildPackage's message after "qpk build:".
  if (!buildPackage(rest[0], rest[1], o, error)) {
    fprintf(stderr, "qpk build: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

static int cmdInfo(const char* file) {
  PackageMeta meta;
  std::string error;
  if (!readPackageMeta(file, meta, error)) {
    fprintf(stderr, "qpk: %s: %s\n", file, error.c_str());
    return 1;
  }
  printf("name: %s\nversion: %s\n", meta.name.c_str(), meta.version.c_str());
  // The description is escaped so a newline in it cannot break the one-line field layout.
  printf("description: %s\n", escapeText(meta.description).c_str());
  std::string deps;
  for (const std::string& d : meta.depends) deps += (deps.empty() ? "" : ", ") + d;
  printf("depends: %s\n", deps.empty() ? "nothing" : deps.c_str());
  // files counts entries listed with digests; members is the archive's member count from the
  // metadata.
  printf("files: %zu\nmembers: %lu\n", meta.files.size(), meta.members);
  return 0;
}

// Discards the data; returning true keeps readData going, so only the reader's own digest check
// decides.
static bool countingSink(void* context, const void*, size_t) {
  (void)context;
  return true;
}

// list and verify walk the same way; verify also reads every file's data against its digest.
static int walk(const char* file, bool verify) {
  PackageReader reader;
  PackageMeta meta;
  // The metadata must open and parse before any member is walked; errors come from the reader.
  if (!reader.openFile(file) || !reader.readMeta(meta)) {
    fprintf(stderr, "qpk: %s: %s\n", file, reader.error().c_str());
    return 1;
  }
  PackageMember m;
  int r;
  unsigned bad = 0, checked = 0;
  // next gives 1 per member; a negative value means a read error and is reported after the loop.
  while ((r = reader.next(m)) == 1) {
    if (verify) {
      if (m.type == PackageMember::FILE) {
        if (!reader.readData(countingSink, nullptr)) {
          fprintf(stderr, "qpk: %s: %s\n", file, reader.error().c_str());
          // A digest mismatch is counted and the walk goes on, so every bad file is named; any
          // other read error stops at once with exit 1.
          if (!reader.digestMismatch()) return 1;
          bad++;
        } else {
          checked++;
        }
      }
      continue;
    }
    // m.type indexes this string, so the member type order must match "fdlhcbp".
    static const char types[] = "fdlhcbp";
    // Yields lines like "f 0644 0/0         23 etc/motd": octal permission bits, uid/gid, size in
    // ten columns, escaped path.
    printf("%c %04o %lld/%lld %10lld %s", types[m.type],
           (unsigned)(archive_entry_perm(m.entry) & 07777), (long long)archive_entry_uid(m.entry),
           (long long)archive_entry_gid(m.entry), (long long)archive_entry_size(m.entry),
           escapeText(m.path).c_str());
    if (m.type == PackageMember::SYMLINK) printf(" -> %s", escapeText(m.target).c_str());
    if (m.type == PackageMember::HARDLINK) printf(" link to %s", escapeText(m.target).c_str());
    printf("\n");
  }
  // finish is checked as well, so a fault found only at the archive's end still fails the command.
  if (r < 0 || !reader.finish()) {
    fprintf(stderr, "qpk: %s: %s\n", file, reader.error().c_str());
    return 1;
  }
  if (verify) {
    if (bad) {
      // For example, 1 bad and 2 checked files print "1 of 3 files do not match".
      fprintf(stderr, "qpk: %s: %u of %u files do not match their digests\n", file, bad, bad + checked);
      return 1;
    }
    printf("%s: OK, %u files match their digests\n", file, checked);
  }
  return 0;
}

static int cmdInstall(int argc, char** argv) {
  // The root defaults to "/". Exactly one file is taken; a second positional or any other option
  // gives usage.
  std::string root = "/", file;
  unsigned flags = 0;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--replace") flags |= Repo::REPLACE_FILES;
    else if (file.empty() && !(a.size() > 1 && a[0] == '-')) file = a;
    else return usage();
  }
  if (file.empty()) return usage();
  // The file is opened before the repository is touched, so a missing file is reported with its
  // errno.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "qpk: %s: %s\n", file.c_str(), strerror(errno));
    return 1;
  }
  Repo& repo = Repo::getRepo();
  repo.setRoot(root);
  std::map<std::string, bool> installed;
  // A failing init or install exits 1 without a message here.
  if (!repo.init(false) || !repo.installFrom(in, flags, installed)) return 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  // build and install parse their own arguments; info, list and verify need exactly one file
  // argument.
  if (cmd == "build") return cmdBuild(argc - 2, argv + 2);
  if (cmd == "install") return cmdInstall(argc - 2, argv + 2);
  if (argc != 3) return usage();
  if (cmd == "info") return cmdInfo(argv[2]);
  if (cmd == "list") return walk(argv[2], false);
  if (cmd == "verify") return walk(argv[2], true);
  return usage();
}
