// The drive's first sector with the boot program, and the new system's lilo.conf and fstab.
#include "disk/bootrecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/retry.h"

namespace {

const size_t SECTOR_SIZE = 512;
// Paths below the new system's mount point are formatted into buffers of this size; a mount
// point too long for them makes the writer fail rather than write somewhere else.
const size_t PATH_BUFFER = 80;

// The device name as stored in the drive record, bounded even if the record lost its NUL.
std::string deviceName(const DriveInfo& drive) {
  return std::string(drive.device, strnlen(drive.device, sizeof drive.device));
}

bool formatPath(char (&buffer)[PATH_BUFFER], const char* format, const char* mountPoint) {
  int length = snprintf(buffer, sizeof buffer, format, mountPoint);
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Creates mountPoint/etc (an existing one is fine) and writes `text` into mountPoint/<name>
// with mode 0644. False when the path is too long or the file cannot be created or written.
bool writeEtcFile(const char* mountPoint, const char* fileFormat, const std::string& text) {
  char etc[PATH_BUFFER];
  char path[PATH_BUFFER];
  if (!formatPath(etc, "%s/etc", mountPoint) || !formatPath(path, fileFormat, mountPoint)) {
    return false;
  }
  mkdir(etc, 0755);
  FILE* file = fopen(path, "we");
  if (!file) return false;
  // A file the new system cannot read in full is worse than none: report a short write or a
  // failed flush (a full disk shows only there) as failure.
  bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  if (written) fchmod(fileno(file), 0644);
  if (fclose(file) != 0) written = false;
  return written;
}

}  // namespace

void applyBootProgram(unsigned char sector[512]) {
  memcpy(sector, bootProgram, sizeof bootProgram);
  memset(sector + 184, 0, 256 - 184);
  // 256-335 stay as read; 446-511 are the partition table and the signature.
  memset(sector + 336, 0, 446 - 336);
}

bool readBootSector(const char* device, unsigned char* sector) {
  int fd = retryOnEintr([&] { return open(device, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    perror("could not open MBR");
    return false;
  }
  size_t done = 0;
  while (done < SECTOR_SIZE) {
    ssize_t got = retryOnEintr([&] { return read(fd, sector + done, SECTOR_SIZE - done); });
    if (got <= 0) {
      if (got == 0) errno = EIO;  // a device shorter than one sector
      perror("could not read MBR");
      close(fd);
      return false;
    }
    done += static_cast<size_t>(got);
  }
  close(fd);
  return true;
}

bool writeBootSector(const char* device, const unsigned char* sector) {
  // Neither created nor truncated: a missing device node must fail instead of becoming a
  // regular file, and a disk image must keep everything behind its first sector.
  int fd = retryOnEintr([&] { return open(device, O_WRONLY | O_CLOEXEC); });
  if (fd < 0) {
    perror("could not open MBR");
    return false;
  }
  size_t done = 0;
  while (done < SECTOR_SIZE) {
    ssize_t put = retryOnEintr([&] { return write(fd, sector + done, SECTOR_SIZE - done); });
    if (put <= 0) {
      if (put == 0) errno = EIO;
      perror("could not write MBR");
      close(fd);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  // A device's write error may only surface when its cache is flushed.
  if (retryOnEintr([&] { return fsync(fd); }) != 0 && errno != EINVAL) {
    perror("could not write MBR");
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

bool installBootProgram(const char* device) {
  unsigned char sector[SECTOR_SIZE];
  if (!readBootSector(device, sector)) return false;
  applyBootProgram(sector);
  return writeBootSector(device, sector);
}

std::string fstabText(const DriveInfo& drive) {
  std::string device = deviceName(drive);
  const char* type = drive.journal ? "ext3" : "ext2";
  std::string text;
  if (drive.twoPartitions) {
    text += device + "2  /     " + type + " defaults 1 1\n";
    text += device + "1  /boot ext2 defaults 1 2\n";
  } else {
    text += device + "1  /     " + type + " defaults 1 1\n";
  }
  text += "none /proc proc defaults 0 0\n";
  text += "none /dev/pts devpts gid=5,mode=620 0 0\n";
  return text;
}

std::string liloConfText(const DriveInfo& drive) {
  std::string device = deviceName(drive);
  std::string text;
  text += "boot=" + device + "1\n";
  text += "map=/boot/map\n";
  text += "install=/boot/boot.b\n";
  text += "lba32\n";
  text += "image=/boot/vmlinuz\n";
  text += "  label=System\n";
  text += "  root=" + device + (drive.twoPartitions ? "2" : "1") + "\n";
  text += "  read-only\n";
  return text;
}

bool writeFstab(const DriveInfo& drive, const char* mountPoint) {
  if (!writeEtcFile(mountPoint, "%s/etc/fstab", fstabText(drive))) return false;
  if (drive.journal) {
    // Tells the new system's start-up that its journalled root needs no check at boot.
    char marker[PATH_BUFFER];
    if (formatPath(marker, "%s/.nofsck", mountPoint)) {
      int fd = retryOnEintr(
          [&] { return open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
      if (fd >= 0) close(fd);
    }
  }
  return true;
}

bool writeLiloConf(const DriveInfo& drive, const char* mountPoint) {
  return writeEtcFile(mountPoint, "%s/etc/lilo.conf", liloConfText(drive));
}
