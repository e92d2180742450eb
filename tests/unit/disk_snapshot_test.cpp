// The configuration snapshot: capture and restore of real trees, the chunk rules, damaged
// chains, a capture with an unreadable file and a restore onto a file system that fills up.
// Runs as root (owners are restored) in a private mount namespace of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; declared here because GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "disk/snapshot.h"

namespace {

// Bytes the process holds on the heap, to see that every chunk is given back. The allocator
// keeps some small freed blocks in per-thread caches that still count as in use, so figures are
// compared with a slack far below the size of one chunk.
const double HEAP_SLACK = 4096;

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::string readAll(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<unreadable>";
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(fd);
  return text;
}

bool writeFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && ok;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

std::string content(size_t size, char seed) {
  std::string text(size, 0);
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 31 + i / 251);
  return text;
}

struct Chunks {
  std::vector<uint32_t> lengths;
  std::vector<const unsigned char*> data;
};

Chunks chunksOf(Snapshot* snapshot) {
  Chunks chunks;
  for (SnapshotChunk* c = snapshot; c; c = c->next) {
    chunks.lengths.push_back(c->length);
    chunks.data.push_back(reinterpret_cast<const unsigned char*>(c + 1));
  }
  return chunks;
}

// Everything the test makes lives below one directory; the test process has a mount namespace
// of its own, so mounts made here vanish with it even if a test dies halfway.
class DiskSnapshot : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    privateMounts_ = unshare(CLONE_NEWNS) == 0 &&
                     mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "restoring owners needs root";
    ASSERT_TRUE(privateMounts_) << "no private mount namespace: " << strerror(errno);
    char name[] = "/tmp/disk_snapshot_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    base_ = name;
    mounts_.reserve(8);  // no allocation later, so that heap figures compare exactly
  }

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    if (!base_.empty()) system(("rm -rf '" + base_ + "'").c_str());
  }

  bool mountHere(const char* source, const std::string& target, const char* type,
                 unsigned long flags, const char* options) {
    if (mount(source, target.c_str(), type, flags, options) != 0) return false;
    mounts_.push_back(target);
    return true;
  }

  void unmount(const std::string& target) {
    ASSERT_EQ(0, umount2(target.c_str(), 0));
    mounts_.pop_back();
  }

  std::string base_;
  std::vector<std::string> mounts_;
  static bool privateMounts_;
};
bool DiskSnapshot::privateMounts_ = false;

// One entry of a test tree, with everything a restore must give back.
struct Entry {
  const char* path;  // below the top; "" is the top itself
  char type;         // 'd' directory, 'f' file, 'l' symbolic link, 'p' FIFO
  mode_t mode;
  uid_t uid;
  gid_t gid;
  size_t size;  // file content length
  time_t atime, mtime;
};

const Entry tree[] = {
    {"", 'd', 0750, 0, 0, 0, 1000000000, 1000000100},
    {"/empty.conf", 'f', 0600, 0, 0, 0, 1100000000, 1100000001},
    {"/rc.local", 'f', 0755, 1234, 5678, 3000, 1200000000, 1200000002},
    {"/suid-tool", 'f', 04755, 1234, 5678, 10, 1200000000, 1200000003},
    {"/big.bin", 'f', 0644, 7, 8, 40000, 1300000000, 1300000004},
    {"/net", 'd', 02775, 100, 200, 0, 1400000000, 1400000005},
    {"/net/if", 'd', 0700, 0, 0, 0, 1400000000, 1400000006},
    {"/net/if/eth0", 'f', 0640, 100, 200, 17, 1500000000, 1500000007},
    {"/net/if/empty-dir", 'd', 0555, 3, 4, 0, 1600000000, 1600000008},
    {"/net/hosts", 'f', 0444, 0, 0, 16000, 1700000000, 1700000009},
    {"/link", 'l', 0777, 0, 0, 0, 0, 0},
    {"/fifo", 'p', 0644, 0, 0, 0, 0, 0},
};

// Makes the tree, setting times bottom-up so that making the contents does not change them.
void makeTree(const std::string& top, const Entry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    std::string path = top + e.path;
    switch (e.type) {
      case 'd': ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path; break;
      case 'f': ASSERT_TRUE(writeFile(path, content(e.size, static_cast<char>(i)))); break;
      case 'l': ASSERT_EQ(0, symlink("/etc/passwd", path.c_str())); break;
      case 'p': ASSERT_EQ(0, mkfifo(path.c_str(), e.mode)); break;
    }
    if (e.type == 'd' || e.type == 'f') {
      ASSERT_EQ(0, chown(path.c_str(), e.uid, e.gid));
      ASSERT_EQ(0, chmod(path.c_str(), e.mode));
    }
  }
  for (size_t i = count; i-- > 0;) {
    const Entry& e = entries[i];
    if (e.type != 'd' && e.type != 'f') continue;
    struct utimbuf times = {e.atime, e.mtime};
    ASSERT_EQ(0, utime((top + e.path).c_str(), &times));
  }
}

// Compares the restored tree with the table, status first (reading content moves atime).
void expectTree(const std::string& top, const Entry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    std::string path = top + e.path;
    SCOPED_TRACE(path);
    struct stat st;
    if (e.type != 'd' && e.type != 'f') {
      EXPECT_FALSE(exists(path)) << "only files and directories are carried over";
      continue;
    }
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(e.type == 'd', S_ISDIR(st.st_mode));
    EXPECT_EQ(e.type == 'f', S_ISREG(st.st_mode));
    EXPECT_EQ(e.mode, st.st_mode & 07777);
    EXPECT_EQ(e.uid, st.st_uid);
    EXPECT_EQ(e.gid, st.st_gid);
    EXPECT_EQ(e.atime, st.st_atime);
    EXPECT_EQ(e.mtime, st.st_mtime);
    if (e.type == 'f') {
      EXPECT_EQ(static_cast<off_t>(e.size), st.st_size);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    if (e.type == 'f') {
      EXPECT_TRUE(readAll(top + e.path) == content(e.size, static_cast<char>(i))) << e.path;
    }
  }
}

TEST_F(DiskSnapshot, TreeComesBackByteForByteAndStatForStat) {
  std::string top = base_ + "/store";
  const size_t count = sizeof tree / sizeof tree[0];
  makeTree(top, tree, count);
  size_t heapBefore = heapInUse();

  Snapshot* snapshot = captureTree(top.c_str());
  ASSERT_NE(nullptr, snapshot);
  EXPECT_EQ(SNAPSHOT_MAGIC, snapshot->magic);
  EXPECT_GT(heapInUse(), heapBefore + 40000 + 16000);

  // The old tree goes away, as the old file system does when the disk is reformatted.
  ASSERT_EQ(0, system(("rm -rf '" + top + "'").c_str()));
  ASSERT_TRUE(restoreTree(snapshot));
  EXPECT_NEAR(heapBefore, heapInUse(), HEAP_SLACK) << "the restore frees the snapshot";
  expectTree(top, tree, count);
  EXPECT_EQ(0u, listing(top + "/net/if/empty-dir").size());
}

TEST_F(DiskSnapshot, EmptyDirectoryIsOneEntry) {
  std::string top = base_ + "/store";
  const Entry only[] = {{"", 'd', 0710, 42, 43, 0, 1234567890, 1234567891}};
  makeTree(top, only, 1);
  Snapshot* snapshot = captureTree(top.c_str());
  ASSERT_NE(nullptr, snapshot);
  ASSERT_EQ(nullptr, snapshot->next);
  EXPECT_EQ(top.size() + 1 + sizeof(struct stat), snapshot->length);
  EXPECT_EQ(0u, snapshot->position);
  ASSERT_EQ(0, rmdir(top.c_str()));
  ASSERT_TRUE(restoreTree(snapshot));
  expectTree(top, only, 1);
}

TEST_F(DiskSnapshot, CapturedFileAtTheTopComesBack) {
  std::string top = base_ + "/single";
  const Entry only[] = {{"", 'f', 0604, 9, 10, 70000, 1111111111, 1111111112}};
  makeTree(top, only, 1);
  Snapshot* snapshot = captureTree(top.c_str());
  ASSERT_NE(nullptr, snapshot);
  ASSERT_EQ(0, unlink(top.c_str()));
  ASSERT_TRUE(restoreTree(snapshot));
  expectTree(top, only, 1);
}

// Chunk boundaries met by real captures: the first file's size is chosen so that `room` bytes
// of the first chunk are left when the entry after it begins.
TEST_F(DiskSnapshot, ChunkBoundariesInRealCaptures) {
  const size_t statSize = sizeof(struct stat);
  for (uint32_t room : {0u, 60u, 10u}) {
    SCOPED_TRACE("room " + std::to_string(room));
    std::string top = base_ + "/b" + std::to_string(room);
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    ASSERT_TRUE(writeFile(top + "/aaaa", ""));
    ASSERT_TRUE(writeFile(top + "/bbbb", "second"));
    // The order of the listing decides which file comes first; it stays as long as the
    // directory does not change.
    std::vector<std::string> order = listing(top);
    ASSERT_EQ(2u, order.size());
    std::string first = top + "/" + order[0], second = top + "/" + order[1];
    size_t used = (top.size() + 1 + statSize) + (first.size() + 1 + statSize);
    size_t size = SNAPSHOT_CHUNK_SIZE - room - used;
    ASSERT_TRUE(writeFile(first, content(size, 'x')));
    ASSERT_TRUE(writeFile(second, "second"));
    ASSERT_EQ(order, listing(top));

    Snapshot* snapshot = captureTree(top.c_str());
    ASSERT_NE(nullptr, snapshot);
    Chunks chunks = chunksOf(snapshot);
    ASSERT_GE(chunks.lengths.size(), 2u);
    size_t secondPathLength = second.size() + 1;
    if (room == 0) {
      // The file fills the chunk exactly; the next path starts a new one.
      EXPECT_EQ(SNAPSHOT_CHUNK_SIZE, chunks.lengths[0]);
      size_t at = 1;
      while (at < chunks.lengths.size() && chunks.lengths[at] == 0) ++at;
      ASSERT_LT(at, chunks.lengths.size());
      EXPECT_STREQ(second.c_str(), reinterpret_cast<const char*>(chunks.data[at]));
    } else if (room >= secondPathLength) {
      // The path fits; the status record is split: its first part ends the first chunk.
      EXPECT_EQ(SNAPSHOT_CHUNK_SIZE, chunks.lengths[0]);
      EXPECT_STREQ(second.c_str(),
                   reinterpret_cast<const char*>(chunks.data[0] + SNAPSHOT_CHUNK_SIZE - room));
      EXPECT_EQ(statSize - (room - secondPathLength) + 6, chunks.lengths[1]);
    } else {
      // The path does not fit: it gets a chunk of exactly its length, and the status record
      // a fresh ordinary chunk behind it.
      EXPECT_EQ(SNAPSHOT_CHUNK_SIZE - room, chunks.lengths[0]);
      EXPECT_EQ(secondPathLength, chunks.lengths[1]);
      EXPECT_STREQ(second.c_str(), reinterpret_cast<const char*>(chunks.data[1]));
      ASSERT_EQ(3u, chunks.lengths.size());
      EXPECT_EQ(statSize + 6, chunks.lengths[2]);
    }

    ASSERT_EQ(0, system(("rm -rf '" + top + "'").c_str()));
    ASSERT_TRUE(restoreTree(snapshot));
    EXPECT_TRUE(readAll(first) == content(size, 'x'));
    EXPECT_EQ("second", readAll(second));
  }
}

TEST_F(DiskSnapshot, PathLongerThanAChunkGetsAChunkOfItsOwn) {
  // No file system lets a path this long be examined, so the chain is built by the same
  // steps captureTree uses, and the restore must refuse the entry cleanly.
  std::string top = base_ + "/long";
  std::string longPath = top;
  while (longPath.size() < 20000) longPath += "/abcdefghijklmnopqrstuvwxyz";
  size_t heapBefore = heapInUse();

  struct stat dirStat, fileStat;
  ASSERT_EQ(0, lstat(base_.c_str(), &dirStat));
  memset(&fileStat, 0, sizeof fileStat);
  fileStat.st_mode = S_IFREG | 0644;
  fileStat.st_size = 5;

  SnapshotWriter writer;
  ASSERT_TRUE(beginSnapshot(writer));
  ASSERT_TRUE(appendSnapshotPath(writer, top.c_str()));
  ASSERT_TRUE(appendSnapshotData(writer, &dirStat, sizeof dirStat));
  ASSERT_TRUE(appendSnapshotPath(writer, longPath.c_str()));
  ASSERT_TRUE(appendSnapshotData(writer, &fileStat, sizeof fileStat));
  ASSERT_TRUE(appendSnapshotData(writer, "hello", 5));
  Snapshot* snapshot = finishSnapshot(writer);

  Chunks chunks = chunksOf(snapshot);
  ASSERT_EQ(3u, chunks.lengths.size());
  EXPECT_EQ(top.size() + 1 + sizeof dirStat, chunks.lengths[0]);
  EXPECT_EQ(longPath.size() + 1, chunks.lengths[1]) << "exactly the path and its NUL";
  EXPECT_STREQ(longPath.c_str(), reinterpret_cast<const char*>(chunks.data[1]));
  EXPECT_EQ(sizeof fileStat + 5, chunks.lengths[2]);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(restoreTree(snapshot));
  EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the caller prints the message";
  EXPECT_TRUE(exists(top)) << "entries before the failing one stay";
  EXPECT_EQ(0u, listing(top).size());
  EXPECT_NEAR(heapBefore, heapInUse(), HEAP_SLACK);
}

TEST_F(DiskSnapshot, RestoreOverAnExistingTopWritesNothing) {
  std::string top = base_ + "/store";
  const size_t count = sizeof tree / sizeof tree[0];
  makeTree(top, tree, count);
  Snapshot* snapshot = captureTree(top.c_str());
  ASSERT_NE(nullptr, snapshot);
  ASSERT_EQ(0, system(("rm -rf '" + top + "' && mkdir -m 0711 '" + top + "'").c_str()));
  size_t heapBefore = heapInUse();
  EXPECT_FALSE(restoreTree(snapshot));
  EXPECT_LT(heapInUse(), heapBefore) << "the snapshot is freed after a failure too";
  EXPECT_EQ(0u, listing(top).size());
  struct stat st;
  ASSERT_EQ(0, stat(top.c_str(), &st));
  EXPECT_EQ(0711u, st.st_mode & 07777);
}

TEST_F(DiskSnapshot, CaptureFailuresLeaveNothingAllocated) {
  size_t heapBefore = heapInUse();
  EXPECT_EQ(nullptr, captureTree((base_ + "/missing").c_str()));
  // A regular file whose content does not match its size (the kernel reports 0 bytes and
  // delivers more) cannot be read in full.
  EXPECT_EQ(nullptr, captureTree("/proc/self/status"));
  EXPECT_NEAR(heapBefore, heapInUse(), HEAP_SLACK);
  // A top that is neither file nor directory is captured as nothing, and restores as nothing.
  std::string fifo = base_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  Snapshot* snapshot = captureTree(fifo.c_str());
  ASSERT_NE(nullptr, snapshot);
  EXPECT_EQ(0u, snapshot->length);
  EXPECT_TRUE(restoreTree(snapshot));
  EXPECT_NEAR(heapBefore, heapInUse(), HEAP_SLACK);
}

TEST_F(DiskSnapshot, UnreadableFileBelowTheTopIsTakenOutWhole) {
  // top/d holds three files; the second in listing order cannot be read in full (a file of
  // the process file system, bound over it, says 0 bytes and delivers more). The first fills
  // the chunk up to 60 bytes, so the failing entry's status record had spilled into a new
  // chunk that must be taken back too. The third is left out, as the rest of a listing after
  // a failing entry is.
  std::string top = base_ + "/store", dir = top + "/d";
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  for (const char* name : {"one", "two", "three"}) ASSERT_TRUE(writeFile(dir + "/" + name, ""));
  std::vector<std::string> order = listing(dir);
  ASSERT_EQ(3u, order.size());
  std::string good = dir + "/" + order[0], bad = dir + "/" + order[1], left = dir + "/" + order[2];
  const size_t statSize = sizeof(struct stat);
  size_t used = (top.size() + 1 + statSize) + (dir.size() + 1 + statSize) +
                (good.size() + 1 + statSize);
  size_t size = SNAPSHOT_CHUNK_SIZE - 60 - used;
  ASSERT_TRUE(writeFile(good, content(size, 'g')));
  ASSERT_TRUE(writeFile(left, "left out"));
  ASSERT_TRUE(mountHere("/proc/self/status", bad, nullptr, MS_BIND, nullptr));
  ASSERT_EQ(order, listing(dir));

  size_t heapBefore = heapInUse();
  Snapshot* snapshot = captureTree(top.c_str());
  ASSERT_NE(nullptr, snapshot);
  // One chunk left, give or take the allocator's own bookkeeping: the spilled one was freed.
  size_t held = heapInUse() - heapBefore;
  EXPECT_GE(held, sizeof(SnapshotChunk) + SNAPSHOT_CHUNK_SIZE);
  EXPECT_LT(held, sizeof(SnapshotChunk) + SNAPSHOT_CHUNK_SIZE + HEAP_SLACK);
  ASSERT_EQ(nullptr, snapshot->next);
  EXPECT_EQ(SNAPSHOT_CHUNK_SIZE - 60, snapshot->length);

  unmount(bad);
  ASSERT_EQ(0, system(("rm -rf '" + top + "'").c_str()));
  ASSERT_TRUE(restoreTree(snapshot));
  EXPECT_EQ(std::vector<std::string>{order[0]}, listing(dir));
  EXPECT_TRUE(readAll(good) == content(size, 'g'));
  EXPECT_NEAR(heapBefore, heapInUse(), HEAP_SLACK);
}

TEST_F(DiskSnapshot, RestoreOntoAFullFileSystemFailsAndFreesEverything) {
  // Captured from the old file system, restored onto a 1 MiB one mounted in its place, as the
  // installer does with "/mnt" across the reformat.
  std::string mnt = base_ + "/mnt", top = mnt + "/store";
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(writeFile(top + "/file" + std::to_string(i), content(500000, 'a' + i)));
  }
  size_t heapBefore = heapInUse();
  Snapshot* snapshot = captureTree(top.c_str());
  ASSERT_NE(nullptr, snapshot);
  EXPECT_GT(heapInUse(), heapBefore + 3000000);

  ASSERT_TRUE(mountHere("tmpfs", mnt, "tmpfs", 0, "size=1m,mode=0755"));
  EXPECT_FALSE(restoreTree(snapshot));
  EXPECT_NEAR(heapBefore, heapInUse(), HEAP_SLACK);
  EXPECT_TRUE(exists(top)) << "entries written before the disk filled up stay";
  unmount(mnt);
  EXPECT_EQ(6u, listing(top).size()) << "the tree beneath the mount is untouched";
}

// Chains damaged in memory: the restore must stop cleanly and never write outside the top.
struct DamageCase {
  const char* name;
  void (*build)(SnapshotWriter& writer, const std::string& base);
  const char* mustNotExist;  // relative to base
};

struct stat dirStatus() {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_mode = S_IFDIR | 0755;
  return st;
}

struct stat fileStatus(off_t size) {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_mode = S_IFREG | 0644;
  st.st_size = size;
  return st;
}

void appendEntry(SnapshotWriter& w, const std::string& path, const struct stat& st) {
  appendSnapshotPath(w, path.c_str());
  appendSnapshotData(w, &st, sizeof st);
}

const DamageCase damages[] = {
    {"entry outside the top",
     [](SnapshotWriter& w, const std::string& base) {
       appendEntry(w, base + "/top", dirStatus());
       appendEntry(w, base + "/elsewhere", dirStatus());
     },
     "/elsewhere"},
    {"entry climbing out with ..",
     [](SnapshotWriter& w, const std::string& base) {
       appendEntry(w, base + "/top", dirStatus());
       appendEntry(w, base + "/top/../escape", fileStatus(0));
     },
     "/escape"},
    {"entry whose name merely starts like the top",
     [](SnapshotWriter& w, const std::string& base) {
       appendEntry(w, base + "/top", dirStatus());
       appendEntry(w, base + "/topper", dirStatus());
     },
     "/topper"},
    {"status record cut short",
     [](SnapshotWriter& w, const std::string& base) {
       appendEntry(w, base + "/top", dirStatus());
       struct stat st = fileStatus(3);
       appendSnapshotPath(w, (base + "/top/cut").c_str());
       appendSnapshotData(w, &st, sizeof st / 2);
     },
     "/top/cut"},
    {"content shorter than recorded",
     [](SnapshotWriter& w, const std::string& base) {
       appendEntry(w, base + "/top", dirStatus());
       appendEntry(w, base + "/top/short", fileStatus(1000000));
       appendSnapshotData(w, "abc", 3);
       appendEntry(w, base + "/top/after", dirStatus());
     },
     "/top/after"},
    {"path without its NUL",
     [](SnapshotWriter& w, const std::string& base) {
       appendEntry(w, base + "/top", dirStatus());
       appendSnapshotData(w, "/x/unterminated", 15);
     },
     "/top/unterminated"},
    {"negative file size",
     [](SnapshotWriter& w, const std::string& base) {
       appendEntry(w, base + "/top", dirStatus());
       appendEntry(w, base + "/top/negative", fileStatus(-5));
     },
     "/top/negative"},
};

TEST_F(DiskSnapshot, DamagedChainsStopCleanly) {
  for (const DamageCase& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::string base = base_ + "/" + std::to_string(&damage - damages);
    ASSERT_EQ(0, mkdir(base.c_str(), 0755));
    size_t heapBefore = heapInUse();
    SnapshotWriter writer;
    ASSERT_TRUE(beginSnapshot(writer));
    damage.build(writer, base);
    EXPECT_FALSE(restoreTree(finishSnapshot(writer)));
    EXPECT_NEAR(heapBefore, heapInUse(), HEAP_SLACK);
    EXPECT_FALSE(exists(base + damage.mustNotExist));
  }
}

TEST_F(DiskSnapshot, WrongMagicTouchesNothing) {
  std::string top = base_ + "/top";
  SnapshotWriter writer;
  ASSERT_TRUE(beginSnapshot(writer));
  appendEntry(writer, top, dirStatus());
  appendEntry(writer, top + "/sub", dirStatus());
  Snapshot* snapshot = finishSnapshot(writer);

  // A head chunk without the magic: false, nothing created, nothing freed.
  snapshot->magic = 0x12345678;
  EXPECT_FALSE(restoreTree(snapshot));
  EXPECT_FALSE(exists(top));
  snapshot->magic = SNAPSHOT_MAGIC;

  // A later chunk without it: the restore stops there and does not follow it further.
  SnapshotChunk* second = static_cast<SnapshotChunk*>(malloc(sizeof(SnapshotChunk) + 8));
  ASSERT_NE(nullptr, second);
  second->magic = 0xDEADBEEF;
  second->length = 8;
  second->position = 0;
  second->next = reinterpret_cast<SnapshotChunk*>(0x10);  // never to be followed
  snapshot->next = second;
  EXPECT_FALSE(restoreTree(snapshot));
  EXPECT_TRUE(exists(top + "/sub"));
  free(second);
}

}  // namespace
