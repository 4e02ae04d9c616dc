#!/usr/bin/env bash
# QueryContextMenu with 32 serial ports present, as a ratio to the engine's
# validation of the same file alone. Run by ./run bench with the build folder
# as $1 (wineserver and prefix already up).
set -euo pipefail
BUILD=$1
WINE=/usr/lib/wine/wine64
work=$(mktemp -d "$BUILD/bench-menu.XXXXXX")
trap 'rm -rf "$work"' EXIT

# 64 KiB of firmware with a standard DFU suffix (vendor, product, release).
head -c 65536 /dev/urandom >"$work/bench.dfu"
dfu-suffix -v 0x1d50 -p 0x6089 -d 0x0100 -a "$work/bench.dfu" >/dev/null

"$WINE" "$BUILD/bin/menu_bench.exe" "Z:${work//\//\\}\\bench.dfu" "${MENU_BENCH_ROUNDS:-15}"
