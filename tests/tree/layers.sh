#!/bin/sh
# Every folder includes only itself and the layers under it, so the folder
# graph has no arrow running up: front ends (sim/, the page in web/)
# over the shared front-end library (frontend/), over the machines, over the
# emulated chip (fwemu/), the GDB protocol and the portable core, over the
# panel, the arithmetic and the assets. The core's <target/...> operations
# are its contract with the target and are not counted here (the core's own
# test, core_includes_only_the_core, checks them).
#
# The table below says what each folder may include. It is checked three
# ways: every include of the folder's files is in its row; the table has no
# circle (a folder allowed to include one that may include it back); and,
# given the build's link lines (cmake/link_graph.cmake writes them), every
# library or program of a folder links only folders its row allows, and the
# links have no circle either, but for the engine's link to its target (the
# engine links the target whose inline operations it includes, and the
# target's own parts use the engine: that contract is the one circle).
# Usage: tests/tree/layers.sh [SOURCE_DIR [LINK_GRAPH]]
set -eu
cd "${1:-$(dirname "$0")/../..}"
links=${2:-}

# platform/device/ holds the device's
# programs (the firmware image, the chip probe) over the demo as well as the
# target under the core, so it may include the demo and its picture;
# the panel's strobe rule is the bus timing it shares with the panel model.
#
# folder: what its files may include ("a/b.h" a single header, "a" a folder).
LAYERS='
sim: sim frontend machines gdbstub panel platform/host assets
web: web platform/web frontend machines/buttons.h machines/firmware_machine.h machines/state_file.h fwemu/elf_image.h engine panel
platform/web: platform/web engine panel
platform/modelled: platform/modelled panel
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
bench: bench app engine arith assets platform/host
tests/support: tests/support app engine arith assets platform/host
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
for d in */ platform/*/ tests/support/; do
  d=${d%/}
  case $d in tests | tools | build | node_modules | cmake | docs | platform) continue ;; esac
  [ -n "$(find "$d" -maxdepth 1 \( -name '*.cpp' -o -name '*.h' \) -print -quit)" ] || continue
  echo "$LAYERS" | grep -q "^$d:" || bad="${bad:+$bad
}$d: not in the table of layers"
done
[ -z "$bad" ] || { echo "includes that run up the layers or sideways:"; echo "$bad"; exit 1; }

# The folder of a row's entry: the entry itself, or the folder of a header.
folder_of() {
  case $1 in *.h) echo "${1%/*}" ;; *) echo "$1" ;; esac
}

# A circle in the pairs "A B" (A over B) on standard input: tsort names the
# folders on it and fails.
circle() {
  tsort >/dev/null 2>"$tmp/tsort" || { sed -n 's/^tsort: //p' "$tmp/tsort" | grep -v 'input contains a loop' | tr '\n' ' '; return 0; }
  return 1
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "$LAYERS" | while IFS=: read -r folder allowed; do
  [ -n "$folder" ] || continue
  for a in $allowed; do
    f=$(folder_of "$a")
    [ "$f" = "$folder" ] || echo "$folder $f"
  done
done >"$tmp/table"
if loop=$(circle <"$tmp/table"); then
  echo "the table of layers has a circle: $loop"
  exit 1
fi

if [ -n "$links" ]; then
  [ -f "$links" ] || { echo "$links: no such file (the build writes the link lines)"; exit 1; }
  # Each link of a folder in the table to another folder.
  while read -r from target to linked; do
    [ "$from" != "$to" ] || continue
    row=$(echo "$LAYERS" | sed -n "s|^$from: ||p")
    [ -n "$row" ] || continue
    case $from:$to in engine:platform | engine:platform/*) continue ;; esac
    echo "$from $to" >>"$tmp/links"
    ok=no
    for a in $row; do
      [ "$a" = "$to" ] && ok=yes
    done
    [ $ok = yes ] || echo "$from: $target links $linked ($to), which its row does not allow" >>"$tmp/bad"
  done <<LINKS
$(sort -u "$links")
LINKS
  if [ -s "$tmp/bad" ]; then
    echo "links that run up the layers or sideways:"
    cat "$tmp/bad"
    exit 1
  fi
  if [ -s "$tmp/links" ] && loop=$(circle <"$tmp/links"); then
    echo "the link lines have a circle: $loop"
    exit 1
  fi
fi
echo "every folder includes only itself and the layers under it${links:+, and links only those}"
