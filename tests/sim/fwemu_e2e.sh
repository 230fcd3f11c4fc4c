#!/bin/bash
# End-to-end runs of globe-demo --firmware: exit codes, error lines and
# outputs with the test images, and the firmware image against the native
# build.
#
# usage: fwemu_e2e.sh CASE GLOBE_DEMO FIXTURE_DIR FIRMWARE_ELF
# Exit 0 passed, 1 failed, 77 skipped (an image it needs is missing).
set -u
. "$(dirname "$0")/../support/runner_case.sh"

# The scene is rows 0-169 of the 220-pixel, 2-byte-per-pixel dump.
SCENE_BYTES=$((170 * 220 * 2))
# Bus writes of the scene: 176 rows of x, y, select, 220 pixels, x, y.
SCENE_WRITES=$((176 * (2 + 2 + 1 + 220 + 2 + 2)))
CLEAR_WRITES=$((1 + 220 * 176))

same_scene() {  # A B WHAT
    cmp -s -n "$SCENE_BYTES" "$work/$1.dump" "$work/$2.dump" || fail "$3: rows 0-169 differ"
}
same_scene_trace() {  # A B LINES WHAT
    cmp -s <(head -n "$3" "$work/$1.trace") <(head -n "$3" "$work/$2.trace") || fail "$4: the scene's bus writes differ"
    [ "$(wc -l <"$work/$1.trace")" -ge "$3" ] || fail "$4: the trace is shorter than the scene"
}

case $case_name in
fault)
    # A fault: exit 1, one line naming the instruction and the address, and
    # the panel drawn so far still written.
    need "$fixtures/faults.elf"
    run f --firmware "$fixtures/faults.elf" --frames 6 --press a@3 --dump "$work/f.dump" --trace "$work/f.trace"
    [ "$(status f)" = 1 ] || fail "exit status $(status f), not 1"
    [ "$(wc -l <"$work/f.err")" = 1 ] || fail "not one error line: $(cat "$work/f.err")"
    pc=$(arm-none-eabi-nm "$fixtures/faults.elf" 2>/dev/null | awk '$3 == "fault_unmapped_write" { print $1 }')
    [ -n "$pc" ] || pc='[0-9a-f]{8}'
    grep -Eq "^globe-demo: firmware fault: write to unmapped memory at PC 0x$pc \(fault_unmapped_write\+0x0\), address 0x30000000\$" "$work/f.err" ||
        fail "unexpected line: $(cat "$work/f.err")"
    [ "$(stat -c %s "$work/f.dump")" = $((220 * 176 * 2)) ] || fail "no whole panel dump"
    [ "$(od -An -tx1 -N2 "$work/f.dump" | tr -d ' ')" = 3412 ] || fail "the dump lacks the pixel drawn before the fault"
    # The trace is the faulting pass's: the six bus writes of its pixel.
    [ "$(wc -l <"$work/f.trace")" = 6 ] || fail "the trace is not the faulting pass's six writes: $(cat "$work/f.trace")"
    ;;
bad-images)
    # Each: exit 2, one line on standard error, nothing written.
    need "$fixtures/timer.elf"
    need "$fixtures/big.elf"
    printf 'hello\n' >"$work/text.elf"
    head -c 700 "$fixtures/timer.elf" >"$work/truncated.elf"
    # Not regular files, or too large to be an image: refused before reading
    # (a FIFO without a writer must not be waited on).
    mkfifo "$work/fifo.elf"
    mkdir "$work/dir.elf"
    cp "$fixtures/timer.elf" "$work/huge.elf"
    truncate -s 9M "$work/huge.elf"
    for image in "$work/none.elf" "$work/text.elf" "$work/truncated.elf" "$fixtures/big.elf" \
        "$work/fifo.elf" "$work/dir.elf" "$work/huge.elf" /dev/zero; do
        run b --firmware "$image" --frames 2 --dump "$work/b.dump"
        [ "$(status b)" = 2 ] || fail "$image: exit status $(status b), not 2"
        [ "$(wc -l <"$work/b.err")" = 1 ] || fail "$image: not one error line: $(cat "$work/b.err")"
        grep -q "^globe-demo: .*firmware '$image'" "$work/b.err" || fail "$image: the line does not name it: $(cat "$work/b.err")"
        [ ! -e "$work/b.dump" ] || fail "$image: a dump was written"
    done
    run c --firmware "$fixtures/timer.elf" --clock-step 16 --frames 1
    [ "$(status c)" = 2 ] || fail "--clock-step with --firmware: exit status $(status c), not 2"
    ;;
stats-profile)
    need "$fixtures/timer.elf"
    run s --firmware "$fixtures/timer.elf" --frames 4 --stats --profile "$work/p.txt" --serial "$work/serial"
    [ "$(status s)" = 0 ] || fail "exit status $(status s): $(cat "$work/s.err")"
    [ "$(cat "$work/serial")" = T ] || fail "serial port: '$(cat "$work/serial")', not 'T'"
    [ "$(grep -Ec '^pass [1-4]: [0-9]+ cycles, [0-9]+\.[0-9]{3} ms at 48 MHz, [0-9]+ bus writes, [0-9]+ instructions$' "$work/s.out")" = 4 ] ||
        fail "not four pass lines: $(cat "$work/s.out")"
    # The summary --help promises: the passes' cycles, bus writes and
    # instructions added up, then the stack and the heap.
    sum=$(awk '/^pass [1-4]: / { c += $3; w += $10; i += $13 } END { printf "%d cycles = .* ms at 48 MHz, %d bus writes, %d instructions", c, w, i }' "$work/s.out")
    grep -Eq "^passes: 4, $sum\$" "$work/s.out" || fail "no summary of the 4 passes ($sum): $(cat "$work/s.out")"
    grep -Eq '^stack: [1-9][0-9]* bytes at most' "$work/s.out" || fail "no stack line"
    grep -q '^heap: ' "$work/s.out" || fail "no heap line"
    # The register check loop is where the time goes.
    sed -n 3p "$work/p.txt" | grep -q 'check_registers$' || fail "profile: $(cat "$work/p.txt")"
    ;;
scene-frames)
    # Frames 0, 1, 63 and 100 drawn by both builds, as the second pass.
    need "$firmware"
    for frame in 0 1 63 100; do
        run n --frames 2 --start-frame $((frame - 1)) --clock-step 18 --dump "$work/n.dump" --trace "$work/n.trace"
        run f --firmware "$firmware" --check-alignment --frames 2 --start-frame $((frame - 1)) --dump "$work/f.dump" --trace "$work/f.trace"
        [ "$(status n)$(status f)" = 00 ] || fail "frame $frame: exit status $(status n)/$(status f): $(cat "$work/f.err")"
        same_scene n f "frame $frame"
        same_scene_trace n f "$SCENE_WRITES" "frame $frame"
    done
    ;;
presses)
    # A restarts the animation, B selects scene 0: each clears the screen in
    # the pass that sees it.
    need "$firmware"
    for press in "b@2,a@4" "a@2,b@4"; do
        run n --frames 5 --press "$press" --clock-step 18 --dump "$work/n.dump" --trace "$work/n.trace"
        run f --firmware "$firmware" --check-alignment --frames 5 --press "$press" --dump "$work/f.dump" --trace "$work/f.trace"
        [ "$(status n)$(status f)" = 00 ] || fail "$press: exit status $(status n)/$(status f): $(cat "$work/f.err")"
        same_scene n f "$press"
        same_scene_trace n f $((CLEAR_WRITES + SCENE_WRITES)) "$press"
    done
    ;;
status-time)
    # The status band's frame time is the firmware's own pass in cycles at
    # 48 MHz: the native build shows the same band with that clock step.
    need "$firmware"
    run f --firmware "$firmware" --check-alignment --frames 3 --stats --dump "$work/f.dump"
    [ "$(status f)" = 0 ] || fail "exit status $(status f): $(cat "$work/f.err")"
    cycles=$(sed -n 's/^pass 3: \([0-9]*\) cycles.*/\1/p' "$work/f.out")
    [ -n "$cycles" ] || fail "no pass 3 line"
    ms=$((cycles / 48000))
    for step in $ms $((ms + 1)) $((ms - 1)); do
        run n --frames 3 --clock-step "$step" --dump "$work/n.dump"
        if cmp -s "$work/n.dump" "$work/f.dump"; then
            exit 0
        fi
    done
    fail "no clock step near $ms ms gives the firmware's status band"
    ;;
whole-pass)
    # Every bus write of a frame, the status band and its texts included, is
    # the native build's: the second pass of each run against native runs
    # whose clock step gives the same frame time.
    need "$firmware"
    for frame in 0 125 8388608; do
        run f --firmware "$firmware" --frames 2 --start-frame $((frame - 1)) --stats --trace "$work/f.trace"
        [ "$(status f)" = 0 ] || fail "frame $frame: exit status $(status f): $(cat "$work/f.err")"
        cycles=$(sed -n 's/^pass 2: \([0-9]*\) cycles.*/\1/p' "$work/f.out")
        [ -n "$cycles" ] || fail "frame $frame: no pass 2 line"
        ms=$((cycles / 48000))
        same=
        for step in $ms $((ms + 1)) $((ms - 1)); do
            run n --frames 2 --start-frame $((frame - 1)) --clock-step "$step" --trace "$work/n.trace"
            cmp -s "$work/n.trace" "$work/f.trace" && same=1 && break
        done
        [ -n "$same" ] || fail "frame $frame: no clock step near $ms ms gives the firmware's bus writes"
    done
    ;;
menu)
    # Reset opens the engine's menu, A ("Continue") closes it again.
    need "$firmware"
    for frames in 5 8; do
        run n --frames $frames --press reset@3,a@6 --clock-step 18 --dump "$work/n.dump"
        run f --firmware "$firmware" --check-alignment --frames $frames --press reset@3,a@6 --dump "$work/f.dump"
        [ "$(status n)$(status f)" = 00 ] || fail "exit status $(status n)/$(status f): $(cat "$work/f.err")"
        same_scene n f "$frames passes"
        cp "$work/f.dump" "$work/f$frames.dump"
    done
    run plain --firmware "$firmware" --frames 5 --dump "$work/plain.dump"
    ! cmp -s -n "$SCENE_BYTES" "$work/plain.dump" "$work/f5.dump" || fail "no menu on the screen after Reset"
    ;;
flash)
    # Flash restarts the image: three passes later the screen is that of a
    # fresh start's third pass.
    need "$firmware"
    run f --firmware "$firmware" --check-alignment --frames 7 --press flash@4 --dump "$work/f.dump"
    run n --frames 7 --press flash@4 --clock-step 18 --dump "$work/n.dump"
    run fresh --frames 3 --clock-step 18 --dump "$work/fresh.dump"
    [ "$(status f)$(status n)$(status fresh)" = 000 ] || fail "exit status: $(cat "$work/f.err")"
    same_scene f n "flash"
    same_scene f fresh "flash against a fresh start"
    ;;
*)
    fail "no case '$case_name'"
    ;;
esac
exit 0
