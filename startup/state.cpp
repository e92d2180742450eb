// The run state every subsystem shares: the abort switch, the tool output device, the console.
#include "startup/state.h"

#include "console/terminal.h"

volatile sig_atomic_t installFinished = 0;
char toolOutputDevice[20] = "/dev/tty9";
Terminal consoleTerminal;
