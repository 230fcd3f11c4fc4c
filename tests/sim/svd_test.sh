#!/bin/bash
# The chip's register description (chip.svd, made by the build): the
# elements CMSIS-SVD requires (no SVD reader is packaged for Debian), and
# every register in it read through globe-demo's GDB server by gdb-multiarch
# without an error reply, but those it marks as read with an effect
# (readAction) and the write-only ones; the IDE set-up (.vscode) that
# points a debugger at it.
#
# usage: svd_test.sh CASE GLOBE_DEMO FIXTURE_DIR FIRMWARE_ELF SVD
# Exit 0 passed, 1 failed, 77 skipped (a tool or the image is missing).
set -u
. "$(dirname "$0")/../support/runner_case.sh"
svd=$5
[ -x /usr/bin/python3 ] || { echo "skipped: no python3"; exit 77; }
need "$svd"

# The registers, one line each: ADDRESS SIZE ACCESS MARKED NAME; the shape
# checked on the way.
/usr/bin/python3 - "$svd" >"$work/registers" <<'EOF' || fail "$(tail -1 "$work/registers")"
import re, sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def need(node, tag, where):
    e = node.find(tag)
    if e is None or not (e.text or "").strip():
        print("FAIL: %s has no <%s>" % (where, tag)); sys.exit(1)
    return e.text.strip()
def number(s):
    return int(s, 0)
assert root.tag == "device", root.tag
for tag in ("name", "version", "description", "addressUnitBits", "width", "size", "resetValue"):
    need(root, tag, "<device>")
assert number(need(root, "addressUnitBits", "device")) == 8 and number(need(root, "width", "device")) == 32
cpu = root.find("cpu")
for tag in ("name", "revision", "endian", "mpuPresent", "fpuPresent", "nvicPrioBits", "vendorSystickConfig"):
    need(cpu, tag, "<cpu>")
peripherals = root.find("peripherals").findall("peripheral")
assert len(peripherals) == 8, len(peripherals)
names = set()
for p in peripherals:
    pname = need(p, "name", "a peripheral")
    base = number(need(p, "baseAddress", pname))
    block = p.find("addressBlock")
    size = number(need(block, "size", pname + "'s addressBlock"))
    need(block, "usage", pname + "'s addressBlock")
    for r in p.find("registers").findall("register"):
        rname = need(r, "name", pname + "'s register")
        where = pname + "." + rname
        for tag in ("description", "addressOffset", "size", "access", "resetValue"):
            need(r, tag, where)
        access = need(r, "access", where)
        assert access in ("read-only", "write-only", "read-write"), where
        bits = number(need(r, "size", where))
        assert bits in (8, 32), where
        dim = r.find("dim")
        n, step, first = 1, 0, 0
        if dim is not None:
            n, step = number(dim.text), number(need(r, "dimIncrement", where))
            assert "%s" in rname, where
            index = r.find("dimIndex")
            if index is not None:
                a, b = map(int, index.text.split("-"))
                assert b - a + 1 == n, where
                first = a
        marked = r.find("readAction") is not None
        for f in (r.find("fields") or []):
            lsb, width = number(need(f, "bitOffset", where)), number(need(f, "bitWidth", where))
            assert 0 < width and lsb + width <= bits, where + "." + need(f, "name", where)
        for i in range(n):
            full = pname + "." + rname.replace("%s", str(first + i))
            assert full not in names, full
            names.add(full)
            offset = number(need(r, "addressOffset", where)) + i * step
            assert offset + bits // 8 <= size, full
            print("0x%08x %d %s %d %s" % (base + offset, bits, access, marked, full))
EOF

case $case_name in
shape)
    # Checked above; every peripheral has registers, a few as the chip has them.
    for r in "0xe000ed00 32 read-only 0 SCS.CPUID" "0x40048238 32 read-write 0 SYSCON.PDRUNCFG" \
        "0x40008014 32 read-only 1 USART0.LSR" "0xa0002280 32 write-only 0 GPIO.CLR0" "0xa0000045 8 read-write 0 GPIO.B2_5" \
        "0x40044150 32 read-write 0 IOCON.PIO2_23"; do
        grep -qx "$r" "$work/registers" || fail "no register '$r'"
    done
    ;;
gdb)
    need "$firmware"
    command -v gdb-multiarch >/dev/null || { echo "skipped: no gdb-multiarch"; exit 77; }
    "$demo" --headless --firmware "$firmware" --frames 2 --gdb 0 >"$work/r.out" 2>"$work/r.err" &
    pid=$!
    trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
    port=$(gdb_port "$pid" "$work/r.err") || fail "$port"
    # Every register once the firmware has started the clocks and the
    # serial port (at its first pass's update), each as a word (a byte
    # register through the word holding it: the server reads registers
    # whole words at a time), by GDB's own memory reads, each reply noted.
    cat >"$work/reads.py" <<PY
import gdb
inferior = gdb.selected_inferior()
with open("$work/registers") as regs, open("$work/replies", "w") as out:
    for line in regs:
        address, bits, access, marked, name = line.split()
        try:
            inferior.read_memory(int(address, 0) & ~3, 4)
            out.write(name + " read\n")
        except gdb.MemoryError:
            out.write(name + " error\n")
PY
    printf 'break Main::update\ncontinue\nsource %s\ndetach\n' "$work/reads.py" >"$work/cmds.gdb"
    timeout 300 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -x "$work/cmds.gdb" "$firmware" \
        >"$work/gdb.txt" 2>&1
    [ -f "$work/replies" ] && [ "$(wc -l <"$work/replies")" = "$(wc -l <"$work/registers")" ] ||
        fail "not every register was read: $(tail -5 "$work/gdb.txt")"
    paste -d ' ' "$work/registers" "$work/replies" | while read -r address bits access marked name _ reply; do
        if [ "$access" = write-only ] || [ "$marked" = 1 ]; then
            continue  # excepted: its read would change the chip, or it has none
        fi
        [ "$reply" = read ] || fail "$name at $address: an error reply"
    done || exit 1
    # The serial port's receive buffer, marked, is refused rather than read.
    grep -q "^USART0.RBR_THR_DLL error$" "$work/replies" || fail "the receive buffer was read"
    wait "$pid"
    ;;
vscode)
    # The IDE set-up (.vscode): cortex-debug attaches to an external GDB
    # server at the port the task starts globe-demo with, on the firmware
    # and the register description the builds make. The task's command
    # line, run headless on a port of its own, serves a gdb-multiarch
    # session that reads the chip's CPUID.
    need "$firmware"
    command -v gdb-multiarch >/dev/null || { echo "skipped: no gdb-multiarch"; exit 77; }
    root=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
    /usr/bin/python3 - "$root" >"$work/task" <<'PY' || fail "$(cat "$work/task")"
import json, re, sys
root = sys.argv[1]
launch = json.load(open(root + "/.vscode/launch.json"))
tasks = {t["label"]: t for t in json.load(open(root + "/.vscode/tasks.json"))["tasks"]}
here = lambda s: s.replace("${workspaceFolder}", root)
(c,) = launch["configurations"]
assert c["type"] == "cortex-debug" and c["servertype"] == "external", c
task = tasks[c["preLaunchTask"]]
args = [here(a) for a in task["args"]]
port = args[args.index("--gdb") + 1]
assert c["gdbTarget"] == "localhost:" + port, (c["gdbTarget"], port)
assert here(c["executable"]) == args[args.index("--firmware") + 1], "the task runs another image"
assert here(c["svdFile"]).endswith("/build/device/chip.svd"), c["svdFile"]
for dep in task.get("dependsOn", []):
    assert dep in tasks, dep
assert re.match(task["problemMatcher"]["background"]["endsPattern"], "globe-demo: waiting for GDB on 127.0.0.1:3333; x")
print(here(task["command"]))
print(here(c["svdFile"]))
for a in args:
    print(a)
PY
    command=$(sed -n 1p "$work/task")
    [ "$(sed -n 2p "$work/task")" = "$root/build/device/chip.svd" ] && [ -s "$root/build/device/chip.svd" ] ||
        fail "the build put no register description where the launch looks ($root/build/device/chip.svd)"
    mapfile -t args < <(sed -n '3,$p' "$work/task" | sed 's/^3333$/0/')
    "$command" "${args[@]}" --headless --frames 1 >"$work/r.out" 2>"$work/r.err" &
    pid=$!
    trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
    port=$(gdb_port "$pid" "$work/r.err") || fail "$port"
    timeout 120 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -ex "x/wx 0xe000ed00" -ex detach \
        "$firmware" >"$work/gdb.txt" 2>&1
    grep -q "^0xe000ed00:.0x410cc601$" "$work/gdb.txt" || fail "no CPUID: $(cat "$work/gdb.txt")"
    wait "$pid" || fail "the run ended with $?"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
exit 0
