#!/usr/bin/env bash
# The long stress run: 8 threads x 20,000 rounds, with handle and memory figures.
# The program is tests/dll's; its test runs the short form.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program stress stress.exe

echo "== stress: 8 threads x 20000 rounds"
"$WINE" "$BIN/stress.exe" 8 20000
