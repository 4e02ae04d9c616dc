#!/usr/bin/env bash
# Files whose DFU suffix dfu-util's dfu-suffix wrote, and what `dfu-suffix -c`
# reads back from each: one line "file vendor product release" (hex) per file
# in manifest.txt. Then files with the boot prefix that dfu-prefix writes, one
# line "file vendor product release crc-start" each in prefixed.txt. Runs
# natively; the engine's test reads them under Wine.
set -euo pipefail

out=${1:?usage: make_dfusuffix_fixtures.sh OUT_DIR}
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# Payloads: nothing, every byte value, text, and one beyond two read blocks.
: > empty.bin
for i in $(seq 0 255); do printf "\\$(printf %03o "$i")"; done > bytes.bin
seq 1 2000 > text.bin && truncate -s 5000 text.bin
seq 1 900000 > large.bin && truncate -s $((3 * 1024 * 1024 + 5)) large.bin

add() {  # file, then dfu-suffix options
    local f=$1; shift
    dfu-suffix "$@" -a "$f" > /dev/null
}
add empty.bin
add bytes.bin -v 0x1209 -p 0x2001 -d 0x2200
add text.bin -v 0x1209 -p 0x2002 -d 0x0001 -S 0x011a
add large.bin -v 0x1209 -p 0x2001 -d 0x0000

field() { sed -n "s/^$1:[[:space:]]*0x//p" <<< "$2"; }
for f in empty.bin bytes.bin text.bin large.bin; do
    report=$(dfu-suffix -c "$f")
    vendor=$(field "Vendor ID" "$report")
    product=$(field "Product ID" "$report")
    release=$(field "BCD device" "$report")
    [ -n "$vendor" ] && [ -n "$product" ] && [ -n "$release" ] || { echo "cannot read dfu-suffix -c on $f:"; echo "$report"; exit 1; }
    echo "$f $vendor $product $release" >> manifest.txt
done
cat manifest.txt

# Boot prefixes (the LPC kind, 16 bytes) as dfu-prefix -L writes them, on a file with our own IDs. Put before a
# file after its suffix, as some real firmware ships: the suffix's CRC covers
# the bytes after the prefix only (crc-start 16), and dfu-suffix -c refuses
# the file. Added by dfu-prefix itself, which writes the suffix again over the
# whole file (crc-start 0).
seq 1 700 > lpc.bin   # 2 kiB and a part: 6 blocks
truncate -s 1024 lpc-1024.bin
printf 'boot image' | dd of=lpc-1024.bin conv=notrunc status=none   # exactly 2 blocks
for name in lpc lpc-1024; do
    add "$name.bin" -v 0x1209 -p 0x20b1 -d 0x0100
    report=$(dfu-suffix -c "$name.bin")
    numbers="$(field "Vendor ID" "$report") $(field "Product ID" "$report") $(field "BCD device" "$report")"
    cp "$name.bin" "$name-crc-over-all.dfu"
    dfu-prefix -L -a "$name-crc-over-all.dfu" > /dev/null
    cat <(head -c 16 "$name-crc-over-all.dfu") "$name.bin" > "$name-after-suffix.dfu"
    # dfu-prefix reads its own prefix in both, and takes it off the second
    # to leave exactly the file that dfu-suffix wrote.
    for f in "$name-crc-over-all.dfu" "$name-after-suffix.dfu"; do
        # Read whole before matching: grep -q stops early, and with pipefail
        # dfu-prefix's broken pipe would fail the check at random.
        report=$(dfu-prefix -L -c "$f" 2>/dev/null) || true
        grep -q 'LPC DFU prefix' <<< "$report" || { echo "dfu-prefix finds no prefix in $f"; exit 1; }
    done
    cp "$name-after-suffix.dfu" "$name-unprefixed.dfu"
    dfu-prefix -L -D "$name-unprefixed.dfu" > /dev/null 2>&1
    cmp -s "$name-unprefixed.dfu" "$name.bin" || { echo "dfu-prefix -D on $name-after-suffix.dfu is not $name.bin"; exit 1; }
    rm "$name-unprefixed.dfu"
    echo "$name-after-suffix.dfu $numbers 16" >> prefixed.txt
    echo "$name-crc-over-all.dfu $numbers 0" >> prefixed.txt
done
cat prefixed.txt
