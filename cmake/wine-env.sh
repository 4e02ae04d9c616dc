# Sourced, not run: where Wine is and how every program of the project runs
# under it. ./run, ctest's emulator, the benchmarks, the demo and the test
# scripts all take their Wine environment from here.
# Set BUILD (the build folder) first to place the default prefix in it;
# without it the prefix is the source tree's build/wineprefix.

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

# A throwaway prefix in the build tree, so that the registry the tests change is their own.
export WINEPREFIX=${WINEPREFIX:-${BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}/wineprefix}
# Wine's own prefix, untouched by any test: the prefix above and the tests'
# sessions of their own (tests/common/in_lone_prefix.sh) are copies of it.
export PELLARIN_CLEAN_PREFIX=${PELLARIN_CLEAN_PREFIX:-$WINEPREFIX-clean}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# No Mono or Gecko downloads: the machine has no network and we need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Linux path of an existing file -> the prefix's Windows path (Z: maps /);
# anything else is printed as it is, so that options and names pass through.
winpath() {
    local a=$1
    if [ -e "$a" ]; then
        a=$(readlink -f "$a")
        printf 'Z:%s' "${a//\//\\}"
    else
        printf '%s' "$a"
    fi
}
