#!/usr/bin/env bash
# The whole download of a 256 KiB image (transfer size 1024, a device never
# busy) over a pseudo-terminal against dfusim, and the same requests sent bare
# (each awaiting its reply, no host logic between) against a fresh dfusim in
# the same run; median of three of each, and their ratio (goal: <= 1.3).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program wizard quenwick_pty_bench.exe
need_program wizard dfusim
make_work wizard-pty
port=$WINEPREFIX/dosdevices/com5
sim=
bench_cleanup() {
    if [ -n "$sim" ]; then kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; fi
    rm -f "$port"
}
start_sim() {
    bench_cleanup
    rm -f "$work/pty"
    "$BIN/dfusim" --link "$port" >"$work/pty" &
    sim=$!
    for _ in $(seq 1 50); do [ -s "$work/pty" ] && break; sleep 0.1; done
}
# For dfusim's own device (its default vendor and product).
head -c $((256 * 1024)) /dev/urandom >"$work/image.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0100 -a "$work/image.dfu" >/dev/null
downloads=() bares=()
for _ in 1 2 3; do
    start_sim
    read -r _ ms n < <("$WINE" "$BIN/quenwick_pty_bench.exe" download COM5 "$(winpath "$work/image.dfu")" \
        "$(winpath "$work")\\requests.bin" | tr -d '\r')
    downloads+=("$ms")
    start_sim
    read -r _ bare _ < <("$WINE" "$BIN/quenwick_pty_bench.exe" bare COM5 "$(winpath "$work/requests.bin")" | tr -d '\r')
    bares+=("$bare")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
d=$(median "${downloads[@]}") b=$(median "${bares[@]}")
echo "wizard pty: 256 KiB, $n requests: download ${d} ms, bare round trips ${b} ms," \
     "ratio $(python3 -c "print(f'{$d / $b:.2f}')") (goal <= 1.3; runs: download ${downloads[*]}, bare ${bares[*]})"
