#!/usr/bin/env bash
# Hard-disk medium installations: the vfat medium covers the disk it installs onto.
#   without CHOOSE: no question, the medium's "mbr" in the first sector, every package, /autorun.scr,
#                   "Software installed." and a restart without a prompt;
#   with CHOOSE: the menu, and "mbr" neither read nor written;
#   an "mbr" of 511 bytes: its fatal message and an untouched disk;
#   no medium: the search gives up after its passes, the disk untouched.
set -uo pipefail
source "$(dirname "$0")/lib/vm.sh"
source "$(dirname "$0")/lib/fixtures.sh"
vm_init
vm_installsys hdd
vm_packages

boot_hdd() {
  vm_boot -kernel "$VM_SYS/vmlinuz" -initrd "$VM_SYS/initrd" -append "console=ttyS0 panic=1 quiet" \
    -drive file="$1",format=raw,if=ide,index=0
}

# A boot record image: the boot program (when built) and a signature, so that the result boots.
mbr="$VM_WORK/mbr"
head -c 512 /dev/zero >"$mbr"
[ -f "$VM_BUILD_DIR/boot/bootprogram.bin" ] && dd if="$VM_BUILD_DIR/boot/bootprogram.bin" of="$mbr" conv=notrunc status=none
printf 'MEDIUM-MBR' | dd of="$mbr" bs=1 seek=256 conv=notrunc status=none
printf '\x55\xaa' | dd of="$mbr" bs=1 seek=510 conv=notrunc status=none
script="$VM_WORK/autorun.scr"
printf '#!/bin/sh\n# configuration of the test router\nhostname router-%s\n' "$$" >"$script"
all="system ppp dhcp firewall vpn webadmin"

# 1. Without CHOOSE: unattended.
disk="$VM_WORK/medium.img"
"$VM_SOURCE_DIR/installsys/make-hdd-medium" --mbr "$mbr" --script "$script" "$disk" 1G "$VM_PKGS"/*.qpk >&2 ||
  vm_fail "cannot make the medium"
boot_hdd "$disk"
vm_expect "hard disk installation" 120
vm_expect "Looking for harddrives..." 60
vm_expect "Reading: system-" 120
vm_expect "Software installed." 600
vm_expect "Rebooting..." 30
vm_wait_exit 60
for text in "Press ENTER to reboot" "Do you want to keep" "Continue?" "Welcome to Varnholt Router Software installation"; do
  vm_seen "$text" && vm_fail "unattended installation showed \"$text\""
done
vm_check_installed "$disk" "hdd:$mbr" "$all" ""
cmp -s "$script" "$VM_ROOT/autorun.scr" || vm_fail "/autorun.scr differs from the medium's script"
vm_done_with_root
vm_pass "medium without CHOOSE"
rm -f "$disk"

# 2. With CHOOSE: the menu; the first sector keeps the medium's own bytes.
disk="$VM_WORK/choose.img"
"$VM_SOURCE_DIR/installsys/make-hdd-medium" --choose --mbr "$mbr" --script "$script" "$disk" 1G "$VM_PKGS"/*.qpk >&2 ||
  vm_fail "cannot make the medium"
first="$VM_WORK/first-sector"
dd if="$disk" of="$first" bs=512 count=1 status=none
boot_hdd "$disk"
vm_menu_choose_webadmin
vm_expect "Software installed." 600
vm_expect "Rebooting..." 30
vm_wait_exit 60
vm_check_installed "$disk" "hdd-choose:$first" "system dhcp firewall webadmin" "ppp vpn"
cmp -s "$script" "$VM_ROOT/autorun.scr" || vm_fail "/autorun.scr differs from the medium's script"
vm_done_with_root
vm_pass "medium with CHOOSE"
rm -f "$disk"

# 3. An mbr of 511 bytes: fatal, and nothing written.
short="$VM_WORK/mbr511"
head -c 511 "$mbr" >"$short"
disk="$VM_WORK/short.img"
"$VM_SOURCE_DIR/installsys/make-hdd-medium" --mbr "$short" --script "$script" "$disk" 1G "$VM_PKGS"/system-*.qpk >&2 ||
  vm_fail "cannot make the medium"
before=$(vm_image_sum "$disk")
boot_hdd "$disk"
vm_expect "FATAL ERROR: Couldn't read mbr file" 300
vm_expect "Press ENTER to reboot" 30
vm_send $'\n'
vm_expect "Rebooting..." 30
vm_wait_exit 60
[ "$(vm_image_sum "$disk")" = "$before" ] || vm_fail "the disk changed after the mbr failure"
vm_pass "511-byte mbr refused, disk untouched"
rm -f "$disk"

# 4. No medium at all.
disk="$VM_WORK/blank.img"
vm_disk "$disk" 1G
printf 'OLD DATA' | dd of="$disk" bs=1 seek=1000000 conv=notrunc status=none
before=$(vm_image_sum "$disk")
boot_hdd "$disk"
vm_expect "Looking for harddrives..." 120
vm_expect "FATAL ERROR: No hard disk found" 120
vm_expect "Press ENTER to reboot" 30
vm_send $'\n'
vm_wait_exit 60
[ "$(vm_image_sum "$disk")" = "$before" ] || vm_fail "the disk changed without a medium"
vm_pass "no medium: the search gives up"

# 5. More packages than the medium installation can hold in memory: refused before the disk is
#    touched, with a message that says why.
many="$VM_WORK/many"
mkdir -p "$many/tree"
echo x >"$many/tree/x"
for i in $(seq -w 1 51); do
  "$VM_BUILD_DIR/qpk" build --root-owner --name "extra$i" --version 1 "$many/tree" "$many/extra$i-1.qpk" >/dev/null ||
    vm_fail "cannot build package extra$i"
done
disk="$VM_WORK/many.img"
"$VM_SOURCE_DIR/installsys/make-hdd-medium" --mbr "$mbr" --script "$script" "$disk" 1G "$many"/*.qpk >&2 ||
  vm_fail "cannot make the medium"
before=$(vm_image_sum "$disk")
boot_hdd "$disk"
vm_expect "FATAL ERROR: too many packages (51)" 300
vm_expect "Press ENTER to reboot" 30
vm_seen "Reading: " && vm_fail "packages were read although there are too many"
vm_send $'\n'
vm_expect "Rebooting..." 30
vm_wait_exit 60
[ "$(vm_image_sum "$disk")" = "$before" ] || vm_fail "the disk changed after refusing 51 packages"
vm_pass "51 packages refused, disk untouched"
