# The simulated device on COM5 for the wizard's end-to-end scripts, sourced
# after BIN is set: a fresh device per case, its flash and report in $work,
# and failures counted so that a script reports every one before it exits.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ROOT/cmake/wine-env.sh"
DFUSIM=${DFUSIM:-$BIN/dfusim}
work=$(mktemp -d)
# The port: COM5, or the one QUENWICK_COM names (com6, ...) for a script
# that runs beside the others; PORT is its name as the wizard takes it.
port=$WINEPREFIX/dosdevices/${QUENWICK_COM:-com5}
PORT=${QUENWICK_COM:-com5}
PORT=${PORT^^}
# The board's name in its copies and series: its serial number, SIM_SERIAL,
# where the script gives its device one (see start_sim).
BOARD="1209-2001${SIM_SERIAL:+ serial $SIM_SERIAL}"
# in_group NAME: a script run for GROUP (none: all of them) takes NAME's cases.
in_group() { [ -z "${GROUP:-}" ] || [ "$GROUP" = "$1" ]; }
sim=
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
stop_sim() {
    if [ -n "$sim" ]; then kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; fi
    sim=
}
# A script that leaves more behind defines cleanup_more.
cleanup() {
    stop_sim
    if declare -F cleanup_more >/dev/null; then cleanup_more; fi
    rm -f "$port"
    rm -rf "$work"
}
trap cleanup EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }

# start_sim [dfusim options]: a fresh device on COM5; its flash and report
# are written to $work/flash.bin and $work/report.txt when it stops. With
# SIM_SERIAL set, the device has that serial number: a board of the script's
# own, whose copies and series no other script's downloads touch.
start_sim() {
    stop_sim
    rm -f "$work/flash.bin" "$work/report.txt" "$work/pty"
    "$DFUSIM" --link "$port" --flash "$work/flash.bin" --report "$work/report.txt" \
        ${SIM_SERIAL:+--serial-number "$SIM_SERIAL"} "$@" >"$work/pty" 2>"$work/sim.err" &
    sim=$!
    for _ in $(seq 1 50); do [ -s "$work/pty" ] && break; sleep 0.1; done
    [ -s "$work/pty" ] || fail "dfusim did not start: $(cat "$work/sim.err")"
}

# forget_series BOARD...: ends what earlier runs left open on these boards
# ("1209-2001", "1209-2001 serial A1"): a download that changed one and did
# not finish opens a series that the next download's sentences speak of, and
# the prefix outlives a test run.
forget_series() {
    local b
    for b in "$@"; do rm -f "$WINEPREFIX"/drive_c/users/*/AppData/Local/Pellarin/Backups/"$b series.txt"; done
}
