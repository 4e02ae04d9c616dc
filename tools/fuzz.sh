#!/usr/bin/env bash
# Builds the fuzz targets natively with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed
# corpus. With --seeds it only runs each seed corpus through each target once
# (what the test suite does).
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
mkdir -p "$OUT"
CXX=${CXX:-clang++}
FLAGS=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -I"$ROOT/src" -I"$ROOT/fuzz")

# target name -> sources
declare -A SOURCES
SOURCES[dfu_parser]="fuzz/dfu_parser_fuzz.cpp src/engine/dfu_parser.cpp src/engine/dfu_crc32.cpp"
for extra in "$ROOT"/fuzz/*.targets; do
    [ -f "$extra" ] || continue
    while read -r name srcs; do
        [ -n "$name" ] && [ "${name:0:1}" != "#" ] && SOURCES[$name]="$srcs"
    done < "$extra"
done

status=0
for name in $(printf '%s\n' "${!SOURCES[@]}" | sort); do
    bin="$OUT/${name}_fuzz"
    srcs=()
    for s in ${SOURCES[$name]}; do srcs+=("$ROOT/$s"); done
    newest=$(ls -t "${srcs[@]}" "$0" 2>/dev/null | head -1)
    if [ ! -x "$bin" ] || [ "$newest" -nt "$bin" ]; then
        "$CXX" "${FLAGS[@]}" "${srcs[@]}" -o "$bin"
    fi
    corpus="$ROOT/fuzz/corpus/$name"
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
