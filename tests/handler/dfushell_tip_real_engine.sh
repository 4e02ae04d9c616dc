#!/usr/bin/env bash
# dfushell tip with the real engine, on files that dfu-suffix made: the exact
# tip with the numbers as dfu-suffix reports them (also with dfu-prefix's boot
# prefix put before the suffix), and the failure (a sentence, then the code)
# for a file whose CRC no longer matches.
# usage: dfushell_tip_real_engine.sh BIN_FOLDER   (WINEPREFIX as ./run sets it)
set -euo pipefail
BIN=$1
. "$(dirname "${BASH_SOURCE[0]}")/../../cmake/wine-env.sh"
work=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }

# dfushell finds the handler through the registry: this folder's Pellarin.DLL is
# registered for the test, and the prefix's own registration is put back after.
server='HKCR\CLSID\{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}\InprocServer32'
previous=$("$WINE" reg query "$server" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^    .*    REG_SZ    //p' || true)
restore() {
    if [ -n "$previous" ]; then
        "$WINE" regsvr32 /s "$previous" >/dev/null 2>&1 || true
    else
        "$WINE" regsvr32 /s /u "$(winpath "$BIN/Pellarin.DLL")" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap restore EXIT
"$WINE" regsvr32 /s "$(winpath "$BIN/Pellarin.DLL")" || fail "regsvr32 failed"

head -c 3000 /dev/urandom >"$work/fw.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0123 -a "$work/fw.dfu" >/dev/null
report=$(LC_ALL=C dfu-suffix -c "$work/fw.dfu")
field() { sed -n "s/^$1:[[:space:]]*0x\([0-9A-Fa-f]*\).*/\1/p" <<<"$report"; }
vendor=$(field "Vendor ID")
product=$(field "Product ID")
release=$(field "BCD device")
[ -n "$vendor" ] && [ -n "$product" ] && [ -n "$release" ] || fail "cannot read dfu-suffix's report: $report"
size=$(stat -c %s "$work/fw.dfu")
date=$(LC_ALL=C date -r "$work/fw.dfu" '+%A, %B %d, %Y %H:%M:%S')

printf 'Device Firmware Upgrade (DFU) file\n\nFile: \t\tfw.dfu\nSize: \t\t%s bytes\nDate: \t\t%s\nVendor ID: \t0x%04X\nProduct ID: \t0x%04X\nRelease: \t%X\n' \
    "$size" "$date" "0x$vendor" "0x$product" "0x$release" >"$work/expected"
rc=0
"$WINE" "$BIN/dfushell.exe" tip "$(winpath "$work/fw.dfu")" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$work/err")"
cmp -s "$work/expected" "$work/out" || { diff "$work/expected" "$work/out" >&2 || true; fail "tip differs"; }

# The boot prefix that dfu-prefix writes, put before the same file after its
# suffix (the CRC then holds after the prefix only): the same tip, its size.
cp "$work/fw.dfu" "$work/peer.dfu"
dfu-prefix -L -a "$work/peer.dfu" >/dev/null
cat <(head -c 16 "$work/peer.dfu") "$work/fw.dfu" >"$work/prefixed.dfu"
touch -r "$work/fw.dfu" "$work/prefixed.dfu"
sed -e 's/^File: \t\tfw\.dfu$/File: \t\tprefixed.dfu/' -e "s/^Size: \t\t$size bytes$/Size: \t\t$((size + 16)) bytes/" \
    "$work/expected" >"$work/expected-prefixed"
rc=0
"$WINE" "$BIN/dfushell.exe" tip "$(winpath "$work/prefixed.dfu")" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] || fail "prefixed: exit code $rc: $(cat "$work/err")"
cmp -s "$work/expected-prefixed" "$work/out" || { diff "$work/expected-prefixed" "$work/out" >&2 || true; fail "prefixed: tip differs"; }
# The menu takes it too: its plain command is there.
rc=0
"$WINE" "$BIN/dfushell.exe" menu "$(winpath "$work/prefixed.dfu")" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 0 ] && grep -q 'Download to Halvik Marivex' "$work/out" || fail "prefixed: no menu ($rc): $(cat "$work/out" "$work/err")"

# One payload byte changed: the CRC no longer matches.
cp "$work/fw.dfu" "$work/bad.dfu"
printf '\x55' | dd of="$work/bad.dfu" bs=1 seek=100 conv=notrunc status=none
cmp -s "$work/fw.dfu" "$work/bad.dfu" && printf '\xAA' | dd of="$work/bad.dfu" bs=1 seek=100 conv=notrunc status=none
rc=0
"$WINE" "$BIN/dfushell.exe" tip "$(winpath "$work/bad.dfu")" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 1 ] || fail "bad CRC: exit code $rc"
[ ! -s "$work/out" ] || fail "bad CRC: printed a tip"
# A sentence that names the CRC, then the code.
[ "$(sed -n 2p "$work/err")" = "0x80004005" ] && [ "$(wc -l <"$work/err")" -eq 2 ] &&
    grep -q '^dfushell: no info tip for .*CRC' "$work/err" || fail "bad CRC: stderr was '$(cat "$work/err")'"

# The refusal leaves one trace line on the debugger's output, naming the
# module, the operation and the HRESULT. Wine 8 prints debug strings as
# warnings of its seh channel; other versions under +debugstr.
WINEDEBUG=warn+seh,+debugstr "$WINE" "$BIN/dfushell.exe" tip "$(winpath "$work/bad.dfu")" >/dev/null 2>"$work/trace" || true
grep -q 'Pellarin.DLL: DFUShellExt::GetInfoTip failed: 0x80004005' "$work/trace" ||
    fail "no trace line for the refused tip: $(grep -i 'OutputDebugString' "$work/trace" | head -5)"
# Success leaves none.
WINEDEBUG=warn+seh,+debugstr "$WINE" "$BIN/dfushell.exe" tip "$(winpath "$work/fw.dfu")" >/dev/null 2>"$work/trace"
! grep -q 'Pellarin.DLL: ' "$work/trace" || fail "a trace line on success: $(grep 'Pellarin.DLL: ' "$work/trace")"
echo "ok"
