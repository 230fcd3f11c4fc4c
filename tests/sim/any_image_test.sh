#!/bin/bash
# Firmware that is not the demo's ELF: the demo's raw flash image run by
# slices of device time against its ELF with --pass-symbol none, an image
# with no symbols, refused images and options, a state file's round trip by
# slices; and semihosting: the rdimon hello-world, calls from a handler, the
# host's files left alone, exits, and the BKPT with semihosting off.
#
# usage: any_image_test.sh CASE GLOBE_DEMO FIXTURE_DIR FIRMWARE_ELF
# Exit 0 passed, 1 failed, 77 skipped (an image it needs is missing).
set -u
. "$(dirname "$0")/../support/runner_case.sh"
demo=$(realpath "$demo")
fixtures=$(realpath "$fixtures")

device=$(dirname "$firmware")
bin=$device/globe-demo.bin
hello=$device/semihosting-hello.elf
one_line() {  # NAME WHAT
    [ "$(wc -l <"$work/$1.err")" = 1 ] || fail "$2: not one error line: $(cat "$work/$1.err")"
}
# The per-pass lines of --stats (the summary after them names functions,
# which only the ELF has).
pass_lines() { grep '^pass ' "$work/$1.out"; }

case $case_name in
same-outputs)
    # The demo's .bin and its ELF with --pass-symbol none: the same slices,
    # the same panel, bus writes and instructions, pass by pass.
    need "$firmware"
    need "$bin"
    for image in elf bin; do
        path=$firmware
        [ $image = bin ] && path=$bin
        extra=()
        [ $image = elf ] && extra=(--pass-symbol none)
        run $image --firmware "$path" "${extra[@]}" --frames 24 --press a@18-20 --stats --dump "$work/$image.dump" \
            --trace "$work/$image.trace" --itrace "$work/$image.itrace"
        [ "$(status $image)" = 0 ] || fail "$image: exit status $(status $image): $(cat "$work/$image.err")"
    done
    cmp -s "$work/elf.dump" "$work/bin.dump" || fail "the dumps differ"
    cmp -s "$work/elf.trace" "$work/bin.trace" || fail "the bus traces differ"
    [ -s "$work/elf.trace" ] || fail "pass 24 wrote nothing to the bus"
    diff <(pass_lines elf) <(pass_lines bin) >&2 || fail "the passes' figures differ"
    [ "$(pass_lines bin | wc -l)" = 24 ] || fail "not 24 pass lines"
    # Pass k ends at the first instruction boundary at or after cycle
    # k x 800000: the sums of the passes' cycles keep to the device's time.
    pass_lines bin | awk '{ t += $3; d = t - NR * 800000; if (d < 0 || d >= 64) exit 1 }' ||
        fail "the slices drift from 800000 cycles each: $(pass_lines bin)"
    # The instruction traces: cycle, PC and instruction alike (the ELF's
    # names a symbol where the .bin has none).
    cmp -s <(cut -f1,2,4 "$work/elf.itrace") <(cut -f1,2,4 "$work/bin.itrace") || fail "the instruction traces differ"
    # With the pass function (the default for the ELF), pass 24 is not the
    # slices' pass 24.
    run sym --firmware "$firmware" --frames 24 --dump "$work/sym.dump"
    ! cmp -s "$work/sym.dump" "$work/elf.dump" || fail "--pass-symbol none changed nothing"
    # The function named as C++ shows it, or as in the file: the same passes.
    for name in 'Game::pass' 'Game::pass()' _ZN4Game4passEv; do
        run named --firmware "$firmware" --pass-symbol "$name" --frames 24 --dump "$work/named.dump"
        cmp -s "$work/sym.dump" "$work/named.dump" || fail "--pass-symbol $name: not the demo's passes: $(cat "$work/named.err")"
    done
    ;;
no-symbols)
    # An image with no symbols at all runs by slices, --slice-ms long;
    # profile and instruction trace name no function.
    need "$fixtures/nosym.elf"
    run n --firmware "$fixtures/nosym.elf" --frames 3 --stats --profile "$work/n.prof" --itrace "$work/n.itrace"
    [ "$(status n)" = 0 ] || fail "exit status $(status n): $(cat "$work/n.err")"
    [ "$(pass_lines n | cut -d' ' -f3 | sort -u)" = 800000 ] || fail "not slices of 800000 cycles: $(pass_lines n)"
    grep -q 'exception 15 (SysTick)' "$work/n.prof" || fail "the profile lacks the SysTick handler: $(cat "$work/n.prof")"
    [ -s "$work/n.itrace" ] || fail "no instruction trace"
    run m --firmware "$fixtures/nosym.elf" --frames 2 --stats --slice-ms 1000/480
    [ "$(pass_lines m | cut -d' ' -f3 | sort -u)" = 100000 ] || fail "--slice-ms 1000/480 is not 100000 cycles: $(pass_lines m)"
    # A named function the image lacks, and slices that are not whole cycles
    # or out of range: refused with one line.
    for bad in "--pass-symbol Game::pass" "--slice-ms 0.00001" "--slice-ms 0" "--slice-ms 60001" "--slice-ms 1/0" \
        "--slice-ms x"; do
        # shellcheck disable=SC2086
        run b --firmware "$fixtures/nosym.elf" $bad --dump "$work/b.dump"
        [ "$(status b)" = 2 ] || fail "$bad: exit status $(status b), not 2"
        one_line b "$bad"
        [ ! -e "$work/b.dump" ] || fail "$bad: a dump was written"
    done
    grep -q 'the image has no such symbol' <(run c --firmware "$fixtures/nosym.elf" --pass-symbol main; cat "$work/c.err") ||
        fail "a missing --pass-symbol is not named: $(cat "$work/c.err")"
    ;;
bad-checksum)
    # A .bin whose boot checksum is wrong: the boot ROM would not start it.
    need "$bin"
    cp "$bin" "$work/bad.bin"
    printf '\x01' | dd of="$work/bad.bin" bs=1 seek=28 conv=notrunc 2>/dev/null
    head -c 20 "$bin" >"$work/short.bin"
    for image in bad short; do
        run b --firmware "$work/$image.bin" --frames 2 --dump "$work/b.dump"
        [ "$(status b)" = 2 ] || fail "$image: exit status $(status b), not 2"
        one_line b "$image"
        [ ! -e "$work/b.dump" ] || fail "$image: a dump was written"
    done
    run b --firmware "$work/bad.bin"
    grep -q "firmware '$work/bad.bin'.*boot checksum is wrong.*the chip's boot ROM would not start it" "$work/b.err" ||
        fail "the line does not say why: $(cat "$work/b.err")"
    ;;
state-round-trip)
    # 20 slices of the .bin in one run, and as 12 saved then 8 loaded: the
    # same panel and the same figures.
    need "$bin"
    run all --firmware "$bin" --frames 20 --press b@14 --stats --dump "$work/all.dump"
    run first --firmware "$bin" --frames 12 --save-state "$work/s.state"
    run rest --firmware "$bin" --load-state "$work/s.state" --frames 8 --press b@14 --stats --dump "$work/rest.dump"
    for r in all first rest; do [ "$(status $r)" = 0 ] || fail "$r: exit status $(status $r): $(cat "$work/$r.err")"; done
    cmp -s "$work/all.dump" "$work/rest.dump" || fail "the loaded state's run ends elsewhere"
    diff <(pass_lines all | tail -8) <(pass_lines rest) >&2 || fail "the loaded state's slices differ"
    ;;
semihosting-hello)
    # newlib's rdimon hello-world: its lines on standard output (or in
    # --semihosting-out's file), main's 3 as the exit status.
    need "$hello"
    run h --firmware "$hello" --semihosting --frames 100
    [ "$(status h)" = 3 ] || fail "exit status $(status h), not 3: $(cat "$work/h.err")"
    printf 'hello from the emulated chip\n1 + 2 + ... + 10 = 55\n' | cmp -s - "$work/h.out" || fail "output: $(cat "$work/h.out")"
    [ ! -s "$work/h.err" ] || fail "a line on standard error: $(cat "$work/h.err")"
    run f --firmware "${hello%.elf}.bin" --semihosting --semihosting-out "$work/f.txt" --frames 100 --stats
    [ "$(status f)" = 3 ] || fail "--semihosting-out: exit status $(status f): $(cat "$work/f.err")"
    cmp -s "$work/h.out" "$work/f.txt" || fail "--semihosting-out: $(cat "$work/f.txt")"
    ! grep -q hello "$work/f.out" || fail "--semihosting-out: the output went to standard output too"
    # Standard output is the firmware's: no output may be written there too.
    run d --firmware "$hello" --semihosting --dump - --frames 100
    [ "$(status d)" = 2 ] && grep -q "standard output, where the firmware's semihosting output goes" "$work/d.err" ||
        fail "--dump - beside the semihosting output: $(status d) $(cat "$work/d.err")"
    [ ! -s "$work/d.out" ] || fail "--dump - beside the semihosting output: something was written"
    # A run that cannot write its outputs leaves no --semihosting-out file.
    run g --firmware "$hello" --semihosting --semihosting-out "$work/g.txt" --dump "$work/no/such/dir" --frames 100
    [ "$(status g)" = 2 ] && [ ! -e "$work/g.txt" ] || fail "a failed run left its semihosting output: $(status g)"
    ;;
semihosting-calls)
    # SYS_WRITE0 and SYS_WRITEC from SysTick's handler, then the exit code 7.
    need "$fixtures/semihosting_handler.elf"
    run t --firmware "$fixtures/semihosting_handler.elf" --semihosting --frames 50
    [ "$(status t)" = 7 ] || fail "exit status $(status t), not 7: $(cat "$work/t.err")"
    printf 'tick 1\ntick 2\ntick 3\n' | cmp -s - "$work/t.out" || fail "output: $(cat "$work/t.out")"
    # Saved in the middle, by slices of 1 ms: the loaded run prints the rest
    # and exits as the whole run does.
    run s1 --firmware "$fixtures/semihosting_handler.elf" --semihosting --slice-ms 1 --frames 2 --save-state "$work/h.state"
    run s2 --firmware "$fixtures/semihosting_handler.elf" --semihosting --slice-ms 1 --frames 50 --load-state "$work/h.state"
    [ "$(status s1)" = 0 ] && [ "$(status s2)" = 7 ] || fail "state: exit statuses $(status s1), $(status s2): $(cat "$work/s2.err")"
    cat "$work/s1.out" "$work/s2.out" | cmp -s - "$work/t.out" || fail "state: $(cat "$work/s1.out" "$work/s2.out")"
    [ -s "$work/s2.out" ] && [ -s "$work/s1.out" ] || fail "state: the output is not split"
    # Another reason than an application's exit: status 1, one line.
    run r --firmware "$fixtures/semihosting_reason.elf" --semihosting --frames 50
    [ "$(status r)" = 1 ] || fail "reason: exit status $(status r), not 1"
    one_line r reason
    grep -q 'reason 0x20023 (RunTimeErrorUnknown)' "$work/r.err" || fail "reason: $(cat "$work/r.err")"
    run p --firmware "$fixtures/semihosting_plain_exit.elf" --semihosting --frames 50 --stats
    [ "$(status p)" = 0 ] || fail "a plain exit: exit status $(status p): $(cat "$work/p.err")"
    [ "$(pass_lines p | wc -l)" = 1 ] || fail "the exit did not end the run in its first pass: $(cat "$work/p.out")"
    # Semihosting off: the BKPT is a breakpoint with no debugger, as before.
    run o --firmware "$fixtures/semihosting_handler.elf" --frames 50
    [ "$(status o)" = 1 ] || fail "semihosting off: exit status $(status o), not 1"
    grep -q 'breakpoint instruction with no debugger: HardFault' "$work/o.err" || fail "semihosting off: $(cat "$work/o.err")"
    [ ! -s "$work/o.out" ] || fail "semihosting off: output $(cat "$work/o.out")"
    ;;
semihosting-host-files)
    # Names of the host's files, absolute and with "..": SYS_OPEN for
    # writing, SYS_REMOVE, SYS_RENAME and SYS_SYSTEM each fail with errno
    # 13, and nothing is created, removed or renamed.
    need "$fixtures/semihosting_refused.elf"
    mkdir -p "$work/top/in"
    printf 'keep\n' >"$work/top/kept"
    cd "$work/top/in" || fail "no folder"
    printf '%s\n' "$work/top/made" "../made" "../kept" "kept" "$work/top/kept" |
        timeout 120 "$demo" --headless --firmware "$fixtures/semihosting_refused.elf" --semihosting --frames 50 \
            >"$work/x.out" 2>"$work/x.err"
    st=$?
    cd "$work" || fail "no folder"
    [ "$st" = 0 ] || fail "exit status $st: $(cat "$work/x.err")"
    [ "$(cat "$work/x.out")" = "$(printf 'refused\n%.0s' 1 2 3 4 5)" ] || fail "not refused: $(cat "$work/x.out")"
    [ "$(cd "$work/top" && find . | sort | tr '\n' ' ')" = ". ./in ./kept " ] ||
        fail "the host's files changed: $(cd "$work/top" && find .)"
    [ "$(cat "$work/top/kept")" = keep ] || fail "kept was changed"
    ;;
*)
    fail "no case $case_name"
    ;;
esac
exit 0
