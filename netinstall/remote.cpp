// The remote installation: drivers and packages from an installation server on the LAN.
#include "netinstall/remote.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "console/prompts.h"
#include "console/say.h"
#include "disk/drives.h"
#include "disk/filesystems.h"
#include "disk/modules.h"
#include "disk/prepare.h"
#include "disk/retry.h"
#include "disk/runner.h"
#include "netinstall/client.h"
#include "packages/installrunner.h"

// Walks the name one component at a time, splitting at each slash; only a component of exactly two
// dots refuses it, so "a/../b" and "x/.." fail while "..a", "a.." and "a//b" pass.
bool nameStaysInside(const char* name) {
  if (!name[0]) return false;
  const char* p = name;
  while (*p) {
    const char* end = strchr(p, '/');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

// Descends from "/" one directory handle at a time with openat, so each component is looked up
// relative to the handle before it. Empty and "." components are skipped, and each component must
// fit in 255 bytes. A path ending in a slash yields -1, because its last component is empty.
int openForWriting(const char* path) {
  if (path[0] != '/') return -1;
  int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  const char* p = path + 1;
  for (;;) {
    const char* end = strchr(p, '/');
    char part[256];
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length >= sizeof part) {
      close(directory);
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(part, p, length);
    part[length] = 0;
    if (!end) {
      int fd = part[0] ? openat(directory, part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
      // close may overwrite errno, so the open's errno is saved and restored for the caller's
      // message.
      int saved = errno;
      close(directory);
      errno = saved;
      return fd;
    }
    if (length > 0 && strcmp(part, ".") != 0) {
      // A link on the way could lead out of the new system's root: never follow one.
      int next = openat(directory, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int saved = errno;
      close(directory);
      if (next < 0) {
        errno = saved;
        return -1;
      }
      directory = next;
    }
    p = end + 1;
  }
}

// Compacts in place, with kept trailing the read index: "Lab 1\n" from fgets becomes "Lab1",
// dropping the space, the newline and every byte above 127.
void keepLabelCharacters(char* text) {
  unsigned kept = 0;
  for (unsigned i = 0; text[i]; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 128 && (isalnum(c) || ispunct(c))) text[kept++] = static_cast<char>(c);
  }
  text[kept] = 0;
}

void readDiskLabel(char* buffer, unsigned size) {
  if (size == 0) return;
  buffer[0] = 0;
  // The floppy is unmounted before the text is filtered. A failed mount, a missing file, an empty
  // first line or a line with nothing kept all fall through to the fixed default below.
  if (mount("/dev/fd0", "/floppy", "vfat", 0, nullptr) == 0) {
    FILE* label = fopen("/floppy/label.txt", "r");
    if (label) {
      if (!fgets(buffer, static_cast<int>(size), label)) buffer[0] = 0;
      fclose(label);
    }
    umount("/floppy");
    keepLabelCharacters(buffer);
  }
  if (!buffer[0]) {
    strncpy(buffer, "varnholt", size - 1);
    buffer[size - 1] = 0;
  }
}

// Full-length write; false with errno set when the file takes less than everything.
static bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = retryOnEintr([&] { return write(fd, data, length); });
    if (n <= 0) {
      // A write that returns zero sets no errno, so EIO is stored for the caller's strerror.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool writeReceivedFile(InstallClient& client, const char* path) {
  int fd = openForWriting(path);
  if (fd < 0) {
    say("\nFATAL ERROR: couldn't make a file\n");
    return false;
  }
  char buffer[4096];
  for (;;) {
    // A read of zero ends the current file; a negative read is reported as a broken connection.
    int n = client.read(buffer, sizeof buffer);
    if (n < 0) {
      close(fd);
      say("\nFATAL ERROR: bad network connection\n");
      return false;
    }
    if (n == 0) break;
    if (!writeAll(fd, buffer, static_cast<size_t>(n))) {
      say("\nFATAL ERROR: installation failed: %s\n", strerror(errno));
      close(fd);
      return false;
    }
  }
  // A full disk may only show when the data is flushed out at close.
  if (close(fd) < 0) {
    say("\nFATAL ERROR: installation failed: %s\n", strerror(errno));
    return false;
  }
  return true;
}

// Hands one package from the connection to a forked installer child through a pipe. root is the
// directory that child changes its root to; a null root keeps the installer's own root. Every exit
// after startInstall passes the stream to closeToolPipe.
bool streamToInstaller(InstallClient& client, const char* root, bool initFlag) {
  FILE* stream = startInstall(root, initFlag);
  if (!stream) {
    say("\nFATAL ERROR: couldn't start install\n");
    return false;
  }
  char buffer[4096];
  for (;;) {
    int n = client.read(buffer, sizeof buffer);
    if (n < 0) {
      say("\nFATAL ERROR: bad network connection\n");
      closeToolPipe(stream);
      return false;
    }
    if (n == 0) {
      closeToolPipe(stream);
      return true;
    }
    // A short fwrite ends this package with failure, and only a newline is printed here.
    if (fwrite(buffer, 1, static_cast<size_t>(n), stream) != static_cast<size_t>(n)) {
      say("\n");
      closeToolPipe(stream);
      return false;
    }
  }
}

bool isConfigurationScript(const char* name) {
  size_t length = strlen(name);
  // The length test rejects a bare ".scr": "a.scr" qualifies, ".scr" does not.
  return length > 4 && strcmp(name + length - 4, ".scr") == 0;
}

// The file loop after STRT: scripts into the new system, everything else to the runner.
static bool receiveFiles(InstallClient& client) {
  char name[32];
  int size = 0;
  while (client.nextFile(name, sizeof name, &size)) {
    bool ok;
    // Only script names become file paths, so only they get the name check; every other file is a
    // package streamed into a child whose root is /mnt.
    if (isConfigurationScript(name)) {
      // The name comes from the network: it must not climb out of the new root.
      if (!nameStaysInside(name)) {
        say("\nFATAL ERROR: refused file name from server: %s\n", name);
        return false;
      }
      char path[80];
      // A script announced with size zero goes to /empty instead of its own name under /mnt.
      // "/mnt/" plus a name from the 32-byte buffer fits the 80-byte path.
      if (size == 0)
        snprintf(path, sizeof path, "/empty");
      else
        snprintf(path, sizeof path, "/mnt/%s", name);
      say("Writing configuration...\n");
      ok = writeReceivedFile(client, path);
    } else {
      ok = streamToInstaller(client, "/mnt", false);
    }
    if (!ok) return false;
  }
  return true;
}

static bool runRemote(InstallClient& client, DriveInfo& drive) {
  client.init();
  if (!client.hasInterfaces()) {
    say("\nFATAL ERROR: no network card found\n");
    return false;
  }
  say("\n");
  for (uint32_t i = 0; client.interfaceAddressText(i); i++)
    say("mac-address: %s\n", client.interfaceAddressText(i));

  say("\nWaiting for drivers...\n");
  if (!client.retrieveDrivers()) {
    say("\nFATAL ERROR: could not retrieve disk drivers\n");
    return false;
  }
  say("Retrieving drivers...\n");
  // Drivers arrive like any package but are installed with no root change and initFlag set, before
  // any disk is known.
  if (!streamToInstaller(client, nullptr, true)) return false;

  say("Loading drivers\n");
  loadModules(storageModules);
  loadModules(usbModules);
  // Storage and USB modules are loaded before the hard drive is searched, so the drivers just
  // received can find it.
  if (!findHardDrive(drive)) return false;

  char label[32];
  readDiskLabel(label, sizeof label);
  say("disk label: %s\n", label);
  say("\n");

  char fieldA[9] = "";
  char fieldB[512] = "";
  bool keep = false;
  // Retries without limit until a server answers; fieldB is passed both as input and as the output
  // buffer of sizeof fieldB bytes.
  for (;;) {
    say("\nWaiting for installation server...\n");
    if (client.connect(fieldA, fieldB, label, fieldB, sizeof fieldB, keep)) break;
    say("\nCouldn't find any installation server on network\n");
  }
  say("Found server at %s\n", client.serverAddressText());
  say("\n");

  if (!prepareDisk(drive, keep)) return false;
  say("\n");
  if (!client.requestStart()) {
    say("\nFATAL ERROR: server refused to install\n");
    return false;
  }
  if (!receiveFiles(client)) return false;

  // An empty marker is left in the new system, and a failure to create it is ignored.
  int marker = open("/mnt/CDINSTALL", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marker >= 0) close(marker);
  finishInstallation(drive);
  installFinished = 1;
  say("\nSoftware installed.\nPress ENTER to reboot\n");
  client.waitForTermination();
  return true;
}

bool remoteInstall(DriveInfo& drive) {
  showBanner("remote installation");
  InstallClient* client = new InstallClient();
  bool ok = runRemote(*client, drive);
  delete client;
  return ok;
}
