#!/usr/bin/env bash
# The firmware engine's speed (validation against a plain read of the same
# file, in the same run) and the size of every DLL the shell loads.
set -euo pipefail
build=${1:?usage: engine.sh BUILD_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

[ -f "$build/bin/engine_bench.exe" ] || { echo "engine.sh: $build/bin/engine_bench.exe is not built" >&2; exit 1; }
"$root/cmake/wine-run.sh" "$build/bin/engine_bench.exe"

echo "DLL sizes (goal: under 300 KiB each)"
shopt -s nullglob nocaseglob
for f in "$build"/bin/*.dll; do
    size=$(stat -c %s "$f")
    awk -v n="$(basename "$f")" -v s="$size" 'BEGIN { printf "  %-16s %7.1f KiB\n", n, s / 1024 }'
done
