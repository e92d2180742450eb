// The metadata member of a package file: its text form, and the checks on names and member paths.
//
// A package file is a pax tar archive, uncompressed or compressed with gzip, xz or zstd. Its
// first member is ".qpkinfo", lines of "key value":
//   qpk-format 1
//   name NAME            version VERSION       description TEXT (escaped, optional)
//   depends NAME         (one line per dependency, in order)
//   members N            (payload members after this one; a cut-off archive is noticed)
//   file SHA256 PATH     (every regular file and hard link; PATH escaped)
// Unknown keys are skipped. The payload follows as relative paths.
#pragma once
#include <string>
#include <vector>

// Name of the first member of every package file.
extern const char* const QPK_META_NAME;  // ".qpkinfo"

struct PackageMeta {
  struct File {
    std::string path;    // normalised relative path
    std::string digest;  // SHA-256, 64 lower-case hex digits
  };
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> depends;
  std::vector<File> files;  // every regular file and hard link of the payload
  unsigned long members = 0;  // number of payload members, so that a cut-off archive is noticed
};

// Package and dependency names: 1 to 64 of [A-Za-z0-9+._-], starting with a letter or digit,
// so that a name is always a safe file name in the package database.
bool validPackageName(const std::string& name);
// Versions: 1 to 64 of [A-Za-z0-9+.~_-].
bool validVersion(const std::string& version);

// Escapes backslash, control characters and DEL so that any text fits on one line.
std::string escapeText(const std::string& text);
// Undoes escapeText; false on a malformed escape.
bool unescapeText(const std::string& text, std::string& out);

std::string formatMeta(const PackageMeta& meta);
// False with a reason in error when the text is not well-formed metadata.
bool parseMeta(const std::string& text, PackageMeta& meta, std::string& error);

// Normalises a member path to "a/b/c": drops "./" components and repeated or trailing slashes.
// Refuses (false, reason in error) absolute paths, ".." components and empty paths.
bool normaliseMemberPath(const std::string& path, std::string& out, std::string& error);
