// Starting the installation system's tools as children: piped in, piped out, or run to the end.
#include "disk/runner.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk/retry.h"
#include "startup/state.h"

pid_t toolPid = -1;

namespace {

const int VECTOR_SLOTS = 16;

// The signal mask from before the piped child was started. SIGCHLD stays blocked while the
// runner owns a child: otherwise the process-wide reaper may collect it first and a tool that
// succeeded would be reported as failed.
sigset_t pipeSavedMask;
bool pipeMaskSaved = false;

void blockChildSignal(sigset_t* saved) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, saved);
}

void restoreSignals(const sigset_t* saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

// Fills argv from the variable arguments: slot 0 the program, then the arguments up to and
// including the terminating null. With dropMarker, ">null" is left out and reported. False when
// no terminating null turns up within the vector's reach: nothing must start then.
bool buildVector(char* argv[VECTOR_SLOTS], const char* program, va_list args, bool dropMarker,
                 bool* redirect) {
  argv[0] = const_cast<char*>(program);
  int slot = 1;
  for (int examined = 0; examined < VECTOR_SLOTS - 1; ++examined) {
    const char* arg = va_arg(args, const char*);
    if (arg == nullptr) {
      argv[slot] = nullptr;
      return true;
    }
    if (dropMarker && strcmp(arg, ">null") == 0) {
      *redirect = true;
      continue;
    }
    if (slot >= VECTOR_SLOTS - 1) break;
    argv[slot++] = const_cast<char*>(arg);
  }
  argv[VECTOR_SLOTS - 1] = nullptr;
  return false;
}

// dup2 leaves close-on-exec set when the descriptor already is the target.
void moveOnto(int fd, int target) {
  if (fd == target)
    fcntl(fd, F_SETFD, 0);
  else
    dup2(fd, target);
}

// Puts `path` opened with `flags` on descriptor `target`; /dev/null when the path cannot be
// opened, so that a missing console never lets tool output into the dialogue. Output is
// appended, so that where the device is a file one tool does not overwrite the last.
void openOnto(const char* path, int flags, int target) {
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) fd = open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return;
  moveOnto(fd, target);
  if (fd != target) close(fd);
}

void closeRange(int from, int to) {
  for (int fd = from; fd <= to; ++fd) close(fd);
}

// Waits for one particular child; any failure but EINTR (a child already reaped included) is -1.
int waitChild(pid_t pid) {
  int status = 0;
  if (retryOnEintr([&] { return waitpid(pid, &status, 0); }) != pid) return -1;
  return status;
}

// The end of a pipe the installer keeps is wrapped in a stream; if that fails the child is
// stopped and collected so that it neither hangs nor stays a zombie.
FILE* wrapPipeEnd(int fd, const char* mode, pid_t child) {
  FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) {
    close(fd);
    kill(child, SIGKILL);
    waitChild(child);
    return nullptr;
  }
  toolPid = child;
  return stream;
}

// Which end of the pipe the tool gets: it reads its standard input from the installer, or
// writes its standard output to it.
enum class ToolEnd { Reads, Writes };

// Starts the one piped child with the arguments in args and wraps the installer's end of the
// pipe; null while another piped child runs or when the arguments do not fit. A tool that reads
// knows the ">null" marker, which sends its output to toolOutputDevice; a tool that writes gets
// its arguments as they stand, reads /dev/null and sends its errors to toolOutputDevice.
// SIGCHLD stays blocked until closeToolPipe.
FILE* startPiped(const char* program, va_list args, ToolEnd end) {
  if (toolPid != -1) return nullptr;
  char* argv[VECTOR_SLOTS];
  bool redirect = false;
  if (!buildVector(argv, program, args, end == ToolEnd::Reads, &redirect)) return nullptr;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  int childEnd = end == ToolEnd::Reads ? fds[0] : fds[1];
  int keptEnd = end == ToolEnd::Reads ? fds[1] : fds[0];
  sigset_t saved;
  blockChildSignal(&saved);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    restoreSignals(&saved);
    return nullptr;
  }
  if (pid == 0) {
    restoreSignals(&saved);
    if (end == ToolEnd::Reads) {
      moveOnto(childEnd, 0);
      if (redirect) {
        openOnto(toolOutputDevice, O_WRONLY | O_APPEND, 1);
        dup2(1, 2);
      }
    } else {
      moveOnto(childEnd, 1);
      openOnto("/dev/null", O_RDONLY, 0);
      openOnto(toolOutputDevice, O_WRONLY | O_APPEND, 2);
    }
    closeRange(3, 15);
    execv(program, argv);
    _exit(127);
  }
  close(childEnd);
  FILE* stream = wrapPipeEnd(keptEnd, end == ToolEnd::Reads ? "w" : "r", pid);
  if (stream == nullptr) {
    restoreSignals(&saved);
    return nullptr;
  }
  pipeSavedMask = saved;
  pipeMaskSaved = true;
  return stream;
}

}  // namespace

FILE* pipeToTool(const char* program, ...) {
  va_list args;
  va_start(args, program);
  FILE* stream = startPiped(program, args, ToolEnd::Reads);
  va_end(args);
  return stream;
}

FILE* pipeFromTool(const char* program, ...) {
  va_list args;
  va_start(args, program);
  FILE* stream = startPiped(program, args, ToolEnd::Writes);
  va_end(args);
  return stream;
}

int closeToolPipe(FILE* stream) {
  pid_t pid = toolPid;
  if (pid == -1) return -1;
  toolPid = -1;
  int result = -1;
  if (fclose(stream) == 0) result = waitChild(pid);
  // A child started by another runner (the package installation) did not save a mask here.
  if (pipeMaskSaved) {
    pipeMaskSaved = false;
    restoreSignals(&pipeSavedMask);
  }
  return result;
}

int runToolArgv(const char* root, const char* program, char* const argv[]) {
  sigset_t saved;
  blockChildSignal(&saved);
  pid_t pid = fork();
  if (pid < 0) {
    restoreSignals(&saved);
    return -1;
  }
  if (pid == 0) {
    restoreSignals(&saved);
    closeRange(0, 15);
    openOnto("/dev/null", O_RDONLY, 0);
    openOnto(toolOutputDevice, O_WRONLY | O_APPEND, 1);
    dup2(1, 2);
    if (root != nullptr && chroot(root) != 0) _exit(127);
    execv(program, argv);
    _exit(127);
  }
  int status = waitChild(pid);
  restoreSignals(&saved);
  return status;
}

int runTool(const char* root, const char* program, ...) {
  char* argv[VECTOR_SLOTS];
  bool unused = false;
  va_list args;
  va_start(args, program);
  bool complete = buildVector(argv, program, args, false, &unused);
  va_end(args);
  if (!complete) return -1;
  return runToolArgv(root, program, argv);
}
