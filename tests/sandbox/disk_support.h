// Helpers of the disk tests: drive images on loop devices, host commands, tree manifests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Runs a host command line through /bin/sh, returning its standard output; status gets the
// raw wait status. Only ever used on image files and loop devices the test made itself.
inline std::string hostCommand(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int s = pclose(pipe);
  if (status) *status = s;
  return output;
}

// A sparse image file attached to a loop device; detached and removed on every way out.
class LoopImage {
public:
  explicit LoopImage(unsigned long long bytes, bool readOnly = false) {
    // A name that does not end in a digit, so that partitions are named file + number.
    char pattern[] = "/tmp/disk-image-XXXXXX.img";
    int fd = mkstemps(pattern, 4);
    if (fd < 0) return;
    file_ = pattern;
    bool sized = ftruncate(fd, (off_t)bytes) == 0;
    close(fd);
    if (!sized) return;
    std::string out = hostCommand(std::string("losetup -f --show ") + (readOnly ? "-r " : "") +
                                  file_ + " 2>/dev/null");
    if (out.compare(0, 9, "/dev/loop") == 0) device_ = out.substr(0, out.find('\n'));
    // Partitions told with BLKPG outlive a detach and would come back with the next image.
    if (!device_.empty()) hostCommand("partx -d " + device_ + " >/dev/null 2>&1");
  }
  ~LoopImage() {
    if (!device_.empty())
      hostCommand("partx -d " + device_ + " >/dev/null 2>&1; losetup -d " + device_ + " 2>/dev/null");
    if (!file_.empty()) unlink(file_.c_str());
  }
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }  // "/dev/loopN"
  const std::string& file() const { return file_; }
  // The host's node of partition n ("/dev/loopNpn").
  std::string partition(unsigned n) const { return device_ + "p" + std::to_string(n); }

  bool readAt(unsigned long long offset, void* buffer, size_t size) const {
    int fd = open(file_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = pread(fd, buffer, size, (off_t)offset) == (ssize_t)size;
    close(fd);
    return ok;
  }
  bool writeAt(unsigned long long offset, const void* buffer, size_t size) const {
    int fd = open(device_.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = pwrite(fd, buffer, size, (off_t)offset) == (ssize_t)size && fsync(fd) == 0;
    close(fd);
    return ok;
  }

private:
  std::string file_;
  std::string device_;
};

// The root partition of an installed drive, mounted read-only in a new folder under /tmp whose
// path is returned ("" when it would not mount). The caller unmounts it and removes the folder.
inline std::string mountRootPartition(const LoopImage& disk, const std::string& tag) {
  std::string pattern = "/tmp/" + tag + "-installed-XXXXXX";
  if (!mkdtemp(&pattern[0])) return "";
  hostCommand("partx -u " + disk.device() + " 2>/dev/null");
  std::string node = disk.partition(1);
  if (mount(node.c_str(), pattern.c_str(), "ext3", MS_RDONLY, nullptr) != 0 &&
      mount(node.c_str(), pattern.c_str(), "ext2", MS_RDONLY, nullptr) != 0) {
    rmdir(pattern.c_str());
    return "";
  }
  return pattern;
}

// Progress dots depend on time: a run of dots before a line end becomes the message's own three.
inline std::string withoutDots(const std::string& output) {
  std::string text;
  size_t i = 0;
  while (i < output.size()) {
    size_t run = output.find_first_not_of('.', i);
    if (output[i] == '.' && run != std::string::npos && output[run] == '\n' && run - i >= 3) {
      text += "...";
      i = run;
    } else {
      text += output[i++];
    }
  }
  return text;
}

inline unsigned long long fnv1a(const std::string& data) {
  unsigned long long hash = 1469598103934665603ULL;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// One line per directory and regular file below top, sorted: path, type, mode, owner, group,
// size, content hash, and the modification time of files.
inline void manifestOf(const std::string& top, const std::string& relative,
                       std::vector<std::string>& lines) {
  std::string path = top + relative;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  char line[512];
  if (S_ISDIR(st.st_mode)) {
    snprintf(line, sizeof line, "%s dir %o %u %u", relative.empty() ? "." : relative.c_str(),
             (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid, (unsigned)st.st_gid);
    lines.push_back(line);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) manifestOf(top, relative + "/" + name, lines);
  } else if (S_ISREG(st.st_mode)) {
    std::string content;
    FILE* f = fopen(path.c_str(), "rb");
    if (f) {
      char buffer[65536];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
      fclose(f);
    }
    snprintf(line, sizeof line, "%s file %o %u %u %llu %016llx %lld", relative.c_str(),
             (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid, (unsigned)st.st_gid,
             (unsigned long long)st.st_size, fnv1a(content), (long long)st.st_mtime);
    lines.push_back(line);
  }
}

inline std::string manifest(const std::string& top) {
  std::vector<std::string> lines;
  manifestOf(top, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}
