#!/usr/bin/env bash
# The desktop of a Wine session that ./run starts is the desktop keeper's: it
# is there from the start, holds none of our streams, and a program that
# shows a window leaves nothing holding its output once it has ended (the
# desktop's process, started by the first program with a window, would keep
# that program's output open for as long as the session used the desktop).
# Run by ctest through in_lone_prefix.sh, so the session is fresh.
# usage: desktop_keeper_test.sh BIN
set -uo pipefail
BIN=$(cd "${1:?usage: desktop_keeper_test.sh BIN}" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ROOT/cmake/wine-env.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run (./run test does)" >&2; exit 1; }

# The processes of this session that have PATH open (as a stream or not).
holders() {
    local p f
    for p in /proc/[0-9]*; do
        grep -qz "^WINEPREFIX=$WINEPREFIX\$" "$p/environ" 2>/dev/null || continue
        for f in "$p"/fd/*; do
            [ "$(readlink "$f" 2>/dev/null)" = "$1" ] && { tr '\0' ' ' <"$p/cmdline"; echo; break; }
        done
    done
}
desktop() {
    local p
    for p in $(pgrep -f 'explorer.exe /desktop'); do
        grep -qz "^WINEPREFIX=$WINEPREFIX\$" "/proc/$p/environ" 2>/dev/null && echo "$p"
    done
}

# The desktop stays: Wine's own desktop process ends a second after its last
# window, and the keeper's window never goes.
sleep 3
d=$(desktop)
[ -n "$d" ] || fail "no desktop three seconds after the session started"
for p in $d; do
    for s in 0 1 2; do
        case "$(readlink "/proc/$p/fd/$s")" in /dev/null) ;; *) fail "the desktop's stream $s is $(readlink "/proc/$p/fd/$s")" ;; esac
    done
done

# A window shown: while it is up, only the programs that were given the
# streams hold them (the probe and the wizard), not the desktop; once they
# have ended, nothing does.
head -c 2000 /dev/urandom >"$work/fw.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -a "$work/fw.dfu" >/dev/null
"$WINE" "$BIN/quenwick_pages_probe.exe" "$BIN/Quenwick.exe" /download "Z:${work//\//\\}\\fw.dfu" -- \
    page="Check the firmware file" pause=1000 click=105 gone </dev/null >"$work/out.txt" 2>"$work/err.txt" &
probe=$!
for _ in $(seq 1 100); do grep -q '^page' "$work/out.txt" 2>/dev/null && break; sleep 0.1; done
grep -q '^page' "$work/out.txt" || fail "the wizard's page did not show: $(cat "$work/out.txt")"
h=$(holders "$work/err.txt")
grep -qi 'explorer' <<<"$h" && fail "while the wizard shows, its output is held by the desktop: $h"
wait "$probe"
grep -q '^exit: ' <(tr -d '\r' <"$work/out.txt") || fail "the wizard did not close: $(cat "$work/out.txt")"
for f in out.txt err.txt; do
    h=$(holders "$work/$f")
    [ -z "$h" ] || fail "after the wizard ended, $f is still held by: $h"
done

[ "$failures" -eq 0 ] || exit 1
echo "ok"
