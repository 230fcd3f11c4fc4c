#!/bin/bash
# globe-demo --vcd read by the tools people open it with: sigrok's parallel
# decoder gives the words --trace lists over two passes, its UART decoder
# the bytes --serial wrote; GTKWave's vcd2fst reads the file whole (the data
# vector among it); the times are the cycles, exact; the options' refusals.
#
# usage: vcd_test.sh CASE GLOBE_DEMO FIXTURE_DIR FIRMWARE_ELF PROBE_ELF
# Exit 0 passed, 1 failed, 77 skipped (an image or a tool it needs is missing).
set -u
. "$(dirname "$0")/../support/runner_case.sh"
probe=${5:-}

# sigrok-cli DECODER VCD: the decoder's annotations, one value a line.
# Debian 12's sigrok-cli (libsigrokdecode 0.5 on Python 3.11) aborts as it
# exits, once everything is written; the output is what is checked, and it
# must not be empty.
decode() {
    sigrok-cli -I vcd:downsample=20833 -i "$2" -P "$1" -A "${1%%:*}=${3:-items}" 2>"$work/sigrok.err" |
        sed 's/^[a-z]*-1: //' >"$work/decoded"
    [ -s "$work/decoded" ] || fail "sigrok decoded nothing with $1: $(head -3 "$work/sigrok.err")"
}
lanes() {  # FIRST: d0=D<FIRST>:...:d7=D<FIRST+7>
    local s="" i
    for i in 0 1 2 3 4 5 6 7; do s="$s:d$i=D$((i + $1))"; done
    echo "${s#:}"
}

case $case_name in
parallel)
    # Passes 2 and 3 of the demo: their words as --trace lists them (one run
    # per pass), against the dump's WR rising edges decoded by sigrok's
    # parallel decoder, eight lines at a time (Debian's has eight data
    # lines), CD as the ninth. The decoder reports each word at the edge
    # after it, the first at the lines' state where the dump begins: so the
    # dump's first report is the bus as pass 1 left it, and its last two
    # words have no report.
    need "$firmware"
    need_tool sigrok-cli
    run t2 --firmware "$firmware" --frames 2 --trace "$work/t2.trace"
    run v --firmware "$firmware" --frames 3 --trace "$work/t3.trace" --vcd "$work/b.vcd" --vcd-passes 2-3 --vcd-no-vector
    [ "$(status t2)$(status v)" = 00 ] || fail "the runs failed: $(cat "$work/t2.err" "$work/v.err")"
    cat "$work/t2.trace" "$work/t3.trace" >"$work/trace"
    decode "parallel:clk=WR:$(lanes 0)" "$work/b.vcd"
    mv "$work/decoded" "$work/lo"
    decode "parallel:clk=WR:$(lanes 8)" "$work/b.vcd"
    mv "$work/decoded" "$work/hi"
    decode "parallel:clk=WR:d0=CD" "$work/b.vcd"
    paste -d ' ' "$work/decoded" "$work/hi" "$work/lo" |
        awk '{ printf "%s %s%s\n", ($1 == "01" || $1 == "1") ? "D" : "C", $2, $3 }' | tail -n +2 >"$work/words"
    words=$(wc -l <"$work/trace")
    [ "$words" -gt 80000 ] || fail "the two passes have only $words bus writes"
    head -n $((words - 2)) "$work/trace" | cmp -s - "$work/words" ||
        fail "the decoded words differ from --trace: $(diff <(head -n $((words - 2)) "$work/trace") "$work/words" | head -5)"
    ;;
uart)
    # The chip probe's table, sent over its two passes: the TX line decoded
    # at the baud rate its registers set (48 MHz / 416) is --serial's bytes.
    need "$probe"
    need_tool sigrok-cli
    run p --firmware "$probe" --frames 2 --serial "$work/serial" --vcd "$work/p.vcd" --vcd-passes 1-2 --vcd-no-vector
    [ "$(status p)" = 0 ] || fail "the run failed: $(cat "$work/p.err")"
    [ "$(wc -c <"$work/serial")" -gt 500 ] || fail "the probe sent only $(wc -c <"$work/serial") bytes"
    decode "uart:rx=TX:baudrate=115385" "$work/p.vcd" rx-data
    xxd -r -p "$work/decoded" | cmp -s - "$work/serial" || fail "the TX line decodes to other bytes than --serial's"
    ;;
gtkwave)
    # The whole dump, the data vector with it, read by GTKWave's vcd2fst and
    # written back by fst2vcd: every change of the vector kept; the times
    # the cycles in ps, exact to the nearest (cycle c at c * 62500 / 3).
    need "$firmware"
    need_tool vcd2fst
    run v --firmware "$firmware" --frames 2 --vcd-passes 2 --vcd "$work/v.vcd" --stats
    [ "$(status v)" = 0 ] || fail "the run failed: $(cat "$work/v.err")"
    grep -q '^\$timescale 1 ps \$end$' "$work/v.vcd" || fail "no 1 ps timescale"
    vcd2fst "$work/v.vcd" "$work/v.fst" >"$work/fst.out" 2>&1 || fail "vcd2fst: $(cat "$work/fst.out")"
    vectors=$(grep -c '^b[01]\{16\} 4$' "$work/v.vcd")
    [ "$vectors" -gt 20000 ] || fail "only $vectors changes of the data vector"
    [ "$(fst2vcd "$work/v.fst" 2>/dev/null | grep -c '^b')" = "$vectors" ] || fail "GTKWave's reading lost vector changes"
    # Every time stamp is a whole cycle's, in order; the dump spans pass 2.
    c1=$(sed -n 's/^pass 1: \([0-9]*\) cycles.*/\1/p' "$work/v.out")
    c2=$(sed -n 's/^pass 2: \([0-9]*\) cycles.*/\1/p' "$work/v.out")
    awk -v first="$c1" -v last=$((c1 + c2)) '
        /^#/ { t = substr($0, 2) + 0; c = int((t * 3 + 31250) / 62500)
               if (int((c * 62500 + 1) / 3) != t) { print "not a cycle: " t; bad = 1 }
               if (t < prev) { print "backwards: " t; bad = 1 }
               if (c < first || c > last) { print "outside pass 2: cycle " c; bad = 1 }
               prev = t }
        END { exit bad }' "$work/v.vcd" >"$work/times" || fail "$(head -3 "$work/times")"
    ;;
options)
    # Refused: without --firmware, --vcd-passes or --vcd-no-vector without
    # --vcd, passes past --frames. Nothing written.
    need "$firmware"
    while IFS='|' read -r want args; do
        # shellcheck disable=SC2086
        timeout 60 "$demo" --headless $args >"$work/o.out" 2>"$work/o.err"
        rc=$?
        [ $rc = 2 ] && [ "$(wc -l <"$work/o.err")" = 1 ] && grep -q "^globe-demo: $want" "$work/o.err" ||
            fail "$args: $rc, $(cat "$work/o.err")"
        [ ! -e "$work/x.vcd" ] || fail "$args: the dump was written"
    done <<EOF
--vcd dumps the emulated chip's bus lines: it needs --firmware|--vcd $work/x.vcd
--vcd-passes says which passes --vcd dumps: it needs --vcd|--firmware $firmware --vcd-passes 1-2
--vcd-no-vector says how --vcd is written: it needs --vcd|--firmware $firmware --vcd-no-vector
--vcd-passes 3 lies past the last pass of --frames 2|--firmware $firmware --frames 2 --vcd $work/x.vcd --vcd-passes 2-3
--vcd-passes: '3-2' is not a pass range|--firmware $firmware --vcd $work/x.vcd --vcd-passes 3-2
EOF
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
exit 0
