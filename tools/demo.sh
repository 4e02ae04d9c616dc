#!/usr/bin/env bash
# ./run demo: registers Pellarin.DLL in the project's Wine prefix the way an
# installer does, then shows what the shell shows for two sample firmware
# files: their info tips, their context menus, and the wizard downloading one
# to the simulated device.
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
# A plain DFU file with the standard suffix, and a DfuSe file with one named target.
mapfile -t samples < <(bash "$ROOT/tools/make_samples.sh" "$DEMO")
PLAIN=${samples[0]}
DFUSE=${samples[1]:?the sample files were not made}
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

section "The menu's via-COM5 command downloads \"$(basename "$PLAIN")\" to a simulated device"
# The simulated device serves the serial link on a pseudo-terminal, which Wine
# takes as COM5, listed under SERIALCOMM so that the menu offers it. dfushell
# chooses "Download to Halvik Marivex via COM5" as the shell would; the handler
# starts the wizard with /auto, which opens on the device page with COM5 asked
# at once and writes nothing before Download is pressed. The wizard's window
# shows on the display (./run demo makes a virtual one when there is none),
# where the tests' page walker reads its pages and presses Download, then
# Finish, as a person would: the demo never waits for a person.
com5=$WINEPREFIX/dosdevices/com5
"$BIN/dfusim" --link "$com5" --report "$DEMO/device.txt" --vendor 0x1209 --product 0x2001 >/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$com5"; wine_quiet reg delete "$SERIALCOMM" /v "\\Device\\PellarinDemo5" /f >/dev/null 2>&1 || true' EXIT
for _ in $(seq 1 50); do [ -e "$com5" ] && break; sleep 0.1; done
wine_quiet reg add "$SERIALCOMM" /v '\Device\PellarinDemo5' /t REG_SZ /d COM5 /f >/dev/null
item=$(dfushell menu "$(winpath "$PLAIN")" | tr -d '\r' |
       awk -F'\t' '$3 == "Download to Halvik Marivex via COM5" { print $2 - 1 "\t" $3 }')
[ -n "$item" ] || { echo "demo: the menu has no via-COM5 command" >&2; exit 1; }
echo "  dfushell invoke \"$(basename "$PLAIN")\" ${item%%$'\t'*}   (${item#*$'\t'})"
cat >"$DEMO/wizard.sh" <<'INNER'
# The command chosen, the wizard's pages walked.
"$WINE" "$BIN/dfushell.exe" invoke "$1" "$2" >"$DEMO/invoke.txt" 2>&1 </dev/null &
invoker=$!
"$WINE" "$BIN/quenwick_pages_probe.exe" --attach -- page="Choose the device" text=117:Found enabled=107 \
    click=107 page="The download is complete" click=105 2>/dev/null </dev/null
wait $invoker
INNER
set +e
WINE=$WINE BIN=$BIN DEMO=$DEMO bash "$DEMO/wizard.sh" "$(winpath "$PLAIN")" "${item%%$'\t'*}" | tr -d '\r' >"$DEMO/wizard.txt"
set -e
echo "  InvokeCommand: $(tr -d '\r' <"$DEMO/invoke.txt" | head -1)"
echo "the wizard's pages, as read from its window:"
grep -E '^page: |^  103: |^exit: ' "$DEMO/wizard.txt" | sed 's/^page: /  page: /; s/^  103: /    /; s/^exit: /  exit code /'
kill $sim; wait $sim 2>/dev/null || true
echo "what the device received:"
sed 's/^/  /' "$DEMO/device.txt"
python3 - "$PLAIN" <<'PY'
import sys, zlib
b = open(sys.argv[1], 'rb').read()
fw = b[:len(b) - b[-5]]  # without the suffix, whose length is its bLength byte
print("the file's firmware:\n  plain size %d crc32 0x%08X" % (len(fw), zlib.crc32(fw)))
PY

section "The menu's USB command downloads \"$(basename "$PLAIN")\" to a simulated USB board"
# A simulated board made known to SetupAPI by the tests' registrar, its device
# path a link to its pseudo-terminal, behind the tests' stand-in winusb.dll: a
# test tool, never installed, that carries each control transfer over the
# serial link and that Wine loads only with WINEDLLOVERRIDES=winusb=n. The
# engine lists the board, the menu offers it by name, and the wizard finds,
# opens and writes it through SetupAPI, CreateFile and WinUSB's calls.
usbname="Halvik Marivex HM-20"
usblink="usb#vid_1209&pid_2001#demo1#{0216ee3a-c91d-403b-a6c1-fe1d5d21e081}"
"$BIN/dfusim" --serial-number DEMO1 --report "$DEMO/usb-device.txt" >"$DEMO/usb-pty" 2>/dev/null &
usbsim=$!
unplug_usb() {
    kill "$usbsim" 2>/dev/null || true
    wine_quiet "$BIN/usb_registrar.exe" remove --product 2001 --serial DEMO1 >/dev/null 2>&1 </dev/null || true
    rm -f "$WINEPREFIX/dosdevices/$usblink"
}
trap 'unplug_usb; kill $sim 2>/dev/null || true; rm -f "$com5"; wine_quiet reg delete "$SERIALCOMM" /v "\\Device\\PellarinDemo5" /f >/dev/null 2>&1 || true' EXIT
for _ in $(seq 1 50); do [ -s "$DEMO/usb-pty" ] && break; sleep 0.1; done
ln -sfn "$(head -1 "$DEMO/usb-pty")" "$WINEPREFIX/dosdevices/$usblink"
wine_quiet "$BIN/usb_registrar.exe" add --product 2001 --serial DEMO1 --protocol 2 --name "$usbname" \
    --location "Port_#0001.Hub_#0001" --service WinUSB </dev/null >/dev/null
item=$(dfushell menu "$(winpath "$PLAIN")" | tr -d '\r' |
       awk -F'\t' -v want="Download to $usbname" '$3 == want { print $2 - 1 "\t" $3 }')
[ -n "$item" ] || { echo "demo: the menu has no command for the USB board" >&2; exit 1; }
echo "  dfushell invoke \"$(basename "$PLAIN")\" ${item%%$'\t'*}   (${item#*$'\t'})"
set +e
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winusb=n" WINE=$WINE BIN=$BIN DEMO=$DEMO \
    bash "$DEMO/wizard.sh" "$(winpath "$PLAIN")" "${item%%$'\t'*}" | tr -d '\r' >"$DEMO/usb-wizard.txt"
set -e
echo "the wizard's pages, as read from its window:"
grep -E '^page: |^  103: |^exit: ' "$DEMO/usb-wizard.txt" | sed 's/^page: /  page: /; s/^  103: /    /; s/^exit: /  exit code /'
kill "$usbsim"; wait "$usbsim" 2>/dev/null || true
unplug_usb
echo "what the USB board received:"
grep '^plain size ' "$DEMO/usb-device.txt" | sed 's/^/  /'

section "What a download overwrites is kept first, and put back"
# A device that already holds firmware (known contents from a seed): the
# download reads and keeps a copy of it before anything is erased, and
# downloading that copy puts the device back as it was.
"$BIN/dfusim" --link "$com5" --vendor 0x1209 --product 0x2001 --fill-seed 7 --size 65536 \
    --flash "$DEMO/held.bin" >/dev/null &
sim=$!
for _ in $(seq 1 50); do [ -s "$DEMO/held.bin" ] && break; sleep 0.1; done
cp "$DEMO/held.bin" "$DEMO/before.bin"
echo "  Quenwick.exe /serial COM5 /download \"$(basename "$PLAIN")\" /unattended"
said=$(wine_quiet "$BIN/Quenwick.exe" /serial COM5 /download "$(winpath "$PLAIN")" /unattended </dev/null || true)
sed 's/^/    /' <<<"$said"
copy=$(grep -o 'kept in "[^"]*"' <<<"$said" | head -1 | sed 's/^kept in "//; s/"$//')
if [ -n "$copy" ]; then
    echo "  Quenwick.exe /serial COM5 /download \"$copy\" /unattended   (the copy, put back)"
    wine_quiet "$BIN/Quenwick.exe" /serial COM5 /download "$copy" /unattended </dev/null | sed 's/^/    /' || true
fi
kill $sim; wait $sim 2>/dev/null || true
if cmp -s "$DEMO/before.bin" "$DEMO/held.bin"; then
    echo "  the device holds again, byte for byte, what it held before ($(stat -c %s "$DEMO/before.bin") bytes)"
else
    echo "  the device does not hold what it held before" >&2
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
