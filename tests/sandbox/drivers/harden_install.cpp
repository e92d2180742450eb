// Test driver: feeds package files to installation children as the CD-ROM sequence does, one
// child per file, and says after each what became of it.
//   harden_install ROOT FILE...   children rooted at ROOT ("-": no change of root, init true)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include "disk/runner.h"
#include "packages/installrunner.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  signal(SIGPIPE, SIG_IGN);
  bool self = strcmp(argv[1], "-") == 0;
  const char* root = self ? nullptr : argv[1];
  for (int i = 2; i < argc; i++) {
    FILE* in = fopen(argv[i], "rb");
    if (!in) {
      printf("cannot open %s\n", argv[i]);
      return 1;
    }
    FILE* stream = startInstall(root, self);
    if (!stream) {
      printf("startInstall refused\n");
      fclose(in);
      return 1;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
      if (fwrite(buffer, 1, n, stream) != n) break;
    fclose(in);
    int status = closeToolPipe(stream);
    printf("installed %s: status %d\n", argv[i], status);
    fflush(stdout);
  }
  return 0;
}
