// The package library: reading package files, ordering packages, installing package data.
#pragma once
#include <istream>
#include <list>
#include <map>
#include <string>
#include <vector>

class PackageDep {
public:
  std::string name;  // the name of a required package
};

class PackageInfo {
public:
  virtual ~PackageInfo();
  std::string name;
  std::string version;
  std::string description;
  std::vector<PackageDep> dependencies;

  std::string getFullName() const;                 // "name-version"
  bool requires(PackageInfo const& other) const;   // true when this package needs other
};

class PackageFile : public PackageInfo {
public:
  ~PackageFile() override;
  std::string path;  // the file the package was read from
  bool readFrom(std::string const& file);
};

class Repo {
public:
  static Repo& getRepo();
  bool init(bool installationSystem);
  bool installFrom(std::istream& in, unsigned int flags, std::map<std::string, bool>& installed);
  void sortPackages(std::list<PackageInfo*>& packages, bool flagA, bool flagB);
};
