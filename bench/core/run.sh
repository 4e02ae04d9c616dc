#!/usr/bin/env bash
# The info tip on a 256 KiB and a 64 MiB DFU file, each as a ratio to one plain
# read of the same file; loading Pellarin.DLL and its first tip in fresh shell
# hosts, against loading Ostrel.dll alone; the shell's whole round on a 1 KiB
# file against one plain open, read and close of it. Run by
# ./run bench with the build folder as $1 (prefix and wineserver already up).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program core core_bench.exe
make_work core

make_dfu small.dfu 1024
make_dfu medium.dfu $((256 * 1024))
make_dfu large.dfu $((64 * 1024 * 1024))

"$WINE" "$BIN/core_bench.exe" "$(winpath "$work/medium.dfu")" "$(winpath "$work/large.dfu")" \
    "$(winpath "$work/small.dfu")" "${CORE_BENCH_ROUNDS:-15}"
