// One child per package: it changes its root to the new system and lets the library read the
// package from its standard input, which the installer feeds through a pipe.
#include "packages/installrunner.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>

#include "disk/runner.h"
#include "packages/pkglib.h"

FILE* startInstall(const char* root, bool initFlag) {
  if (toolPid != -1) return nullptr;
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // Whatever the installer still holds in its stdio buffers would otherwise be copied into the
  // child and printed a second time when the child flushes the library's messages.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The installer itself answers Ctrl-C and reaps children; this child never executes another
    // program, so it must not run the installer's handlers (the abort handler would wait for a
    // key on what is now the package pipe, then restart the machine).
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    dup2(fds[0], 0);
    for (int fd = 3; fd <= 15; fd++) close(fd);
    // Keys the installer had read ahead into stdin's buffer must not be taken for package data.
    __fpurge(stdin);
    clearerr(stdin);
    installChild(root, initFlag);
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  close(fds[0]);
  FILE* stream = fdopen(fds[1], "w");
  if (!stream) {
    close(fds[1]);
    return nullptr;
  }
  toolPid = pid;
  return stream;
}

void installChild(const char* root, bool initFlag) {
  if (root && chroot(root) != 0) {
    // Not fatal by design: the library then installs into the installer's own root.
  }
  if (chdir("/") != 0) {
  }
  Repo& repo = Repo::getRepo();
  repo.init(initFlag);
  std::map<std::string, bool> installed;
  repo.installFrom(std::cin, 1, installed);
}
