// The installer's entry point and the start-up steps it is made of.
#pragma once

// The whole program: fork-and-wait when started as init, console, signals, mode, restart.
int installerMain(int argc, char** argv);
// True when argv[0] names init (contains "init" anywhere): the program then forks and waits.
bool startedAsInit(const char* argv0);
// Keeps the inherited standard streams when "/dev/tty0" opens; otherwise moves all three to
// "/dev/ttyS0" and sends tool output to "/dev/null".
void selectConsole();
// SIGINT: abortHandler; SIGPIPE: ignored; SIGCHLD: childReaper, restarting.
void installSignalHandlers();
