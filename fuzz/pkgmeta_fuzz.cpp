// The package metadata text and member paths, as a hostile package file would carry them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkglib/meta.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  PackageMeta meta;
  std::string error;
  if (parseMeta(text, meta, error)) {
    check(validPackageName(meta.name) && validVersion(meta.version));
    for (const std::string& d : meta.depends) check(validPackageName(d));
    for (const PackageMeta::File& f : meta.files) {
      std::string again, why;
      // Paths come out normalised: relative, no "..", stable under another normalisation.
      check(normaliseMemberPath(f.path, again, why) && again == f.path);
    }
    // What the library writes it reads back the same.
    PackageMeta back;
    check(parseMeta(formatMeta(meta), back, error));
    check(back.name == meta.name && back.version == meta.version &&
          back.description == meta.description && back.depends == meta.depends &&
          back.files.size() == meta.files.size() && back.members == meta.members);
  } else {
    check(!error.empty());
  }

  std::string normal, why;
  if (normaliseMemberPath(text, normal, why)) {
    check(!normal.empty() && normal[0] != '/');
    check(normal != ".." && normal.compare(0, 3, "../") != 0 &&
          normal.find("/../") == std::string::npos &&
          (normal.size() < 3 || normal.compare(normal.size() - 3, 3, "/..") != 0));
  }
  std::string plain;
  check(unescapeText(escapeText(text), plain) && plain == text);
  check(escapeText(text).find('\n') == std::string::npos);
  return 0;
}
