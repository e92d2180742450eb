// Payload generator of bench/package-install: about 200 MB of mixed files below DIR, the same
// every run (3000 small files, 150 medium, 4 large, symlinks and hard links).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Creates every prefix that ends before a slash and then the whole path, starting at 1 to skip the
// leading root slash: "/a/b" makes "/a" then "/a/b"; directories that exist already are accepted.
static bool makeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); pos++) {
    if (pos < path.size() && path[pos] != '/') continue;
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      perror(dir.c_str());
      return false;
    }
  }
  return true;
}

// Fills the file with slices of pool at random offsets in its first half, so each write can take
// at least 1 MiB.
static bool put(const std::string& path, size_t size, mode_t mode, std::mt19937& rnd,
                const std::vector<char>& pool) {
  if (!makeDirs(path.substr(0, path.rfind('/')))) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    perror(path.c_str());
    return false;
  }
  size_t done = 0;
  while (done < size) {
    size_t start = rnd() % (pool.size() / 2);
    size_t n = std::min(size - done, pool.size() - start);
    ssize_t w = write(fd, pool.data() + start, n);
    if (w <= 0) {
      perror(path.c_str());
      close(fd);
      return false;
    }
    done += (size_t)w;
  }
  // Sets the exact mode, which open's mode argument may not give after the umask.
  fchmod(fd, mode);
  return close(fd) == 0;
}

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "generate") != 0) {
    fprintf(stderr, "usage: bench_package_install generate DIR\n");
    return 2;
  }
  std::string root = argv[2];
  // The fixed seed makes the output identical between runs; the one generator feeds both sizes and
  // contents, so any added or reordered call changes everything after it.
  std::mt19937 rnd(7);
  std::vector<char> pool(2 << 20);
  for (char& c : pool) c = (char)(rnd() & 0xff);
  auto num = [](unsigned v) { return std::to_string(v); };
  // 3000 files of 1 to 16 kB, spread over d0 to d39 with 75 subdirectories each.
  for (unsigned i = 0; i < 3000; i++)
    if (!put(root + "/usr/share/d" + num(i % 40) + "/s" + num(i / 40) + "/small" + num(i),
             1024 + rnd() % 15360, 0644, rnd, pool))
      return 1;
  // 150 files of 64 kB up to just over 1 MiB, mode 0755, in m0 to m9.
  for (unsigned i = 0; i < 150; i++)
    if (!put(root + "/usr/lib/m" + num(i % 10) + "/medium" + num(i) + ".so",
             65536 + rnd() % (1 << 20), 0755, rnd, pool))
      return 1;
  for (unsigned i = 0; i < 4; i++)
    if (!put(root + "/opt/big/large" + num(i) + ".img", 25 << 20, 0644, rnd, pool)) return 1;
  // Relative targets from /usr/lib resolve to /usr/share/dN.
  for (unsigned i = 0; i < 200; i++) {
    std::string link = root + "/usr/lib/link" + num(i);
    if (symlink(("../share/d" + num(i % 40)).c_str(), link.c_str()) != 0) {
      perror(link.c_str());
      return 1;
    }
  }
  // The targets medium0 to medium49 were made by the medium loop above, so it must run first.
  for (unsigned i = 0; i < 50; i++) {
    std::string target = root + "/usr/lib/m" + num(i % 10) + "/medium" + num(i) + ".so";
    std::string name = root + "/usr/lib/hard" + num(i) + ".so";
    if (link(target.c_str(), name.c_str()) != 0) {
      perror(name.c_str());
      return 1;
    }
  }
  return 0;
}
