#!/bin/bash
# The profile, the coverage and the instruction trace as the tools people
# open them read them: callgrind_annotate, lcov, a JSON parser, gdb-multiarch;
# and the instruction trace's bounded memory, its stop signal and its
# refusal of passes it would never reach.
#
# usage: profile_tools.sh CASE GLOBE_DEMO FIXTURE_DIR FIRMWARE_ELF
# Exit 0 passed, 1 failed, 77 skipped (an image or a tool it needs is missing).
set -u
. "$(dirname "$0")/../support/runner_case.sh"

calls=$fixtures/calls.elf

# The cycles of passes A to B in a --stats output.
stats_cycles() {  # OUT A B
    awk -v a="$2" -v b="$3" '/^pass [0-9]+: / { n = $2 + 0; if (n >= a && n <= b) s += $3 } END { print s + 0 }' \
        "$work/$1.out"
}

case $case_name in
callgrind)
    # callgrind_annotate reads the file and finds the cycles of the chosen
    # passes, the same as --stats; the inclusive costs of the known tree.
    need "$calls"
    need_tool callgrind_annotate
    run c --firmware "$calls" --frames 4 --profile-passes 2-3 --stats --profile "$work/callgrind.out.calls"
    [ "$(status c)" = 0 ] || fail "exit status $(status c): $(cat "$work/c.err")"
    want=$(stats_cycles c 2 3)
    callgrind_annotate "$work/callgrind.out.calls" >"$work/annotate.txt" 2>&1 || fail "callgrind_annotate: $(cat "$work/annotate.txt")"
    total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }' "$work/annotate.txt")
    [ "$total" = "$want" ] || fail "callgrind_annotate's total $total cycles, --stats' $want: $(head -30 "$work/annotate.txt")"
    # Exclusive: leaf 4 a call, 3 calls a pass; inclusive: caller_a 20 a pass.
    grep -Eq '^24 .*calls.S:leaf ' "$work/annotate.txt" || fail "leaf's exclusive cycles: $(cat "$work/annotate.txt")"
    callgrind_annotate --inclusive=yes "$work/callgrind.out.calls" >"$work/inclusive.txt" 2>&1
    grep -Eq '^40 .*calls.S:caller_a ' "$work/inclusive.txt" || fail "caller_a's inclusive cycles: $(cat "$work/inclusive.txt")"
    grep -Eq '^112 .*calls.S:caller_b ' "$work/inclusive.txt" || fail "caller_b's inclusive cycles: $(cat "$work/inclusive.txt")"
    # And source lines: the leaf's two additions are lines of calls.S.
    callgrind_annotate --auto=yes "$work/callgrind.out.calls" "$(dirname "$(readlink -f "$0")")/../fixtures/calls.S" \
        >"$work/lines.txt" 2>&1
    grep -Eq '^ *6 .*adds r0, #1' "$work/lines.txt" || fail "no cycles on the leaf's lines: $(grep -n adds "$work/lines.txt")"
    ;;
collapsed)
    # One line per stack; they sum to the cycles of the passes.
    need "$calls"
    run c --firmware "$calls" --frames 3 --stats --profile "$work/p.folded"
    [ "$(status c)" = 0 ] || fail "exit status $(status c): $(cat "$work/c.err")"
    want=$(stats_cycles c 2 3)
    sum=$(awk '{ s += $NF } END { print s }' "$work/p.folded")
    [ "$sum" = "$want" ] || fail "the stacks sum to $sum, --stats says $want: $(cat "$work/p.folded")"
    grep -q ';caller_b;exception 15 (SysTick);tick_handler 38$' "$work/p.folded" ||
        fail "no handler stack under caller_b: $(cat "$work/p.folded")"
    grep -q ';tail_from;tail_to 6$' "$work/p.folded" || fail "no tail call: $(cat "$work/p.folded")"
    ;;
trace)
    # The time line parses as JSON; in each pass the spans nest, the frames
    # at its bottom sum to the pass's cycles, and there are bus-write samples.
    need "$firmware"
    run t --firmware "$firmware" --frames 3 --stats --profile "$work/p.json"
    [ "$(status t)" = 0 ] || fail "exit status $(status t): $(cat "$work/t.err")"
    python3 - "$work/p.json" "$work/t.out" <<'EOF' || fail "trace check failed"
import json, re, sys
events = json.load(open(sys.argv[1]))["traceEvents"]
stats = {int(m[1]): int(m[2]) for m in re.finditer(r"^pass (\d+): (\d+) cycles", open(sys.argv[2]).read(), re.M)}
passes = [e for e in events if e.get("cat") == "pass"]
assert [p["name"] for p in passes] == ["pass 2", "pass 3"], passes
for p in passes:
    start, end = p["args"]["start"], p["args"]["start"] + p["args"]["cycles"]
    number = int(p["name"].split()[1])
    assert p["args"]["cycles"] == stats[number], (p, stats)
    spans = sorted(((e["args"]["start"], -e["args"]["cycles"], e["name"]) for e in events
                    if e.get("ph") == "X" and e.get("tid") == 1 and start <= e["args"]["start"] < end))
    stack, bottom = [], 0
    for s, negative, name in spans:
        e = s - negative
        assert e <= end, (name, s, e)
        while stack and stack[-1] <= s:
            stack.pop()
        assert not stack or e <= stack[-1], ("spans overlap", name, s, e, stack)
        if not stack:
            bottom += e - s
        stack.append(e)
    assert bottom == stats[number], (bottom, stats[number])
    assert any(n == "scene_compute_row" for _, _, n in spans)
assert any(e.get("ph") == "C" and e["name"] == "bus writes" and e["args"]["writes"] > 0 for e in events)
EOF
    ;;
coverage)
    # lcov reads the tracefile; the branch never taken is not taken, the
    # lines run are hit, and genhtml renders it.
    need "$calls"
    need_tool lcov
    run c --firmware "$calls" --frames 2 --coverage "$work/c.info"
    [ "$(status c)" = 0 ] || fail "exit status $(status c): $(cat "$work/c.err")"
    lcov --summary "$work/c.info" --rc lcov_branch_coverage=1 >"$work/summary.txt" 2>&1 ||
        fail "lcov: $(cat "$work/summary.txt")"
    grep -Eq 'lines\.*: [0-9.]+% \([1-9][0-9]* of [0-9]+ lines\)' "$work/summary.txt" || fail "$(cat "$work/summary.txt")"
    grep -Eq 'branches\.*: [0-9.]+% \([1-9][0-9]* of [0-9]+ branches\)' "$work/summary.txt" ||
        fail "no branches: $(cat "$work/summary.txt")"
    line=$(grep -n 'beq 1f' "$(dirname "$(readlink -f "$0")")/../fixtures/calls.S" | cut -d: -f1)
    grep -qx "BRDA:$line,0,0,0" "$work/c.info" || fail "the beq at line $line is not shown never taken: $(grep BRDA "$work/c.info")"
    grep -qx "BRDA:$line,0,1,2" "$work/c.info" || fail "the beq at line $line did not fall through twice: $(grep BRDA "$work/c.info")"
    leaf=$(grep -n '^leaf:' "$(dirname "$(readlink -f "$0")")/../fixtures/calls.S" | cut -d: -f1)
    grep -qx "DA:$((leaf + 1)),6" "$work/c.info" || fail "the leaf's first line did not run 6 times: $(grep DA "$work/c.info")"
    if command -v genhtml >/dev/null; then
        genhtml -q --branch-coverage -o "$work/html" "$work/c.info" >"$work/genhtml.txt" 2>&1 || fail "genhtml: $(cat "$work/genhtml.txt")"
        [ -s "$work/html/index.html" ] || fail "genhtml made no page"
    fi
    ;;
coverage-demo)
    # The demo's tracefile as the README writes it: genhtml reads it as it
    # is (no --ignore-errors), and every SF: names a file that exists by
    # its own path: a source of the repository (headers too, not the build
    # folder's links to them), or one the firmware's build generated; the
    # toolchain's sources, which are not on this machine, are left out.
    need "$firmware"
    need_tool genhtml
    run d --firmware "$firmware" --frames 3 --coverage "$work/firmware.info"
    [ "$(status d)" = 0 ] || fail "exit status $(status d): $(cat "$work/d.err")"
    (cd "$work" && genhtml --branch-coverage -o coverage firmware.info) >"$work/genhtml.txt" 2>&1 ||
        fail "genhtml: $(tail -3 "$work/genhtml.txt")"
    [ -s "$work/coverage/index.html" ] || fail "genhtml made no page"
    root=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
    build=$(cd "$(dirname "$firmware")" && pwd -P)
    sed -n 's/^SF://p' "$work/firmware.info" >"$work/sf"
    [ "$(wc -l <"$work/sf")" -gt 20 ] || fail "only $(wc -l <"$work/sf") sources"
    grep -q "^$root/engine/game.cpp\$" "$work/sf" || fail "engine/game.cpp is not named"
    grep -q "^$root/engine/direct.h\$" "$work/sf" || fail "the header engine/direct.h is not named by its path"
    while read -r f; do
        [ -f "$f" ] || fail "SF:$f does not exist"
        [ "$(readlink -f "$f")" = "$f" ] || fail "SF:$f is not the file's own path"
        case $f in
        "$build"/*) ;;
        "$root"/*) git -C "$root" ls-files --error-unmatch "${f#"$root"/}" >/dev/null 2>&1 ||
                       fail "SF:$f is not a file of the repository" ;;
        *) fail "SF:$f lies outside the repository" ;;
        esac
    done <"$work/sf"
    [ "$(sort "$work/sf" | uniq -d)" = "" ] || fail "a file has two records: $(sort "$work/sf" | uniq -d)"
    ;;
gdb-line)
    # The assembly has line information: inside scene_compute_row GDB names
    # scene_row.S.
    need "$firmware"
    need_tool gdb-multiarch
    gdb-multiarch -q -batch -ex 'info line *(scene_compute_row + 16)' -ex 'info line *(lcd_glyph_rows + 8)' \
        "$firmware" >"$work/gdb.txt" 2>&1
    grep -q 'Line [0-9]* of "[^"]*platform/device/scene_row.S"' "$work/gdb.txt" || fail "$(cat "$work/gdb.txt")"
    grep -q 'Line [0-9]* of "[^"]*platform/device/lcd_runs.S"' "$work/gdb.txt" || fail "$(cat "$work/gdb.txt")"
    ;;
itrace-memory)
    # 30 passes traced under a 1.5 GB address-space limit: the trace is
    # written as it goes, so the run ends well, and its memory is that of a
    # 2-pass trace.
    need "$firmware"
    python3 - "$demo" "$firmware" "$work" <<'EOF' || fail "itrace memory check failed"
import resource, subprocess, sys
demo, firmware, work = sys.argv[1:]
def peak(passes):
    limit = 1500 * 1024 * 1024
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = f"{work}/itrace{passes}.tsv"
    r = subprocess.run(["prlimit", f"--as={limit}", "python3", "-c",
                        "import resource, subprocess, sys; r = subprocess.run(sys.argv[1:]); "
                        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); sys.exit(r.returncode)",
                        demo, "--firmware", firmware, "--headless", "--frames", str(passes + 1),
                        "--itrace", out, "--itrace-passes", f"2-{passes + 1}"],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, (passes, r.returncode, r.stderr)
    with open(out) as f:
        header = f.readline()
        assert header == "cycle\tpc\tfunction+offset\tinstruction\n", header
        marks = lines = 0
        for line in f:
            if line.startswith("# pass "):
                marks += 1
            else:
                lines += 1
                if lines < 50000:
                    assert len(line.rstrip("\n").split("\t")) == 4, line
    assert marks == passes, (passes, marks)
    import os
    os.remove(out)
    return int(r.stdout.strip().splitlines()[-1]), lines
small, small_lines = peak(2)
big, big_lines = peak(30)
assert big_lines > 14 * small_lines, (small_lines, big_lines)
# Flat: within 8 MB of the 2-pass run's peak (kilobytes).
assert big < small + 8 * 1024, (small, big)
print(f"itrace peak memory: 2 passes {small} kB, 30 passes {big} kB")
EOF
    ;;
itrace-signal)
    # SIGTERM while the trace is being written ends the run within a
    # second, by the signal, with nothing left: no trace, no temporary.
    need "$firmware"
    mkdir "$work/out"
    "$demo" --firmware "$firmware" --headless --frames 200 --itrace "$work/out/t.tsv" --itrace-passes 1-200 \
        >"$work/s.out" 2>"$work/s.err" &
    pid=$!
    for _ in $(seq 1 100); do
        [ "$(du -sk "$work/out" | cut -f1)" -gt 20000 ] && break
        sleep 0.1
    done
    [ "$(du -sk "$work/out" | cut -f1)" -gt 20000 ] || fail "no trace being written"
    start=$(date +%s%N)
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    took=$((($(date +%s%N) - start) / 1000000))
    [ "$rc" = 143 ] || fail "exit status $rc, not by SIGTERM: $(cat "$work/s.err")"
    [ "$took" -lt 1000 ] || fail "ended $took ms after SIGTERM"
    [ -z "$(ls -A "$work/out")" ] || fail "left behind: $(ls -A "$work/out")"
    grep -qx 'globe-demo: stopped by SIGTERM; nothing written' "$work/s.err" || fail "$(cat "$work/s.err")"
    ;;
itrace-range)
    # Passes past --frames are refused with one line, and nothing written.
    need "$calls"
    run r --firmware "$calls" --frames 10 --itrace "$work/t.tsv" --itrace-passes 50-60
    [ "$(status r)" = 2 ] || fail "exit status $(status r), not 2"
    [ "$(wc -l <"$work/r.err")" = 1 ] || fail "not one line: $(cat "$work/r.err")"
    grep -q -- '--itrace-passes' "$work/r.err" || fail "$(cat "$work/r.err")"
    [ ! -e "$work/t.tsv" ] || fail "a trace was written"
    ;;
*)
    fail "no case $case_name"
    ;;
esac
echo "passed: $case_name"
