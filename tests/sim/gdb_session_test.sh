#!/bin/sh
# Scripted gdb-multiarch sessions against globe-demo --gdb, each on a port
# the runner picks (--gdb 0) and reports, and clients of our own (in
# Python) that misbehave.
# Usage: gdb_session_test.sh CASE GLOBE_DEMO FIXTURES FIRMWARE_ELF
# Skips (77) without gdb-multiarch, python3 or the image the case needs.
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
# commands ELF COMMANDS...: the same with each command on its own (-ex), so
# that one which fails does not end the session.
commands() {
    elf=$1
    shift
    # The list is expanded once: each command moves to the end as -ex COMMAND.
    for c in "$@"; do
        set -- "$@" -ex "$c"
        shift
    done
    timeout 120 gdb-multiarch -batch -nx -ex "target remote 127.0.0.1:$port" "$@" "$elf" >"$work/gdb.txt" 2>&1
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
# client MODE: a raw client in the background (see client.py below); its
# output in $work/client.txt, its pid in $client.
client() {
    [ -x /usr/bin/python3 ] || { echo "no python3: skipped"; exit 77; }
    /usr/bin/python3 "$work/client.py" "$port" "$1" >"$work/client.txt" 2>&1 &
    client=$!
}
cat >"$work/client.py" <<'PY'
import socket, sys, time

# Clients that misbehave, for up to 20 s; each prints "ready" once it has
# done what it came to do.
#   unread   asks for 16 MB of replies (more than the kernel's buffers
#            hold) and never reads one
#   garbage  sends bytes that are no packets, without end
#   silent   sends nothing
#   nak      one reply, then 4096 '-': prints the bytes that came back
port, mode = int(sys.argv[1]), sys.argv[2]

def frame(payload):
    return b"$%s#%02x" % (payload, sum(payload) & 0xFF)

s = socket.socket()
# A small receive window: the replies back up at the server quickly.
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
big = frame(b"m0,1ffe")
end = time.time() + 20
if mode == "unread":
    s.sendall(big * 1024)
    print("ready", flush=True)
elif mode == "garbage":
    print("ready", flush=True)
    while time.time() < end:
        s.sendall(b"x}#$#" * 1000)
elif mode == "silent":
    print("ready", flush=True)
elif mode == "nak":
    s.settimeout(5)
    def take(n):
        got = b""
        while len(got) < n:
            more = s.recv(n - len(got))
            if not more:
                break
            got += more
        return got
    s.sendall(frame(b"g"))
    first = take(1 + 1 + 21 * 8 + 3)  # '+', then the registers' reply
    s.sendall(b"-" * 4096)
    s.settimeout(1)
    again = b""
    try:
        while len(again) < 1 << 20:
            more = s.recv(65536)
            if not more:
                break
            again += more
    except socket.timeout:
        pass
    print("reply", len(first) - 1, "after the storm", len(again), "same", first[1:] == again, flush=True)
    s.sendall(frame(b"D"))
    take(1 + 6)
    print("ready", flush=True)
    sys.exit(0)
while time.time() < end:
    time.sleep(0.1)
PY
# await TEXT: waits for the client to print TEXT.
await() {
    for _ in $(seq 1 300); do
        grep -q "$1" "$work/client.txt" && return 0
        kill -0 "$client" 2>/dev/null || fail "the client ended: $(cat "$work/client.txt")"
        sleep 0.1
    done
    fail "the client never printed '$1': $(cat "$work/client.txt")"
}
symbol() { arm-none-eabi-nm "$1" | awk -v s="$2" '$3 == s { print $1 }'; }
# The command `state` prints the core registers and the cycle count;
# states FILE collects them from the session, one line each, in order.
STATE_COMMAND='printf "state %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", $pc, $sp, $lr, $r0, $r1, $r2, $r3, $r4, $r5, $r6, $r7, $r8, $r9, $r10, $r11, $r12, $xpsr'
states() { awk '/^state / { s = $0; next } /^cycles: / && s != "" { print s, $2; s = "" }' "$work/gdb.txt" >"$1"; }
# reversed FILE: its lines last first.
reversed() { awk '{ l[NR] = $0 } END { for (i = NR; i > 0; --i) print l[i] }' "$1"; }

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
stop-signal)
    # Whatever the client does, SIGTERM ends the run within a second or
    # two, by the signal: the server never waits on the client.
    need "$firmware"
    for mode in unread garbage silent; do
        start "$mode" "$firmware" --frames 100000
        client "$mode"
        await ready
        sleep 1  # the server takes what was sent, and answers it
        kill -TERM "$pid"
        for _ in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && fail "$mode: still running 5 s after SIGTERM: $(cat "$work/$mode.err")"
        finish
        kill "$client" 2>/dev/null
        wait "$client" 2>/dev/null
        [ "$status" = 143 ] || fail "$mode: exit status $status, not by SIGTERM: $(cat "$work/$mode.err")"
        grep -q '^globe-demo: stopped by SIGTERM' "$work/$mode.err" || fail "$mode: $(cat "$work/$mode.err")"
    done
    ;;
unread-replies)
    # A client that asks and never reads is let go once 1 MB of replies
    # waits for it, with one line; the run goes on to its end.
    need "$firmware"
    start r "$firmware" --frames 3
    client unread
    await ready
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    [ "$(grep -c 'GDB client left over 1 MB of replies unread; disconnected, the run goes on' "$work/r.err")" = 1 ] ||
        fail "no single line for the client let go: $(cat "$work/r.err")"
    grep -q 'GDB disconnected' "$work/r.err" && fail "a second line: $(cat "$work/r.err")"
    kill "$client" 2>/dev/null
    ;;
nak-storm)
    # 4096 '-' after a reply bring it back once.
    need "$firmware"
    start r "$firmware" --frames 2
    client nak
    await ready
    grep -q '^reply 172 after the storm 172 same True$' "$work/client.txt" ||
        fail "not one resend: $(cat "$work/client.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    ;;
memory-map)
    # info mem lists the target's regions; peripheral registers read as
    # words, except the serial port's receive buffer; load writes flash.
    need "$firmware"
    start r "$firmware" --frames 4
    # (load before the run: it starts the image again, as on the chip, without a reset.)
    commands "$firmware" "info mem" "load" "compare-sections" "break Main::update" "continue" "x/wx 0xe000ed00" \
        "x/3wx 0xe000e010" "x/wx 0x40048000" "x/wx 0x40008000" "x/hx 0x40048000" "x/wx 0x50000000" "detach"
    expect '^0[[:space:]]+y[[:space:]]+0x00000000 0x00040000 flash blocksize 0x1000 nocache'
    expect '^1[[:space:]]+y[[:space:]]+0x10000000 0x10008000 rw nocache'
    for region in '0x40008000 0x4000c000' '0x40024000 0x40028000' '0x4003c000 0x40040000' '0x40044000 0x40048000' \
        '0x40048000 0x4004c000' '0xa0000000 0xa0004000' '0xa0004000 0xa0005000' '0xe000e000 0xe000f000'; do
        expect "^[0-9][[:space:]]+y[[:space:]]+$region rw nocache"
    done
    expect '^0xe000ed00:'"$(printf '\t')"'0x410cc601$'  # CPUID
    # SysTick's CSR: enabled, on the core clock (COUNTFLAG may be set).
    expect '^0xe000e010:'"$(printf '\t')"'0x000[01]000[57]'"$(printf '\t')"'0x[0-9a-f]{8}'"$(printf '\t')"'0x[0-9a-f]{8}$'
    expect '^0x40048000:'"$(printf '\t')"'0x[0-9a-f]{8}$'
    expect '^0x40008000:'"$(printf '\t')"'Cannot access memory at address 0x40008000$'
    expect '^0x40048000:'"$(printf '\t')"'Cannot access memory at address 0x40048000$'
    expect '^0x50000000:'"$(printf '\t')"'Cannot access memory at address 0x50000000$'
    expect '^Section \.text, range 0x[0-9a-f]+ -- 0x[0-9a-f]+: matched\.$'
    grep -q 'MIS-MATCHED' "$work/gdb.txt" && fail "load left flash unlike the image: $(cat "$work/gdb.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    ;;
reverse-stepi)
    # From the start of pass 3, eight steps back (into the end of pass 2)
    # and eight forward again; then eight forward and eight back. Each step
    # back leaves every register and the cycle count as they were before the
    # step forward it undoes.
    need "$firmware"
    pass=$(symbol "$firmware" _ZN4Game4passEv)
    start r "$firmware" --frames 5
    set -- "define state" "$STATE_COMMAND" "monitor cycles" "end" "break *0x$pass" "continue" "continue" \
        "monitor cycles" "continue" "delete" "state"
    for _ in 1 2 3 4 5 6 7 8; do set -- "$@" "reverse-stepi" "state"; done
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do set -- "$@" "stepi" "state"; done
    for _ in 1 2 3 4 5 6 7 8; do set -- "$@" "reverse-stepi" "state"; done
    # Then back to the breakpoint at the pass's start: pass 2's start, as
    # the forward stop there reported it.
    session "$firmware" "$@" "break *0x$pass" "reverse-continue" "monitor cycles" "detach"
    want=$(grep '^cycles: ' "$work/gdb.txt" | sed -n 1p)
    [ "$want" = "$(grep '^cycles: ' "$work/gdb.txt" | tail -1)" ] && echo "$want" | grep -q '(pass 2, 0 cycles into it)$' ||
        fail "reverse-continue is not back at pass 2's start ($want): $(tail -5 "$work/gdb.txt")"
    states "$work/all.txt"
    # 1: the start of pass 3; 2-9: back; 10-17: forward to it again;
    # 18-25: forward on; 26-33: back to it.
    [ "$(wc -l <"$work/all.txt")" = 33 ] || fail "not 33 states: $(cat "$work/gdb.txt")"
    grep -q '(pass 3, 0 cycles into it)' "$work/gdb.txt" || fail "not at the start of pass 3: $(cat "$work/gdb.txt")"
    grep -q ' (pass 2, ' "$work/gdb.txt" || fail "the steps back did not reach pass 2: $(cat "$work/gdb.txt")"
    [ "$(sort -u "$work/all.txt" | wc -l)" = 17 ] || fail "not 17 different moments: $(cat "$work/all.txt")"
    sed -n 1,9p "$work/all.txt" | reversed /dev/stdin >"$work/want.txt"
    sed -n 9,17p "$work/all.txt" | diff "$work/want.txt" - >&2 || fail "the steps forward do not retrace the steps back"
    sed -n 17,25p "$work/all.txt" | reversed /dev/stdin >"$work/want.txt"
    sed -n 25,33p "$work/all.txt" | diff "$work/want.txt" - >&2 || fail "the steps back do not undo the steps forward"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    ;;
slice-reverse-stepi)
    # Passes that are slices of device time (48 cycles each): 30 steps
    # forward from the reset cross slices' starts, and 30 steps back undo
    # them one by one, to the same registers and cycle counts, back across
    # those starts into the passes before.
    need "$firmware"
    start r "$firmware" --pass-symbol none --slice-ms 0.001 --frames 500
    set -- "define state" "$STATE_COMMAND" "monitor cycles" "end" "state"
    for _ in $(seq 30); do set -- "$@" "stepi" "state"; done
    for _ in $(seq 30); do set -- "$@" "reverse-stepi" "state"; done
    session "$firmware" "$@" "detach"
    states "$work/all.txt"
    [ "$(wc -l <"$work/all.txt")" = 61 ] || fail "not 61 states: $(cat "$work/gdb.txt")"
    sed -n 1,31p "$work/all.txt" | reversed /dev/stdin >"$work/want.txt"
    sed -n 31,61p "$work/all.txt" | diff "$work/want.txt" - >&2 || fail "the steps back do not undo the steps forward"
    passes=$(grep -o '(pass [0-9]*,' "$work/gdb.txt" | sort -u | wc -l)
    [ "$passes" -ge 3 ] || fail "the steps crossed no two slices' starts: $(grep '^cycles' "$work/gdb.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    ;;
semihosting-exit)
    # Semihosting under GDB: the rdimon hello-world prints and exits; the
    # BKPT 0xAB is no stop, the client hears of the exit with its code, and
    # the run ends with it.
    hello=$(dirname "$firmware")/semihosting-hello.elf
    need "$hello"
    start r "$hello" --semihosting --frames 1000
    session "$hello" "break main" "continue" "continue"
    expect '^Breakpoint 1, main'
    expect 'exited with code 03'
    ! grep -q 'SIGTRAP' "$work/gdb.txt" || fail "a semihosting call stopped the client: $(cat "$work/gdb.txt")"
    finish
    [ "$status" = 3 ] || fail "exit status $status, not 3: $(cat "$work/r.err")"
    grep -q '^hello from the emulated chip$' "$work/r.out" || fail "no output: $(cat "$work/r.out")"
    ;;
reverse-stepi-handler)
    # Steps into the SysTick handler, then back: the step back from the
    # handler's first instruction undoes the instruction and the interrupt's
    # entry together, to the state before the step that took it.
    need "$fixtures/timer.elf"
    handler=$(symbol "$fixtures/timer.elf" systick_handler)
    [ -n "$handler" ] || fail "no systick_handler in the fixture"
    start r "$fixtures/timer.elf" --frames 3 --serial "$work/serial"
    session "$fixtures/timer.elf" "define state" "$STATE_COMMAND" "monitor cycles" "end" "set \$n = 0" "state" \
        "while \$pc != 0x$handler && \$n < 5000" "stepi" "state" "set \$n = \$n + 1" "end" \
        "reverse-stepi" "state" "reverse-stepi" "state" "reverse-stepi" "state" "reverse-continue" "continue"
    states "$work/all.txt"
    n=$(wc -l <"$work/all.txt")
    [ "$n" -gt 8 ] || fail "no steps: $(tail -5 "$work/gdb.txt")"
    sed -n "$((n - 3))p" "$work/all.txt" | grep -q "^state 0*$(echo "$handler" | sed 's/^0*//') " ||
        fail "the steps did not reach the handler: $(tail -5 "$work/all.txt")"
    sed -n "$((n - 6)),$((n - 3))p" "$work/all.txt" | reversed /dev/stdin >"$work/want.txt"
    sed -n "$((n - 3)),${n}p" "$work/all.txt" | diff "$work/want.txt" - >&2 || fail "the steps back do not undo the steps"
    # Back to the start and on to the run's end: the "T" the start-up sends
    # is sent once, not again by the replay.
    expect '^No more reverse-execution history\.$'
    expect '^\[Inferior 1 \(Remote target\) exited normally\]'
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    [ "$(cat "$work/serial")" = T ] || fail "serial port: '$(cat "$work/serial")', not 'T'"
    ;;
reverse-watch)
    # From pass 6's Main::update, reverse-continue with `watch -l frame`
    # stops on the instruction that last wrote it, in pass 5, before the
    # write: at the cycle --itrace gives that instruction, and one step on
    # is where the forward watch stop of pass 5 was reported. A detach
    # there, in the past, leaves the run to end as it would have.
    need "$firmware"
    "$demo" --headless --firmware "$firmware" --frames 5 --itrace "$work/itrace.txt" --itrace-passes 5 \
        >/dev/null 2>&1 || fail "plain run failed"
    "$demo" --headless --firmware "$firmware" --frames 8 --stats --dump "$work/plain.dump" >"$work/plain.txt" 2>&1 ||
        fail "plain run failed"
    start r "$firmware" --frames 8 --stats --dump "$work/debugged.dump"
    session "$firmware" "break Main::update" "continue" "continue" "continue" "continue" "continue" "delete" \
        "watch -l frame" "continue" 'printf "forward %08x\n", $pc' "monitor cycles" "delete" \
        "break Main::update" "continue" "delete" "watch -l frame" "reverse-continue" \
        'printf "back %08x\n", $pc' "monitor cycles" "print frame" "stepi" 'printf "then %08x\n", $pc' \
        "monitor cycles" "detach"
    expect '^Old value = 4$'
    expect '^New value = 5$'
    # Backwards, GDB calls the value after the write old and the one before new.
    [ "$(grep -A2 -n '^Old value = 5$' "$work/gdb.txt" | grep -c 'New value = 4')" = 1 ] ||
        fail "no reverse watch stop from 5 back to 4: $(cat "$work/gdb.txt")"
    expect '^\$1 = 4$'
    # `tag PC` lines, each followed by the cycle count there: "PC CYCLE".
    at() { awk -v t="$1" '$1 == t { pc = $2; getline; print pc, $2; exit }' "$work/gdb.txt"; }
    forward=$(at forward)
    [ -n "$forward" ] && [ "$forward" = "$(at then)" ] ||
        fail "one step after the writer is not the forward watch stop ($forward): $(cat "$work/gdb.txt")"
    # The trace's line before the forward stop's instruction is the writer.
    writer=$(awk -v c="${forward#* }" '!/^#/ && $1 == c { print prev; exit } !/^#/ { prev = $2 " " $1 }' \
        "$work/itrace.txt")
    [ -n "$writer" ] || fail "the forward stop's cycle is not in the trace"
    [ "$writer" = "$(at back)" ] || fail "stopped at $(at back), not at the writer ($writer): $(cat "$work/gdb.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    diff "$work/plain.txt" "$work/r.out" >&2 || fail "the --stats lines differ from the run without the debugger"
    cmp -s "$work/plain.dump" "$work/debugged.dump" || fail "the panel differs from the run without the debugger"
    ;;
reverse-begin)
    # Back past the start: the history begins where the client found the
    # firmware, at its reset vector. Run forward from there, the passes come
    # again as they were, and the run goes on past where it had been to the
    # same end as a run without the debugger: the same panel, the same
    # --stats lines (none twice).
    need "$firmware"
    "$demo" --headless --firmware "$firmware" --frames 6 --stats --dump "$work/plain.dump" >"$work/plain.txt" 2>&1 ||
        fail "plain run failed"
    start r "$firmware" --frames 6 --stats --dump "$work/debugged.dump"
    session "$firmware" "break Main::update" "continue" "monitor cycles" "continue" "continue" "delete" \
        "reverse-continue" "monitor cycles" "reverse-stepi" "monitor cycles" "break Main::update" "continue" \
        "print frame" "monitor cycles" "continue" "continue" "continue" "print frame" "delete" "detach"
    [ "$(grep -c '^No more reverse-execution history\.$' "$work/gdb.txt")" = 2 ] ||
        fail "not twice at the history's beginning: $(cat "$work/gdb.txt")"
    [ "$(grep -c '^cycles: 0 (pass 1, 0 cycles into it)$' "$work/gdb.txt")" = 2 ] ||
        fail "the beginning is not the reset: $(cat "$work/gdb.txt")"
    expect '^\$1 = 0$'
    expect '^\$2 = 3$'
    first=$(grep '^cycles: ' "$work/gdb.txt" | sed -n 1p)
    [ "$(grep '^cycles: ' "$work/gdb.txt" | sed -n 4p)" = "$first" ] ||
        fail "pass 1's Main::update again is not at $first: $(cat "$work/gdb.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    diff "$work/plain.txt" "$work/r.out" >&2 || fail "the --stats lines differ from the run without the debugger"
    cmp -s "$work/plain.dump" "$work/debugged.dump" || fail "the panel differs from the run without the debugger"
    ;;
reverse-next-finish)
    # In pass 3's Main::update reverse-next retraces the lines `next` went
    # through; after the return to Game::pass, reverse-next goes back over
    # the whole frame's drawing to the call; from inside Main::update again,
    # reverse-finish goes back to that call. One step on from the call
    # enters Main::update at the cycle its breakpoint reported.
    need "$firmware"
    start r "$firmware" --frames 8
    session "$firmware" "break Main::update" "continue" "continue" "continue" "delete" "monitor cycles" \
        "tbreak *(\$lr & ~1)" "echo lines:\n" "next" "next" "reverse-next" "reverse-next" "continue" "next" \
        "reverse-next" "x/i \$pc" "stepi" "monitor cycles" "next" "reverse-finish" "x/i \$pc" "stepi" \
        "monitor cycles" "detach"
    # The source lines GDB showed after each command, from the first next on.
    sed -n '/^lines:$/,$p' "$work/gdb.txt" | sed -n 's/^\(0x[0-9a-f]*\t\)\{0,1\}\([0-9][0-9]*\)\t.*/\2/p' | tr '\n' ' ' \
        >"$work/lines.txt"
    # The lines in app/main_state.cpp and engine/game.cpp; 15: the first
    # instruction of Main::update is an inlined register access.
    src=$(cd "$(dirname "$0")/../.." && pwd)
    line() { grep -nF "$2" "$src/$1" | sed -n '1s/:.*//p'; }
    a=$(line app/main_state.cpp 'if (Button::A.justPressed())') b=$(line app/main_state.cpp 'if (Button::B.justPressed())')
    scene=$(line app/main_state.cpp 'if (scene == 0)') call=$(line engine/game.cpp 'current_->update();')
    after=$(line engine/game.cpp '++passes_;')
    [ "$(cat "$work/lines.txt")" = "$b $scene $b $a $call $after $call 15 $a $call 15 " ] ||
        fail "not the lines forward, back and forward: $(cat "$work/lines.txt"): $(cat "$work/gdb.txt")"
    [ "$(grep -Ec '^=> 0x[0-9a-f]+ <_ZN4Game4passEv\+[0-9]+>:'"$(printf '\t')"'blx' "$work/gdb.txt")" = 2 ] ||
        fail "not twice at the call of Main::update: $(cat "$work/gdb.txt")"
    entered=$(grep '^cycles: ' "$work/gdb.txt" | sed -n 1p)
    [ "$(grep -c "^$entered\$" "$work/gdb.txt")" = 3 ] ||
        fail "Main::update not entered again at $entered: $(cat "$work/gdb.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    ;;
reverse-edit)
    # A change in the past ends the future after it: frame set to 100 in
    # pass 4's Main::update counts on from there, a reverse-continue finds
    # the changed state at that moment, a step back finds it unchanged and
    # a step forward changed again. Each pass's --stats line comes once.
    need "$firmware"
    start r "$firmware" --frames 10 --stats
    session "$firmware" "break Main::update" "continue" "continue" "continue" "continue" "continue" \
        "set \$f = &frame" "reverse-continue" "print *\$f" "monitor cycles" "set var frame = 100" "continue" \
        "print *\$f" "reverse-continue" "print *\$f" "monitor cycles" "reverse-stepi" "print *\$f" "stepi" \
        "print *\$f" "continue" "continue" "print *\$f" "delete" "detach"
    for v in '$1 = 3' '$2 = 101' '$3 = 100' '$4 = 3' '$5 = 100' '$6 = 102'; do
        expect "^$(echo "$v" | sed 's/\$/\\$/')\$"
    done
    [ "$(grep '^cycles: ' "$work/gdb.txt" | sort -u | wc -l)" = 1 ] ||
        fail "the changed moment is not where the change was made: $(grep '^cycles: ' "$work/gdb.txt")"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    [ "$(grep -c '^pass ' "$work/r.out")" = 10 ] && [ "$(awk '/^pass / { print $2 }' "$work/r.out" | sort -u | wc -l)" = 10 ] ||
        fail "not one --stats line for each of the 10 passes: $(cat "$work/r.out")"
    ;;
reverse-interrupt)
    # Ctrl-C while reverse-continue replays a long history stops it where
    # the replay is, in the past; the client then steps from there. The
    # replay is held at each pass by a breakpoint whose condition GDB finds
    # false, so GDB continues it again with a packet of its own each pass; a
    # relay between GDB and the server puts the interrupt byte right after
    # the 100th of them, as Ctrl-C there would. The interrupt arrives at a
    # point the session defines (some 100 passes back from pass 601),
    # however fast the host replays.
    need "$firmware"
    [ -x /usr/bin/python3 ] || { echo "no python3: skipped"; exit 77; }
    pass=$(symbol "$firmware" _ZN4Game4passEv)
    start r "$firmware" --frames 100000
    cat >"$work/relay.py" <<'PY'
import re, select, socket, sys

# Relays one GDB client to the server; right after the 100th
# reverse-continue packet from the client, sends the interrupt byte (0x03).
server_port = int(sys.argv[1])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("relay", listener.getsockname()[1], flush=True)
listener.settimeout(60)
gdb, _ = listener.accept()
server = socket.create_connection(("127.0.0.1", server_port))
packet = re.compile(rb"\$bc#[0-9a-f]{2}")
seen, tail, sent = 0, b"", False
while True:
    ready, _, _ = select.select([gdb, server], [], [], 120)
    if not ready:
        break
    if server in ready:
        data = server.recv(65536)
        if not data:
            break
        gdb.sendall(data)
    if gdb in ready:
        data = gdb.recv(65536)
        if not data:
            break
        look = tail + data
        ends = [m.end() for m in packet.finditer(look)]
        seen += len(ends)
        # What may hold the start of a packet split between two reads.
        tail = look[max(ends[-1] if ends else 0, len(look) - 6):]
        if not sent and seen >= 100:
            sent = True
            data += b"\x03"
            print("interrupted after reverse-continue 100", flush=True)
        server.sendall(data)
PY
    /usr/bin/python3 "$work/relay.py" "$port" >"$work/relay.txt" 2>&1 &
    relay=$!
    relayport=""
    for _ in $(seq 1 300); do
        relayport=$(sed -n 's/^relay \([0-9]*\)$/\1/p' "$work/relay.txt")
        [ -n "$relayport" ] && break
        kill -0 "$relay" 2>/dev/null || fail "the relay ended: $(cat "$work/relay.txt")"
        sleep 0.1
    done
    [ -n "$relayport" ] || fail "the relay never listened"
    port=$relayport
    session "$firmware" "break *0x$pass" "ignore 1 600" "continue" "delete" "set \$never = 0" \
        "break *0x$pass if \$never" "reverse-continue" "monitor cycles" "delete" "stepi" "monitor cycles" "kill"
    wait "$relay"
    grep -q '^interrupted after reverse-continue 100$' "$work/relay.txt" ||
        fail "the relay did not interrupt: $(cat "$work/relay.txt"): $(cat "$work/gdb.txt")"
    expect 'Program received signal SIGINT'
    grep -q 'No more reverse-execution history' "$work/gdb.txt" && fail "not interrupted: $(cat "$work/gdb.txt")"
    # Stopped in the past, some 100 passes back from pass 601, and one step
    # on from there.
    stop=$(grep '^cycles: ' "$work/gdb.txt" | sed -n 1p) step=$(grep '^cycles: ' "$work/gdb.txt" | sed -n 2p)
    at=$(echo "$stop" | awk '{ print $2 }') then=$(echo "$step" | awk '{ print $2 }')
    in=$(echo "$stop" | sed -n 's/.*(pass \([0-9]*\),.*/\1/p')
    [ -n "$in" ] && [ "$in" -ge 490 ] && [ "$in" -le 510 ] && [ "$then" -gt "$at" ] ||
        fail "not stopped in the past and stepped on: $(cat "$work/gdb.txt")"
    finish
    ;;
reverse-soak)
    # A long session (the soak label): 3000 passes run under the debugger,
    # each stretch of 150 followed by a reverse-continue to the pass before
    # and steps back, then back to the beginning and forward again. The
    # history stays within its budget (monitor history), and the process's
    # peak memory within the budget over what it took before the session.
    need "$firmware"
    pass=$(symbol "$firmware" _ZN4Game4passEv)
    start r "$firmware" --frames 1000000
    before=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    session "$firmware" "break *0x$pass" "set \$i = 0" "while \$i < 20" "ignore 1 149" "continue" \
        "reverse-continue" "reverse-stepi" "reverse-stepi" "monitor history" "set \$i = \$i + 1" "end" \
        "delete" "reverse-continue" "monitor history" "break *0x$pass" "ignore \$bpnum 40" "continue" \
        "monitor cycles" "shell grep VmHWM /proc/$pid/status" "kill"
    [ "$(grep -c '^history: [0-9]* checkpoints in' "$work/gdb.txt")" = 21 ] ||
        fail "not 21 descriptions of the history: $(tail -20 "$work/gdb.txt")"
    awk '/^history: [0-9]* checkpoints in/ { if ($5 > $9) { print; bad = 1 } } END { exit bad }' \
        "$work/gdb.txt" >&2 || fail "the history went over its budget"
    expect '^No more reverse-execution history\.$'
    expect '^cycles: [0-9]+ \(pass 4[12], 0 cycles into it\)$'
    budget=$(awk '/^history: [0-9]* checkpoints in/ { print $9; exit }' "$work/gdb.txt")
    after=$(awk '/^VmHWM:/ { print $2 }' "$work/gdb.txt")
    [ -n "$after" ] && [ "$after" -le $((before + budget + 16384)) ] ||
        fail "peak memory $after KB, from $before KB before the session, over its budget of $budget KB (and 16 MB)"
    echo "$(grep '^history: [0-9]* checkpoints' "$work/gdb.txt" | tail -1); peak memory $before KB before the session, $after KB after"
    finish
    ;;
reverse-edit-detach)
    # A change in the past, then the client goes: frame set to 100 in pass
    # 3's Main::update ends passes 3 and 4 as they had run. --frames 5 runs
    # five passes as they finally ran, each --stats line once, and the saved
    # state goes on from pass 5.
    need "$firmware"
    start r "$firmware" --frames 5 --stats --save-state "$work/r.state"
    session "$firmware" "break Main::update" "continue" "continue" "continue" "continue" "reverse-continue" \
        "print frame" "set var frame = 100" "delete" "detach"
    expect '^\$1 = 2$'
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    [ "$(grep '^pass ' "$work/r.out" | awk '{ print $2 }' | tr '\n' ' ')" = "1: 2: 3: 4: 5: " ] ||
        fail "not passes 1 to 5, each once: $(cat "$work/r.out")"
    "$demo" --headless --firmware "$firmware" --load-state "$work/r.state" --stats >"$work/next.txt" 2>&1 ||
        fail "the saved state does not load: $(cat "$work/next.txt")"
    grep -q '^pass 6: ' "$work/next.txt" || fail "the saved state is not after pass 5: $(cat "$work/next.txt")"
    ;;
reverse-edit-begin)
    # Back to the very beginning, the start-frame cell changed there, and on:
    # the --stats lines are those of the run as it finally ran, the run of
    # --start-frame 100 without the debugger, each once.
    need "$firmware"
    "$demo" --headless --firmware "$firmware" --frames 3 --stats --start-frame 100 >"$work/plain.txt" 2>&1 ||
        fail "plain run failed"
    start r "$firmware" --frames 3 --stats
    session "$firmware" "break Main::update" "continue" "continue" "delete" "reverse-continue" \
        "set var globe_start_frame.key = 0x53544652" "set var globe_start_frame.frame = 100" "continue"
    expect '^No more reverse-execution history\.$'
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/r.err")"
    diff "$work/plain.txt" "$work/r.out" >&2 || fail "the --stats lines are not those of the run as it finally ran"
    ;;
load-state-cycles)
    # monitor cycles at the start of pass 4 says the same whether the run
    # came there from power-on or from a state saved after pass 3.
    need "$firmware"
    "$demo" --headless --firmware "$firmware" --frames 3 --save-state "$work/three.state" >/dev/null 2>&1 ||
        fail "plain run failed"
    pass=$(symbol "$firmware" _ZN4Game4passEv)
    start r "$firmware" --frames 5
    session "$firmware" "break *0x$pass" "continue" "continue" "continue" "continue" "monitor cycles" "detach"
    finish
    fromPowerOn=$(grep '^cycles: ' "$work/gdb.txt")
    start s "$firmware" --frames 2 --load-state "$work/three.state"
    session "$firmware" "monitor cycles" "detach"
    finish
    [ "$status" = 0 ] || fail "exit status $status: $(cat "$work/s.err")"
    [ -n "$fromPowerOn" ] && [ "$(grep '^cycles: ' "$work/gdb.txt")" = "$fromPowerOn" ] ||
        fail "not '$fromPowerOn' as from power-on at the loaded moment: $(cat "$work/gdb.txt")"
    ;;
*)
    fail "unknown case"
    ;;
esac
exit 0
