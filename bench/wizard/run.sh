#!/usr/bin/env bash
# The wizard's download protocol: bytes on the serial line per firmware byte,
# and the host core's own cost per MiB against the in-process simulated
# device, as a ratio to bare link round trips in the same run. Run by
# ./run bench with the build folder as $1.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program wizard wizard_bench.exe

"$WINE" "$BIN/wizard_bench.exe" "${WIZARD_BENCH_ROUNDS:-5}"

# The download over a pseudo-terminal against the same requests sent bare.
bash "$(dirname "${BASH_SOURCE[0]}")/pty.sh" "$1"
