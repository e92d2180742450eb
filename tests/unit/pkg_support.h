// Helpers of the package tests: temporary trees, hand-made (also hostile) package archives, and
// installing bytes through a pipe into a root in a child process.
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pkglib/digest.h"
#include "pkglib/meta.h"
#include "pkglib/pkglib.h"

namespace pkgtest {

inline std::string makeTempDir(const char* tag) {
  std::string t = std::string("/tmp/pkgtest-") + tag + "-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) abort();
  return buf.data();
}

inline void removeTree(const std::string& path) {
  // Only paths under /tmp/pkgtest- are ever removed. A failing rm is only reported, never fatal.
  if (path.compare(0, 13, "/tmp/pkgtest-") != 0) return;  // never anything else
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) perror("rm");
}

inline void mkdirs(const std::string& path) {
  std::string cmd = "mkdir -p '" + path + "'";
  // mkdir -p makes every missing parent; a failure aborts the test process.
  if (system(cmd.c_str()) != 0) abort();
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // chmod after writing sets the exact mode, whatever the umask was at creation; its result is not
  // checked.
  chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a symlink counts as existing even when its target does not.
  return lstat(path.c_str(), &st) == 0;
}

// Every name below dir, recursively, sorted ("a", "a/b", ...).
inline void listInto(const std::string& base, const std::string& rel, std::vector<std::string>& out) {
  // An unreadable directory adds nothing.
  DIR* d = opendir((rel.empty() ? base : base + "/" + rel).c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = rel.empty() ? n : rel + "/" + n;
    out.push_back(path);
    // Descent follows d_type, so a symlink to a directory is listed but not entered.
    if (e->d_type == DT_DIR) listInto(base, path, out);
  }
  closedir(d);
}

inline std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  listInto(dir, "", out);
  // Sorting makes the result independent of readdir order.
  std::sort(out.begin(), out.end());
  return out;
}

// One member of a hand-made package. type: 'f' file, 'd' directory, 'l' symlink, 'h' hard link.
struct Member {
  // One of 'f', 'd', 'l' or 'h', matching the helpers below.
  char type;
  std::string path;
  std::string data;    // file content
  std::string target;  // link target
  // Permission bits written for the entry.
  mode_t mode;
};

// The helpers give files and hard links 0644, directories 0755 and symlinks 0777.
inline Member file(const std::string& path, const std::string& data) { return {'f', path, data, "", 0644}; }
inline Member dir(const std::string& path) { return {'d', path, "", "", 0755}; }
inline Member slink(const std::string& path, const std::string& target) { return {'l', path, "", target, 0777}; }
inline Member hlink(const std::string& path, const std::string& target) { return {'h', path, "", target, 0644}; }

// Metadata that fits members: every file and hard link with the digest of its data (a hard link
// gets its target's digest).
inline PackageMeta metaFor(const std::string& name, const std::vector<Member>& members) {
  PackageMeta m;
  m.name = name;
  m.version = "1.0";
  // Every member counts, directories and links included; the metadata entry is not counted.
  m.members = members.size();
  std::map<std::string, std::string> digests;
  for (const Member& x : members) {
    if (x.type == 'f') digests[x.path] = sha256Hex(x.data.data(), x.data.size());
    if (x.type == 'f') m.files.push_back({x.path, digests[x.path]});
    // A hard link takes the digest recorded for its target, so the target must appear earlier as a
    // file. Otherwise operator[] inserts and returns an empty digest.
    if (x.type == 'h') m.files.push_back({x.path, digests[x.target]});
  }
  return m;
}

// A pax archive: the metadata text first (unless empty), then the members exactly as given.
inline std::string craft(const std::string& metaText, const std::vector<Member>& members,
                         const char* compression = "none") {
  // Pax format; a compression name other than gzip, xz or zstd leaves the archive uncompressed.
  archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  if (!strcmp(compression, "gzip")) archive_write_add_filter_gzip(a);
  if (!strcmp(compression, "xz")) archive_write_add_filter_xz(a);
  if (!strcmp(compression, "zstd")) archive_write_add_filter_zstd(a);
  std::string result;
  // With one byte per last block, the output is not padded out to a full tar block.
  archive_write_set_bytes_in_last_block(a, 1);
  // The write callback appends each buffer to result and reports all n bytes as written.
  archive_write_open(a, &result, nullptr,
                     [](archive*, void* ctx, const void* data, size_t n) -> la_ssize_t {
                       ((std::string*)ctx)->append((const char*)data, n);
                       return (la_ssize_t)n;
                     },
                     nullptr);
  // One entry object is reused for every member and cleared before each.
  archive_entry* e = archive_entry_new();
  // An empty metaText leaves out the metadata entry, which makes packages without one.
  if (!metaText.empty()) {
    archive_entry_set_pathname(e, QPK_META_NAME);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, (la_int64_t)metaText.size());
    archive_write_header(a, e);
    archive_write_data(a, metaText.data(), metaText.size());
  }
  for (const Member& m : members) {
    archive_entry_clear(e);
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, m.mode);
    // A fixed mtime makes the same members produce the same bytes.
    archive_entry_set_mtime(e, 1000000000, 0);
    if (m.type == 'f') {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, (la_int64_t)m.data.size());
    } else if (m.type == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
    } else if (m.type == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.target.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.target.c_str());
      archive_entry_set_size(e, 0);
    }
    archive_write_header(a, e);
    // Only regular files carry data; header and data results are not checked.
    if (m.type == 'f') archive_write_data(a, m.data.data(), m.data.size());
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return result;
}

struct InstallResult {
  bool ok = false;
  std::string output;
};

// Runs Repo::installFrom(std::cin, flags) in a child whose standard input is a pipe; the test
// writes the bytes into the pipe in pieces of 4096, as the installer does.
inline InstallResult installBytes(const std::string& root, const std::string& bytes, unsigned flags = 1) {
  // Ignoring SIGPIPE makes a write to a pipe whose reader has exited fail with an error instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) abort();
  // Flushing before fork keeps buffered output from being written twice, by parent and child.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The child reads the pipe as standard input and writes standard output into the other pipe.
    // Standard error is not redirected. Closing all four original ends lets EOF reach each side.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    Repo& repo = Repo::getRepo();
    repo.setRoot(root);
    std::map<std::string, bool> installed;
    // The repository is initialised under the given root before installFrom reads the stream.
    bool ok = repo.init(false) && repo.installFrom(std::cin, flags, installed);
    fflush(stdout);
    // _exit skips the copied test process's exit handlers; stdout was flushed first because _exit
    // does not flush stdio.
    _exit(ok ? 0 : 1);
  }
  // Without closing in[0] here, writes could block after the child died instead of failing.
  // Without closing out[1], the read loop would never see EOF.
  close(in[0]);
  close(out[1]);
  for (size_t done = 0; done < bytes.size();) {
    size_t n = std::min<size_t>(4096, bytes.size() - done);
    ssize_t w = write(in[1], bytes.data() + done, n);
    if (w <= 0) break;  // the child refused and went away
    done += (size_t)w;
  }
  // Closing the write end gives the child EOF on standard input.
  close(in[1]);
  InstallResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, (size_t)n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Success only when the child exited normally with status 0.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace pkgtest
