# Whole installations of the sample router system into a virtual PC, one function per mode,
# on top of the VM harness (vm.sh, sourced first). Used by the vm-tier boot test, ./demo and
# the installation benchmark.
#
#   demo_install MODE DISK SIZE PKGDIR   MODE: cdrom | hdd | net; PKGDIR from
#                                        sample/build-sample-packages. Leaves the installed
#                                        disk in DISK; fails the caller through vm_fail.
#   DEMO_SHOW=1                          streams the installer's serial console to stderr.

DEMO_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$DEMO_LIB_DIR/demo-disk.sh"
DEMO_INSTALL_APPEND="console=ttyS0 panic=1 quiet"
DEMO_INSTALL_SECONDS=${DEMO_INSTALL_SECONDS:-900}
DEMO_SHOW=${DEMO_SHOW:-0}
DEMO_TAIL_PID=""

# Clean-up for a subshell that ran one installation: what vm_cleanup releases, but the work
# directory stays for the rows that follow.
vm_cleanup_row() {
  local keep=${VM_KEEP:-}
  demo_stop_show
  declare -F demo_release_mounts >/dev/null && demo_release_mounts
  VM_KEEP=1
  vm_cleanup
  VM_KEEP=$keep
}

# The sample packages in the order a release engineer lists them.
demo_package_files() {
  local dir=$1 n
  for n in system ppp dhcp firewall web; do
    [ -f "$dir/$n.qpk" ] && echo "$dir/$n.qpk"
  done
}

demo_start_show() {
  [ "$DEMO_SHOW" = 1 ] || return 0
  tail -n +1 -f "$VM_WORK/serial.log" >&2 &
  DEMO_TAIL_PID=$!
}

demo_stop_show() {
  if [ -n "$DEMO_TAIL_PID" ]; then
    sleep 0.5
    kill "$DEMO_TAIL_PID" 2>/dev/null
    wait "$DEMO_TAIL_PID" 2>/dev/null || true
    DEMO_TAIL_PID=""
    echo >&2
  fi
}

demo_install() {
  local mode=$1 disk=$2 size=$3 pkgs=$4
  vm_installsys "$mode"
  case "$mode" in
    cdrom) demo_install_cdrom "$disk" "$size" "$pkgs" ;;
    hdd) demo_install_hdd "$disk" "$size" "$pkgs" ;;
    net) demo_install_net "$disk" "$size" "$pkgs" ;;
    *) vm_fail "unknown installation mode $mode" ;;
  esac
}

# CD-ROM: the menu, every package chosen ("a"), install ("i"), no old configuration to keep,
# erase the disk.
demo_install_cdrom() {
  local disk=$1 size=$2 pkgs=$3 iso=$VM_WORK/cdrom.iso
  "$VM_SOURCE_DIR/installsys/make-cdrom-image" --defpacks "system ppp dhcp" "$iso" \
    $(demo_package_files "$pkgs") >"$VM_WORK/media.log" 2>&1 || { cat "$VM_WORK/media.log" >&2; vm_fail "could not make the CD-ROM image"; }
  vm_disk "$disk" "$size"
  vm_boot -kernel "$VM_SYS/vmlinuz" -initrd "$VM_SYS/initrd" -append "$DEMO_INSTALL_APPEND" \
    -drive "file=$disk,format=raw,if=ide,index=0" -drive "file=$iso,format=raw,if=ide,index=2,media=cdrom"
  demo_start_show
  vm_expect "Welcome to Varnholt Router Software installation" 300
  sleep 1
  vm_send "a"
  sleep 0.5
  vm_send "i"
  vm_expect "keep old configuration?" 60
  vm_send "n"
  vm_expect "Continue?" 60
  vm_send "y"
  demo_finish_install
}

# Hard-disk medium: vfat over the whole disk with the first-sector program as "mbr"; the
# installer asks nothing and restarts by itself.
demo_install_hdd() {
  local disk=$1 size=$2 pkgs=$3 mbr=$VM_WORK/mbr script=$VM_WORK/autorun.scr
  demo_bootprogram "$VM_WORK/bootprogram.bin" || vm_fail "no boot program"
  # The boot record image: the program, an empty table and the signature.
  cp "$VM_WORK/bootprogram.bin" "$mbr"
  truncate -s 510 "$mbr"
  printf '\125\252' >>"$mbr"
  printf 'hostname=router\nlan=192.168.1.1/24\n' >"$script"
  "$VM_SOURCE_DIR/installsys/make-hdd-medium" --mbr "$mbr" --script "$script" "$disk" "$size" \
    $(demo_package_files "$pkgs") >/dev/null || vm_fail "could not make the hard-disk medium"
  vm_boot -kernel "$VM_SYS/vmlinuz" -initrd "$VM_SYS/initrd" -append "$DEMO_INSTALL_APPEND" \
    -drive "file=$disk,format=raw,if=ide,index=0"
  demo_start_show
  vm_expect "Software installed." "$DEMO_INSTALL_SECONDS"
  vm_wait_exit 120
  demo_stop_show
}

# Remote: installd in a network namespace of its own, on a tap device that the virtual PC's
# network card is attached to; nothing reaches this machine's own interfaces. The server
# sends a driver bundle, every sample package in dependency order and a configuration
# script, then ends the installation with TERM, so the PC restarts by itself.
demo_install_net() {
  local disk=$1 size=$2 pkgs=$3 cfg=$VM_WORK/installd ns tap=vrstap0 release f
  [ -x "$VM_BUILD_DIR/installd" ] || vm_fail "no $VM_BUILD_DIR/installd"
  release=$(cat "$VM_SYS/release" 2>/dev/null || echo default)
  mkdir -p "$cfg/drivers" "$cfg/clients" "$cfg/files" "$VM_WORK/drivers-tree/etc"
  # The installation system already carries its disk drivers; the bundle only says so.
  echo "driver bundle for $release: drivers built into the installation system" \
    >"$VM_WORK/drivers-tree/etc/driver-bundle"
  "$VM_BUILD_DIR/qpk" build --name drivers --version "$release" --description "Disk drivers" \
    "$VM_WORK/drivers-tree" "$cfg/drivers/$release" >/dev/null || vm_fail "could not make the driver bundle"
  {
    echo "offer Varnholt Router Software sample system"
    for f in $(demo_package_files "$pkgs"); do
      cp "$f" "$cfg/files/"
      echo "file $(basename "$f")"
    done
    printf 'hostname=router\nlan=192.168.1.1/24\n' >"$cfg/files/autorun.scr"
    echo "file autorun.scr"
  } >"$cfg/clients/default"

  ns=vrsdemo$$
  ip netns add "$ns" || vm_fail "cannot make network namespace $ns"
  VM_NETNS+=("$ns")
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip tuntap add dev "$tap" mode tap || vm_fail "cannot make $tap in $ns"
  ip netns exec "$ns" ip addr add 10.77.0.1/24 dev "$tap"
  ip netns exec "$ns" ip link set "$tap" up
  ip netns exec "$ns" "$VM_BUILD_DIR/installd" -c "$cfg" -i "$tap" >"$VM_WORK/installd.log" 2>&1 &
  sleep 0.5
  vm_disk "$disk" "$size"
  VM_NETNS_RUN=$ns vm_boot -kernel "$VM_SYS/vmlinuz" -initrd "$VM_SYS/initrd" -append "$DEMO_INSTALL_APPEND" \
    -drive "file=$disk,format=raw,if=ide,index=0" \
    -netdev "tap,id=lan,ifname=$tap,script=no,downscript=no" -device e1000,netdev=lan
  demo_start_show
  vm_expect "Software installed." "$DEMO_INSTALL_SECONDS"
  vm_wait_exit 120
  demo_stop_show
}

# Ends an installation that asks for ENTER before restarting.
demo_finish_install() {
  vm_expect "Software installed." "$DEMO_INSTALL_SECONDS"
  vm_expect "Press ENTER to reboot" 60
  vm_send $'\r'
  vm_wait_exit 120
  demo_stop_show
}
