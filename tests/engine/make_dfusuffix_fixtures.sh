#!/usr/bin/env bash
# Files whose DFU suffix dfu-util's dfu-suffix wrote, and what `dfu-suffix -c`
# reads back from each: one line "file vendor product release" (hex) per file
# in manifest.txt. Runs natively; the engine's test reads them under Wine.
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
