// Choice of the installation mode and the ending every mode shares.
#pragma once
#include "startup/state.h"

void selectMode(DriveInfo& drive, int argc, char** argv);
