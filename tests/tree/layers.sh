#!/bin/sh
# Every folder includes only itself and the layers under it, so the folder
# graph has no arrow running up: front ends (sim/, the page in platform/web/)
# over the shared front-end library (frontend/), over the machines, over the
# emulated chip (fwemu/), the GDB protocol and the portable core, over the
# panel, the arithmetic and the assets. The core's <target/...> operations
# are its contract with the target and are not counted here (the core's own
# test, core_includes_only_the_core, checks them).
# Usage: tests/tree/layers.sh [SOURCE_DIR]
set -eu
cd "${1:-$(dirname "$0")/../..}"

# platform/device/ holds the device's
# programs (the firmware image, the chip probe) over the demo as well as the
# target under the core, so it may include the demo and its picture;
# the panel's strobe rule is the bus timing it shares with the panel model.
#
# folder: what its files may include ("a/b.h" a single header, "a" a folder).
LAYERS='
sim: sim frontend machines gdbstub panel platform/host
platform/web: platform/web frontend machines/buttons.h machines/firmware_machine.h machines/image_digest.h machines/state_file.h fwemu/elf_image.h engine panel
frontend: frontend machines/buttons.h panel
machines: machines fwemu gdbstub contracts app engine platform/host panel
fwemu: fwemu panel
gdbstub: gdbstub
platform/host: platform/host engine panel
platform/device: platform/device engine contracts panel/strobe_rule.h app assets
app: app engine arith assets
engine: engine arith
arith: arith
assets: assets
panel: panel
contracts: contracts
'

bad=$(echo "$LAYERS" | while IFS=: read -r folder allowed; do
  [ -n "$folder" ] || continue
  [ -d "$folder" ] || { echo "$folder: no such folder (the table is out of date)"; continue; }
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$folder" \
    --include='*.h' --include='*.cpp' --include='*.S' --include='*.inc' |
  while IFS= read -r line; do
    path=${line#*\"}
    path=${path%%\"*}
    ok=no
    for a in $allowed; do
      case $path in "$a" | "$a"/*) ok=yes ;; esac
    done
    [ $ok = yes ] || echo "$line"
  done
done)
# Every folder with sources is in the table, so a new one is placed too.
for d in */ platform/*/; do
  d=${d%/}
  case $d in tests | bench | tools | build | node_modules | cmake | docs | platform) continue ;; esac
  [ -n "$(find "$d" -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ] || continue
  echo "$LAYERS" | grep -q "^$d:" || bad="${bad:+$bad
}$d: not in the table of layers"
done
[ -z "$bad" ] || { echo "includes that run up the layers or sideways:"; echo "$bad"; exit 1; }
echo "every folder includes only itself and the layers under it"
