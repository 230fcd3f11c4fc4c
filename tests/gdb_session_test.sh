#!/bin/sh
# Scripted gdb-multiarch sessions against globe-demo --gdb, each on a port
# the runner picks (--gdb 0) and reports.
# Usage: gdb_session_test.sh CASE GLOBE_DEMO FIXTURES FIRMWARE_ELF
# Skips (77) without gdb-multiarch or the image the case needs.
set -u
case=$1 demo=$2 fixtures=$3 firmware=$4
work=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($case): $*" >&2; exit 1; }
command -v gdb-multiarch >/dev/null || { echo "no gdb-multiarch: skipped"; exit 77; }
need() { [ -r "$1" ] || { echo "no $1: skipped"; exit 77; }; }

# start NAME ELF ARGS...: globe-demo --headless --gdb 0 in the background;
# sets $port once it listens.
start() {
    name=$1 elf=$2
    shift 2
    "$demo" --headless --firmware "$elf" --gdb 0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    port=""
    for _ in $(seq 1 300); do
        port=$(sed -n 's/^globe-demo: waiting for GDB on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$work/$name.err")
        [ -n "$port" ] && return 0
        kill -0 "$pid" 2>/dev/null || fail "the run ended before listening: $(cat "$work/$name.err")"
        sleep 0.1
    done
    fail "no port announced: $(cat "$work/$name.err")"
}
# session ELF COMMANDS...: one gdb-multiarch -batch session, its output in $work/gdb.txt.
session() {
    elf=$1
    shift
    for c in "$@"; do printf '%s\n' "$c"; done >"$work/cmds.gdb"
    timeout 120 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -x "$work/cmds.gdb" "$elf" \
        >"$work/gdb.txt" 2>&1
}
# finish: waits for the run; its exit status in $status.
finish() {
    for _ in $(seq 1 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    wait "$pid"
    status=$?
    pid=""
}
expect() { grep -Eq "$1" "$work/gdb.txt" || fail "no '$1' in the session: $(cat "$work/gdb.txt")"; }
symbol() { arm-none-eabi-nm "$1" | awk -v s="$2" '$3 == s { print $1 }'; }

case $case in
break-continue)
    # Stopped at Main::update each pass, frame counts up by one.
    need "$firmware"
    start r "$firmware" --frames 8
    session "$firmware" "break Main::update" "continue" "print frame" "continue" "print frame" \
        "continue" "print frame" "detach"
    expect '^Breakpoint 1, Main::update'
    expect '^\$1 = 0$'
    expect '^\$2 = 1$'
    expect '^\$3 = 2$'
    finish
    [ "$status" = 0 ] || fail "exit status $status"
    ;;
watch)
    # A write watchpoint on Main::frame stops in Main::update, where it is
    # written, with the old and new values; a read one where it is read.
    need "$firmware"
    start r "$firmware" --frames 8
    session "$firmware" "break Main::update" "continue" "delete" "watch -l frame" "continue" "continue" \
        "delete" "rwatch -l frame" "continue" "detach"
    expect '^Hardware watchpoint 2: -location frame'
    expect '^Old value = 0$'
    expect '^New value = 1$'
    expect '^Old value = 1$'
    expect '^New value = 2$'
    [ "$(grep -c '^Main::update (this=' "$work/gdb.txt")" = 2 ] || fail "not stopped in Main::update: $(cat "$work/gdb.txt")"
    expect '^Hardware read watchpoint 3: -location frame'
    expect '^Value = 2$'
    finish
    [ "$status" = 0 ] || fail "exit status $status"
    ;;
fault)
    # The fault stops the target with SIGSEGV on the faulting instruction.
    need "$fixtures/faults.elf"
    start r "$fixtures/faults.elf" --frames 6 --press a@3
    pc=$(symbol "$fixtures/faults.elf" fault_unmapped_write)
    [ -n "$pc" ] || fail "no fault_unmapped_write in the fixture"
    session "$fixtures/faults.elf" "continue" "info registers pc" "continue" "info registers pc" "kill"
    expect 'Program received signal SIGSEGV'
    [ "$(grep -Ec "^pc +0x0*$(echo "$pc" | sed 's/^0*//') " "$work/gdb.txt")" = 2 ] ||
        fail "pc is not 0x$pc twice (the fault stays): $(cat "$work/gdb.txt")"
    finish
    ;;
cycles)
    # monitor cycles at the start of pass 4 is what --stats gives passes 1-3.
    need "$firmware"
    "$demo" --headless --firmware "$firmware" --frames 3 --stats >"$work/stats.txt" 2>&1 || fail "plain run failed"
    want=$(awk '/^pass [0-9]+:/ { s += $3 } END { print s }' "$work/stats.txt")
    pass=$(symbol "$firmware" _ZN4Game4passEv)
    start r "$firmware" --frames 6
    session "$firmware" "break *0x$pass" "continue" "continue" "continue" "continue" "monitor cycles" "detach"
    expect "^cycles: $want \\(pass 4, 0 cycles into it\\)\$"
    finish
    [ "$status" = 0 ] || fail "exit status $status"
    ;;
stepi-itrace)
    # Single steps from the start of pass 3 go through the instructions, and
    # the cycle counts, that --itrace lists for that pass.
    need "$firmware"
    "$demo" --headless --firmware "$firmware" --frames 3 --itrace "$work/itrace.txt" --itrace-passes 3 \
        >/dev/null 2>&1 || fail "plain run failed"
    awk '/^# pass 3$/ { on = 1; next } on && !/^#/ { print $1, $2; if (++n == 8) exit }' "$work/itrace.txt" \
        >"$work/want.txt"
    [ "$(wc -l <"$work/want.txt")" = 8 ] || fail "no pass 3 in the trace: $(head -3 "$work/itrace.txt")"
    pass=$(symbol "$firmware" _ZN4Game4passEv)
    start r "$firmware" --frames 4
    set -- "break *0x$pass" "continue" "continue" "continue" "delete"
    for _ in 1 2 3 4 5 6 7 8; do set -- "$@" 'printf "pc %08x\n", $pc' "monitor cycles" "stepi"; done
    session "$firmware" "$@" "detach"
    awk '/^pc / { pc = $2 } /^cycles: / { print $2, pc }' "$work/gdb.txt" >"$work/got.txt"
    diff "$work/want.txt" "$work/got.txt" >&2 || fail "the steps are not the traced instructions"
    finish
    [ "$status" = 0 ] || fail "exit status $status"
    ;;
step-into-handler)
    # Single steps through code that SysTick interrupts every 1000 cycles:
    # the step after which the interrupt is taken stops on the handler's
    # first instruction, entered as the chip enters it (LR = EXC_RETURN).
    need "$fixtures/timer.elf"
    handler=$(symbol "$fixtures/timer.elf" systick_handler)
    [ -n "$handler" ] || fail "no systick_handler in the fixture"
    start r "$fixtures/timer.elf" --frames 3
    session "$fixtures/timer.elf" "set \$n = 0" \
        "while \$pc != 0x$handler && \$n < 5000" "stepi" "set \$n = \$n + 1" "end" \
        'printf "stopped at %08x after %d steps, lr %08x\n", $pc, $n, $lr' "detach"
    grep -Eq "^stopped at 0*$(echo "$handler" | sed 's/^0*//') after [1-9][0-9]* steps, lr fffffff9\$" "$work/gdb.txt" ||
        fail "no step onto the handler: $(tail -3 "$work/gdb.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status"
    ;;
interrupt)
    # Ctrl-C: gdb gets SIGINT while the target runs and interrupts it.
    need "$firmware"
    start r "$firmware" --frames 100000
    printf '%s\n' "continue" "monitor cycles" "kill" >"$work/cmds.gdb"
    # --foreground: timeout passes the SIGINT on to gdb once (without it, to
    # its whole process group as well, and gdb takes a second Ctrl-C as "not
    # responding").
    timeout --foreground 120 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" -x "$work/cmds.gdb" \
        "$firmware" >"$work/gdb.txt" 2>&1 &
    client=$!
    # Once connected (the first stop printed), the continue follows at once.
    for _ in $(seq 1 300); do
        grep -q '^Reset_Handler' "$work/gdb.txt" && break
        sleep 0.1
    done
    sleep 2
    kill -INT "$client"
    wait "$client"
    expect 'Program received signal SIGINT'
    expect '^cycles: [1-9][0-9]* \(pass [0-9]+'
    finish
    ;;
detach)
    # After a detach the run goes on and ends with the panel of a run
    # without the debugger.
    need "$firmware"
    "$demo" --headless --firmware "$firmware" --frames 12 --dump "$work/plain.dump" >/dev/null 2>&1 || fail "plain run failed"
    start r "$firmware" --frames 12 --dump "$work/debugged.dump"
    session "$firmware" "break Main::update" "continue" "continue" "stepi" "stepi" "delete" "detach"
    expect '^\[Inferior 1 \(Remote target\) detached\]'
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    cmp -s "$work/plain.dump" "$work/debugged.dump" || fail "the panel differs from the run without the debugger"
    ;;
*)
    fail "unknown case"
    ;;
esac
exit 0
