// Names and labels that come from outside during a remote installation: the file name of a
// FILE header as the remote sequence checks it and writes the file (into a scratch root with
// links that lead out of it), and the disk label of a label floppy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/confine.h"
#include "netinstall/packet.h"
#include "netinstall/remote.h"

namespace {

std::string scratch, root;

void check(bool condition) {
  if (!condition) abort();
}

void resetRoot() {
  emptyDirectory(root);
  // What an old system may have left: links up, to the root of everything, and in a loop.
  check(mkdir((root + "/etc").c_str(), 0755) == 0);
  check(symlink("..", (root + "/up").c_str()) == 0);
  check(symlink("/", (root + "/top").c_str()) == 0);
  check(symlink(scratch.c_str(), (root + "/etc/scratch").c_str()) == 0);
  check(symlink("loop", (root + "/loop").c_str()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  scratch = confineFuzzer(argc, argv);
  silenceStandardOutput();
  root = scratch + "/root";
  check(mkdir(root.c_str(), 0755) == 0);
  resetRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The label: only letters, digits and punctuation survive, in order.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string label = text.substr(0, strnlen(text.c_str(), text.size()));
  std::string kept = label;
  keepLabelCharacters(&kept[0]);
  kept.resize(strlen(kept.c_str()));
  size_t from = 0;
  for (char c : kept) {
    unsigned char u = static_cast<unsigned char>(c);
    check(u < 128 && (isalnum(u) || ispunct(u)));
    from = label.find(c, from);
    check(from != std::string::npos);
    from++;
  }

  // The name as a FILE header carries it, kept to 31 characters as the remote sequence does.
  std::string header = "FILE\n" + text.substr(0, strcspn(text.c_str(), "\n")) + "\n12\n";
  char full[FILE_NAME_MAX + 1];
  int fileSize = 0;
  if (!parseFileHeader(reinterpret_cast<const unsigned char*>(header.data()),
                       static_cast<unsigned>(header.size()), full, fileSize))
    return 0;
  char name[32];
  strncpy(name, full, sizeof name - 1);
  name[sizeof name - 1] = 0;
  // Scripts are what the sequence writes by name; inputs of odd length try any name, so that
  // the writing itself meets every kind of path.
  if (!isConfigurationScript(name) && size % 2 == 0) return 0;
  if (!nameStaysInside(name)) {
    check(strstr(name, "..") != nullptr || name[0] == 0);
    return 0;
  }
  std::string path = root + "/" + name;
  int fd = openForWriting(path.c_str());
  if (fd >= 0) {
    check(write(fd, "x", 1) == 1);
    close(fd);
  }
  // Whatever the name, nothing appears beside the root, and the links' targets stay untouched.
  check(listDirectory(scratch) == "root ");
  resetRoot();
  return 0;
}
