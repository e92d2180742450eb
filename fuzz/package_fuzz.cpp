// A hostile package file: its metadata read as the catalogue reads it, then installed as an
// installation child installs it, into a scratch root that nothing may leave.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "fuzz/confine.h"
#include "pkglib/pkglib.h"

namespace {

std::string scratch, root, packagePath, expectedScratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  scratch = confineFuzzer(argc, argv);
  silenceStandardOutput();
  root = scratch + "/root";
  packagePath = scratch + "/package.qpk";
  if (mkdir(root.c_str(), 0755) != 0) abort();
  expectedScratch = "package.qpk root ";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int freeDescriptor = lowestFreeDescriptor();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* f = fopen(packagePath.c_str(), "w");
  if (!f) abort();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);

  PackageFile file;
  bool readable = file.readFrom(packagePath);
  if (!readable && file.error.empty()) abort();  // a refusal always says why
  (void)file.getFullName();

  Repo& repo = Repo::getRepo();
  repo.setRoot(root);
  for (int round = 0; round < 2; round++) {
    if (!repo.init(false)) abort();
    std::istringstream in(bytes);
    std::map<std::string, bool> installed;
    bool ok = repo.installFrom(in, Repo::REPLACE_FILES, installed);
    // Whatever the package held, nothing lands beside the root.
    if (listDirectory(scratch) != expectedScratch) abort();
    // A package the catalogue cannot read is never installed either.
    if (ok && !readable) abort();
    // The same package again meets its own files already in place.
    if (!ok) break;
  }
  emptyDirectory(root);
  if (lowestFreeDescriptor() != freeDescriptor) abort();
  return 0;
}
