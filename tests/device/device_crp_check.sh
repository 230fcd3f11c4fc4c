#!/bin/sh
# The firmware image step (platform/device/finish_image.cmake) on two links of
# one image: with the firmware's linker script its code-read-protection word
# at 0x2FC stays erased and the image is made; with a script that lets code
# land there the step fails with one line and leaves neither file behind.
# Usage: device_crp_check.sh SOURCE_DIR FIXTURE_DIR
set -u
src=$1 fixtures=$2
command -v arm-none-eabi-objcopy >/dev/null && [ -r "$fixtures/crp_reserved.elf" ] || {
  echo "no ARM toolchain or fixture images: skipped"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

step() {  # step NAME: runs the image step on a copy of crp_NAME.elf
  cp "$fixtures/crp_$1.elf" "$tmp/$1.elf" || exit 1
  cmake -DELF="$tmp/$1.elf" -DBIN="$tmp/$1.bin" -DOBJCOPY=arm-none-eabi-objcopy \
    -DSIZE=arm-none-eabi-size -DPYTHON=python3 -DCHECKSUM="$src/tools/device/fw-checksum" \
    -DREPORT=/dev/null -P "$src/platform/device/finish_image.cmake" >"$tmp/$1.out" 2>&1
}

step reserved || { cat "$tmp/reserved.out"; fail "the image with the word reserved was refused"; }
word=$(od -A n -t x4 -j 764 -N 4 "$tmp/reserved.bin" | tr -d ' ')
[ "$word" = ffffffff ] || fail "word at 0x2FC of the reserved image is $word"

if step overlap; then fail "the image with code at 0x2FC was accepted"; fi
# (cmake wraps its message: the words are joined again before the match)
tr -s ' \n' '  ' <"$tmp/overlap.out" |
  grep -q "code-read-protection word at 0x2FC is 0x[0-9a-f]\{8\}, not 0xffffffff" ||
  { cat "$tmp/overlap.out"; fail "no line naming the word"; }
[ ! -e "$tmp/overlap.elf" ] && [ ! -e "$tmp/overlap.bin" ] && [ ! -e "$tmp/overlap.bin.tmp" ] ||
  fail "the refused image left files behind"
echo "ok"
