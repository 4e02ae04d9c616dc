#!/usr/bin/env bash
# The demo's two sample firmware files, made in FOLDER; prints their paths,
# the plain file first, then the DfuSe file.
# usage: make_samples.sh FOLDER
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$1"
PLAIN="$1/HM-20 application.dfu"
DFUSE="$1/HM-20 bootloader (DfuSe).dfu"
# A plain DFU file: firmware bytes with the standard suffix (vendor, product, release, CRC).
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 37 + 11) & 0xFF for i in range(6144)))' >"$PLAIN"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0105 -a "$PLAIN" >/dev/null
# A DfuSe file whose one target is named: the name is the firmware's description.
python3 "$ROOT/tools/make_dfuse.py" "$DFUSE" "Halvik Marivex HM-20 bootloader 2.1" \
        --vid 0x1209 --pid 0x2002 --release 0x0210
printf '%s\n' "$PLAIN" "$DFUSE"
