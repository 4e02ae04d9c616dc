#!/usr/bin/env bash
# The info tip on a 256 KiB and a 64 MiB DFU file, each as a ratio to one plain
# read of the same file, and the shell's whole round per second. Run by
# ./run bench with the build folder as $1 (prefix and wineserver already up).
set -euo pipefail
BUILD=$1
WINE=/usr/lib/wine/wine64
work=$(mktemp -d "$BUILD/bench-core.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Firmware with a standard DFU suffix (vendor, product, release), as dfu-suffix writes it.
make_dfu() {
    head -c "$2" /dev/urandom >"$work/$1"
    dfu-suffix -v 0x1d50 -p 0x6089 -d 0x0100 -a "$work/$1" >/dev/null
}
make_dfu small.dfu 1024
make_dfu medium.dfu $((256 * 1024))
make_dfu large.dfu $((64 * 1024 * 1024))

win() { printf 'Z:%s' "${1//\//\\}"; }
"$WINE" "$BUILD/bin/core_bench.exe" "$(win "$work/medium.dfu")" "$(win "$work/large.dfu")" \
    "$(win "$work/small.dfu")" "${CORE_BENCH_ROUNDS:-15}"
