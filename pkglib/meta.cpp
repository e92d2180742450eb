// Text form of the package metadata, name rules and member path normalisation.
#include "pkglib/meta.h"

#include <cstdio>
#include <cstdlib>
#include <set>

// The package reader requires its first member to have exactly this name, and it refuses any later
// payload member that normalises to the same path.
const char* const QPK_META_NAME = ".qpkinfo";

static const char* const FORMAT_LINE = "qpk-format 1";

// This tests ASCII only and does not depend on the locale, unlike std::isalnum.
static bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validPackageName(const std::string& name) {
  // Because the first character must be a letter or digit, names like ".hidden", "..", or "-rf"
  // fail, while "lib-c++" passes.
  if (name.empty() || name.size() > 64 || !isAlnum(name[0])) return false;
  for (char c : name)
    if (!isAlnum(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Unlike a name, a version may begin with any allowed character, including '.' or '~', and it may
// also contain '~'.
bool validVersion(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  for (char c : version)
    if (!isAlnum(c) && c != '+' && c != '.' && c != '~' && c != '_' && c != '-') return false;
  return true;
}

// A backslash is doubled, a newline becomes "\n", and every other byte below 0x20 or equal to 0x7f
// becomes "\x" with two lower-case hex digits, so a tab turns into "\x09". Bytes from 0x80 up pass
// unchanged.
std::string escapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The loop variable is unsigned char so that bytes from 0x80 up are not negative and do not fall
  // into the c < 0x20 branch.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += (char)c;
    }
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the three forms escapeText writes are accepted, though hex digits may be upper-case. Bytes
// without a backslash are copied unchanged. After a false return, out holds the text decoded so
// far.
bool unescapeText(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A lone backslash at the very end is malformed.
    if (++i >= text.size()) return false;
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else if (text[i] == 'x' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += (char)(hi * 16 + lo);
      // This skips the two digits; the loop's i++ then moves past the second one.
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Name, version, dependencies, and digests are written as given, while description and paths are
// escaped. The description line is left out when empty, which parses back to an empty description.
// parseMeta takes these lines in any order after the first.
std::string formatMeta(const PackageMeta& meta) {
  std::string out = std::string(FORMAT_LINE) + "\n";
  out += "name " + meta.name + "\n";
  out += "version " + meta.version + "\n";
  if (!meta.description.empty()) out += "description " + escapeText(meta.description) + "\n";
  for (const std::string& d : meta.depends) out += "depends " + d + "\n";
  out += "members " + std::to_string(meta.members) + "\n";
  for (const PackageMeta::File& f : meta.files)
    out += "file " + f.digest + " " + escapeText(f.path) + "\n";
  return out;
}

// Upper-case hex is refused, so each digest has a single accepted spelling and a plain string
// comparison is enough.
static bool validDigest(const std::string& d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// meta is reset first and filled line by line, so after a false return it may hold partial values.
// Name, version, description, and members may appear only once each. Dependencies repeat and keep
// their order.
bool parseMeta(const std::string& text, PackageMeta& meta, std::string& error) {
  meta = PackageMeta();
  // This set holds normalised paths, so "a/./b", "a//b", and "a/b" count as the same file.
  std::set<std::string> paths;
  bool haveName = false, haveVersion = false, haveDescription = false, haveMembers = false;
  size_t pos = 0;
  unsigned lineNo = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without its line break is refused even if the text is otherwise complete.
    if (end == std::string::npos) {
      error = "metadata does not end with a line break";
      return false;
    }
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    lineNo++;
    char where[32];
    snprintf(where, sizeof where, "metadata line %u: ", lineNo);
    if (lineNo == 1) {
      if (line != FORMAT_LINE) {
        error = "not package metadata (unknown format line)";
        return false;
      }
      continue;
    }
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    // The key ends at the first space, and the value keeps any later spaces. A bare "name"
    // therefore gets an empty value and is refused, while an empty line has an empty key and is
    // skipped as unknown.
    std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (key == "name") {
      if (haveName || !validPackageName(value)) {
        error = std::string(where) + (haveName ? "second name" : "invalid package name");
        return false;
      }
      meta.name = value;
      haveName = true;
    } else if (key == "version") {
      if (haveVersion || !validVersion(value)) {
        error = std::string(where) + (haveVersion ? "second version" : "invalid version");
        return false;
      }
      meta.version = value;
      haveVersion = true;
    } else if (key == "description") {
      if (haveDescription || !unescapeText(value, meta.description)) {
        error = std::string(where) + "bad description";
        return false;
      }
      haveDescription = true;
    } else if (key == "depends") {
      if (!validPackageName(value)) {
        error = std::string(where) + "invalid dependency name";
        return false;
      }
      meta.depends.push_back(value);
    } else if (key == "members") {
      char* endp = nullptr;
      // The leading-digit test keeps out the spaces and sign that strtoul would accept. endp then
      // stays null, which is refused below. "12a" leaves endp on 'a' and is also refused, and
      // "007" gives 7.
      unsigned long n = value.empty() || value[0] < '0' || value[0] > '9'
                            ? 0 : strtoul(value.c_str(), &endp, 10);
      if (haveMembers || !endp || *endp || value.size() > 12) {
        error = std::string(where) + "bad member count";
        return false;
      }
      meta.members = n;
      haveMembers = true;
    } else if (key == "file") {
      PackageMeta::File f;
      size_t sp = value.find(' ');
      std::string raw, normal, why;
      // Only the first space separates digest from path, so an escaped path may itself contain
      // spaces.
      if (sp == std::string::npos || !validDigest(value.substr(0, sp)) ||
          !unescapeText(value.substr(sp + 1), raw)) {
        error = std::string(where) + "malformed file line";
        return false;
      }
      if (!normaliseMemberPath(raw, normal, why)) {
        error = std::string(where) + why;
        return false;
      }
      // The check runs on the normalised path, so "./a" after "a" counts as listed twice.
      if (!paths.insert(normal).second) {
        error = std::string(where) + "file '" + escapeText(normal) + "' listed twice";
        return false;
      }
      f.digest = value.substr(0, sp);
      f.path = normal;
      meta.files.push_back(f);
    }
    // Unknown keys are skipped so that later tools may add fields older readers can ignore.
  }
  // Reaching this point with no lines means the text was empty.
  if (lineNo == 0) {
    error = "empty metadata";
    return false;
  }
  if (!haveName || !haveVersion || !haveMembers) {
    error = !haveName ? "metadata has no name"
                      : !haveVersion ? "metadata has no version" : "metadata has no member count";
    return false;
  }
  // Each file line stands for one payload member, so there cannot be more of them than members.
  // Fewer is allowed, since directories, symbolic links, and devices have no file line.
  if (meta.files.size() > meta.members) {
    error = "metadata lists more files than members";
    return false;
  }
  return true;
}

// The path is split on '/', and empty and "." parts are dropped, so "./usr//bin/" becomes
// "usr/bin".
bool normaliseMemberPath(const std::string& path, std::string& out, std::string& error) {
  out.clear();
  // A leading slash is refused outright, including "//a", instead of being stripped.
  if (!path.empty() && path[0] == '/') {
    error = "absolute path '" + escapeText(path) + "' refused";
    return false;
  }
  size_t pos = 0;
  // Using <= processes the final part even when empty. Past the last slash, pos becomes size()+1
  // and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." is refused anywhere, even where it would stay inside, as in "a/../b".
    if (part == "..") {
      error = "path '" + escapeText(path) + "' with \"..\" refused";
      return false;
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  // Inputs such as "", ".", "./", or "a/.."-free runs of slashes end up with nothing left.
  if (out.empty()) {
    error = "empty path '" + escapeText(path) + "' refused";
    return false;
  }
  return true;
}
