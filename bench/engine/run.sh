#!/usr/bin/env bash
# The firmware engine's speed (validation against a plain read of the same
# file, in the same run) and the size of every DLL the shell loads.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program engine engine_bench.exe

"$WINE" "$BIN/engine_bench.exe" "${ENGINE_BENCH_ROUNDS:-15}"

echo "DLL sizes (goal: under 300 KiB each)"
shopt -s nullglob nocaseglob
for f in "$BIN"/*.dll; do
    # The tests' winusb.dll lies beside the products; the shell never loads it.
    [ "$(basename "${f,,}")" != winusb.dll ] || continue
    size=$(stat -c %s "$f")
    awk -v n="$(basename "$f")" -v s="$size" 'BEGIN { printf "  %-16s %7.1f KiB\n", n, s / 1024 }'
done
