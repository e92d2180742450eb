// The remote installation sequence.
#pragma once
#include "startup/state.h"

class InstallClient;

bool remoteInstall(DriveInfo& drive);
void readDiskLabel(char* buffer, unsigned size);
bool writeReceivedFile(InstallClient& client, const char* path);
bool streamToInstaller(InstallClient& client, const char* root, bool initFlag);
