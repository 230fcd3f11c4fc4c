# What the scripted cases of globe-demo share (bash; sourced with the
# script's own arguments): the arguments CASE GLOBE_DEMO FIXTURE_DIR
# FIRMWARE_ELF, a work folder removed at exit, the failure and skip lines,
# and bounded runs whose output and status go into files.
case_name=$1
demo=$2
fixtures=$3
firmware=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
need() { [ -r "$1" ] || { echo "skipped: $1 is missing"; exit 77; }; }
need_tool() { command -v "$1" >/dev/null || { echo "skipped: no $1"; exit 77; }; }

# run OUT_PREFIX ARGS...: globe-demo --headless ARGS, its stdout, stderr and
# exit status into files. Bounded, so that a run that would never end fails
# instead of hanging.
run() {
    local out=$1
    shift
    timeout 120 "$demo" --headless "$@" >"$work/$out.out" 2>"$work/$out.err"
    echo $? >"$work/$out.rc"
}
status() { cat "$work/$1.rc"; }

# gdb_port PID ERR: the port a run (PID, its standard error in ERR) with
# --gdb 0 announces, once it has; else why not, and a failure status (it runs
# in a subshell, where fail would end only that): port=$(gdb_port ..) || fail "$port".
gdb_port() {
    local port=""
    for _ in $(seq 1 300); do
        port=$(sed -n 's/^globe-demo: waiting for GDB on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$2")
        [ -n "$port" ] && { echo "$port"; return 0; }
        kill -0 "$1" 2>/dev/null || { echo "the run ended before listening: $(cat "$2")"; return 1; }
        sleep 0.1
    done
    echo "no port announced"
    return 1
}
