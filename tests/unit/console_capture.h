// Test helpers: standard output captured into a temporary file, standard input fed from a pipe.
#pragma once

#include <stdio.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <string>

// Redirects descriptor 1 into an anonymous temporary file until destruction; flushing stdout first
// keeps text buffered earlier out of the capture.
class StdoutCapture {
public:
  StdoutCapture() {
    fflush(stdout);
    saved_ = dup(1);
    file_ = tmpfile();
    dup2(fileno(file_), 1);
  }
  ~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    fclose(file_);
  }
  std::string text() {
    fflush(stdout);
    std::string all;
    char buffer[4096];
    off_t at = 0;
    ssize_t n;
    // pread uses its own offset, so text() can be called repeatedly without moving the write
    // position that descriptor 1 shares with the file.
    while ((n = pread(fileno(file_), buffer, sizeof buffer, at)) > 0) {
      all.append(buffer, size_t(n));
      at += n;
    }
    return all;
  }

private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

class StdinFeed {
public:
  explicit StdinFeed(const std::string& input) {
    saved_ = dup(0);
    int fds[2];
    if (pipe(fds) != 0) return;
    if (write(fds[1], input.data(), input.size()) != ssize_t(input.size())) {}
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    // Drops bytes stdio had buffered from the old input and any stale end-of-file flag, so getchar
    // reads only this pipe.
    __fpurge(stdin);
    clearerr(stdin);
  }
  ~StdinFeed() {
    __fpurge(stdin);
    dup2(saved_, 0);
    close(saved_);
    clearerr(stdin);
  }

private:
  int saved_ = -1;
};
