#!/usr/bin/env bash
# The end of a session (shutdown, log-off) against the wizard: during a
# download the wizard refuses it and the download finishes; once nothing is
# being written, the wizard closes with the session. Wine's `wineboot
# --end-session` asks every window of the session, so this test runs in a
# session of its own (ctest starts it through in_lone_prefix.sh).
# usage: quenwick_session_e2e.sh BIN
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_session_e2e.sh BIN}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/dfusim_lib.sh"
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run (./run test does)" >&2; exit 1; }

head -c 70000 /dev/urandom >"$work/fw.bin"
cp "$work/fw.bin" "$work/fw.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -a "$work/fw.dfu" >/dev/null

# During a download (a slow device: about ten seconds of writing).
start_sim --busy 2 --poll-ms 60
"$WINE" "$BIN/quenwick_pages_probe.exe" "$BIN/Quenwick.exe" /serial COM5 /download "$(win "$work/fw.dfu")" /auto -- \
    text=117:Found click=107 text=103:Writing page="The download is complete" click=105 gone \
    </dev/null >"$work/during.txt" 2>/dev/null &
walker=$!
for _ in $(seq 1 300); do grep -q '^text 103: Writing' "$work/during.txt" && break; sleep 0.1; done
grep -q '^text 103: Writing' "$work/during.txt" || fail "during: the download never started: $(cat "$work/during.txt")"
"$WINE" wineboot --end-session </dev/null >/dev/null 2>&1
ended=$?
[ "$ended" -ne 0 ] || fail "during: the session ended although a download was running"
# The wizard is still there and the download goes on to its end.
wait "$walker"
grep -q '^exit: 0' <<< "$(tr -d '\r' <"$work/during.txt")" || fail "during: the wizard did not finish: $(cat "$work/during.txt")"
stop_sim
grep -q "^manifested yes$" "$work/report.txt" || fail "during: the download did not finish: $(cat "$work/report.txt")"
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "during: the device's flash is not the firmware"

# After: the wizard on its device page, nothing being written, closes.
start_sim
"$WINE" "$BIN/quenwick_pages_probe.exe" "$BIN/Quenwick.exe" /serial COM5 /download "$(win "$work/fw.dfu")" /auto -- \
    text=117:Found gone </dev/null >"$work/after.txt" 2>/dev/null &
walker=$!
for _ in $(seq 1 300); do grep -q '^text 117: Found' "$work/after.txt" && break; sleep 0.1; done
"$WINE" wineboot --end-session </dev/null >/dev/null 2>&1 || fail "after: the session did not end"
wait "$walker"
grep -q '^timeout' <<< "$(tr -d '\r' <"$work/after.txt")" && fail "after: the wizard stayed: $(cat "$work/after.txt")"
stop_sim
[ ! -s "$work/flash.bin" ] || fail "after: the device was written"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
