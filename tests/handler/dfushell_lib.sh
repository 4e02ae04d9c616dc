# Sourced by the dfushell test scripts: the Wine environment, a scratch
# folder, the prefix's registration of Pellarin.DLL (whatever it was, it is put
# back at exit), and running dfushell with checks on what it prints.
# Set BIN (the folder of dfushell.exe) first.
. "$(dirname "${BASH_SOURCE[0]}")/../../cmake/wine-env.sh"
work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Ends the script: 1 when any check failed.
finish() {
    [ "$failures" -eq 0 ] || exit 1
    echo "ok"
}
# The Windows path of a Linux path, whether or not the file exists.
win() { printf 'Z:%s' "${1//\//\\}"; }
# The same, written as a regular expression (backslashes doubled).
win_regex() { win "$1" | sed 's/\\/\\\\/g'; }

server='HKCR\CLSID\{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}\InprocServer32'
registered() { "$WINE" reg query "$server" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^    .*    REG_SZ    //p' || true; }
previous=$(registered)
restore() {
    local now
    now=$(registered)
    [ -n "$now" ] && "$WINE" regsvr32 /s /u "$now" >/dev/null 2>&1 || true
    [ -n "$previous" ] && "$WINE" regsvr32 /s "$previous" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap restore EXIT
# Registers the Pellarin.DLL in the folder (any earlier registration taken off first).
register() {
    local now
    now=$(registered)
    [ -n "$now" ] && "$WINE" regsvr32 /s /u "$now" >/dev/null 2>&1
    "$WINE" regsvr32 /s "$(win "$1/Pellarin.DLL")" || { echo "FAIL: regsvr32 $1" >&2; exit 1; }
}

# shell COMMAND FILE [ARGS]: runs dfushell; sets rc, out (stdout) and err (stderr).
shell() {
    local command=$1 file=$2
    shift 2
    rc=0
    "$WINE" "$BIN/dfushell.exe" "$command" "$(win "$file")" "$@" >"$work/out" 2>"$work/err" || rc=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

# expect CASE RC STDOUT STDERR_REGEX...: stderr holds exactly one line per regex, each matching in turn.
expect() {
    local name=$1 want_rc=$2 want_out=$3
    shift 3
    [ "$rc" -eq "$want_rc" ] || fail "$name: exit code $rc, not $want_rc (stderr: $err)"
    [ "$out" = "$want_out" ] || fail "$name: stdout '$out', not '$want_out'"
    local lines=0
    [ -z "$err" ] || lines=$(printf '%s\n' "$err" | wc -l)
    [ "$lines" -eq $# ] || fail "$name: $lines stderr lines, not $#: $err"
    local i=1
    for pattern in "$@"; do
        printf '%s\n' "$err" | sed -n "${i}p" | grep -Eq -- "$pattern" || fail "$name: stderr line $i does not match /$pattern/: $err"
        i=$((i + 1))
    done
}
