#!/usr/bin/env bash
# Boots small disk images whose first sector carries the installer's boot program under QEMU
# (TCG, SeaBIOS) and checks on the serial console which partition it started, or which message
# it printed. Each row of CASES is one image and one boot.
set -uo pipefail

BUILD_DIR=${BUILD_DIR:?BUILD_DIR must name the build directory}
SOURCE_DIR=${SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
PROGRAM=$BUILD_DIR/boot/bootprogram.bin
TEST_SECTOR=$SOURCE_DIR/tests/vm/boot/testsector.asm
BOOT_TIMEOUT=${BOOT_TIMEOUT:-60}

WORK=$(mktemp -d /tmp/boot_program_test.XXXXXX)
QEMU_PID=
cleanup() {
  if [ -n "$QEMU_PID" ]; then
    kill "$QEMU_PID" 2>/dev/null
    wait "$QEMU_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

[ -s "$PROGRAM" ] || { echo "missing $PROGRAM (build the bootprogram target)"; exit 1; }
command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 not installed"; exit 1; }
command -v nasm >/dev/null || { echo "nasm not installed"; exit 1; }

# Writes bytes given as hex pairs ("80 00 02 00") into FILE at OFFSET.
poke() {
  local file=$1 offset=$2; shift 2
  local escaped=""
  for byte in "$@"; do escaped+="\\x$byte"; done
  printf "$escaped" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

# Partition i (1-4) is one sector at LBA i, that is cylinder 0, head 0, sector i+1; every
# partition's first sector is a test sector labelled P<i>.
for i in 1 2 3 4; do
  nasm -f bin -DLABEL="\"P$i\"" -o "$WORK/p$i.bin" "$TEST_SECTOR" || exit 1
done

# make_image IMAGE "IND1 IND2 IND3 IND4" MODIFIERS
#   nosig=N  partition N's first sector lacks the AA55h signature
#   far=N    entry N starts on cylinder 1000, beyond the end of the 1 MiB disk
make_image() {
  local image=$1 indicators=($2) modifiers=$3
  rm -f "$image"
  truncate -s 1M "$image"
  dd if="$PROGRAM" of="$image" conv=notrunc status=none
  local i entry sector cylinder
  for i in 1 2 3 4; do
    entry=$((446 + 16 * (i - 1)))
    sector=$(printf %02x $((i + 1)))
    cylinder=00
    if [[ " $modifiers " == *" far=$i "* ]]; then
      # cylinder 1000: its top two bits ride in the sector byte
      sector=$(printf %02x $(((1000 >> 8) << 6 | (i + 1))))
      cylinder=$(printf %02x $((1000 & 255)))
    fi
    # indicator, start head/sector/cylinder, type 83, end CHS as the start, LBA i, 1 sector
    poke "$image" $entry "${indicators[$((i - 1))]}" 00 "$sector" "$cylinder" 83 \
      00 "$sector" "$cylinder" "0$i" 00 00 00 01 00 00 00
    dd if="$WORK/p$i.bin" of="$image" bs=512 seek=$i conv=notrunc status=none
    if [[ " $modifiers " == *" nosig=$i "* ]]; then
      poke "$image" $((512 * i + 510)) 00 00
    fi
  done
  poke "$image" 510 55 aa
}

# boot IMAGE LOG EXPECTED FORBIDDEN: runs QEMU until EXPECTED shows up on the console (or the
# time runs out), then stops it. True when EXPECTED was seen and FORBIDDEN was not.
boot() {
  local image=$1 log=$2 expected=$3 forbidden=$4
  : >"$log"
  timeout --signal=KILL $((BOOT_TIMEOUT + 10)) \
    qemu-system-x86_64 -nographic -no-reboot -m 32 -nic none -boot order=c \
    -drive file="$image",format=raw </dev/null >"$log" 2>&1 &
  QEMU_PID=$!
  local waited=0
  while [ $waited -lt $((BOOT_TIMEOUT * 2)) ]; do
    grep -qF -- "$expected" "$log" && break
    kill -0 "$QEMU_PID" 2>/dev/null || break
    sleep 0.5
    waited=$((waited + 1))
  done
  # Something printed after the expected text (a second message, a restart) shows up here.
  sleep 1
  kill "$QEMU_PID" 2>/dev/null
  wait "$QEMU_PID" 2>/dev/null
  QEMU_PID=
  grep -qF -- "$expected" "$log" || return 1
  if [ -n "$forbidden" ] && grep -qF -- "$forbidden" "$log"; then return 1; fi
  return 0
}

MISSING="Missing operating system"
ERROR="Error loading operating system"

# name | boot indicators of entries 1-4 | modifiers | expected on the console | must not appear
CASES=(
  "first entry active|80 00 00 00||BOOTED P1 SI=07BE DL=80|$MISSING"
  "second entry active|00 80 00 00||BOOTED P2 SI=07CE DL=80|$MISSING"
  "fourth entry active|00 00 00 80||BOOTED P4 SI=07EE DL=80|$MISSING"
  "first of two active entries wins|00 80 80 00||BOOTED P2 SI=07CE DL=80|BOOTED P3"
  "active entry before a bad one is taken|80 00 7f 00||BOOTED P1 SI=07BE DL=80|$MISSING"
  "invalid indicator|00 12 80 00||$MISSING|BOOTED"
  "invalid indicator after inactive ones|00 00 00 01||$MISSING|BOOTED"
  "loaded sector without signature|00 00 80 00|nosig=3|$MISSING|BOOTED"
  "partition sector beyond the disk|80 00 00 00|far=1|$ERROR|BOOTED"
  "no active entry calls the firmware|00 00 00 00||No bootable device|BOOTED"
)

failed=0
for row in "${CASES[@]}"; do
  IFS='|' read -r name indicators modifiers expected forbidden <<<"$row"
  image=$WORK/disk.img
  log=$WORK/console.log
  make_image "$image" "$indicators" "$modifiers"
  if boot "$image" "$log" "$expected" "$forbidden"; then
    echo "PASS: $name"
  else
    echo "FAIL: $name (expected \"$expected\"${forbidden:+, without \"$forbidden\"})"
    echo "---- console ----"
    tr -d '\r' <"$log" | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tail -20
    echo "-----------------"
    failed=$((failed + 1))
  fi
done

# The unreadable sector must have been tried more than once before giving up: the program
# resets the drive between attempts, which the firmware cannot show, so only the message is
# checked above; here the message must appear exactly once (no loop back into the program).
make_image "$WORK/disk.img" "80 00 00 00" "far=1"
if boot "$WORK/disk.img" "$WORK/console.log" "$ERROR" "" &&
   [ "$(grep -oF -- "$ERROR" "$WORK/console.log" | wc -l)" -eq 1 ]; then
  echo "PASS: the error message is printed once and the program stays halted"
else
  echo "FAIL: the error message is not printed exactly once"
  failed=$((failed + 1))
fi

echo "$failed failed"
[ $failed -eq 0 ]
