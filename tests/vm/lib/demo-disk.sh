# Disk helpers for booting installed systems: a disk made by hand from the sample trees (the
# boot chain checked without the installer), the first-sector program, and a QEMU boot of a
# disk image that waits for the router system's banner on the serial console.
# Source it from bash; every function cleans up what it made, also when it fails.

DEMO_BANNER="Varnholt Router Software: router system started"

# Sectors per cylinder of the geometry the installation system sees in QEMU (255 heads, 63
# sectors), so a hand-made table looks like the installer's.
DEMO_CYL_SECTORS=$((255 * 63))

# demo_bootprogram OUT: assembles the first-sector program from the source tree into OUT.
demo_bootprogram() {
  local out=$1 src=${SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
  if [ -n "${BUILD_DIR:-}" ] && [ -s "$BUILD_DIR/boot/bootprogram.bin" ]; then
    cp "$BUILD_DIR/boot/bootprogram.bin" "$out"
  else
    nasm -f bin -o "$out" "$src/boot/bootprogram.asm" || return 1
  fi
  [ "$(stat -c %s "$out")" = 184 ] || { echo "demo: boot program is not 184 bytes" >&2; return 1; }
}

# demo_put_bootprogram IMG BIN: the first sector as the installer leaves it: the program in
# bytes 0-183, zero in 184-255 and 336-445, the rest (table, signature) kept.
demo_put_bootprogram() {
  local img=$1 bin=$2
  dd if="$bin" of="$img" bs=184 count=1 conv=notrunc status=none &&
  dd if=/dev/zero of="$img" bs=1 seek=184 count=72 conv=notrunc status=none &&
  dd if=/dev/zero of="$img" bs=1 seek=336 count=110 conv=notrunc status=none
}

# demo_handmade_disk IMG SIZE ITEM...: a sparse disk of SIZE (truncate syntax) partitioned
# as the installer would (two partitions from 1024 cylinders on), ext2/ext3 as the installer
# makes them, the items (package files, installed with $BUILD_DIR/qpk, or staged trees) put
# in, lilo.conf and fstab written, the system's own
# rc.postinstall run in the new root, and the first-sector program put in place.
demo_handmade_disk() {
  local img=$1 size=$2; shift 2
  local trees=("$@") bin loop cyls two journal script rc
  rm -f "$img"
  truncate -s "$size" "$img" || return 1
  cyls=$(( $(stat -c %s "$img") / (DEMO_CYL_SECTORS * 512) ))
  two=0; [ "$cyls" -ge 1024 ] && two=1
  journal=0; [ "$(stat -c %s "$img")" -gt 41943040 ] && journal=1
  if [ $two = 1 ]; then
    script="63,$((2 * DEMO_CYL_SECTORS - 63)),83,*
$((2 * DEMO_CYL_SECTORS)),$(((cyls - 2) * DEMO_CYL_SECTORS)),83,-"
  else
    script="63,$((cyls * DEMO_CYL_SECTORS - 63)),83,*"
  fi
  echo "$script" | sfdisk -q --label dos "$img" >/dev/null || return 1
  bin=$(mktemp)
  demo_bootprogram "$bin" || { rm -f "$bin"; return 1; }
  demo_put_bootprogram "$img" "$bin"
  rm -f "$bin"

  loop=$(losetup -f --show "$img") || return 1
  # This kernel does not scan partition tables itself: tell it the partitions.
  if ! partx -a "$loop" 2>/dev/null; then
    partx -u "$loop" 2>/dev/null
  fi
  rc=0
  QPK=${BUILD_DIR:-}/qpk unshare -m bash -s "$loop" "$two" "$journal" "${trees[@]}" <<'INNER' || rc=1
set -e
loop=$1 two=$2 journal=$3; shift 3
udevadm settle 2>/dev/null || true
for i in $(seq 50); do [ -b "${loop}p1" ] && break; sleep 0.1; done
mount --make-rprivate /
mnt=$(mktemp -d)
j=; [ "$journal" = 1 ] && j=-j
if [ "$two" = 1 ]; then
  mke2fs -q -F "${loop}p1"
  mke2fs -q -F $j "${loop}p2"
  mount "${loop}p2" "$mnt"
  mkdir -p "$mnt/boot"
  mount "${loop}p1" "$mnt/boot"
  rootpart=2; roottype=ext2; [ "$journal" = 1 ] && roottype=ext3
else
  mke2fs -q -F $j "${loop}p1"
  mount "${loop}p1" "$mnt"
  rootpart=1; roottype=ext2; [ "$journal" = 1 ] && roottype=ext3
fi
# Package files go in through the package tool, as the installer would put them; a
# directory is a staged tree, copied as it is.
for t in "$@"; do
  case "$t" in
    *.qpk) "$QPK" install --root "$mnt" "$t" >/dev/null ;;
    *) cp -a "$t/." "$mnt/" ;;
  esac
done
mkdir -p "$mnt/etc" "$mnt/proc" "$mnt/var/pdb"
# What the installer writes; boot= names the partition as this machine sees it, root= as the
# booted PC will.
printf 'boot=%sp1\nmap=/boot/map\ninstall=/boot/boot.b\nlba32\nimage=/boot/vmlinuz\n  label=System\n  root=/dev/sda%s\n  read-only\n' \
  "$loop" "$rootpart" > "$mnt/etc/lilo.conf"
if [ "$two" = 1 ]; then
  printf '/dev/sda2  /     %s defaults 1 1\n/dev/sda1  /boot ext2 defaults 1 2\n' "$roottype" > "$mnt/etc/fstab"
else
  printf '/dev/sda1  /     %s defaults 1 1\n' "$roottype" > "$mnt/etc/fstab"
fi
printf 'none /proc proc defaults 0 0\nnone /dev/pts devpts gid=5,mode=620 0 0\n' >> "$mnt/etc/fstab"
status=0
chroot "$mnt" /bin/bash -c /etc/rc.d/rc.postinstall || status=$?
sync
umount "$mnt/boot" 2>/dev/null || true
umount "$mnt"
rmdir "$mnt"
exit $status
INNER
  partx -d "$loop" 2>/dev/null
  losetup -d "$loop"
  return $rc
}

# demo_boot_disk IMG LOG [SECONDS] [SHOW]: boots IMG in QEMU (TCG) with the serial console
# written to LOG (and to the terminal when SHOW is 1), until the system powers off or the
# time is up; true when the router system's banner appeared.
demo_boot_disk() {
  local img=$1 log=$2 secs=${3:-180} show=${4:-0} pid rc tailpid=""
  : > "$log"
  qemu-system-x86_64 -accel tcg -nographic -no-reboot -m 512 -nic none \
    -drive "file=$img,format=raw,if=ide,index=0" < /dev/null > "$log" 2>&1 &
  pid=$!
  if [ "$show" = 1 ]; then
    tail -n +1 -f --pid="$pid" "$log" &
    tailpid=$!
  fi
  demo_wait_qemu "$pid" "$secs"
  rc=$?
  if [ -n "$tailpid" ]; then wait "$tailpid" 2>/dev/null || true; fi
  [ $rc = 0 ] || echo "demo: QEMU did not power off within $secs seconds" >&2
  grep -q "$DEMO_BANNER" "$log"
}

# demo_wait_qemu PID SECONDS: waits for QEMU to end; kills it when the time is up.
demo_wait_qemu() {
  local pid=$1 secs=$2 i=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ $i -ge $((secs * 2)) ]; then
      kill "$pid" 2>/dev/null; sleep 1; kill -9 "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null || true
      return 1
    fi
    sleep 0.5
    i=$((i + 1))
  done
  wait "$pid" 2>/dev/null || true
  return 0
}

# Read-only mounts of installed partitions, each on a loop device of its own, released by
# demo_umount_part or, on any way out, demo_release_mounts.
DEMO_MOUNTS=()

# demo_mount_part IMG N DIR: partition N of IMG (from its DOS table) mounted read-only on DIR.
demo_mount_part() {
  local img=$1 n=$2 dir=$3 geometry start size dev
  geometry=$(sfdisk -d "$img" 2>/dev/null |
    sed -n "s|^$img$n : start= *\([0-9]*\), size= *\([0-9]*\).*|\1 \2|p")
  [ -n "$geometry" ] || { echo "demo: no partition $n in $img" >&2; return 1; }
  read -r start size <<<"$geometry"
  dev=$(losetup -f --show -r -o $((start * 512)) --sizelimit $((size * 512)) "$img") || return 1
  mkdir -p "$dir"
  if ! mount -o ro "$dev" "$dir"; then
    losetup -d "$dev"
    return 1
  fi
  DEMO_MOUNTS+=("$dir $dev")
}

# demo_umount_part DIR: unmounts DIR and detaches the loop device under it.
demo_umount_part() {
  local dir=$1 entry keep=() rc=0
  for entry in "${DEMO_MOUNTS[@]}"; do
    if [ "${entry%% *}" = "$dir" ]; then
      umount "$dir" && losetup -d "${entry#* }" || rc=1
    else
      keep+=("$entry")
    fi
  done
  DEMO_MOUNTS=("${keep[@]}")
  return $rc
}

demo_release_mounts() {
  local i entry
  for ((i = ${#DEMO_MOUNTS[@]} - 1; i >= 0; i--)); do
    entry=${DEMO_MOUNTS[$i]}
    umount "${entry%% *}" 2>/dev/null || umount -l "${entry%% *}" 2>/dev/null
    losetup -d "${entry#* }" 2>/dev/null
  done
  DEMO_MOUNTS=()
}
