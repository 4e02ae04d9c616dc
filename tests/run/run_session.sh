#!/usr/bin/env bash
# ./run session: a port added under HKLM\HARDWARE in one ./run command is still
# there for the next, since both join the session; each misuse (start twice,
# stop with none) gets a sentence and changes nothing; stop ends the session,
# and commands then end their own Wine sessions again. In a prefix of its own
# (kept in the build folder), not the tests' running one.
# usage: run_session.sh SOURCE_FOLDER BUILD_FOLDER
set -euo pipefail
RUN=$1/run
export BUILD=$2
export WINEPREFIX=$BUILD/session-test/wineprefix
. "$1/cmake/wine-env.sh"
# prefix_server_pid: the pid of the wineserver serving the prefix, if any.
. "$1/cmake/wine-session.sh"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
trap '"$RUN" session stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -p "$WINEPREFIX"

# run_ok NAME RC_WANTED PATTERN ARGS...: ./run ARGS; its exit code, and the pattern (if any) in its output.
run_ok() {
    local name=$1 want=$2 pattern=$3 rc=0
    shift 3
    "$RUN" "$@" >"$work/out" 2>&1 </dev/null || rc=$?
    [ "$rc" -eq "$want" ] || fail "$name: exit code $rc, not $want: $(cat "$work/out")"
    [ -z "$pattern" ] || grep -Eq -- "$pattern" "$work/out" || fail "$name: no /$pattern/ in: $(cat "$work/out")"
}

head -c 2000 /dev/urandom >"$work/fw.dfu"
dfu-suffix -a "$work/fw.dfu" >/dev/null

"$RUN" session stop >/dev/null 2>&1 || true
run_ok "stop with none" 1 '^session: no session is running for .*; nothing to stop\.$' session stop
run_ok "start" 0 '^session: started for ' session start
pid=$(prefix_server_pid) || fail "no wineserver after session start"
run_ok "start again" 1 '^session: a session is already running for .*; \./run session stop ends it\.$' session start
[ "$(prefix_server_pid)" = "$pid" ] || fail "start again changed the wineserver"

run_ok "reg add" 0 'completed successfully' wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\MyPort' /d COM5 /f
run_ok "regsvr32" 0 '' wine regsvr32 /s "$BUILD/bin/Pellarin.DLL"
run_ok "menu in the session" 0 $'\tDownload to Halvik Marivex via COM5\t' wine dfushell.exe menu "$work/fw.dfu"
[ "$(prefix_server_pid)" = "$pid" ] || fail "a ./run command ended the session or started another wineserver"

run_ok "stop" 0 '^session: stopped' session stop
! prefix_server_pid >/dev/null || fail "a wineserver still runs after session stop"
# HARDWARE is volatile: the next command's own session has no COM5, and ends with the command.
"$RUN" wine dfushell.exe menu "$work/fw.dfu" >"$work/out" 2>&1 </dev/null || fail "menu without a session: $(cat "$work/out")"
! grep -q 'COM5' "$work/out" || fail "COM5 outlived the session: $(cat "$work/out")"
! prefix_server_pid >/dev/null || fail "a command without a session left its wineserver running"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
