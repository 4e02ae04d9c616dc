#!/usr/bin/env bash
# ./run demo: registers Pellarin.DLL in the project's Wine prefix the way an
# installer does, then shows what the shell shows for two sample firmware
# files: their info tips, their context menus, and the wizard started from one.
# usage: demo.sh BUILD_DIR   (./run has built it and started the wineserver)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "$1" && pwd)
BIN=$BUILD/bin
DEMO=$BUILD/demo
. "$ROOT/cmake/wine-env.sh"
CLSID='{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}'
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'

section() { printf '\n=== %s ===\n' "$1"; }
# Wine's console output ends lines with CR LF; the tip's own lines end in LF.
wine_quiet() { "$WINE" "$@" 2>/dev/null | tr -d '\r'; }
dfushell() { "$WINE" "$BIN/dfushell.exe" "$@"; }

section "Registering Pellarin.DLL with regsvr32"
"$WINE" regsvr32 /s "$(winpath "$BIN/Pellarin.DLL")"
echo "registered; the class's in-process server as the registry now records it:"
wine_quiet reg query "HKCR\\CLSID\\$CLSID\\InprocServer32" | sed -n 's/^    /  /p'

section "Sample files in $DEMO"
rm -rf "$DEMO"
mkdir -p "$DEMO"
PLAIN="$DEMO/HM-20 application.dfu"
DFUSE="$DEMO/HM-20 bootloader (DfuSe).dfu"
# A plain DFU file: firmware bytes with the standard suffix (vendor, product, release, CRC).
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 37 + 11) & 0xFF for i in range(6144)))' >"$PLAIN"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0105 -a "$PLAIN" >/dev/null
# A DfuSe file whose one target is named: the name is the firmware's description.
python3 "$ROOT/tools/make_dfuse.py" "$DFUSE" "Halvik Marivex HM-20 bootloader 2.1" \
        --vid 0x1209 --pid 0x2002 --release 0x0210
for f in "$PLAIN" "$DFUSE"; do printf '  %-36s %6d bytes\n' "$(basename "$f")" "$(stat -c %s "$f")"; done

section "Two serial ports under SERIALCOMM"
wine_quiet reg add "$SERIALCOMM" /v '\Device\PellarinDemo0' /t REG_SZ /d COM7 /f >/dev/null
wine_quiet reg add "$SERIALCOMM" /v '\Device\PellarinDemo1' /t REG_SZ /d COM8 /f >/dev/null
echo "the ports that the firmware engine will list (Wine adds the host's own as well):"
wine_quiet reg query "$SERIALCOMM" | sed -n 's/^    /  /p'

# The context menu as the shell builds it: dfushell prints QueryContextMenu's
# result, then per item its position, identifier, text and help text.
show_menu() {
    dfushell menu "$(winpath "$1")" | tr -d '\r' | awk -F'\t' '
        NR == 1 { print "QueryContextMenu: " $0; next }
        { printf "  [%s] %s\n        %s\n", $2 - 1, $3, $4 }'
}

for f in "$PLAIN" "$DFUSE"; do
    section "Info tip of \"$(basename "$f")\""
    dfushell tip "$(winpath "$f")"
    section "Context menu of \"$(basename "$f")\" (command offsets in brackets)"
    show_menu "$f"
done

section "Choosing \"Download to Halvik Marivex\" on \"$(basename "$PLAIN")\""
rm -f "$BIN/Quenwick.log"
printf 'InvokeCommand: '
dfushell invoke "$(winpath "$PLAIN")" 0
# The wizard is started without waiting for it: give it a moment to write its log.
for _ in $(seq 1 50); do
    [ -s "$BIN/Quenwick.log" ] && break
    sleep 0.2
done
if [ -s "$BIN/Quenwick.log" ]; then
    echo "the wizard (build/bin/Quenwick.exe) was started with this command line:"
    sed 's/^/  /' "$BIN/Quenwick.log"
else
    echo "the wizard left no log in $BIN/Quenwick.log" >&2
    exit 1
fi

section "Try it on your own files"
cat <<EOF
  ./run shell tip    path/to/firmware.dfu     the info tip
  ./run shell menu   path/to/firmware.dfu     the context menu with its help texts
  ./run shell invoke path/to/firmware.dfu 0   choose a menu command by its offset
Pellarin.DLL stays registered in the prefix (build/wineprefix); undo it with
  ./run wine regsvr32 /u build/bin/Pellarin.DLL
The serial ports added above live only as long as this Wine session.
EOF
