#!/usr/bin/env bash
# A CD-ROM installation given up before the disk is touched: cancel in the menu, and "n" to
# "Continue?". Only the boot program in the first 446 bytes may change; the partition table and
# everything after the first sector stay as they were.
set -uo pipefail
source "$(dirname "$0")/lib/vm.sh"
source "$(dirname "$0")/lib/fixtures.sh"
vm_init

# An old disk: a partition table written by the host's own tool and recognisable data.
make_old_disk() {
  vm_disk "$1" 1G
  printf '63,2000000,83,*\n' | sfdisk -q "$1" >/dev/null 2>&1 || vm_fail "cannot partition the test disk"
  head -c 1048576 /dev/urandom | dd of="$1" bs=512 seek=63 conv=notrunc status=none
  head -c 1048576 /dev/urandom | dd of="$1" bs=512 seek=1000000 conv=notrunc status=none
}

untouched_sum() { # the partition table, the signature and everything after the first sector
  { dd if="$1" bs=1 skip=446 count=66 status=none; tail -c +513 "$1"; } | cksum
}

cases=("cancel" "no-to-continue")
for c in "${cases[@]}"; do
  disk="$VM_WORK/$c.img"
  make_old_disk "$disk"
  before=$(untouched_sum "$disk")
  # The cancel case puts the CD in the secondary slave position: found on "/dev/hdd" after three
  # devices that do not mount.
  if [ "$c" = cancel ]; then vm_boot_cdrom "$disk" 3; else vm_boot_cdrom "$disk"; fi
  vm_expect "Welcome to Varnholt Router Software installation" 240
  sleep 1
  if [ "$c" = cancel ]; then
    vm_send "q"
    vm_expect "Installation canceled" 30
  else
    vm_send "i"
    vm_expect "Do you want to keep old configuration?" 30
    vm_send "n"
    vm_expect "Continue?" 30
    vm_send "n"
  fi
  vm_expect "Press ENTER to reboot" 30
  vm_seen_since "Creating partition" && vm_fail "$c: partitioning started"
  vm_send $'\n'
  vm_expect "Rebooting..." 30
  vm_wait_exit 60
  vm_seen "Creating partition" && vm_fail "$c: partitioning started"
  [ "$(untouched_sum "$disk")" = "$before" ] || vm_fail "$c: the disk was changed"
  vm_pass "$c leaves the disk untouched"
  rm -f "$disk"
done
