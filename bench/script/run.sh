#!/usr/bin/env bash
# The registry script interpreter against the platform's own tools, on a
# generated tree of 10,000 keys four levels deep (10, 100, 1000 and 8890 keys
# per level), each with a default value and one named value:
#   register:   regscript.exe FILE      vs  regedit /s FILE.reg (the same tree)
#   unregister: regscript.exe FILE /u   vs  reg delete KEY /f
# Each pass is printed as a ratio of times measured in this run (best of
# ROUNDS rounds); 1.0 or less means no slower than the platform.
# Usage: bench/script/run.sh BUILD_DIR (as `./run bench` calls it, with its WINEPREFIX)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
ROUNDS=${ROUNDS:-5}
KEY='HKEY_CURRENT_USER\Software\PellarinBench'
need_program script regscript.exe
REGSCRIPT="$BIN/regscript.exe"

bench_cleanup() { "$WINE" reg delete "$KEY" /f >/dev/null 2>&1 || true; }
make_work script

awk -v rgs="$work/tree.rgs" -v reg="$work/tree.reg" -v root="$KEY" '
function tabs(n,    s) { s = ""; while (n-- > 0) s = s "\t"; return s }
function open_key(depth, name, path) {
    n++
    printf "%s%s = s '\''default %d'\''\r\n%s{\r\n%s\tval Named = s '\''named %d'\''\r\n", \
        tabs(depth), name, n, tabs(depth), tabs(depth), n > rgs
    printf "[%s%s]\r\n@=\"default %d\"\r\n\"Named\"=\"named %d\"\r\n\r\n", root, path, n, n > reg
}
function close_key(depth) { printf "%s}\r\n", tabs(depth) > rgs }
BEGIN {
    n = 0
    printf "Windows Registry Editor Version 5.00\r\n\r\n[%s]\r\n\r\n", root > reg
    printf "HKCU\r\n{\r\n\tNoRemove Software\r\n\t{\r\n\t\tPellarinBench\r\n\t\t{\r\n" > rgs
    for (a = 0; a < 10; a++) {
        open_key(3, "a" a, "\\a" a)
        for (b = 0; b < 10; b++) {
            open_key(4, "b" b, "\\a" a "\\b" b)
            for (c = 0; c < 10; c++) {
                open_key(5, "c" c, "\\a" a "\\b" b "\\c" c)
                if (a * 100 + b * 10 + c < 889)
                    for (d = 0; d < 10; d++) {
                        open_key(6, "d" d, "\\a" a "\\b" b "\\c" c "\\d" d)
                        close_key(6)
                    }
                close_key(5)
            }
            close_key(4)
        }
        close_key(3)
    }
    printf "\t\t}\r\n\t}\r\n}\r\n" > rgs
    if (n != 10000) { print "generated " n " keys" > "/dev/stderr"; exit 1 }
}' </dev/null

RGS=$(winpath "$work/tree.rgs")
REG=$(winpath "$work/tree.reg")

now() { date +%s%N; }
# Runs a command and prints its time in nanoseconds; fails the bench on failure.
timed() {
    local t0 t1
    t0=$(now)
    "$@" >/dev/null 2>&1 || { echo "script bench: failed: $*" >&2; exit 1; }
    t1=$(now)
    echo $((t1 - t0))
}
keys_now() { "$WINE" reg query "$KEY" /s 2>/dev/null | grep -c '^HKEY_' || true; }
min() { local m=$1; shift; for v in "$@"; do [ "$v" -lt "$m" ] && m=$v; done; echo "$m"; }

"$WINE" reg delete "$KEY" /f >/dev/null 2>&1 || true
reg_in=(); reg_out=(); rs_in=(); rs_out=()
for ((r = 0; r < ROUNDS; r++)); do
    reg_in+=("$(timed "$WINE" regedit /s "$REG")")
    [ "$r" -eq 0 ] && imported=$(keys_now)
    reg_out+=("$(timed "$WINE" reg delete "$KEY" /f)")
    rs_in+=("$(timed "$WINE" "$REGSCRIPT" "$RGS")")
    [ "$r" -eq 0 ] && [ "$(keys_now)" -ne "$imported" ] && { echo "script bench: regscript made $(keys_now) keys, regedit $imported" >&2; exit 1; }
    rs_out+=("$(timed "$WINE" "$REGSCRIPT" "$RGS" /u)")
    [ "$r" -eq 0 ] && [ "$(keys_now)" -ne 0 ] && { echo "script bench: regscript /u left $(keys_now) keys" >&2; exit 1; }
done

awk -v a="$(min "${rs_in[@]}")" -v b="$(min "${reg_in[@]}")" -v c="$(min "${rs_out[@]}")" -v d="$(min "${reg_out[@]}")" 'BEGIN {
    printf "script: register 10,000 keys    %6.3f s vs regedit /s     %6.3f s  ratio %.2f\n", a / 1e9, b / 1e9, a / b
    printf "script: unregister 10,000 keys  %6.3f s vs reg delete /f  %6.3f s  ratio %.2f\n", c / 1e9, d / 1e9, c / d
}'
