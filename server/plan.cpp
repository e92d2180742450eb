// Reading the server's configuration folder.
#include "server/plan.h"

#include <sstream>
#include <sys/stat.h>

bool plainName(const std::string& name) {
  // Accepts only a single directory entry: no empty name, ".", "..", slash or NUL.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

static bool isRegularFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

static bool readText(const std::string& path, std::string& text) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  char buffer[4096];
  size_t n;
  text.clear();
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string driverBundle(const std::string& config, const std::string& release) {
  // The release is used only when it is a plain name with a regular file behind it; otherwise
  // drivers/default is used, and an empty result means neither exists.
  if (plainName(release) && isRegularFile(config + "/drivers/" + release))
    return config + "/drivers/" + release;
  if (isRegularFile(config + "/drivers/default")) return config + "/drivers/default";
  return "";
}

// A source path below the files folder: relative, and no component that climbs out.
static bool staysBelow(const std::string& path) {
  // Absolute paths are rejected, and so is any ".." component: "a/../b" fails, while "a..b"
  // passes.
  if (path.empty() || path[0] == '/') return false;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part == "..") return false;
  return true;
}

bool parsePlan(const std::string& text, const std::string& filesDir, Plan& plan,
               std::string& error) {
  std::stringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    number++;
    // Stripping the carriage return lets files with CRLF endings parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and "#" comments are skipped but still counted, so error line numbers match the
    // file.
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    std::string word = line.substr(0, line.find_first_of(" \t"));
    std::string rest;
    // rest is the text after the first word and its following blanks; trailing blanks are kept.
    size_t restStart = line.find_first_not_of(" \t", word.size());
    if (restStart != std::string::npos) rest = line.substr(restStart);
    if (word == "offer") {
      // A later offer line replaces an earlier one.
      if (rest.size() > 511) {
        error = "line " + std::to_string(number) + ": offer text longer than 511 characters";
        return false;
      }
      plan.offer = rest;
    } else if (word == "keep" && rest.empty()) {
      plan.keep = true;
    } else if (word == "hold" && rest.empty()) {
      plan.hold = true;
    } else if (word == "file" && !rest.empty()) {
      PlanFile file;
      // "file NAME SOURCE" sends files/SOURCE under NAME, e.g. "file boot.cfg cfg/boot"; without
      // SOURCE, files/NAME is used.
      size_t gap = rest.find_first_of(" \t");
      file.name = rest.substr(0, gap);
      std::string source = file.name;
      if (gap != std::string::npos) {
        size_t s = rest.find_first_not_of(" \t", gap);
        if (s != std::string::npos) source = rest.substr(s);
      }
      if (!staysBelow(source)) {
        error = "line " + std::to_string(number) + ": file outside files/: " + source;
        return false;
      }
      file.source = filesDir + "/" + source;
      // Sources are checked when the plan loads, so a missing file fails the whole plan.
      if (!isRegularFile(file.source)) {
        error = "line " + std::to_string(number) + ": no such file: " + file.source;
        return false;
      }
      plan.files.push_back(file);
    } else {
      error = "line " + std::to_string(number) + ": not understood: " + line;
      return false;
    }
  }
  return true;
}

bool loadPlan(const std::string& config, const std::string& mac, const std::string& label,
              Plan& plan, std::string& error) {
  // Lookup order is MAC, then label, then default; the first regular file found decides, and its
  // parse errors are final, with no fall back to the next candidate.
  const std::string candidates[3] = {mac, label, "default"};
  for (const std::string& key : candidates) {
    // Candidates that are not plain names, such as an empty label, are skipped.
    if (!plainName(key)) continue;
    std::string path = config + "/clients/" + key;
    if (!isRegularFile(path)) continue;
    std::string text;
    if (!readText(path, text)) {
      error = "cannot read " + path;
      return false;
    }
    // The plan is reset so no values from an earlier use remain, and the offer text is
    // "installation server" unless an offer line replaces it.
    plan = Plan();
    plan.origin = "clients/" + key;
    plan.offer = "installation server";
    if (!parsePlan(text, config + "/files", plan, error)) {
      error = path + ": " + error;
      return false;
    }
    return true;
  }
  error = "no plan (clients/" + mac + ", clients/" + label + " or clients/default)";
  return false;
}
