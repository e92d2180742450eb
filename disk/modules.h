// Loading fixed lists of kernel module files.
#pragma once

extern const char* const storageModules[];
extern const char* const usbModules[];
void loadModules(const char* const* list);
