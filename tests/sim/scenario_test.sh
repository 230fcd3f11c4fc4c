#!/bin/bash
# globe-demo --scenario and --junit: each kind of expectation passing and
# failing (exit 1, the report's failure message), the steps' buttons, the
# pictures of a panel mismatch, scenario files with an error (one line, exit
# 2, no report), and the project's own scenarios (tests/scenarios), whose
# reports are left in REPORT_DIR for CI. Every report is read by
# junit_check.py (junitparser, and the JUnit schema's shape).
#
# usage: scenario_test.sh CASE GLOBE_DEMO FIXTURE_DIR FIRMWARE_ELF [REPORT_DIR PROBE_ELF]
# Exit 0 passed, 1 failed, 77 skipped (an image or a tool it needs is missing).
set -u
. "$(dirname "$0")/../support/runner_case.sh"
report_dir=${5:-}
probe=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
scenarios=$here/../scenarios
images=$here/../../docs/images

[ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import junitparser, PIL" 2>/dev/null ||
    { echo "skipped: python3-junitparser or python3-pil missing"; exit 77; }

# junit REPORT OUTCOME...: the report read and checked (junit_check.py).
junit() {
    /usr/bin/python3 "$here/junit_check.py" "$@" >"$work/junit.txt" 2>&1 || fail "$1: $(cat "$work/junit.txt")"
}
# scenario NAME: the scenario file $work/NAME.toml from standard input.
scenario() { cat >"$work/$1.toml"; }
# check NAME STATUS IMAGE [ARGS...]: runs the scenario with its report; the
# exit status must be STATUS.
check() {
    local name=$1 want=$2 image=$3
    shift 3
    run "$name" --firmware "$image" --scenario "$work/$name.toml" --junit "$work/$name.xml" --serial "$work/$name.serial" "$@"
    [ "$(status "$name")" = "$want" ] || fail "$name: exit status $(status "$name"), not $want: $(cat "$work/$name.err")"
}

case $case_name in
serial)
    # The timer image sends "T" at start-up.
    need "$fixtures/timer.elf"
    scenario serial <<'EOF'
passes = 3
[[expect]]
serial = '^T'
by = 1
[[expect]]
serial = 'T\z'
[[expect]]
serial = 'X'
by = 2
[[expect]]
serial = 'T{2}'
EOF
    check serial 1 "$fixtures/timer.elf"
    junit "$work/serial.xml" pass pass 'fail:^the serial text did not match /X/ by pass 2 \(1 bytes by then\)$' \
        'fail:^the serial text never matched /T\{2\}/ \(1 bytes\)$'
    # Each failed expectation is one line on standard error, with the line
    # of its [[expect]].
    [ "$(grep -c ': FAILED: ' "$work/serial.err")" = 2 ] || fail "not two failure lines: $(cat "$work/serial.err")"
    grep -q "serial.toml:7: serial matches /X/ by pass 2: FAILED: the serial text did not match" "$work/serial.err" ||
        fail "the failure line does not name the file's line: $(cat "$work/serial.err")"
    # The serial port's bytes still go to --serial.
    [ "$(cat "$work/serial.serial")" = T ] || fail "--serial holds '$(cat "$work/serial.serial")'"
    # Only the passing ones: exit 0, no failure in the report.
    head -n 6 "$work/serial.toml" | scenario serial-pass
    check serial-pass 0 "$fixtures/timer.elf"
    junit "$work/serial-pass.xml" pass pass
    ;;
panel)
    # Frame 63 against the README's picture: the status band below the scene
    # shows the emulated frame time, which the picture's does not (at most 8
    # a channel apart); the scene's rows are the same.
    need "$firmware"
    scenario panel <<EOF
passes = 64
[[expect]]
panel = "$images/frame63.png"
at = 64
[[expect]]
panel = "$images/frame63.png"
at = 64
tolerance = 8
[[expect]]
panel = "$images/frame63.png"
at = 64
region = [0, 0, 220, 169]
[[expect]]
panel = "$images/frame63.png"
at = 63
region = [0, 0, 220, 169]
tolerance = 4
EOF
    check panel 1 "$firmware" --screenshot "$work/shot64.png"
    junit "$work/panel.xml" \
        'fail:^the panel after pass 64 differs from .*/frame63\.png: [0-9]+ of 38720 pixels by more than 0 \(the most 8, at [0-9]+, 1[67][0-9]\); the actual picture: .*/panel-1-actual\.png, the difference: .*/panel-1-diff\.png$' \
        pass pass \
        'fail:^the panel after pass 63 differs from .*: [0-9]+ of 37180 pixels by more than 4 .*panel-4-actual\.png.*panel-4-diff\.png$'
    # The pictures beside the report, only for the failed ones: the actual
    # panel, and a difference picture with every differing pixel red.
    for n in 2 3; do
        [ ! -e "$work/panel-$n-actual.png" ] && [ ! -e "$work/panel-$n-diff.png" ] || fail "pictures of a passing expectation"
    done
    /usr/bin/python3 - "$work" "$images/frame63.png" <<'EOF' || fail "the mismatch's pictures are wrong"
import re, sys
from PIL import Image
work, ref = sys.argv[1], Image.open(sys.argv[2]).convert("RGB")
report = open(work + "/panel.xml").read()
for n, at, region, tol in ((1, 64, (0, 0, 220, 176), 0), (4, 63, (0, 0, 220, 169), 4)):
    actual = Image.open("%s/panel-%d-actual.png" % (work, n)).convert("RGB")
    diff = Image.open("%s/panel-%d-diff.png" % (work, n)).convert("RGB")
    assert actual.size == diff.size == (220, 176), actual.size
    if at == 64:  # the run's last pass: the same as --screenshot's
        assert list(actual.getdata()) == list(Image.open(work + "/shot64.png").convert("RGB").getdata())
    x0, y0, w, h = region
    differing = 0
    for y in range(176):
        for x in range(220):
            a, r = actual.getpixel((x, y)), ref.getpixel((x, y))
            inside = x0 <= x < x0 + w and y0 <= y < y0 + h
            over = inside and max(abs(p - q) for p, q in zip(a, r)) > tol
            differing += over
            assert (diff.getpixel((x, y)) == (255, 0, 0)) == over, (n, x, y)
    counts = re.findall(r"after pass %d differs from [^:]*: (\d+) of" % at, report)
    assert counts and int(counts[-1]) == differing > 0, (counts, differing)
EOF
    ;;
cycles)
    # The demo's passes after the start-up keep to the frame budget; its
    # start-up pass (the clocks, the screen cleared) does not.
    need "$firmware"
    scenario cycles <<'EOF'
passes = 3
[[expect]]
cycles = 740000
passes = "2-3"
[[expect]]
cycles = 700000
passes = "2-3"
[[expect]]
cycles = 740000
EOF
    check cycles 1 "$firmware" --stats
    c2=$(sed -n 's/^pass 2: \([0-9]*\) cycles.*/\1/p' "$work/cycles.out")
    [ -n "$c2" ] || fail "no pass 2 line in --stats"
    junit "$work/cycles.xml" pass "fail:^pass 2 took $c2 cycles, over 700000 \(2 of 2 passes over; the most: pass [23], [0-9]+\)$" \
        'fail:^pass 1 took [0-9]+ cycles, over 740000 \(1 of 3 passes over; the most: pass 1'
    grep -q "<system-out>the most: pass [23], [0-9]* cycles</system-out>" "$work/cycles.xml" ||
        fail "the passing case does not show its worst pass"
    # The native build counts no cycles: the run cannot be done.
    run native --scenario "$work/cycles.toml" --junit "$work/native.xml"
    [ "$(status native)" = 2 ] && [ "$(wc -l <"$work/native.err")" = 1 ] && [ ! -e "$work/native.xml" ] ||
        fail "the native build with a cycles expectation: $(status native), $(cat "$work/native.err")"
    ;;
fault)
    # The faults image faults in the pass that sees A held; the steps press
    # it from pass 3. Expectations of passes after the fault fail with it.
    need "$fixtures/faults.elf"
    scenario fault <<'EOF'
passes = 5
[[step]]
wait = 2
press = "A"
[[expect]]
no_fault = true
[[expect]]
cycles = 1000000
passes = "1-5"
[[expect]]
serial = 'anything'
by = 4
EOF
    check fault 1 "$fixtures/faults.elf"
    junit "$work/fault.xml" 'fail:^the firmware faulted in pass 3: firmware fault: write to unmapped memory at PC 0x[0-9a-f]{8} \(fault_unmapped_write\+0x0\), address 0x30000000$' \
        'fail:^passes 1-5 did not all end \(the firmware faulted in pass 3: ' \
        'fail:^pass 4 never ended \(the firmware faulted in pass 3: '
    grep -q "^globe-demo: firmware fault: write to unmapped memory" "$work/fault.err" || fail "the fault's own line is missing"
    # Released before the pass that would fault: no fault.
    scenario no-fault <<'EOF'
passes = 5
[[step]]
wait = 2
press = "A"
[[step]]
wait = 0
release = "a"
[[expect]]
no_fault = true
EOF
    check no-fault 0 "$fixtures/faults.elf"
    junit "$work/no-fault.xml" pass
    ;;
steps)
    # The steps' buttons, as --record-input writes the passes' buttons
    # (counted from 0 there, from 1 in the scenario).
    need "$fixtures/timer.elf"
    scenario steps <<'EOF'
passes = 8
[[step]]
wait = 1
press = "b"
[[step]]
wait = 2
release = "B"
[[step]]
pass = 6
press = ["up", "a"]
[[step]]
pass = 8
release = "up"
[[expect]]
no_fault = true
EOF
    check steps 0 "$fixtures/timer.elf" --record-input "$work/steps.press"
    [ "$(cat "$work/steps.press")" = "b@1-2,a@5-7,up@5-6
frames 8" ] || fail "the steps held $(cat "$work/steps.press")"
    ;;
exit)
    # The semihosting hello-world prints two lines and exits with 3: the
    # run ends there, before its last pass.
    hello=$(dirname "$firmware")/semihosting-hello.elf
    need "$hello"
    scenario exit-hello <<'EOF'
passes = 100
[[expect]]
exit = 3
[[expect]]
semihosting = '\Ahello from the emulated chip\n1 \+ 2 \+ \.\.\. \+ 10 = 55\n\z'
[[expect]]
exit = 0
[[expect]]
semihosting = 'goodbye'
EOF
    check exit-hello 1 "$hello" --semihosting --semihosting-out "$work/hello.out"
    junit "$work/exit-hello.xml" pass pass 'fail:^the firmware exited with status 3, not 0$' \
        'fail:^the semihosting output never matched /goodbye/$'
    grep -q '^hello from the emulated chip$' "$work/hello.out" || fail "--semihosting-out holds '$(cat "$work/hello.out")'"
    # Without semihosting the machine has no exit and no such output.
    need "$fixtures/timer.elf"
    scenario exit <<'EOF'
passes = 2
[[expect]]
exit = 0
[[expect]]
semihosting = 'PASS'
EOF
    check exit 1 "$fixtures/timer.elf"
    junit "$work/exit.xml" "fail:^the run did not end by the firmware's own exit \(the run ended after pass 2\)$" \
        'fail:^this machine has no semihosting output$'
    ;;
errors)
    # Each: one line naming the file and its line, exit 2, no report (and
    # the report's old file kept as it was).
    need "$fixtures/timer.elf"
    i=0
    while IFS='|' read -r want text; do
        i=$((i + 1))
        printf '%b' "$text" >"$work/bad$i.toml"
        echo old >"$work/bad.xml"
        run bad --firmware "$fixtures/timer.elf" --scenario "$work/bad$i.toml" --junit "$work/bad.xml"
        [ "$(status bad)" = 2 ] || fail "bad$i: exit status $(status bad), not 2"
        [ "$(wc -l <"$work/bad.err")" = 1 ] || fail "bad$i: not one line: $(cat "$work/bad.err")"
        grep -Eq "^globe-demo: $work/bad$i.toml:$want" "$work/bad.err" || fail "bad$i: '$(cat "$work/bad.err")', not /$want/"
        [ "$(cat "$work/bad.xml")" = old ] || fail "bad$i: the report was written"
        ls "$work" | grep -q '^bad-' && fail "bad$i: a picture was written"
    done <<'EOF'
3: .*|passes = 2\n[[expect]]\nserial = "unterminated\n
1: the scenario needs 'passes'|[[expect]]\nno_fault = true\n
1: the scenario expects nothing|passes = 2\n
4: unknown key 'no_falt' in this expectation|passes = 2\n[[expect]]\nno_fault = true\nno_falt = true\n
2: an expectation has one kind: 'serial' and 'panel' given|passes = 2\n[[expect]]\nserial = "T"\npanel = "x.png"\nat = 1\n
4: 'x[(]' is not a pattern: missing closing parenthesis|passes = 2\n[[expect]]\nname = "bad"\nserial = 'x('\n
3: the picture 'missing.png': .*|passes = 2\n[[expect]]\npanel = "missing.png"\nat = 1\n
4: 'at' is not a whole number from 1 to 2|passes = 2\n[[expect]]\npanel = "missing.png"\nat = 3\n
4: 'passes' is a range|passes = 2\n[[expect]]\ncycles = 5\npasses = "2-5"\n
3: 'region' is [[]x, y, width, height[]]|passes = 2\n[[expect]]\nregion = [0, 0, 221, 1]\npanel = "x.png"\nat = 1\n
2: this step's pass 3 lies past the scenario's last pass 2|passes = 2\n[[step]]\nwait = 2\npress = "a"\n[[expect]]\nno_fault = true\n
2: 'b' is released but not held|passes = 2\n[[step]]\nrelease = "b"\n[[expect]]\nno_fault = true\n
3: unknown button 'start'|passes = 2\n[[step]]\npress = "start"\n[[expect]]\nno_fault = true\n
6: this step's pass [0-9]+ lies past the scenario's last pass 2|passes = 2\n[[step]]\nwait = 9223372036854775807\n[[step]]\nwait = 9223372036854775807\n[[step]]\nwait = 3\npress = "a"\n[[expect]]\nno_fault = true\n
4: step at pass 1 comes after the steps reached pass 2|passes = 3\n[[step]]\npass = 2\n[[step]]\npass = 1\n[[expect]]\nno_fault = true\n
EOF
    # A picture that is no panel picture, named from the scenario's folder.
    printf 'passes = 1\n[[expect]]\npanel = "frame.png"\nat = 1\n' >"$work/size.toml"
    /usr/bin/python3 -c "from PIL import Image; Image.new('RGB', (10, 10)).save('$work/frame.png')"
    run size --firmware "$fixtures/timer.elf" --scenario "$work/size.toml"
    [ "$(status size)" = 2 ] && grep -q "size.toml:3: the picture 'frame.png': 10x10, not the panel's 220x176$" "$work/size.err" ||
        fail "a 10x10 picture: $(cat "$work/size.err")"
    # Each panel expectation keeps two pictures: their number is bounded.
    /usr/bin/python3 -c "from PIL import Image; Image.new('RGB', (220, 176)).save('$work/black.png')"
    { echo "passes = 1"; for _ in $(seq 65); do printf '[[expect]]\npanel = "black.png"\nat = 1\n'; done; } >"$work/many.toml"
    run many --firmware "$fixtures/timer.elf" --scenario "$work/many.toml"
    [ "$(status many)" = 2 ] && grep -q "many.toml:194: more than 64 panel expectations$" "$work/many.err" ||
        fail "65 panel expectations: $(status many), $(cat "$work/many.err")"
    printf 'passes = 1\n[[expect]]\nno_fault = true\n' >"$work/ok.toml"
    # A report that cannot be written is known before anything runs.
    run nodir --firmware "$fixtures/timer.elf" --scenario "$work/ok.toml" --junit "$work/none/r.xml" --serial "$work/nodir.serial"
    [ "$(status nodir)" = 2 ] && [ "$(wc -l <"$work/nodir.err")" = 1 ] && [ ! -s "$work/nodir.serial" ] ||
        fail "an unwritable report: $(status nodir), $(cat "$work/nodir.err")"
    # The options that do not go with it.
    while IFS='|' read -r want args; do
        # shellcheck disable=SC2086
        timeout 60 "$demo" $args >"$work/o.out" 2>"$work/o.err"
        rc=$?
        [ $rc = 2 ] && [ "$(wc -l <"$work/o.err")" = 1 ] && grep -q "^globe-demo: $want" "$work/o.err" ||
            fail "$args: $rc, $(cat "$work/o.err")"
    done <<EOF
--scenario runs without a window: it needs --headless|--scenario $work/ok.toml
--scenario says how many passes run|--headless --scenario $work/ok.toml --frames 3
--scenario's steps press the buttons|--headless --scenario $work/ok.toml --press a@1
--junit reports the checks of a scenario: it needs --scenario|--headless --junit $work/j.xml
--junit '$work/ok.toml' is the input file|--headless --scenario $work/ok.toml --junit $work/ok.toml
EOF
    ;;
signal)
    # SIGTERM while a scenario's patterns are being matched ends the run
    # then: a thousand patterns that each backtrack to the match limit over
    # the chip probe's serial text would hold it for a minute or more. The
    # signal is sent once pass 2's --stats line is out, which is written
    # before pass 2's expectations are checked.
    need "$probe"
    { echo "passes = 2"
      for _ in $(seq 1000); do printf "[[expect]]\nserial = '\\\\A(?:.|\\\\s)*(?:.|\\\\s)*(?:.|\\\\s)*\\\\W{60}'\nby = 2\n"; done
    } >"$work/heavy.toml"
    grep -qF "serial = '\\A(?:.|\\s)*" "$work/heavy.toml" || fail "the pattern written: $(sed -n 3p "$work/heavy.toml")"
    "$demo" --headless --firmware "$probe" --scenario "$work/heavy.toml" --stats --junit "$work/heavy.xml" \
        >"$work/heavy.out" 2>"$work/heavy.err" &
    pid=$!
    for _ in $(seq 600); do
        grep -q '^pass 2:' "$work/heavy.out" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q '^pass 2:' "$work/heavy.out" || { kill -KILL "$pid"; fail "no pass 2 line: $(cat "$work/heavy.err")"; }
    kill -TERM "$pid"
    # Bounded only to catch the fault: the patterns left take far longer.
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "still matching 30 s after SIGTERM"
    fi
    wait "$pid"
    rc=$?
    [ $rc = 143 ] && grep -q '^globe-demo: stopped by SIGTERM' "$work/heavy.err" || fail "exit $rc: $(tail -1 "$work/heavy.err")"
    [ ! -e "$work/heavy.xml" ] || fail "a report was written"
    ;;
ci-demo | ci-chip-probe)
    # The project's own scenarios, their reports left for CI.
    name=${case_name#ci-}
    image=$firmware
    [ "$name" = chip-probe ] && image=$probe
    need "$image"
    out=${report_dir:-$work}
    mkdir -p "$out"
    run ci --firmware "$image" --scenario "$scenarios/$name.toml" --junit "$out/$name.xml" --serial "$work/ci.serial"
    [ "$(status ci)" = 0 ] || fail "$name: exit status $(status ci): $(cat "$work/ci.err")"
    cases=$(grep -c '^\[\[expect\]\]' "$scenarios/$name.toml")
    outcomes=()
    for _ in $(seq "$cases"); do outcomes+=(pass); done
    junit "$out/$name.xml" "${outcomes[@]}"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
exit 0
