// Starting the installation system's tools as children: piped in, piped out, or run to the end.
#pragma once
#include <cstdio>
#include <sys/types.h>

// The one piped child (tool or package installation), -1 when there is none.
extern pid_t toolPid;

// Arguments end with a null pointer. ">null" among pipeToTool's arguments sends the
// tool's output to toolOutputDevice instead of the console.
FILE* pipeToTool(const char* program, ...);
FILE* pipeFromTool(const char* program, ...);
int closeToolPipe(FILE* stream);
int runTool(const char* root, const char* program, ...);
int runToolArgv(const char* root, const char* program, char* const argv[]);
