#!/usr/bin/env bash
# bin/dfusim on its pseudo-terminal, driven by the natively built host
# (pty_download): what the device received equals the firmware, its report
# shows no request out of place, and a device that falls silent ends the run
# with code 5 within seconds. Usage: dfusim_test.sh BIN_DIR PTY_DOWNLOAD
set -uo pipefail
BIN=$1
HOST=$2
work=$(mktemp -d)
sim=
cleanup() {
    [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail=0

# start_sim NAME OPTIONS...: the device, its terminal's path in $pty.
start_sim() {
    local name=$1; shift
    "$BIN/dfusim" --flash "$work/$name.flash" --report "$work/$name.report" "$@" >"$work/$name.pty" &
    sim=$!
    for _ in $(seq 100); do [ -s "$work/$name.pty" ] && break; sleep 0.05; done
    pty=$(head -1 "$work/$name.pty")
    [ -e "$pty" ] || { echo "FAIL $name: dfusim printed no terminal"; fail=1; }
}
stop_sim() { kill "$sim"; wait "$sim"; sim=; }

# check NAME KIND EXPECTED_CODE OPTIONS...
check() {
    local name=$1 kind=$2 want=$3; shift 3
    start_sim "$name" "$@"
    local t0=$SECONDS
    timeout 30 "$HOST" "$pty" "$kind" "$work/$name.firmware" >"$work/$name.out"
    local code=$?
    stop_sim
    if [ "$code" != "$want" ]; then
        echo "FAIL $name: exit code $code, expected $want: $(cat "$work/$name.out")"; fail=1; return
    fi
    if [ "$want" = 0 ] && ! cmp -s "$work/$name.firmware" "$work/$name.flash"; then
        echo "FAIL $name: the device's flash differs from the firmware"; fail=1
    fi
    if ! grep -qx 'violations 0' "$work/$name.report"; then
        echo "FAIL $name: requests out of place:"; grep violation "$work/$name.report"; fail=1
    fi
    echo "ok $name: code $code in $((SECONDS - t0)) s: $(cat "$work/$name.out")"
}

check plain plain 0
check plain-busy plain 0 --poll-ms 2 --busy 1
check dfuse dfuse 0 --dfuse
check silent plain 5 --silent-after 20
check errwrite plain 4 --fail-status 3 --fail-at-block 4
if grep -q 'manifested yes' "$work/silent.report"; then echo "FAIL silent: the device manifested"; fail=1; fi

# A bad option is refused with status 2.
"$BIN/dfusim" --no-such-option >/dev/null 2>&1
[ $? = 2 ] || { echo "FAIL: a bad option was not refused"; fail=1; }
exit $fail
