// The package library interface the installer relies on.
#pragma once
#include "pkglib/pkglib.h"
