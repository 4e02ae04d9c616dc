#!/usr/bin/env bash
# The whole way from the context menu to the device: dfushell builds the .dfu
# file's menu through the registered Pellarin.DLL, chooses "Download to Halvik
# Marivex via COM5" as the shell would, the handler starts the real wizard
# beside it, and the wizard (its pages read from outside) downloads to the
# simulated device on COM5, whose flash then equals the file's firmware.
# usage: quenwick_invoke_e2e.sh BIN
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_invoke_e2e.sh BIN}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/../handler/dfushell_lib.sh"
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
port=$WINEPREFIX/dosdevices/com5
sim=
cleanup() {
    [ -n "$sim" ] && { kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; }
    "$WINE" reg delete "$SERIALCOMM" /v '\Device\QuenwickInvoke5' /f >/dev/null 2>&1
    rm -f "$port"
    restore
}
trap cleanup EXIT
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run (./run test does)" >&2; exit 1; }

register "$BIN"
"$WINE" reg add "$SERIALCOMM" /v '\Device\QuenwickInvoke5' /t REG_SZ /d COM5 /f >/dev/null 2>&1
head -c 50000 /dev/urandom >"$work/fw.bin"
cp "$work/fw.bin" "$work/fw.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -a "$work/fw.dfu" >/dev/null
# A board of its own (a serial number): what other tests left on boards
# without one (a download that did not finish) is not this board's.
"$BIN/dfusim" --link "$port" --serial-number INVOKE-1 --flash "$work/flash.bin" --report "$work/report.txt" \
    >"$work/pty" 2>/dev/null &
sim=$!
for _ in $(seq 1 50); do [ -s "$work/pty" ] && break; sleep 0.1; done

shell menu "$work/fw.dfu"
offset=$(tr -d '\r' <<<"$out" | awk -F'\t' '$3 == "Download to Halvik Marivex via COM5" { print $2 - 1 }')
[ -n "$offset" ] || { fail "no via-COM5 item in the menu: $out"; finish; }

"$WINE" "$BIN/dfushell.exe" invoke "$(win "$work/fw.dfu")" "$offset" >"$work/invoke.out" 2>&1 </dev/null &
invoker=$!
seen=$("$WINE" "$BIN/quenwick_pages_probe.exe" --attach -- page="Choose the device" text=117:Found \
       enabled=107 click=107 page="The download is complete" click=105 2>/dev/null </dev/null |
       tr -d '\r')
wait "$invoker" || fail "dfushell invoke failed: $(cat "$work/invoke.out")"
grep -qx "0x00000000" <(tr -d '\r' <"$work/invoke.out") || fail "InvokeCommand: $(cat "$work/invoke.out")"
grep -qx "  103: The firmware was downloaded, read back and found equal. No copy of what the device held was kept: it gave nothing back when it was read." <<<"$seen" ||
    fail "the wizard: $seen"
grep -qx "exit: 0" <<<"$seen" || fail "the wizard's exit code: $seen"
kill "$sim"; wait "$sim" 2>/dev/null; sim=
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "the device's flash is not the file's firmware"
finish
