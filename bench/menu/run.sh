#!/usr/bin/env bash
# QueryContextMenu with 32 serial ports and 100 simulated USB boards present,
# as a ratio to the engine's validation of the same file alone. Run by
# ./run bench with the build folder as $1 (wineserver and prefix already up).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program menu menu_bench.exe
need_program menu usb_registrar.exe
make_work menu

make_dfu bench.dfu 65536

# The boards: DFU mode, our vendor ID, a product of the benchmark's own.
BOARDS=${MENU_BENCH_BOARDS:-100}
boards() {  # add|remove
    "$WINE" "$BIN/usb_registrar.exe" "$1" --count "$BOARDS" --product 20BE --serial MENUBENCH \
        --name "Bench Board" --location "Port_#0001.Hub" --protocol 2 >/dev/null
}
bench_cleanup() { boards remove || true; }
boards add

"$WINE" "$BIN/menu_bench.exe" "$(winpath "$work/bench.dfu")" "${MENU_BENCH_ROUNDS:-15}"
