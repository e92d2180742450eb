#!/usr/bin/env bash
# vm tier: the installed PC boots. Builds the sample router system, installs it onto virtual
# disks in each installation mode, then boots every installed disk on its own (no kernel given
# to QEMU: first-sector program -> partition 1's loader -> kernel -> installed system) and
# waits for the router system's banner on the serial console. One row per disk; the
# hand-made rows check the boot chain without the installer.
#   DEMO_ROWS="handmade-1p cdrom-1p" restricts the run to the rows named.
set -uo pipefail

BUILD_DIR=${BUILD_DIR:?BUILD_DIR must name the build directory}
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
source "$SOURCE_DIR/tests/vm/lib/vm.sh"
source "$SOURCE_DIR/tests/vm/lib/demo-disk.sh"
source "$SOURCE_DIR/tests/vm/lib/demo-install.sh"

# row | how the disk is made | disk size | partitions expected
ROWS=(
  "handmade-1p|handmade|1G|1"
  "handmade-2p|handmade|9G|2"
  "cdrom-1p|cdrom|1G|1"
  "cdrom-2p|cdrom|9G|2"
  "hdd-2p|hdd|9G|2"
  "net-1p|net|1G|1"
)

vm_init
pkgs=$VM_WORK/packages
# Without the package tool only the hand-made rows can run; the others then fail by name.
if [ -x "$BUILD_DIR/qpk" ]; then
  "$SOURCE_DIR/sample/build-sample-packages" --qpk "$BUILD_DIR/qpk" "$pkgs" >/dev/null ||
    vm_fail "could not build the sample packages"
else
  vm_log "no $BUILD_DIR/qpk: staging the sample trees only"
  "$SOURCE_DIR/sample/build-sample-packages" --trees-only "$pkgs" >/dev/null ||
    vm_fail "could not stage the sample trees"
fi

failed=()
passed=()
for row in "${ROWS[@]}"; do
  IFS='|' read -r name how size parts <<<"$row"
  if [ -n "${DEMO_ROWS:-}" ] && [[ " $DEMO_ROWS " != *" $name "* ]]; then continue; fi
  disk=$VM_WORK/$name.img
  vm_log "row $name: $how installation on a $size disk"
  # Each row runs in a subshell so that a failing row ends only itself; the harness's
  # clean-up trap releases what the row held.
  (
    trap vm_cleanup_row EXIT
    case "$how" in
      handmade) if [ -f "$pkgs/system.qpk" ]; then items=("$pkgs/system.qpk" "$pkgs/ppp.qpk")
                else items=("$pkgs/trees/system" "$pkgs/trees/ppp"); fi
                demo_handmade_disk "$disk" "$size" "${items[@]}" \
                  >"$VM_WORK/$name.make.log" 2>&1 || { cat "$VM_WORK/$name.make.log" >&2; vm_fail "hand-made disk $name"; } ;;
      *) [ -f "$pkgs/system.qpk" ] || vm_fail "$name: no sample packages (build qpk)"
         demo_install "$how" "$disk" "$size" "$pkgs" ;;
    esac
    got=$(sfdisk -d "$disk" 2>/dev/null | grep -c 'type=83')
    [ "$got" = "$parts" ] || vm_fail "$name: $got Linux partitions, expected $parts"
    # The installed disk before its first start: clean file systems, and the system's own
    # post-installation step put the boot loader where lilo.conf says.
    for ((n = 1; n <= parts; n++)); do vm_fsck_part "$disk" "$n"; done
    demo_mount_part "$disk" "$parts" "$VM_WORK/root" || vm_fail "$name: cannot mount the root partition"
    grep -q "boot loader installed" "$VM_WORK/root/var/log/postinstall.log" 2>/dev/null ||
      { cat "$VM_WORK/root/var/log/postinstall.log" >&2 2>/dev/null; vm_fail "$name: rc.postinstall did not install the boot loader"; }
    demo_umount_part "$VM_WORK/root" || vm_fail "$name: cannot unmount the root partition"
    demo_boot_disk "$disk" "$VM_WORK/$name.boot.log" 240 ||
      { tail -n 30 "$VM_WORK/$name.boot.log" >&2; vm_fail "$name: the installed disk did not start the router system"; }
    grep -a -q "root:    /dev/sda$parts" "$VM_WORK/$name.boot.log" ||
      { tail -n 30 "$VM_WORK/$name.boot.log" >&2; vm_fail "$name: the router system did not run from partition $parts"; }
    vm_log "ok: $name boots to \"$DEMO_BANNER\""
  ) && passed+=("$name") || failed+=("$name")
  rm -f "$disk"
done

vm_log "passed: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAIL: ${failed[*]}" >&2
  exit 1
fi
vm_pass "every installed disk starts the router system"
