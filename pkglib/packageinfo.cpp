// PackageInfo and PackageFile: names, dependencies and reading a package's metadata.
#include "pkglib/pkglib.h"
#include "pkglib/reader.h"

PackageInfo::~PackageInfo() {}

// The fallback to the file path applies only to a PackageFile without a name. Any other nameless
// package yields "-" plus the version.
std::string PackageInfo::getFullName() const {
  if (name.empty()) {
    const PackageFile* file = dynamic_cast<const PackageFile*>(this);
    if (file && !file->path.empty()) return file->path;
  }
  return name + "-" + version;
}

// Only names are compared; versions are ignored and only direct dependencies count.
bool PackageInfo::requires(PackageInfo const& other) const {
  for (const PackageDep& d : dependencies)
    if (d.name == other.name) return true;
  return false;
}

PackageFile::~PackageFile() {}

bool PackageFile::readFrom(std::string const& file) {
  // The path is set before reading, so a failed read still lets getFullName name the file. error
  // is cleared only on success.
  path = file;
  PackageMeta meta;
  if (!readPackageMeta(file, meta, error)) return false;
  error.clear();
  name = meta.name;
  version = meta.version;
  description = meta.description;
  dependencies.clear();
  for (const std::string& d : meta.depends) {
    PackageDep dep;
    dep.name = d;
    dependencies.push_back(dep);
  }
  return true;
}
