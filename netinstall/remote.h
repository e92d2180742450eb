// The remote installation sequence.
#pragma once
#include "startup/state.h"

class InstallClient;

bool remoteInstall(DriveInfo& drive);
void readDiskLabel(char* buffer, unsigned size);
bool writeReceivedFile(InstallClient& client, const char* path);
bool streamToInstaller(InstallClient& client, const char* root, bool initFlag);

// True when a file name from the server stays below the directory it is written into:
// not empty and no ".." component.
bool nameStaysInside(const char* name);
// Opens path for writing (created or truncated, mode 0644) without following a symbolic
// link in any component; -1 on failure.
int openForWriting(const char* path);
// Keeps, in order, the letters, digits and punctuation of a disk label (POSIX locale).
void keepLabelCharacters(char* text);
// A configuration script: a name longer than ".scr" that ends in exactly ".scr".
bool isConfigurationScript(const char* name);
