#!/usr/bin/env bash
# QueryContextMenu with 32 serial ports present, as a ratio to the engine's
# validation of the same file alone. Run by ./run bench with the build folder
# as $1 (wineserver and prefix already up).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program menu menu_bench.exe
make_work menu

make_dfu bench.dfu 65536

"$WINE" "$BIN/menu_bench.exe" "$(winpath "$work/bench.dfu")" "${MENU_BENCH_ROUNDS:-15}"
