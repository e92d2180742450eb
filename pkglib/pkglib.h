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

  // "name-version". A package whose metadata could not be read has no name; its full name is
  // then the file it came from, so that a message about it still says which one it is.
  std::string getFullName() const;
  bool requires(PackageInfo const& other) const;   // true when this package needs other directly
};

class PackageFile : public PackageInfo {
public:
  ~PackageFile() override;
  std::string path;   // the file the package was read from
  std::string error;  // why the last readFrom failed
  // Reads only the metadata member. On failure name, version, description and dependencies
  // keep their former values and error says what is wrong.
  bool readFrom(std::string const& file);
};

class Repo {
public:
  // installFrom flags.
  enum : unsigned {
    // Files already present in the root (not directories) are replaced by the package's.
    // Without it a package that would replace an existing file is refused untouched.
    REPLACE_FILES = 1,
  };

  static Repo& getRepo();
  // Prepares the package database, /var/pdb below the root. installationSystem is true when the
  // packages go into the running installation system itself (the driver bundle of a remote
  // installation) rather than into a new system; both prepare the same database, the flag only
  // changes how messages name the target.
  bool init(bool installationSystem);
  // Reads one package from in until its end, checks every payload file against its digest
  // before it becomes visible, installs it below the root and records it in the database.
  // installed[name] is set to true when the package went in, false when it was refused.
  // A refused package leaves nothing of itself behind; a message on standard output says why.
  // After a successful installation the rest of in is read to its end, so a writer feeding
  // the stream through a pipe never sees a broken pipe for a good package.
  bool installFrom(std::istream& in, unsigned int flags, std::map<std::string, bool>& installed);
  // Reorders packages in place into installation order, each package after those it depends
  // on. Dependencies on packages outside the list are ignored; among packages with the same
  // name the first is the one depended on. A cycle is broken where it is first entered: the
  // package met first (in the order below) comes after the others of its cycle.
  //   reverse:   false gives installation order; true the exact reverse (removal order).
  //   keepOrder: true keeps the given order wherever dependencies allow; false first orders
  //              the packages by name, so that the result does not depend on the given order.
  // The list keeps exactly the pointers it was given.
  void sortPackages(std::list<PackageInfo*>& packages, bool reverse, bool keepOrder);

  // Installs below dir instead of the current root directory (the package tool, tests).
  // Relative to the working directory as it is when installFrom runs.
  void setRoot(const std::string& dir) { root_ = dir; }
  const std::string& root() const { return root_; }
  bool ready() const { return ready_; }
  // How many times sortPackages has run in this process (diagnostics and tests).
  unsigned long sortCount = 0;

private:
  std::string root_ = "/";
  bool ready_ = false;
  bool installationSystem_ = false;
};

// Directory of the package database below the root: one record file per package name.
extern const char* const PACKAGE_DATABASE;  // "var/pdb"
