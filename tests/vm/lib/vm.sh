# VM harness for whole-installation tests: boots the installation system (or any disk) in QEMU
# with TCG, drives the serial console, and reads disk images afterwards. Source it from bash.
#
#   source tests/vm/lib/vm.sh
#   vm_init                       # work dir, clean-up trap (kills QEMU, detaches loops, unmounts)
#   vm_installsys cdrom           # -> $VM_SYS (dir with vmlinuz, initrd), built once per mode
#   vm_disk disk.img 1G           # sparse disk image
#   vm_boot -kernel "$VM_SYS/vmlinuz" -initrd "$VM_SYS/initrd" -append "console=ttyS0 panic=1" \
#           -drive file=disk.img,format=raw,if=ide -cdrom cd.iso
#   vm_expect "Continue?" 120     # waits for text on the serial console (fails the test on timeout)
#   vm_send "y"                   # keys to the serial console ($'\r' for ENTER)
#   vm_wait_exit 120              # QEMU ends (a restart ends it: -no-reboot)
#   vm_output                     # everything the serial port printed so far
#   vm_loop_part disk.img 1       # read-only loop device of partition 1 in $VM_LOOP_DEV
#   vm_mount_part disk.img 1 DIR  # read-only mount of partition 1 on DIR
#
# Never uses KVM. Every QEMU, loop device and mount made here is released on exit.

VM_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
VM_SOURCE_DIR=${SOURCE_DIR:-$(cd "$VM_LIB_DIR/../../.." && pwd)}
VM_BUILD_DIR=${BUILD_DIR:-$VM_SOURCE_DIR/build}
VM_QEMU_PID=""
VM_LOOPS=()
VM_MOUNTS=()
VM_NETNS=()
VM_OFFSET=0
VM_FAILED=0

vm_log() { echo "[vm] $*" >&2; }

vm_fail() {
  echo "FAIL: $*" >&2
  if [ -n "${VM_WORK:-}" ] && [ -f "$VM_WORK/serial.log" ]; then
    echo "---- serial console (last 60 lines) ----" >&2
    tail -n 60 "$VM_WORK/serial.log" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' >&2
    echo "----" >&2
  fi
  if [ -n "${VM_WORK:-}" ] && [ -s "$VM_WORK/qemu.log" ]; then
    echo "---- qemu ----" >&2
    tail -n 20 "$VM_WORK/qemu.log" >&2
  fi
  VM_FAILED=1
  exit 1
}

vm_cleanup() {
  local m l n
  vm_kill
  for ((i = ${#VM_MOUNTS[@]} - 1; i >= 0; i--)); do umount "${VM_MOUNTS[$i]}" 2>/dev/null || umount -l "${VM_MOUNTS[$i]}" 2>/dev/null; done
  for l in "${VM_LOOPS[@]}"; do losetup -d "$l" 2>/dev/null; done
  for n in "${VM_NETNS[@]}"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns delete "$n" 2>/dev/null
  done
  VM_MOUNTS=(); VM_LOOPS=(); VM_NETNS=()
  if [ -n "${VM_WORK:-}" ] && [ -z "${VM_KEEP:-}" ]; then rm -rf "$VM_WORK"; fi
}

# Makes the work directory and installs the clean-up for every way out.
vm_init() {
  VM_WORK=$(mktemp -d /tmp/vmtest.XXXXXX)
  trap vm_cleanup EXIT
  trap 'exit 130' INT TERM
  command -v qemu-system-x86_64 >/dev/null || vm_fail "qemu-system-x86_64 missing"
}

# Builds (once, cached under the build dir) the installation system for a mode; sets VM_SYS.
vm_installsys() {
  local mode=$1 dir="$VM_BUILD_DIR/vm/installsys-$1" newest
  newest=$(ls -t "$VM_BUILD_DIR/installer" "$VM_BUILD_DIR/sfdisk" "$VM_SOURCE_DIR/installsys/build-installsys" 2>/dev/null | head -1)
  if [ ! -f "$dir/initrd" ] || [ -n "$newest" ] && [ "$newest" -nt "$dir/initrd" ]; then
    "$VM_SOURCE_DIR/installsys/build-installsys" --build "$VM_BUILD_DIR" "$dir" "$mode" >&2 ||
      vm_fail "could not build the installation system ($mode)"
  fi
  VM_SYS=$dir
}

# A sparse disk image of the given size (truncate syntax: 1G, 9G ...).
vm_disk() {
  rm -f "$1"
  truncate -s "$2" "$1" || vm_fail "cannot make disk image $1"
}

# Starts QEMU with the serial port on a pipe pair this harness reads and writes. Extra
# arguments are QEMU's. Optional: VM_NETNS_RUN=name runs QEMU inside that network namespace.
vm_boot() {
  local fifo="$VM_WORK/serial"
  rm -f "$fifo.in" "$fifo.out" "$VM_WORK/serial.log"
  mkfifo "$fifo.in" "$fifo.out"
  : >"$VM_WORK/serial.log"
  VM_OFFSET=0
  local runner=()
  [ -n "${VM_NETNS_RUN:-}" ] && runner=(ip netns exec "$VM_NETNS_RUN")
  # The reader keeps the output FIFO drained into the log for as long as QEMU writes to it.
  cat "$fifo.out" >>"$VM_WORK/serial.log" &
  VM_READER_PID=$!
  "${runner[@]}" qemu-system-x86_64 -machine pc,accel=tcg,graphics=off -m "${VM_MEMORY:-512}" -no-reboot \
    -display none -vga none -monitor none -nodefaults \
    -chardev pipe,id=ser0,path="$fifo" -serial chardev:ser0 "$@" \
    >"$VM_WORK/qemu.log" 2>&1 &
  VM_QEMU_PID=$!
  # Hold the input FIFO open so that QEMU never sees end of input between our writes; opened
  # for reading and writing, so that the open cannot hang when QEMU fails to start.
  exec {VM_INPUT_FD}<>"$fifo.in"
  vm_log "QEMU started (pid $VM_QEMU_PID)"
}

vm_running() { [ -n "$VM_QEMU_PID" ] && kill -0 "$VM_QEMU_PID" 2>/dev/null; }

vm_kill() {
  if [ -n "$VM_QEMU_PID" ]; then
    kill "$VM_QEMU_PID" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do vm_running || break; sleep 0.2; done
    kill -9 "$VM_QEMU_PID" 2>/dev/null
    wait "$VM_QEMU_PID" 2>/dev/null
    VM_QEMU_PID=""
  fi
  if [ -n "${VM_INPUT_FD:-}" ]; then exec {VM_INPUT_FD}>&-; VM_INPUT_FD=""; fi
  if [ -n "${VM_READER_PID:-}" ]; then
    kill "$VM_READER_PID" 2>/dev/null; wait "$VM_READER_PID" 2>/dev/null; VM_READER_PID=""
  fi
}

vm_output() { cat "$VM_WORK/serial.log"; }

# Everything printed after the last matched text.
vm_output_since() { tail -c +$((VM_OFFSET + 1)) "$VM_WORK/serial.log"; }

# Waits until TEXT appears after the last match (default 120 s); the next wait starts after it.
# Returns 1 on timeout or when QEMU ended without printing it; vm_expect fails the test instead.
vm_wait_for() {
  local text=$1 limit=${2:-120} start=$SECONDS pos
  while :; do
    pos=$(tail -c +$((VM_OFFSET + 1)) "$VM_WORK/serial.log" | grep -a -b -o -F -- "$text" | head -1 | cut -d: -f1)
    if [ -n "$pos" ]; then
      VM_OFFSET=$((VM_OFFSET + pos + ${#text}))
      return 0
    fi
    if ! vm_running; then
      sleep 0.3
      pos=$(tail -c +$((VM_OFFSET + 1)) "$VM_WORK/serial.log" | grep -a -b -o -F -- "$text" | head -1 | cut -d: -f1)
      [ -n "$pos" ] && { VM_OFFSET=$((VM_OFFSET + pos + ${#text})); return 0; }
      return 1
    fi
    [ $((SECONDS - start)) -ge "$limit" ] && return 1
    sleep 0.2
  done
}

vm_expect() {
  vm_wait_for "$1" "${2:-120}" || vm_fail "did not see \"$1\" within ${2:-120} s"
}

# True when TEXT was printed anywhere after the last match, without waiting.
vm_seen_since() { vm_output_since | grep -a -q -F -- "$1"; }
vm_seen() { grep -a -q -F -- "$1" "$VM_WORK/serial.log"; }

# Sends bytes to the serial console, one key at a time like a typist.
vm_send() {
  local s=$1 i
  for ((i = 0; i < ${#s}; i++)); do
    printf '%s' "${s:i:1}" >&"$VM_INPUT_FD"
    sleep 0.1
  done
}

# Waits for QEMU to end (restart or power-off with -no-reboot); fails on timeout.
vm_wait_exit() {
  local limit=${1:-120} start=$SECONDS
  while vm_running; do
    [ $((SECONDS - start)) -ge "$limit" ] && vm_fail "QEMU still running after $limit s"
    sleep 0.3
  done
  wait "$VM_QEMU_PID" 2>/dev/null
  VM_QEMU_PID=""
  sleep 0.3
}

# Start sector and size in sectors of partition N of an image, from its DOS table.
vm_part_geometry() {
  local img=$1 n=$2 line
  line=$(sfdisk -d "$img" 2>/dev/null | grep -E "^$img$n :|^${img}p$n :" | head -1)
  [ -n "$line" ] || return 1
  echo "$(echo "$line" | sed -E 's/.*start= *([0-9]+).*/\1/') $(echo "$line" | sed -E 's/.*size= *([0-9]+).*/\1/')"
}

# Attaches partition N of an image read-only (or read-write with a third argument "rw") and
# sets VM_LOOP_DEV. Not for command substitution: the device must be recorded in this shell so
# that the clean-up detaches it.
vm_loop_part() {
  local img=$1 n=$2 mode=${3:-ro} g start size ro=(-r)
  g=$(vm_part_geometry "$img" "$n") || vm_fail "no partition $n in $img"
  read -r start size <<<"$g"
  [ "$mode" = rw ] && ro=()
  VM_LOOP_DEV=$(losetup -f --show "${ro[@]}" -o $((start * 512)) --sizelimit $((size * 512)) "$img") ||
    vm_fail "losetup failed"
  VM_LOOPS+=("$VM_LOOP_DEV")
}

vm_loop_release() {
  local dev=$1 keep=() l
  losetup -d "$dev" 2>/dev/null
  for l in "${VM_LOOPS[@]}"; do [ "$l" = "$dev" ] || keep+=("$l"); done
  VM_LOOPS=("${keep[@]}")
}

# Mounts partition N on DIR (read-only unless the fourth argument is "rw").
vm_mount_part() {
  local img=$1 n=$2 dir=$3 mode=${4:-ro} dev
  vm_loop_part "$img" "$n" "$mode"
  dev=$VM_LOOP_DEV
  mkdir -p "$dir"
  if [ "$mode" = rw ]; then
    mount "$dev" "$dir" || vm_fail "cannot mount partition $n of $img"
  else
    mount -o ro "$dev" "$dir" || vm_fail "cannot mount partition $n of $img"
  fi
  VM_MOUNTS+=("$dir")
}

# Unmounts DIR and detaches the loop device it was mounted from.
vm_umount() {
  local dir=$1 keep=() m dev
  sync
  dev=$(findmnt -n -o SOURCE --mountpoint "$dir" 2>/dev/null)
  umount "$dir" || vm_fail "cannot unmount $dir"
  for m in "${VM_MOUNTS[@]}"; do [ "$m" = "$dir" ] || keep+=("$m"); done
  VM_MOUNTS=("${keep[@]}")
  case "$dev" in /dev/loop*) vm_loop_release "$dev" ;; esac
}

# Releases every mount and loop device the test still holds.
vm_release_disks() {
  local i l
  sync
  for ((i = ${#VM_MOUNTS[@]} - 1; i >= 0; i--)); do umount "${VM_MOUNTS[$i]}" 2>/dev/null; done
  for l in "${VM_LOOPS[@]}"; do losetup -d "$l" 2>/dev/null; done
  VM_MOUNTS=(); VM_LOOPS=()
}

# e2fsck -n of partition N; fails the test unless the file system is clean.
vm_fsck_part() {
  local img=$1 n=$2 dev out
  vm_loop_part "$img" "$n"
  dev=$VM_LOOP_DEV
  out=$(e2fsck -f -n "$dev" 2>&1) || { echo "$out" >&2; vm_loop_release "$dev"; vm_fail "e2fsck -n found problems on partition $n"; }
  vm_loop_release "$dev"
}

# The file-system type blkid sees on partition N (ext2, ext3 ...), in VM_FSTYPE.
vm_fstype_part() {
  local img=$1 n=$2
  vm_loop_part "$img" "$n"
  VM_FSTYPE=$(blkid -p -o value -s TYPE "$VM_LOOP_DEV" 2>/dev/null)
  vm_loop_release "$VM_LOOP_DEV"
}

vm_check() { # vm_check "what" command...
  local what=$1; shift
  "$@" || vm_fail "$what"
  vm_log "ok: $what"
}

vm_pass() { vm_log "PASS: $*"; }
