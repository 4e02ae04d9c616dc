# Sourced by every bench/<name>/run.sh, whose $1 is the build folder (./run
# bench has built it and started the prefix's wineserver). Gives BUILD, BIN,
# the Wine environment (WINE, winpath, the prefix) and the helpers below.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
BIN=$BUILD/bin
. "$ROOT/cmake/wine-env.sh"

# Fails the benchmark NAME unless its program is built.
need_program() {  # NAME PROGRAM
    [ -f "$BIN/$2" ] || { echo "$1 bench: $BIN/$2 is not built" >&2; exit 1; }
}

# A fresh folder $work under the build tree, removed when the script ends;
# a function bench_cleanup, if the script defines one, runs first.
make_work() {  # NAME
    work=$(mktemp -d "$BUILD/bench-$1.XXXXXX")
    trap _bench_exit EXIT
}
_bench_exit() {
    if declare -F bench_cleanup >/dev/null; then bench_cleanup || true; fi
    rm -rf "$work"
}

# $work/FILE: SIZE random bytes of firmware with a standard DFU suffix
# (vendor, product, release), as dfu-suffix writes it.
make_dfu() {  # FILE SIZE
    head -c "$2" /dev/urandom >"$work/$1"
    dfu-suffix -v 0x1209 -p 0x2001 -d 0x0100 -a "$work/$1" >/dev/null
}
