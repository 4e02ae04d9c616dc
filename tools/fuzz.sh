#!/usr/bin/env bash
# Runs the fuzz targets (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer;
# built by CMake in the fuzz tree, fuzz/CMakeLists.txt: `./run build` or
# `./run fuzz`), each for a bounded time from its seed corpus. With --seeds it
# only runs each seed corpus through each target once (what the test suite does).
# The targets are those with a seed corpus, fuzz/corpus/NAME: NAME_fuzz.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${FUZZ_BUILD:-$ROOT/build/fuzz}
MODE=time
SECONDS_EACH=60
case "${1:-}" in
    --seeds) MODE=seeds ;;
    "") ;;
    *) SECONDS_EACH=$1 ;;
esac

status=0
for corpus in "$ROOT"/fuzz/corpus/*/; do
    corpus=${corpus%/}
    name=$(basename "$corpus")
    bin="$OUT/bin/${name}_fuzz"
    if [ ! -x "$bin" ]; then
        echo "== $name: no fuzz target $bin; ./run build (or ./run fuzz) builds the fuzz tree" >&2
        status=1
        continue
    fi
    if [ "$MODE" = seeds ]; then
        echo "== $name: seed corpus"
        "$bin" -runs=0 "$corpus" 2>&1 | grep -E '^CRC paths run|DONE|^Done' || status=1
        # Regression inputs found by fuzzing, if any.
        if [ -d "$ROOT/fuzz/regressions/$name" ]; then
            "$bin" "$ROOT/fuzz/regressions/$name"/* 2>&1 | tail -1 || status=1
        fi
    else
        work="$OUT/corpus-$name"
        mkdir -p "$work"
        echo "== $name: ${SECONDS_EACH}s"
        log="$OUT/$name.log"
        if "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
                -artifact_prefix="$OUT/$name-" "$work" "$corpus" >"$log" 2>&1; then
            done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1)
            execs=$(echo "$done_line" | awk '{print $2}')
            secs=$(echo "$done_line" | awk '{print $5}')
            rate=$(( ${execs:-0} / (${secs:-1} > 0 ? ${secs:-1} : 1) ))
            echo "   no crash, hang or sanitizer report; ${execs:-?} executions, ${rate} exec/s"
            grep -E '^CRC paths run' "$log" | head -1 | sed 's/^/   /' || true
        else
            echo "   FAILED: see $log and $OUT/$name-*"
            tail -30 "$log"
            status=1
        fi
    fi
done
exit $status
