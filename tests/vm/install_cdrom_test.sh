#!/usr/bin/env bash
# CD-ROM installations in a virtual PC, the menu driven over the serial console: a disk of one
# partition, a reinstall over it keeping /quil/store, and a disk of two partitions.
set -uo pipefail
source "$(dirname "$0")/lib/vm.sh"
source "$(dirname "$0")/lib/fixtures.sh"
vm_init

# One CD-ROM installation: choose webadmin (its dependencies follow), answer the two questions,
# then ENTER at the end; QEMU ends with the restart.
cdrom_install() {
  local disk=$1 keep=$2 choose=$3
  vm_boot_cdrom "$disk"
  vm_expect "Loading drivers" 120
  vm_expect "Found harddrive as SATA 1" 120
  if [ "$choose" = webadmin ]; then
    vm_menu_choose_webadmin
  else
    vm_expect "Welcome to Varnholt Router Software installation" 180
    sleep 1
    vm_send "i"
  fi
  vm_expect "Do you want to keep old configuration?" 60
  vm_send "$keep"
  vm_expect "Continue?" 60
  vm_send "y"
  vm_expect "Creating partition..." 60
  vm_expect "Formatting disk..." 120
  vm_expect "Software installed." 600
  vm_expect "Press ENTER to reboot" 30
  vm_send $'\n'
  vm_expect "Rebooting..." 30
  vm_wait_exit 60
}

# A configuration tree with owners, modes and times the reinstall must bring back.
make_store() {
  local s=$1/quil/store
  mkdir -p "$s/net/ifaces" "$s/empty"
  printf 'hostname=router1\n' >"$s/system.conf"
  head -c 70000 /dev/urandom >"$s/net/keys.bin"
  : >"$s/net/empty.conf"
  printf 'eth0 dhcp\n' >"$s/net/ifaces/eth0"
  chown 1234:5678 "$s/net/keys.bin"; chmod 0640 "$s/net/keys.bin"
  chown 0:100 "$s/net/ifaces"; chmod 0750 "$s/net/ifaces"
  chmod 0604 "$s/system.conf"
  chmod 0711 "$s/empty"
  touch -d '2001-02-03 04:05:06' "$s/system.conf" "$s/net/keys.bin" "$s/net/empty.conf" "$s/net/ifaces/eth0"
}

# Every entry with type, owner, group, mode, size, and for files time and content.
store_listing() {
  (cd "$1/quil/store" && find . -printf '%p %y %U %G %m %s\n' | sort &&
    find . -type f -printf '%p %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

disk="$VM_WORK/disk1.img"
vm_disk "$disk" 1G
cdrom_install "$disk" n webadmin
vm_check_installed "$disk" cdrom "system dhcp firewall webadmin" "ppp vpn"
vm_done_with_root
vm_pass "one-partition CD-ROM installation"

# Reinstall over it, keeping the configuration.
vm_mount_part "$disk" 1 "$VM_WORK/old" rw
make_store "$VM_WORK/old"
before=$(store_listing "$VM_WORK/old")
vm_umount "$VM_WORK/old"
vm_release_disks
cdrom_install "$disk" y minimum
vm_check_installed "$disk" cdrom "system" "ppp dhcp firewall vpn webadmin"
after=$(store_listing "$VM_ROOT")
vm_done_with_root
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") >&2
  vm_fail "/quil/store did not come back as it was"
fi
vm_pass "reinstall keeping /quil/store"
rm -f "$disk"

disk="$VM_WORK/disk9.img"
vm_disk "$disk" 9G
cdrom_install "$disk" n webadmin
vm_check_installed "$disk" cdrom "system dhcp firewall webadmin" "ppp vpn"
vm_done_with_root
vm_pass "two-partition CD-ROM installation"
