// A child process that installs one package, fed through a pipe.
#pragma once
#include <cstdio>

FILE* startInstall(const char* root, bool initFlag);
void installChild(const char* root, bool initFlag);
