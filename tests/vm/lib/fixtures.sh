# Fixtures shared by the whole-installation tests: test packages, media, and the checks of an
# installed disk. Source after vm.sh. Built artefacts are cached under $BUILD_DIR/vm and remade
# when the tools that make them change.

# True when $1 is missing or older than any of the following files.
vm_stale() {
  local target=$1 f; shift
  [ -e "$target" ] || return 0
  for f in "$@"; do [ -e "$f" ] && [ "$f" -nt "$target" ] && return 0; done
  return 1
}

# Builds the test packages once; sets VM_PKGS (a directory of .qpk files).
vm_packages() {
  VM_PKGS="$VM_BUILD_DIR/vm/packages"
  [ -x "$VM_BUILD_DIR/qpk" ] || vm_fail "the package tool $VM_BUILD_DIR/qpk is not built"
  if vm_stale "$VM_PKGS/.stamp" "$VM_BUILD_DIR/qpk" "$VM_LIB_DIR/make-test-packages.sh"; then
    rm -rf "$VM_PKGS"
    "$VM_LIB_DIR/make-test-packages.sh" --qpk "$VM_BUILD_DIR/qpk" "$VM_PKGS" >&2 ||
      vm_fail "could not build the test packages"
    touch "$VM_PKGS/.stamp"
  fi
}

# The installation CD with every test package and "defpacks"; sets VM_ISO.
vm_cdrom_iso() {
  vm_packages
  VM_ISO="$VM_BUILD_DIR/vm/cdrom.iso"
  if vm_stale "$VM_ISO" "$VM_PKGS/.stamp" "$VM_SOURCE_DIR/installsys/make-cdrom-image"; then
    "$VM_SOURCE_DIR/installsys/make-cdrom-image" --defpacks "system dhcp" "$VM_ISO" "$VM_PKGS"/*.qpk >&2 ||
      vm_fail "could not make the CD image"
  fi
}

# Boots the CD-ROM installation system with DISK and the test CD, the CD in the secondary
# master position (IDE index 2) unless a second argument names another index.
vm_boot_cdrom() {
  local disk=$1 cdindex=${2:-2}
  vm_installsys cdrom
  vm_cdrom_iso
  vm_boot -kernel "$VM_SYS/vmlinuz" -initrd "$VM_SYS/initrd" -append "console=ttyS0 panic=1 quiet" \
    -drive file="$disk",format=raw,if=ide,index=0 -drive file="$VM_ISO",media=cdrom,if=ide,index=$cdindex,readonly=on
}

# Drives the menu of the test CD: the cursor starts on "system"; five steps down reach
# "webadmin" (order: system ppp dhcp firewall vpn webadmin), whose selection pulls in dhcp and
# firewall; then "i".
vm_menu_choose_webadmin() {
  vm_expect "Welcome to Varnholt Router Software installation" 180
  vm_expect "webadmin" 30
  sleep 1
  vm_send "nnnnn"
  vm_send " "
  vm_send "i"
}

# Checks of an installed disk -------------------------------------------------------------------

# Expected DOS table of a 255-head, 63-sector disk of CYL cylinders, as "start size type boot"
# lines: one partition, or a 2-cylinder boot partition and the root partition.
vm_expected_table() {
  local cyl=$1 track=63 cylsec=$((255 * 63))
  if [ "$cyl" -gt 1023 ]; then
    echo "$track $((2 * cylsec - track)) 83 *"
    echo "$((2 * cylsec)) $(((cyl - 2) * cylsec)) 83 -"
  else
    echo "$track $((cyl * cylsec - track)) 83 *"
  fi
}

# The table of an image as "start size type boot" lines, empty entries left out.
vm_actual_table() {
  sfdisk -d "$1" 2>/dev/null | grep '^/' | while read -r line; do
    local start size type boot="-"
    start=$(echo "$line" | sed -nE 's/.*start= *([0-9]+).*/\1/p')
    size=$(echo "$line" | sed -nE 's/.*size= *([0-9]+).*/\1/p')
    type=$(echo "$line" | sed -nE 's/.*type= *([0-9a-fA-F]+).*/\1/p')
    echo "$line" | grep -q bootable && boot="*"
    [ "${size:-0}" -gt 0 ] && echo "$start $size $type $boot"
  done
}

vm_cylinders() { echo $(($(stat -c %s "$1") / 512 / (255 * 63))); }

# The whole installed disk: table, file systems, first sector, and the new root's files.
#   vm_check_installed IMG SOURCE "pkg pkg" "absent absent"
#   SOURCE: cdrom | net | hdd:MBRFILE | hdd-choose:FIRSTSECTORFILE
vm_check_installed() {
  local img=$1 source=$2 want=$3 absent=${4:-} cyl two=0 rootpart=1 fstype root d
  cyl=$(vm_cylinders "$img")
  [ "$cyl" -gt 1023 ] && { two=1; rootpart=2; }

  [ "$(vm_actual_table "$img")" = "$(vm_expected_table "$cyl")" ] || {
    echo "table: $(vm_actual_table "$img" | tr '\n' ';') expected: $(vm_expected_table "$cyl" | tr '\n' ';')" >&2
    vm_fail "partition table does not match the $cyl-cylinder layout"
  }
  vm_log "ok: partition table for $cyl cylinders"

  # Every disk here is above 40 MiB, so the root file system carries a journal.
  if [ $two = 1 ]; then
    vm_fstype_part "$img" 1; [ "$VM_FSTYPE" = ext2 ] || vm_fail "boot partition is $VM_FSTYPE, not ext2"
    vm_fstype_part "$img" 2; [ "$VM_FSTYPE" = ext3 ] || vm_fail "root partition is $VM_FSTYPE, not ext3"
    vm_fsck_part "$img" 1
    vm_fsck_part "$img" 2
  else
    vm_fstype_part "$img" 1; [ "$VM_FSTYPE" = ext3 ] || vm_fail "root partition is $VM_FSTYPE, not ext3"
    vm_fsck_part "$img" 1
  fi
  vm_log "ok: file systems (e2fsck -n clean)"

  case "$source" in
    cdrom|net) vm_check_boot_program "$img" ;;
    hdd:*) vm_check_first_bytes "$img" "${source#hdd:}" "the medium's mbr" ;;
    hdd-choose:*) vm_check_first_bytes "$img" "${source#hdd-choose:}" "the medium's own first sector" ;;
  esac

  root="$VM_WORK/root"
  vm_mount_part "$img" "$rootpart" "$root"
  fstype=ext3
  local fstab lilo
  if [ $two = 1 ]; then
    fstab=$(printf '/dev/sda2  /     %s defaults 1 1\n/dev/sda1  /boot ext2 defaults 1 2\nnone /proc proc defaults 0 0\nnone /dev/pts devpts gid=5,mode=620 0 0\n' $fstype)
  else
    fstab=$(printf '/dev/sda1  /     %s defaults 1 1\nnone /proc proc defaults 0 0\nnone /dev/pts devpts gid=5,mode=620 0 0\n' $fstype)
  fi
  lilo=$(printf 'boot=/dev/sda1\nmap=/boot/map\ninstall=/boot/boot.b\nlba32\nimage=/boot/vmlinuz\n  label=System\n  root=/dev/sda%d\n  read-only\n' $rootpart)
  [ "$(cat "$root/etc/fstab" 2>/dev/null)" = "$fstab" ] || { cat "$root/etc/fstab" >&2; vm_fail "/etc/fstab is not as expected"; }
  [ "$(cat "$root/etc/lilo.conf" 2>/dev/null)" = "$lilo" ] || { cat "$root/etc/lilo.conf" >&2; vm_fail "/etc/lilo.conf is not as expected"; }
  [ -f "$root/.nofsck" ] || vm_fail "/.nofsck missing on a journalled root"
  for d in proc quil quil/etc var var/pdb; do
    [ -d "$root/$d" ] || vm_fail "system directory /$d missing"
  done
  vm_log "ok: fstab, lilo.conf, .nofsck, system directories"

  case "$source" in
    cdrom|net) [ -f "$root/CDINSTALL" ] && [ ! -s "$root/CDINSTALL" ] || vm_fail "/CDINSTALL missing or not empty"
               [ "$(stat -c %a "$root/CDINSTALL")" = 600 ] || vm_fail "/CDINSTALL mode is not 0600" ;;
    hdd*) [ ! -e "$root/CDINSTALL" ] || vm_fail "/CDINSTALL on a medium installation" ;;
  esac

  local p
  for p in $want; do
    grep -q "^$p-" "$root/usr/share/testpkg/$p" 2>/dev/null || vm_fail "package $p not installed"
    ls "$root/var/pdb" | grep -q -- "$p" || vm_fail "no record of package $p under /var/pdb"
  done
  for p in $absent; do
    [ ! -e "$root/usr/share/testpkg/$p" ] || vm_fail "package $p installed but not chosen"
  done
  vm_log "ok: packages [$want] installed with records; [$absent] absent"

  grep -q "postinstall ran" "$root/var/log/postinstall.done" 2>/dev/null ||
    vm_fail "the post-installation script left no evidence"
  vm_log "ok: rc.postinstall ran in the new root"
  VM_ROOT=$root
}

vm_done_with_root() { vm_umount "$VM_WORK/root"; vm_release_disks; }

vm_check_boot_program() {
  local img=$1 bin="$VM_BUILD_DIR/boot/bootprogram.bin"
  if [ -f "$bin" ]; then
    cmp -s -n 184 "$img" "$bin" || vm_fail "first sector does not start with the boot program"
  fi
  [ "$(dd if="$img" bs=1 skip=124 count=30 2>/dev/null)" = "Error loading operating system" ] ||
    vm_fail "boot program message missing at offset 124"
  [ "$(dd if="$img" bs=1 skip=184 count=72 2>/dev/null | tr -d '\0' | wc -c)" = 0 ] || vm_fail "bytes 184-255 not zero"
  [ "$(dd if="$img" bs=1 skip=336 count=110 2>/dev/null | tr -d '\0' | wc -c)" = 0 ] || vm_fail "bytes 336-445 not zero"
  [ "$(od -An -tx1 -j510 -N2 "$img" | tr -d ' ')" = 55aa ] || vm_fail "no boot signature"
  vm_log "ok: boot program in the first sector"
}

# The first 446 bytes of the disk are those of FILE (the partition table may differ).
vm_check_first_bytes() {
  cmp -s -n 446 "$1" "$2" || vm_fail "first sector does not hold $3"
  vm_log "ok: first sector holds $3"
}

# A checksum of a whole image, for "untouched" checks (sparse-aware and quick enough for 9 GB).
vm_image_sum() { cksum <"$1" | cut -d' ' -f1; }
