#!/usr/bin/env bash
# Quenwick.exe's window under the test display, driven with real keys through
# the X server (xdotool) as a person types them: Enter on a focused Cancel,
# Tab through every page, a doubled Enter while the device is asked, Esc, and
# the Alt+letter mnemonics. No key writes the device unless the focus was on
# Download (or on no other button, Download being the default).
# usage: quenwick_keys_e2e.sh BIN
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_keys_e2e.sh BIN}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/dfusim_lib.sh"
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
typist=
cleanup_more() {
    [ -z "$typist" ] || { kill "$typist" 2>/dev/null; wait "$typist" 2>/dev/null; }
    "$WINE" reg delete "$SERIALCOMM" /v '\Device\QuenwickKeys5' /f >/dev/null 2>&1
}
pages() { out=$("$WINE" "$BIN/quenwick_pages_probe.exe" "$BIN/Quenwick.exe" "$@" 2>/dev/null </dev/null | tr -d '\r'); }
has() {
    grep -qF -- "$2" <<<"$out" || fail "$1: no \"$2\" in:
$out"
}
unwritten() {  # what: the device was left as it was
    [ ! -s "$work/flash.bin" ] || fail "$1: the device was written"
    grep -q "^manifested no$" "$work/report.txt" || fail "$1: the device was changed"
}
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run (./run test does)" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "xdotool is missing (./run setup installs it)" >&2; exit 1; }

# The typist: types what the probe asks for (xkey steps) into the X window it
# names, through the X server as a keyboard does, and says when it is done.
mkdir -p "$work/xkey"
export QUENWICK_XKEY_DIR=$(win "$work/xkey")
(
    while :; do
        if [ -f "$work/xkey/request.txt" ]; then
            read -r xid keys <"$work/xkey/request.txt"
            rm -f "$work/xkey/request.txt"
            # shellcheck disable=SC2086 # one argument per key
            xdotool windowfocus --sync "$xid" key --delay 60 $keys >/dev/null 2>&1
            touch "$work/xkey/done.txt"
        fi
        sleep 0.02
    done
) &
typist=$!

"$WINE" reg add "$SERIALCOMM" /v '\Device\QuenwickKeys5' /t REG_SZ /d COM5 /f >/dev/null 2>&1
head -c 70000 /dev/urandom >"$work/fw.bin"
cp "$work/fw.bin" "$work/fw.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -a "$work/fw.dfu" >/dev/null
FW=$(win "$work/fw.dfu")

# Enter on a focused Cancel cancels: the device page with Download on, the
# focus moved back onto Cancel (Shift+Tab from the description), Enter.
start_sim
pages /serial COM5 /download "$FW" /auto -- text=117:Found enabled=107 focus=117 xkey=shift+Tab focus=105 \
      xkey=Return gone
has "enter on cancel" "focus: 105"
has "enter on cancel" "exit: 7"
stop_sim
unwritten "enter on cancel"

# Tab reaches every control of every page, and comes back round: the file
# page and the device page chosen from a list, with its memory list; then the
# device named (/auto), with its tick box, the job's page and the result.
start_sim --plain-alternates 2
pages /download "$FW" -- page="Check the firmware file" focus=107 tabcycle xkey=Return page="Choose the device" \
      select=COM5 text=117:Found inside=123 tabcycle click=105 gone
has "tab, list" "exit: 7"
tabbed=$out
stop_sim
start_sim --attributes 0x05 --poll-ms 40 --busy 2
pages /serial COM5 /download "$FW" /auto -- text=117:Found inside=126 tabcycle tick=126 enabled=107 click=107 \
      page="Downloading to COM5 (serial port)..." text=103:Writing tabcycle \
      page="The download is complete" focus=103 tabcycle click=105 gone
has "tab, named" "exit: 0"
tabbed+=$'\n'$out
[ "$(grep -c '^unreached: none$' <<<"$tabbed")" = 5 ] || fail "tab: not every control reached on every page:
$tabbed"
stop_sim

# A doubled Enter on Next (60 ms apart) while the device takes its time to
# answer: the second press finds Download off and is not kept for later; the
# device page stays, nothing is written.
start_sim --reply-delay-ms 300
pages /serial COM5 /download "$FW" -- page="Check the firmware file" focus=107 xkey=Return,Return \
      page="Choose the device" text=117:Found enabled=107 pause=1000 page="Choose the device" click=105 gone
has "doubled enter" "exit: 7"
stop_sim
unwritten "doubled enter"

# Esc: during a download it asks (the task dialog); Esc there keeps the
# download going, which then ends well. On the device page Esc closes.
start_sim --busy 2 --poll-ms 40
pages /serial COM5 /download "$FW" /auto -- text=117:Found enabled=107 xkey=Return text=103:Writing xkey=Escape \
      pause=500 xkey=Escape page="The download is complete" click=105 gone
has "esc" "exit: 0"
stop_sim
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "esc: the download did not go on to its end"
start_sim
pages /serial COM5 /download "$FW" /auto -- text=117:Found enabled=107 xkey=Escape gone
has "esc on the device page" "exit: 7"
stop_sim
unwritten "esc on the device page"

# The mnemonics: Alt+N (Next), Alt+B (Back), Alt+N again, Alt+D (Download).
start_sim
pages /serial COM5 /download "$FW" -- page="Check the firmware file" enabled=107 xkey=alt+n page="Choose the device" \
      text=117:Found xkey=alt+b page="Check the firmware file" xkey=alt+n page="Choose the device" \
      text=117:Found enabled=107 xkey=alt+d page="The download is complete" click=105 gone
has "alt" "exit: 0"
stop_sim
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "alt: the device's flash is not the firmware"

# The rows that come and go on the device page (the memory list, the tick
# box) show whole, inside the page and clear of the rest.
start_sim --plain-alternates 2
pages /serial COM5 /download "$FW" /auto -- text=117:Found inside=122 inside=123 inside=128 inside=116 click=105 gone
[ "$(grep -c '^inside: ' <<<"$out")" = 4 ] || fail "rows: the memory list cut off or hidden: $out"
stop_sim
start_sim --attributes 0x05
pages /serial COM5 /download "$FW" /auto -- text=117:Found inside=126 inside=117 click=105 gone
[ "$(grep -c '^inside: ' <<<"$out")" = 2 ] || fail "rows: the tick box cut off or hidden: $out"
stop_sim

[ "$failures" -eq 0 ] || exit 1
echo "ok"
