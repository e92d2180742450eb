// Entry point of the installer.
#include "startup/entry.h"

int main(int argc, char** argv) { return installerMain(argc, argv); }
