// A host pty pair whose slave stands in for a terminal device inside a test root.
#include "sandbox/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "sandbox/sysutil.h"

// Milliseconds on a clock that never jumps, so the deadlines of send, drain and waitFor are
// unaffected by changes to the wall clock.
static long long monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // On any failure here master_ ends as -1, which is exactly what ok() reports, and no descriptor
  // is left open.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    perror("sandbox: pty");
    if (master_ >= 0) close(master_);
    master_ = -1;
    return;
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    perror("sandbox: pty slave");
    close(master_);
    master_ = -1;
    return;
  }
  // The winsize fields are rows then columns, so this is 25 rows by 80 columns.
  struct winsize ws = {25, 80, 0, 0};
  ioctl(slave_, TIOCSWINSZ, &ws);
  // A non-blocking master lets send retry on EAGAIN and drain its reads instead of stalling in
  // write or read.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool PtyPair::ok() const { return master_ >= 0; }
const std::string& PtyPair::slavePath() const { return slavePath_; }
int PtyPair::masterFd() const { return master_; }
int PtyPair::slaveFd() const { return slave_; }
std::string PtyPair::bindAs(const std::string& inRoot) const { return slavePath_ + ":" + inRoot; }
const std::string& PtyPair::output() const { return output_; }

// Gives up after 5 seconds in all; true only when every byte was written, false at once on a write
// error other than EAGAIN or EINTR.
bool PtyPair::send(const std::string& bytes) {
  size_t done = 0;
  long long until = monotonicMs() + 5000;
  while (master_ >= 0 && done < bytes.size() && monotonicMs() < until) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    drain(10);  // the other side may be waiting for us to read before it reads
  }
  return done == bytes.size();
}

// Appends to output_ until the time is up or poll sees nothing within the remaining time; with
// timeoutMs 0 it reads only what is already waiting.
void PtyPair::drain(int timeoutMs) {
  long long until = monotonicMs() + timeoutMs;
  for (;;) {
    long long left = until - monotonicMs();
    if (master_ < 0 || left < 0) return;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) return;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) output_.append(buffer, size_t(n));
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

// Text already in output_ from earlier reads counts at once; poll waits at most 100 ms a round so
// the deadline is rechecked.
bool PtyPair::waitFor(const std::string& text, int timeoutMs) {
  long long until = monotonicMs() + timeoutMs;
  while (output_.find(text) == std::string::npos) {
    long long left = until - monotonicMs();
    if (left <= 0 || master_ < 0) return false;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, int(std::min<long long>(left, 100))) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) output_.append(buffer, size_t(n));
  }
  return true;
}
