#!/usr/bin/env bash
# dfushell says in a sentence why the handler gave nothing, then prints the
# code as before: for files the real engine refuses (each way a DFU file can be
# wrong), for names that are no file, for a handler that is not registered,
# whose DLL is gone, or that lacks its engine or its wizard.
# usage: dfushell_reasons.sh BIN_FOLDER   (WINEPREFIX as ./run sets it)
set -euo pipefail
BIN=$1
. "$(dirname "${BASH_SOURCE[0]}")/dfushell_lib.sh"

# The sample files, each wrong in its own way; a good one to compare.
head -c 3000 /dev/urandom >"$work/good.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0123 -a "$work/good.dfu" >/dev/null
size=$(stat -c %s "$work/good.dfu")
printf 'hello\n' >"$work/notes.txt"
head -c 3000 /dev/urandom >"$work/raw.dfu"
mkdir "$work/folder.dfu"
cp "$work/good.dfu" "$work/crc.dfu"
printf '\x55\xAA' | dd of="$work/crc.dfu" bs=1 seek=100 conv=notrunc status=none
cmp -s "$work/good.dfu" "$work/crc.dfu" && printf '\xAA\x55' | dd of="$work/crc.dfu" bs=1 seek=100 conv=notrunc status=none
cp "$work/good.dfu" "$work/length.dfu"
printf '\x05' | dd of="$work/length.dfu" bs=1 seek=$((size - 5)) conv=notrunc status=none
# A DfuSe file whose element claims one byte more than it has; the CRC is made right again.
python3 "$(dirname "$0")/../../tools/make_dfuse.py" "$work/dfuse.dfu" "broken target"
python3 - "$work/dfuse.dfu" <<'EOF'
import struct, sys, zlib
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
# prefix 11 bytes, target prefix 274, then the first element: address, size.
at = 11 + 274 + 4
struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] + 1)
struct.pack_into("<I", data, len(data) - 4, zlib.crc32(bytes(data[:-4])) ^ 0xFFFFFFFF)
open(path, "wb").write(bytes(data))
EOF

# Above 256 MiB (a sparse file: nothing is written, and the engine reads nothing).
truncate -s $((256 * 1024 * 1024 + 1)) "$work/huge.dfu"

register "$BIN"
refused='the firmware engine does not accept it, because'
# name | file | what the sentence says after "<PATH>: "
while IFS='|' read -r name file reason; do
    path=$(win_regex "$work/$file")
    shell tip "$work/$file"
    expect "tip $name" 1 "" "^dfushell: no info tip for $path: $reason" '^0x80004005$'
    shell menu "$work/$file"
    expect "menu $name" 0 "0x00000000" "^dfushell: no menu items for $path: $reason"
    # invoke explains as menu does; two files show it.
    case "$name" in missing | "bad CRC")
        shell invoke "$work/$file" 0
        expect "invoke $name" 1 "0x80070057" "^dfushell: no command to choose for $path: $reason" ;;
    esac
done <<EOF
missing|missing.dfu|there is no such file\. Check the name and the folder\.$
folder|folder.dfu|it is a folder\.
text|notes.txt|$refused the file is 6 bytes long, too short for a DFU file
no suffix|raw.dfu|$refused the file does not end in a DFU suffix .*, so it is not a DFU file\. Choose a DFU firmware file\.$
bad CRC|crc.dfu|$refused the CRC in the file's DFU suffix \(0x[0-9A-F]{8}\) does not match its contents \(0x[0-9A-F]{8}\), .*\. Get a fresh copy of the file\.$
suffix length|length.dfu|$refused the length byte of the file's DFU suffix says 5,
DfuSe prefix|dfuse.dfu|$refused the file's DfuSe prefix does not match its contents: .*; here the element at byte [0-9]+ ends at byte [0-9]+, past the end of its target at byte [0-9]+\. Make the file again with a DfuSe tool\.$
too large|huge.dfu|$refused the file is 268435457 bytes long, larger than any firmware image \(at most 268435456 bytes, 256 MiB\), so it is not read\. Choose a DFU firmware file\.$
EOF

# A good file: the tip and menu as ever, and words for an offset or verb that the menu lacks.
shell tip "$work/good.dfu"
expect "tip good" 0 "$out"
shell menu "$work/good.dfu"
expect "menu good" 0 "$out"
items=$(($(printf '%s\n' "$out" | wc -l) - 1))
shell invoke "$work/good.dfu" 99
expect "invoke offset 99" 1 "0x80070057" "has no command at offset 99: its offsets run from 0 to $((items - 1)) "
shell invoke "$work/good.dfu" open
expect "invoke verb" 1 "0x80070057" "^dfushell: the handler has no verb strings: choose a command by its offset"

# The handler's folder without its wizard, then without its engine, then without the DLL itself.
mkdir "$work/copy"
cp "$BIN/Pellarin.DLL" "$BIN/Ostrel.dll" "$work/copy/"
register "$work/copy"
shell menu "$work/good.dfu"
expect "no wizard" 0 "0x00000000" "the upgrade wizard Quenwick.exe is not in $(win_regex "$work/copy/") beside Pellarin.DLL.*Build again with ./run build\.$"
rm "$work/copy/Ostrel.dll"
shell tip "$work/good.dfu"
expect "no engine" 1 "" "^dfushell: the info-tip handler in .*Pellarin.DLL could not be loaded: the firmware engine Ostrel.dll, which it needs, is not beside it\." '^0x[0-9A-F]{8}$'
rm "$work/copy/Pellarin.DLL"
shell tip "$work/good.dfu"
expect "no DLL" 1 "" "^dfushell: the info-tip handler is registered as .*Pellarin.DLL, but that file is not there\. Build it with ./run build, then register it again" '^0x[0-9A-F]{8}$'

# Nothing registered: how to register, and the class-not-registered code.
cp "$BIN/Pellarin.DLL" "$BIN/Ostrel.dll" "$work/copy/"  # regsvr32 /u loads the DLL
"$WINE" regsvr32 /s /u "$(win "$work/copy/Pellarin.DLL")" || fail "regsvr32 /u"
hint='Register Pellarin.DLL first: ./run demo, or ./run wine regsvr32 build/bin/Pellarin.DLL$'
# The unregister pass leaves the info-tip key under .dfu (the script marks it NoRemove).
shell tip "$work/good.dfu"
expect "tip unregistered" 1 "" "^dfushell: \.dfu names \{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85\} as its info-tip handler, but no in-process server is registered for that class\. $hint" '^0x80040154$'
"$WINE" reg delete 'HKCR\.dfu' /f >/dev/null 2>&1 || fail "reg delete"
shell tip "$work/good.dfu"
expect "tip never registered" 1 "" "^dfushell: no info-tip handler is registered for \.dfu files\. $hint" '^0x80040154$'
shell menu "$work/good.dfu"
expect "menu unregistered" 1 "" "^dfushell: no context-menu handler is registered for \.dfu files\. $hint" '^0x80040154$'
shell invoke "$work/good.dfu" 0
expect "invoke unregistered" 1 "" "^dfushell: no context-menu handler is registered for \.dfu files\. $hint" '^0x80040154$'

finish
