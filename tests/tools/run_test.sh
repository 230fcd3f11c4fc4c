#!/bin/sh
# tools/run started from a directory of the user's: with no display, its
# screenshots and recording go to out/ there (nothing into the repository),
# the second screenshot shows the globe plainly (a tenth of its pixels or
# more lit, where frame 125's zoom into the night side has none); with a
# display, the window runs in that directory, where F12 and Ctrl+V write.
# tools/run runs from a copy of itself beside stand-ins: an install-deps
# that finds everything, and a cmake that builds nothing and puts the
# runner under test where the build would.
# Usage: run_test.sh SOURCE_DIR GLOBE_DEMO
set -eu
src=$1 demo=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/repo/tools" "$tmp/bin" "$tmp/user"
cp "$src/tools/run" "$tmp/repo/tools/run"
printf '#!/bin/sh\nexit 0\n' >"$tmp/repo/tools/install-deps"
# The stand-in runner: the real one, or with a display only where it ran.
cat >"$tmp/globe-demo" <<STUB
#!/bin/sh
if [ -n "\${DISPLAY:-}" ]; then pwd >"$tmp/window-ran-in"; exit 0; fi
exec "$demo" "\$@"
STUB
cat >"$tmp/bin/cmake" <<STUB
#!/bin/sh
if [ "\$1" = --build ]; then mkdir -p "\$2" && cp "$tmp/globe-demo" "\$2/globe-demo"; fi
STUB
chmod +x "$tmp/repo/tools/run" "$tmp/repo/tools/install-deps" "$tmp/bin/cmake" "$tmp/globe-demo"
fail() {
  echo "FAIL: $*"
  exit 1
}

cd "$tmp/user"
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$tmp/bin:$PATH" "$tmp/repo/tools/run" --clock-step 16 >"$tmp/said" ||
  fail "tools/run failed: $(cat "$tmp/said")"
for f in frame0.png frame63.png; do
  [ -s "out/$f" ] || fail "no out/$f in the directory it was started in: $(cat "$tmp/said")"
  grep -q "$tmp/user/out/$f" "$tmp/said" || fail "it does not say where $f is: $(cat "$tmp/said")"
done
if command -v ffmpeg >/dev/null 2>&1; then
  [ -s out/globe.gif ] || fail "no out/globe.gif: $(cat "$tmp/said")"
fi
left=$(cd "$tmp/repo" && find . -path ./tools -prune -o -path ./build -prune -o -type f -print)
[ -z "$left" ] || fail "written into the repository: $left"

# The second screenshot is frame 63, the globe whole and lit.
"$demo" --headless --frames 64 --clock-step 16 --screenshot "$tmp/63.png" --dump "$tmp/63.bin"
cmp -s out/frame63.png "$tmp/63.png" || fail "out/frame63.png is not frame 63"
lit=$(od -An -v -tu2 "$tmp/63.bin" | awk '{ for (i = 1; i <= NF; i++) { v = $i; r = int(v / 2048); g = int(v / 32) % 64; b = v % 32; n++; if (2 * r + g + 2 * b > 48) l++ } } END { print int(100 * l / n) }')
[ "$lit" -ge 10 ] || fail "frame 63 is dark: $lit% of its pixels lit"

# With a display the window opens in the user's directory.
DISPLAY=:99 PATH="$tmp/bin:$PATH" "$tmp/repo/tools/run" >/dev/null
[ "$(cat "$tmp/window-ran-in")" = "$tmp/user" ] || fail "the window ran in $(cat "$tmp/window-ran-in")"
echo "tools/run writes where it was started"
