#!/usr/bin/env bash
# Quenwick.exe's window (no /unattended) under the test display, against the
# simulated device on COM5: with /auto it downloads at once and shows how it
# ended; closing it during a download asks once, stops the device in dfuIDLE
# and exits 7.
# usage: quenwick_window_e2e.sh BIN
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_window_e2e.sh BIN}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/dfusim_lib.sh"
probe() { "$WINE" "$BIN/quenwick_window_probe.exe" "$@" 2>/dev/null | tr -d '\r'; }
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run (./run test does)" >&2; exit 1; }

head -c 70000 /dev/urandom >"$work/fw.bin"
cp "$work/fw.bin" "$work/fw.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -a "$work/fw.dfu" >/dev/null

# A board of its own (a serial number): what other tests left on boards
# without one (a download that did not finish) is not this board's.
start_sim --serial-number WINDOW-1
out=$(probe finish "$(win "$BIN/Quenwick.exe")" /serial COM5 /download "$(win "$work/fw.dfu")" /auto)
# An empty device gives nothing back to keep: the window goes on, and says so.
grep -qx "status: The firmware was downloaded, read back and found equal. No copy of what the device held was kept: it gave nothing back when it was read." <<<"$out" ||
    fail "finish: $out"
grep -qx "exit: 0" <<<"$out" || fail "finish: exit code: $out"
stop_sim
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "finish: the device's flash is not the firmware"

# A device slow enough to be closed on mid-download.
start_sim --busy 2 --poll-ms 40
out=$(probe cancel "$(win "$BIN/Quenwick.exe")" /serial COM5 /download "$(win "$work/fw.dfu")" /auto)
grep -q "^during: Writing" <<<"$out" || fail "cancel: never saw the download writing: $out"
grep -qx "asked: 1" <<<"$out" || fail "cancel: not asked exactly once: $out"
grep -qx "exit: 7" <<<"$out" || fail "cancel: exit code: $out"
stop_sim
grep -qx "state dfuIDLE" "$work/report.txt" || fail "cancel: the device is not in dfuIDLE: $(cat "$work/report.txt")"
grep -qx "manifested no" "$work/report.txt" || fail "cancel: the device manifested"

# Cancel while the device stays busy: heard within a few seconds, not at the
# two-minute busy limit, and the sentence says the state the device is in.
start_sim --busy 4294967295 --poll-ms 100
t0=$(date +%s)
out=$(probe cancel "$(win "$BIN/Quenwick.exe")" /serial COM5 /download "$(win "$work/fw.dfu")" /auto)
t1=$(date +%s)
grep -qx "exit: 7" <<<"$out" || fail "cancel while busy: exit code: $out"
[ $((t1 - t0)) -lt 40 ] || fail "cancel while busy: took $((t1 - t0)) s"
stop_sim
grep -qx "manifested no" "$work/report.txt" || fail "cancel while busy: the device manifested"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
