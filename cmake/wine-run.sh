#!/usr/bin/env bash
# ctest's emulator: runs one Windows program in the run's prefix (WINEPREFIX from ./run).
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec /usr/lib/wine/wine64 "$@"
