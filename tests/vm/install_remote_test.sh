#!/usr/bin/env bash
# A remote installation in a virtual PC: the installation server runs in a network namespace of
# this test, on the tap device the VM's network card is attached to; nothing else is on that
# link. The installation runs unattended: driver bundle, packages, a configuration script, the
# finishing step, and the server's TERM ending the final wait.
set -uo pipefail
source "$(dirname "$0")/lib/vm.sh"
source "$(dirname "$0")/lib/fixtures.sh"
vm_init
vm_installsys net
vm_packages
[ -x "$VM_BUILD_DIR/installd" ] || vm_fail "the installation server $VM_BUILD_DIR/installd is not built"

ns="vmnet$$"
ip netns add "$ns" || vm_fail "cannot make network namespace $ns"
VM_NETNS+=("$ns")
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev vmtap0 mode tap || vm_fail "cannot make the tap device"
ip -n "$ns" link set vmtap0 up
ip -n "$ns" addr add 10.250.0.1/24 dev vmtap0

# The server's configuration: the driver bundle for every kernel release, and one plan.
conf="$VM_WORK/installd"
mkdir -p "$conf/drivers" "$conf/clients" "$conf/files"
# The bundle lands in the running installation system: it brings a module file at a path of
# the installer's list that the installation system lacks (a copy of ext4, which is loaded
# already, so the kernel refuses it quietly), and the missing-file message for it disappears.
release=$(cat "$VM_SYS/release")
drvstage="$VM_WORK/drivers"
mkdir -p "$drvstage/etc" "$drvstage/lib/modules/$release/kernel/fs/ext2"
echo "driver bundle for the test" >"$drvstage/etc/drivers.txt"
cp "/lib/modules/$release/kernel/fs/ext4/ext4.ko" "$drvstage/lib/modules/$release/kernel/fs/ext2/ext2.ko" ||
  vm_fail "no ext4 module to stand in for the bundle's driver"
"$VM_BUILD_DIR/qpk" build --root-owner --name drivers --version 1 --description "test drivers" \
  "$drvstage" "$conf/drivers/default" >&2 || vm_fail "cannot build the driver bundle"
cp "$VM_PKGS"/*.qpk "$conf/files/"
printf '#!/bin/sh\nhostname remote-router\n' >"$conf/files/autorun.scr"
{
  echo "offer test installation"
  for p in system ppp dhcp firewall; do echo "file $(basename "$VM_PKGS/$p"-*.qpk)"; done
  echo "file autorun.scr"
} >"$conf/clients/default"

ip netns exec "$ns" "$VM_BUILD_DIR/installd" -c "$conf" -i vmtap0 >"$VM_WORK/installd.log" 2>&1 &
sleep 1
ip netns pids "$ns" | grep -q . || { cat "$VM_WORK/installd.log" >&2; vm_fail "installd did not start"; }

disk="$VM_WORK/disk.img"
vm_disk "$disk" 9G
VM_NETNS_RUN=$ns
vm_boot -kernel "$VM_SYS/vmlinuz" -initrd "$VM_SYS/initrd" -append "console=ttyS0 panic=1 quiet" \
  -drive file="$disk",format=raw,if=ide,index=0 \
  -netdev tap,id=n0,ifname=vmtap0,script=no,downscript=no -device e1000,netdev=n0,mac=52:54:00:12:34:56
VM_NETNS_RUN=""
vm_expect "remote installation" 120
vm_expect "Waiting for drivers..." 60
vm_expect "Found server at" 300
vm_expect "Writing configuration..." 600
vm_expect "Software installed." 600
vm_expect "Press ENTER to reboot" 30
vm_expect "Rebooting..." 120
vm_wait_exit 60
vm_seen "could not load module kernel/fs/ext3/ext3.ko: file not found" ||
  vm_fail "the installation system's missing modules were not reported"
vm_seen "could not load module kernel/fs/ext2/ext2.ko" &&
  vm_fail "the driver bundle did not reach the installation system"
vm_log "ok: driver bundle installed into the running installation system"
vm_check_installed "$disk" net "system ppp dhcp firewall" "vpn webadmin"
cmp -s "$conf/files/autorun.scr" "$VM_ROOT/autorun.scr" || vm_fail "/autorun.scr is not the server's script"
vm_done_with_root
vm_pass "remote installation through a tap device"
