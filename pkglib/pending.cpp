// Temporary stand-ins until the package library lands.
#include "pkglib/pkglib.h"
// Every definition here is weak, so a strong definition of the same member elsewhere in the
// program is the one linked. Where none exists, reading and init fail, installFrom refuses, and
// sorting leaves the list untouched.
#define W __attribute__((weak))
W PackageInfo::~PackageInfo() {}
W std::string PackageInfo::getFullName() const { return name + "-" + version; }
W bool PackageInfo::requires(PackageInfo const&) const { return false; }
W PackageFile::~PackageFile() {}
W bool PackageFile::readFrom(std::string const&) { return false; }
// The function-local static makes every call return the same Repo.
W Repo& Repo::getRepo() { static Repo r; return r; }
W bool Repo::init(bool) { return false; }
W bool Repo::installFrom(std::istream&, unsigned int, std::map<std::string, bool>&) { return false; }
W void Repo::sortPackages(std::list<PackageInfo*>&, bool, bool) {}
