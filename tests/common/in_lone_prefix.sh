#!/usr/bin/env bash
# Runs one test in a Wine session of its own: a fresh copy of Wine's clean
# prefix with its own wineserver and services, so that what the test does to
# its session (ends it, restarts it, installs into it, makes its folders
# impossible, changes its locale) meets no other test, and it runs beside
# them. With --own-display, also on an X server of its own: for keys typed
# through X, which go to whatever window has the display's focus.
# usage: in_lone_prefix.sh [--own-display] NAME COMMAND [ARGS...]
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

if [ "${1:-}" = --own-display ]; then
    shift
    exec xvfb-run -a -s "-screen 0 1024x768x24" bash "${BASH_SOURCE[0]}" "$@"
fi
NAME=${1:?usage: in_lone_prefix.sh [--own-display] NAME COMMAND [ARGS...]}
shift

. "$ROOT/cmake/wine-env.sh"
. "$ROOT/cmake/wine-session.sh"
LONE=$(dirname "$PELLARIN_CLEAN_PREFIX")/lone-prefixes/$NAME

end_lone() {
    if [ -d "$LONE" ]; then
        WINEPREFIX=$LONE "$WINESERVER" -k </dev/null >/dev/null 2>&1
        WINEPREFIX=$LONE "$WINESERVER" -w </dev/null >/dev/null 2>&1
        rm -rf "$LONE"
    fi
}
# What an earlier run that was killed left behind.
end_lone
copy_clean_prefix "$LONE"
export WINEPREFIX=$LONE
trap end_lone EXIT
trap 'exit 143' TERM INT
launch_wineserver

# Not exec: the session ends after the test, whatever its end.
"$@"
