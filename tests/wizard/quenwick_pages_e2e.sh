#!/usr/bin/env bash
# Quenwick.exe's pages under the test display, against the simulated device on
# COM5, driven from outside by quenwick_pages_probe, which reads the texts
# back from the real windows: each command-line form (none, /download alone,
# /serial with and without /auto), a refused file, a device that does not fit,
# Cancel and closing during a download, a save of what a device holds and a
# comparison with a file.
# usage: quenwick_pages_e2e.sh BIN [GROUP]   The cases come in two groups
# that run side by side: starts (the command-line forms and failures, on
# COM5) and jobs (cancel and close, copies, save and compare, on COM11 with a
# board of its own, so that its series of downloads is no other test's). No
# group: both, on COM5.
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_pages_e2e.sh BIN [GROUP]}" && pwd)
GROUP=${2:-}
case "$GROUP" in
starts | "") ;;
jobs) QUENWICK_COM=com11 SIM_SERIAL=PAGES11 ;;
*) echo "quenwick_pages_e2e.sh: no group $GROUP" >&2; exit 2 ;;
esac
. "$(dirname "${BASH_SOURCE[0]}")/dfusim_lib.sh"
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
cleanup_more() { "$WINE" reg delete "$SERIALCOMM" /v "\\Device\\QuenwickPages$PORT" /f >/dev/null 2>&1; }
# pages ARGS... -- STEPS...: sets out to what the probe saw.
pages() { out=$("$WINE" "$BIN/quenwick_pages_probe.exe" "$BIN/Quenwick.exe" "$@" 2>/dev/null </dev/null | tr -d '\r'); }
has() {  # what, fixed line or text that must be in out
    grep -qF -- "$2" <<<"$out" || fail "$1: no \"$2\" in:
$out"
}
# The page headings in the order they came.
headings() { grep '^page: ' <<<"$out" | cut -c7- | paste -sd '|'; }
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run (./run test does)" >&2; exit 1; }

# The port is listed where the engine looks, so /download alone offers it.
"$WINE" reg add "$SERIALCOMM" /v "\\Device\\QuenwickPages$PORT" /t REG_SZ /d "$PORT" /f >/dev/null 2>&1

head -c 70000 /dev/urandom >"$work/fw.bin"
cp "$work/fw.bin" "$work/fw.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0100 -a "$work/fw.dfu" >/dev/null
cp "$work/fw.bin" "$work/other.dfu"
dfu-suffix -v 0x0000 -p 0x2002 -a "$work/other.dfu" >/dev/null
"$WINE" "$BIN/quenwick_make_dfuse.exe" "$(win "$work/two.dfu")" </dev/null >/dev/null 2>&1 || fail "quenwick_make_dfuse failed"
printf 'not a DFU file' >"$work/bad.dfu"
DFUSE_DEVICE=(--dfuse --memory "@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
              --memory "@Settings /0x08100000/08*002Kg")

if in_group starts; then

# /download alone, a DfuSe file: the file with its targets and elements, the
# port chosen from the engine's list and asked what it is, the download
# started from the keyboard (Enter), the result.
start_sim "${DFUSE_DEVICE[@]}"
pages /download "$(win "$work/two.dfu")" -- page="Check the firmware file" click=107 \
      page="Choose the device" select=$PORT text=117:Found key=0D \
      page="The download is complete" click=105
[ "$(headings)" = "Check the firmware file|Choose the device|The download is complete" ] ||
    fail "download alone: pages: $(headings)"
has "download alone" "Firmware:	DfuSe image, 2 targets"
has "download alone" "Target 1 \""
has "download alone" "element 1: "
has "download alone" "115 item: $PORT (serial port)"
has "download alone" "107 (disabled): &Download"
has "download alone" "DFU:	version 1.1a (DfuSe), transfer size"
has "download alone" "It will erase "
has "download alone" "It takes this file: press Download to write it, or Compare"
has "download alone" "103: The firmware was downloaded, read back and found equal."
has "download alone" "105: Finish"
has "download alone" "exit: 0"
stop_sim
grep -q "^manifested yes$" "$work/report.txt" || fail "download alone: the device did not take the image"
grep -q "^violations 0$" "$work/report.txt" || fail "download alone: requests out of turn"

# /serial with /auto (the menu's command): the device page, that device asked
# at once; Enter (Download is the default button) starts the download page,
# which shows the bytes written and the time left, then the result.
start_sim --busy 1 --poll-ms 30
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- page="Choose the device" \
      text=117:Found enabled=107 key=0D page="Downloading to $PORT (serial port)..." \
      text=103:Writing text=120:About page="The download is complete" click=105
[ "$(headings)" = "Choose the device|Downloading to $PORT (serial port)...|The download is complete" ] ||
    fail "auto: pages: $(headings)"
has "auto" "Firmware: 70,000 bytes from fw.dfu"
grep -qE "^text 103: Writing: [0-9,]+ of 70,000 bytes \([0-9]+% of writing and checking\)$" <<<"$out" || fail "auto: no bytes: $out"
has "auto" "exit: 0"
stop_sim
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "auto: the device's flash is not the firmware"

# /serial without /auto, a device that does not take the file: said on the
# target page, Download stays off, nothing changed.
start_sim
pages /serial $PORT /download "$(win "$work/other.dfu")" -- page="Check the firmware file" click=107 \
      page="Choose the device" text=117:Found click=105 gone
has "no fit" "Vendor:	0x0000"
has "no fit" "It does not take this file"
has "no fit" "107 (disabled): &Download"
has "no fit" "exit: 7"
stop_sim
[ ! -s "$work/flash.bin" ] || fail "no fit: the device was written"
grep -q "^manifested no$" "$work/report.txt" || fail "no fit: the device was changed"

# A port that is not there: said on the target page, Download stays off.
pages /serial COM9 /download "$(win "$work/fw.dfu")" -- page="Check the firmware file" click=107 \
      page="Choose the device" text=117:COM9 click=105 gone
has "no port" "COM9 (serial port) cannot be used."
has "no port" "107 (disabled): &Download"
has "no port" "exit: 7"

# A device that falls silent mid-download: the failure in a sentence and what
# to do next, on the last page; Back offers the device again.
start_sim --silent-after 30
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 page="The download failed" \
      click=106 page="Choose the device" click=105 gone
has "silent" "Check the cable and the port, then press Back and download again."
has "silent" "106: < &Back"
has "silent" "exit: 5"

# A device that refuses to be read while the copy is taken (read protection):
# nothing changed (9); back on the device page the tick box offers to go on
# without a copy, with the reason, and ticked it downloads.
start_sim --fill-seed 3 --size 131072 --refuse-upload-at 1
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 page="The download failed" \
      click=106 page="Choose the device" text=117:Found tick=126 enabled=107 click=107 \
      page="The download is complete" click=105 gone
has "copy refused" "could not keep a copy of what the device holds"
grep -qx "exit: 0" <<<"$out" || fail "copy refused, then without a copy: exit code: $out"
stop_sim
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "copy refused, then without a copy: the device's flash is not the firmware"

# After a failure the device is asked again on the way back, and Download is
# on once it has answered.
start_sim --fail-status 3 --fail-at-block 4
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 page="The download failed" \
      click=106 page="Choose the device" text=117:Found enabled=107 click=105 gone
has "retry" "errWRITE"
has "retry" "exit: 4"
stop_sim

# A refused file: its reason in words, and Close.
pages /download "$(win "$work/bad.dfu")" -- page="Check the firmware file" click=105 gone
has "refused" "The file bad.dfu cannot be downloaded."
has "refused" "too short for a DFU file"
has "refused" "107 (disabled): &Next >"
has "refused" "105: Close"
has "refused" "112: &Browse..."
has "refused" "Choose another file with Browse."
has "refused" "exit: 1"

# No arguments: the open dialog, then the file's page.
pages -- open="$(win "$work/fw.dfu")" page="Check the firmware file" text=113:Name click=105 gone
has "no arguments" "Name:	fw.dfu"
has "no arguments" "Firmware:	plain DFU, 70,000 bytes"
has "no arguments" "exit: 7"

fi  # starts

if in_group jobs; then

# Cancel during a download asks once, stops in dfuIDLE, shows the result; 7.
start_sim --busy 2 --poll-ms 40
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 text=103:Writing click=105 \
      ask=yes page="The download was cancelled" click=105 gone
has "cancel" "asked: Stop the download?"
has "cancel" "Press Back and download again to finish."
has "cancel" "exit: 7"
stop_sim
grep -qx "state dfuIDLE" "$work/report.txt" || fail "cancel: the device is not in dfuIDLE: $(cat "$work/report.txt")"
grep -qx "manifested no" "$work/report.txt" || fail "cancel: the device manifested"

# The cancel points. While erasing: asked, the device stops in dfuIDLE without
# the new firmware. While checking: Cancel is "Skip the check", asks nothing,
# and the firmware is written but not checked. While the device finishes:
# Cancel is off and nothing stops; the download ends well.
start_sim "${DFUSE_DEVICE[@]}" --busy 3 --poll-ms 150
pages /serial $PORT /download "$(win "$work/two.dfu")" /auto -- text=117:Found click=107 text=103:Erasing click=105 \
      ask=yes page="The download was cancelled" click=105 gone
has "cancel while erasing" "without the new firmware"
has "cancel while erasing" "exit: 7"
stop_sim
grep -qx "manifested no" "$work/report.txt" || fail "cancel while erasing: the device manifested"

start_sim --pace-baud 20000
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 text=103:Checking \
      text=105:"&Skip the check" click=105 noask page="Written, not checked" click=105 gone
has "skip the check" "the check was skipped, so it is not known to be good"
# A skipped check is not "done": it ends as a cancel (7), the firmware written.
grep -qx "exit: 7" <<<"$out" || fail "skip the check: exit code: $out"
stop_sim
grep -qx "manifested yes" "$work/report.txt" || fail "skip the check: the firmware was not written"

start_sim --poll-ms 4000
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 text=103:Finishing \
      page="Downloading to $PORT (serial port)..." click=105 noask page="The download is complete" click=105 gone
has "cancel while finishing" "105 (disabled): Cancel"
has "cancel while finishing" "asked: none"
has "cancel while finishing" "exit: 0"
stop_sim

# A device that cannot give its memory back: the device page says what it
# holds cannot be kept, and Download waits for the person to choose to go on
# without a copy; then the download runs.
start_sim --attributes 0x05
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found page="Choose the device" tick=126 \
      enabled=107 click=107 page="The download is complete" click=105 gone
has "no copy" "cannot be kept before it is overwritten"
has "no copy" "107 (disabled): &Download"
has "no copy" "exit: 0"
stop_sim
cmp -s "$work/flash.bin" "$work/fw.bin" || fail "no copy: the device's flash is not the firmware"

# A download that went through offers its copy back: "Put back what was
# there" takes the copy as the file, through the same pages.
start_sim --fill-seed 5
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 page="The download is complete" \
      click=127 page="Check the firmware file" click=105 gone
has "put back" "127: &Put back what was there"
grep -qE "^  111: .*Pellarin.Backups.*\.dfu$" <<<"$out" || fail "put back: the copy is not the file: $out"
stop_sim

# A download that fails, and its retry from the device page failing alike:
# "Put back what was there" then takes the copy made before the first
# failure (not the retry's, of a half-written device), and the device ends
# holding what it held before the first run, byte for byte.
forget_series "$BOARD"
start_sim --size 131072 --fill-seed 19 --fail-status 3 --fail-at-block 9 --fail-times 2
for _ in $(seq 1 50); do [ -s "$work/report.txt" ] && break; sleep 0.1; done
cp "$work/flash.bin" "$work/before.bin"
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 page="The download failed" \
      click=106 page="Choose the device" text=117:Found enabled=107 click=107 page="The download failed" \
      text=127:"&Put back" click=127 page="Check the firmware file" click=107 page="Choose the device" \
      text=117:Found enabled=107 click=107 page="The download is complete" click=105 gone
[ "$(headings)" = "The download failed|Choose the device|The download failed|Check the firmware file|Choose the device|The download is complete" ] ||
    fail "put back after a failed retry: pages $(headings)"
grep -qE "^  111: .*Pellarin.Backups.$BOARD [0-9-]+ [0-9-]+\.dfu$" <<<"$out" ||
    fail "put back after a failed retry: the file is not the first copy: $out"
has "put back after a failed retry" "exit: 0"
stop_sim
cmp -s "$work/flash.bin" "$work/before.bin" || fail "put back after a failed retry: the device is not as before the first run"

# Closing during a download: "No" keeps it going; the next close asks once
# more, then never again; the window goes, the device is in dfuIDLE; 7.
start_sim --busy 2 --poll-ms 40
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 text=103:Writing close ask=no \
      text=103:Writing \
      close ask=yes close noask gone
[ "$(grep -c '^asked: Stop' <<<"$out")" = 2 ] || fail "close: not asked once per close until yes: $out"
has "close" "asked: none"
has "close" "exit: 7"
stop_sim
grep -qx "state dfuIDLE" "$work/report.txt" || fail "close: the device is not in dfuIDLE: $(cat "$work/report.txt")"

# Closing during a download stops it as Cancel does, and the window stays to
# say how it ended.
start_sim --busy 2 --poll-ms 40
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- text=117:Found click=107 text=103:Writing close ask=yes \
      page="The download was cancelled" click=105 gone
has "close, result" "Press Back and download again to finish."
has "close, result" "exit: 7"
stop_sim
grep -qx "manifested no" "$work/report.txt" || fail "close, result: the device manifested"

# /auto writes nothing before a press: the device page asks, and Cancel
# there leaves the device as it was.
start_sim
pages /serial $PORT /download "$(win "$work/fw.dfu")" /auto -- page="Choose the device" text=117:Found \
      enabled=107 pause=1500 click=105 gone
has "auto asks" "It takes this file: press Download to write it"
has "auto asks" "exit: 7"
stop_sim
[ ! -s "$work/flash.bin" ] || fail "auto asks: the device was written before Download was pressed"
grep -q "^manifested no$" "$work/report.txt" || fail "auto asks: the device was changed"

# Enter while the device is being asked does nothing: the window stays.
start_sim --reply-delay-ms 300
pages /serial $PORT /download "$(win "$work/fw.dfu")" -- page="Check the firmware file" click=107 \
      text=117:Asking key=0D pause=500 page="Choose the device" text=117:Found click=105 gone
has "enter while asking" "exit: 7"
stop_sim
[ ! -s "$work/flash.bin" ] || fail "enter while asking: the device was written"

# "Save what a device holds", from the file page: the device page says what
# the device can give, Save asks for a new file (and, for one that is there,
# whether to replace it), and the file holds the device's whole memory.
start_sim --size 65536 --fill-seed 23
for _ in $(seq 1 50); do [ -s "$work/report.txt" ] && break; sleep 0.1; done
cp "$work/flash.bin" "$work/held.bin"
pages /download "$(win "$work/fw.dfu")" -- page="Check the firmware file" click=129 page="Save what a device holds" \
      select=$PORT text=117:Found enabled=107 click=107 save="$(win "$work/saved.dfu")" \
      page="What the device holds is saved" click=105 gone
has "save" "It can give what it holds: press Save"
has "save" "107 (disabled): &Save..."
has "save" "exit: 7"
echo "old" >"$work/saved-over.dfu"
pages /serial $PORT /download "$(win "$work/fw.dfu")" -- page="Check the firmware file" click=129 \
      page="Save what a device holds" text=117:Found click=107 save="$(win "$work/saved-over.dfu")" \
      page="What the device holds is saved" click=105 gone
has "save over" "asked: "

# A plain device with two memories: the device page offers the one to read,
# the first unless chosen; Save reads the one chosen.
start_sim --size 65536 --fill-seed 23 --plain-alternates 2
pages /serial $PORT /download "$(win "$work/fw.dfu")" -- page="Check the firmware file" click=129 \
      page="Save what a device holds" text=117:Found pick=1: click=107 save="$(win "$work/saved-memory.dfu")" \
      page="What the device holds is saved" click=105 gone
has "save, two memories" "122: &Memory to read:"
has "save, two memories" "exit: 7"
stop_sim
grep -qx "selected 1" "$work/report.txt" || fail "save, two memories: memory 1 was not the one read: $(cat "$work/report.txt")"
cmp -s <(head -c -16 "$work/saved-memory.dfu") "$work/held.bin" || fail "save, two memories: the file is not what the memory holds"
start_sim --size 65536 --fill-seed 23

# Compare on the device page: the device read where the file has data.
head -c 4096 /dev/urandom >"$work/small.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -a "$work/small.dfu" >/dev/null
pages /serial $PORT /download "$(win "$work/saved.dfu")" /auto -- text=117:Found enabled=128 click=128 \
      page="The device holds this file" click=106 page="Choose the device" text=117:Found click=105 gone
has "compare, equal" "exit: 7"
pages /serial $PORT /download "$(win "$work/small.dfu")" /auto -- text=117:Found click=128 \
      page="The device does not hold this file" click=105 gone
has "compare, different" "differs from the file"
stop_sim
for f in saved saved-over; do
    dfu-suffix -c "$work/$f.dfu" >/dev/null 2>&1 || fail "$f: dfu-suffix does not take the saved file"
    cmp -s <(head -c -16 "$work/$f.dfu") "$work/held.bin" || fail "$f: the file is not what the device holds"
done
! ls "$work"/saved-over.dfu.new* >/dev/null 2>&1 || fail "save over: a file was left beside it"
{ grep -q "^blocks 0$" "$work/report.txt" && grep -q "^erases 0$" "$work/report.txt" &&
    grep -q "^manifested no$" "$work/report.txt"; } ||
    fail "save and compare changed the device: $(cat "$work/report.txt")"

fi  # jobs

[ "$failures" -eq 0 ] || exit 1
echo "ok"
