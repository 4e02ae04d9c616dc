#!/usr/bin/env bash
# dfushell show under the test display. --menu: the items that the popup
# menu's own window holds, and the help texts that the status bar shows as the
# down arrow moves the selection through them, are those of dfushell menu in
# its order; so the pictures taken of show tell the truth. --tip: a tooltip
# comes up. Bad input (no display, a missing file, no handler registered): a
# sentence and exit 1 at once, with no window waited for.
# usage: dfushell_show.sh BIN_FOLDER   (WINEPREFIX and DISPLAY as ./run test sets them)
set -euo pipefail
BIN=$1
. "$(dirname "${BASH_SOURCE[0]}")/dfushell_lib.sh"
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no X display; run it through ./run test" >&2; exit 1; }

# Two ports of the test's own, so that the menu has items to walk through.
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
ports=(PellarinShowTest0 PellarinShowTest1)
remove_ports() { for p in "${ports[@]}"; do "$WINE" reg delete "$SERIALCOMM" /v "\\Device\\$p" /f >/dev/null 2>&1 || true; done; }
trap 'remove_ports; restore' EXIT
"$WINE" reg add "$SERIALCOMM" /v '\Device\PellarinShowTest0' /t REG_SZ /d COM41 /f >/dev/null
"$WINE" reg add "$SERIALCOMM" /v '\Device\PellarinShowTest1' /t REG_SZ /d COM42 /f >/dev/null

head -c 3000 /dev/urandom >"$work/show me.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0123 -a "$work/show me.dfu" >/dev/null
register "$BIN"

# What dfushell menu lists: position, identifier, text, help text.
shell menu "$work/show me.dfu"
[ "$rc" -eq 0 ] || fail "dfushell menu: exit code $rc: $err"
printf '%s\n' "$out" | tr -d '\r' | tail -n +2 >"$work/expected"
count=$(wc -l <"$work/expected")
grep -q $'\tDownload to Halvik Marivex via COM42\t' "$work/expected" || fail "dfushell menu lacks COM42: $out"

# The menu in a window, its items read through the popup window's own menu.
timeout 60 "$WINE" "$BIN/dfushell.exe" show "$(win "$work/show me.dfu")" --menu --close-after 30 \
    >"$work/show.out" 2>"$work/show.err" &
show=$!
for _ in $(seq 1 150); do
    [ "$(grep -c '^item' "$work/show.out" || true)" -ge "$count" ] && break
    kill -0 "$show" 2>/dev/null || break
    sleep 0.1
done
window=$(awk '$1 == "window" { print $2 }' "$work/show.out")
menu=$(awk '$1 == "menu" { print $2 }' "$work/show.out")
[ -n "$window" ] && [ -n "$menu" ] || fail "show --menu did not report its windows: $(cat "$work/show.out" "$work/show.err")"
diff <(cut -f1-3 "$work/expected") <(grep '^item' "$work/show.out" | tr -d '\r' | cut -f2-4) >&2 ||
    fail "the popup window's items differ from dfushell menu's"

# Down the items with the arrow key, and once more round to the first.
presses=$((count > 1 ? count + 1 : count))
walked=$("$WINE" "$BIN/menu_walk.exe" "$window" "$menu" "$presses" 2>&1 | tr -d '\r') || fail "menu_walk: $walked"
expected_help=$(cut -f4 "$work/expected"; [ "$count" -gt 1 ] && head -1 "$work/expected" | cut -f4)
[ "$walked" = "$expected_help" ] || fail "help texts as the selection moved:
$walked
expected:
$expected_help"
# Escape closed the menu; show ends without running a command.
rc=0
wait "$show" || rc=$?
[ "$rc" -eq 0 ] || fail "show --menu: exit code $rc: $(cat "$work/show.err")"
! grep -q '^invoked' "$work/show.out" || fail "show --menu ran a command"

# The tip in a tooltip.
rc=0
timeout 60 "$WINE" "$BIN/dfushell.exe" show "$(win "$work/show me.dfu")" --tip --close-after 1 >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] && grep -Eq '^tip 0x[0-9A-F]+ ' "$work/out" || fail "show --tip: exit code $rc: $(cat "$work/out" "$work/err")"

# Bad input: each ends at once with a sentence and the code.
path=$(win_regex "$work/missing.dfu")
show_bad() {  # CASE PATTERN CODE ENV... -- SHOW_ARGS...
    local name=$1 pattern=$2 code=$3
    shift 3
    local envs=()
    while [ "$1" != -- ]; do envs+=("$1"); shift; done
    shift
    rc=0
    out=$(env "${envs[@]}" timeout 30 "$WINE" "$BIN/dfushell.exe" show "$@" 2>"$work/err") || rc=$?
    err=$(cat "$work/err")
    expect "$name" 1 "" "$pattern" "^$code\$"
}
show_bad "no display" '^dfushell: no window could be opened: there is no display' '0x[0-9A-F]{8}' -u DISPLAY -- \
    "$(win "$work/show me.dfu")" --menu
show_bad "missing file, menu" "^dfushell: no menu to show for $path: there is no such file\." 0x00000000 -- \
    "$(win "$work/missing.dfu")" --menu
show_bad "missing file, tip" "^dfushell: no info tip for $path: there is no such file\." 0x80004005 -- \
    "$(win "$work/missing.dfu")" --tip
"$WINE" regsvr32 /s /u "$(win "$BIN/Pellarin.DLL")" || fail "regsvr32 /u"
show_bad "unregistered" '^dfushell: no context-menu handler is registered for \.dfu files\.' 0x80040154 -- \
    "$(win "$work/show me.dfu")" --menu

finish
