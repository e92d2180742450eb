// Loading fixed lists of kernel module files, dependencies first, straight into the kernel.
#include "disk/modules.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "disk/retry.h"

// The list ends at the null entry. loadModules walks it in order, so an entry's position is its
// load order.
const char* const storageModules[] = {
    "kernel/fs/ext2/ext2.ko",
    "kernel/fs/ext3/ext3.ko",
    "kernel/drivers/ide/ide-core.ko",
    "kernel/drivers/ide/ide-generic.ko",
    "kernel/drivers/ide/ide-disk.ko",
    "kernel/drivers/cdrom/cdrom.ko",
    "kernel/drivers/ide/ide-cd.ko",
    "kernel/drivers/scsi/scsi_mod.ko",
    "kernel/drivers/scsi/scsi_wait_scan.ko",
    "kernel/drivers/scsi/sd_mod.ko",
    "kernel/drivers/ata/libata.ko",
    "kernel/drivers/ata/ahci.ko",
    "kernel/drivers/ata/ata_piix.ko",
    "kernel/drivers/ata/pata_sis.ko",
    "kernel/drivers/ata/pdc_adma.ko",
    "kernel/drivers/ata/sata_mv.ko",
    "kernel/drivers/ata/sata_nv.ko",
    "kernel/drivers/ata/sata_promise.ko",
    "kernel/drivers/ata/sata_qstor.ko",
    "kernel/drivers/ata/sata_sil24.ko",
    "kernel/drivers/ata/sata_sil.ko",
    "kernel/drivers/ata/sata_sis.ko",
    "kernel/drivers/ata/sata_svw.ko",
    "kernel/drivers/ata/sata_sx4.ko",
    "kernel/drivers/ata/sata_uli.ko",
    "kernel/drivers/ata/sata_via.ko",
    "kernel/drivers/ata/sata_vsc.ko",
    "kernel/drivers/ata/pata_marvell.ko",
    nullptr,
};

// The list ends at a null entry and is loaded in the order given, usbcore first.
const char* const usbModules[] = {
    "kernel/drivers/usb/core/usbcore.ko",
    "kernel/drivers/usb/host/uhci-hcd.ko",
    "kernel/drivers/usb/host/ohci-hcd.ko",
    "kernel/drivers/usb/host/ehci-hcd.ko",
    "kernel/drivers/hid/usbhid/usbhid.ko",
    "kernel/drivers/usb/storage/usb-storage.ko",
    nullptr,
};

namespace {

// The path is /lib/modules/<running kernel release>/<name>; a failed uname leaves the release part
// empty. Each failure prints one message and returns without stopping the caller's list.
void loadModule(const char* name) {
  struct utsname system;
  if (uname(&system) != 0) system.release[0] = 0;
  std::string path = std::string("/lib/modules/") + system.release + "/" + name;
  // A signal can interrupt open, so the call is repeated; O_CLOEXEC keeps the descriptor from
  // tools started later.
  int fd = retryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    printf("ERROR: could not load module %s: file not found\n", name);
    return;
  }
  struct stat status;
  void* image = MAP_FAILED;
  // A failed fstat or an empty file leaves image at MAP_FAILED and is reported like a failed
  // mapping.
  if (fstat(fd, &status) == 0 && status.st_size > 0)
    image = mmap(nullptr, (size_t)status.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (image == MAP_FAILED) {
    printf("ERROR: could not load module %s\n", name);
    close(fd);
    return;
  }
  // The kernel's verdict is not ours to report: absent hardware and modules already loaded
  // are refused as a matter of course.
  syscall(SYS_init_module, image, (unsigned long)status.st_size, "");
  // Unmapping and closing follow whatever the kernel answered.
  munmap(image, (size_t)status.st_size);
  close(fd);
}

}  // namespace

// One module's failure does not stop the rest. stdout is flushed once at the end, so the error
// lines appear before whatever the caller prints next.
void loadModules(const char* const* list) {
  for (; *list != nullptr; ++list) loadModule(*list);
  fflush(stdout);
}
