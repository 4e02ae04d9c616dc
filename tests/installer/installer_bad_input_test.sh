#!/usr/bin/env bash
# What the installer does with bad input, under Wine: a prefix without the
# shell's approval list, a read-only installation folder, an uninstaller run
# when nothing (or something elsewhere) is installed, and an installation
# folder whose path has spaces and apostrophes. Each gets a clear exit code
# (and message, when not silent), and the registry and the files never name
# something that is not there.
# usage: installer_bad_input_test.sh SOURCE_DIR BUILD_DIR   (WINEPREFIX as ./run sets it)
set -uo pipefail
ROOT=$1
BUILD=$2
. "$ROOT/tests/installer/installer_lib.sh"
WORK=$(mktemp -d)
READ_ONLY=()
cleanup() {
    for d in "${READ_ONLY[@]}"; do chattr -i "$d" 2>/dev/null; chmod u+w "$d" 2>/dev/null; done
    [ -f "$WORK/approved.reg" ] && ! key_exists "$APPROVED" && "$WINE" reg import "$(win_path "$WORK/approved.reg")" >/dev/null 2>&1
    restore_registration
    rm -rf "$WORK"
}
trap cleanup EXIT
step() { echo "== $*"; }

clean_start
make_packages
SETUP=$WORK/PellarinSetup.exe
DIR='C:\Program Files\Pellarin'
ODD="C:\\Program Files\\O'Brien's Tools\\Pellarin"
rm -rf "$(unix_path "$DIR")" "$(unix_path "$ODD")"
expect_nothing_installed() {  # DIR
    expect_unregistered
    expect_no_key "$UNINSTALL_KEY"
    [ -e "$(unix_path "$1")" ] && fail "$1 is there: $(ls -A "$(unix_path "$1")")"
}

step "no approval list: 1603 before anything changes"
"$WINE" reg export "$APPROVED" "$(win_path "$WORK/approved.reg")" /y >/dev/null 2>&1 ||
    fail "cannot save the approval list"
"$WINE" reg delete "$APPROVED" /f >/dev/null 2>&1
rc=$(install_exit "$SETUP")
[ "$rc" = 1603 ] || fail "install without the approval list: exit $rc, expected 1603"
expect_nothing_installed "$DIR"
expect_no_key "$APPROVED"  # the list is the shell's: never made by us

step "no approval list, over an installation: 1603, the installation stays whole"
"$WINE" reg import "$(win_path "$WORK/approved.reg")" >/dev/null 2>&1
rc=$(install_exit "$WORK/PellarinSetup-old.exe")
[ "$rc" = 0 ] || fail "install: exit $rc"
"$WINE" reg delete "$APPROVED" /f >/dev/null 2>&1
rc=$(install_exit "$SETUP")
[ "$rc" = 1603 ] || fail "upgrade without the approval list: exit $rc, expected 1603"
expect_files "$DIR" "$WORK/old/bin"
expect_value "$CLASS_KEY\\InprocServer32" "" "$DIR\\Pellarin.DLL"
expect_uninstall_entry "$DIR"

step "no approval list: uninstalling still removes everything else"
rc=$(uninstall_exit "$DIR")
[ "$rc" = 0 ] || fail "uninstall without the approval list: exit $rc"
expect_unregistered
expect_no_key "$UNINSTALL_KEY"
expect_no_key "$APPROVED"
"$WINE" reg import "$(win_path "$WORK/approved.reg")" >/dev/null 2>&1
key_exists "$APPROVED" || fail "the approval list could not be put back"
restart_prefix  # the uninstaller that ran in place goes
expect_nothing_installed "$DIR"

# A folder this process cannot write to: without write permission, or, for
# root, which permissions do not stop, immutable.
make_read_only() {
    local d; d=$(unix_path "$1")
    mkdir -p "$d"
    READ_ONLY+=("$d")
    chmod a-w "$d"
    if touch "$d/.probe" 2>/dev/null; then
        rm -f "$d/.probe"
        chattr +i "$d" 2>/dev/null
        if touch "$d/.probe" 2>/dev/null; then rm -f "$d/.probe"; return 1; fi
    fi
    return 0
}
make_writable() { chattr -i "$(unix_path "$1")" 2>/dev/null; chmod u+w "$(unix_path "$1")"; }

step "read-only installation folder: 5 before anything changes"
if make_read_only "$DIR"; then
    rc=$(install_exit "$SETUP")
    [ "$rc" = 5 ] || fail "install into a read-only folder: exit $rc, expected 5"
    [ -z "$(ls -A "$(unix_path "$DIR")")" ] || fail "files in the read-only folder: $(ls -A "$(unix_path "$DIR")")"
    expect_unregistered
    expect_no_key "$UNINSTALL_KEY"
    make_writable "$DIR"
    rmdir "$(unix_path "$DIR")"

    step "read-only folder over an installation: 5, the installation stays whole"
    rc=$(install_exit "$WORK/PellarinSetup-old.exe")
    [ "$rc" = 0 ] || fail "install: exit $rc"
    make_read_only "$DIR"
    rc=$(install_exit "$SETUP")
    [ "$rc" = 5 ] || fail "upgrade into a read-only folder: exit $rc, expected 5"
    make_writable "$DIR"
    expect_installed "$DIR" "$WORK/old/bin"
    rc=$(uninstall_exit "$DIR")
    [ "$rc" = 0 ] || fail "uninstall: exit $rc"
    restart_prefix
    expect_nothing_installed "$DIR"
else
    echo "SKIP: no folder can be made read-only for this user here"
fi

# The registry refuses the lasting handler key below a volatile key: the
# registration fails after the class key has been made new.
refuse_registration() {
    "$WINE" "$BIN/volatile_key.exe" 'Software\Classes\dfufile\ShellEx\ContextMenuHandlers' ||
        fail "cannot make the handlers' key volatile"
}

step "a registry that refuses the registration half-way: 1603, nothing installed"
refuse_registration
before=$(registration_snapshot)
rc=$(install_exit "$SETUP")
[ "$rc" = 1603 ] || fail "install with the registration refused: exit $rc, expected 1603"
expect_nothing_installed "$DIR"
[ "$(registration_snapshot)" = "$before" ] || fail "the registry changed: $(diff <(echo "$before") <(registration_snapshot))"
"$WINE" reg delete 'HKLM\Software\Classes\dfufile' /f >/dev/null 2>&1

step "a registry that refuses the registration, over an installation: 1603, it stays whole"
rc=$(install_exit "$WORK/PellarinSetup-old.exe")
[ "$rc" = 0 ] || fail "install: exit $rc"
refuse_registration
before=$(registration_snapshot)
rc=$(install_exit "$SETUP")
[ "$rc" = 1603 ] || fail "upgrade with the registration refused: exit $rc, expected 1603"
expect_files "$DIR" "$WORK/old/bin"
[ "$(registration_snapshot)" = "$before" ] || fail "the registry changed: $(diff <(echo "$before") <(registration_snapshot))"
expect_value "$CLASS_KEY\\InprocServer32" "" "$DIR\\Pellarin.DLL"
"$WINE" reg delete 'HKLM\Software\Classes\dfufile' /f >/dev/null 2>&1
rc=$(uninstall_exit "$DIR")
[ "$rc" = 0 ] || fail "uninstall: exit $rc"
restart_prefix
expect_nothing_installed "$DIR"

step "a path with spaces and apostrophes, with the DLLs held during an upgrade"
rc=$(install_exit "$WORK/PellarinSetup-old.exe" "$ODD")
[ "$rc" = 0 ] || fail "install into $ODD: exit $rc"
expect_installed "$ODD" "$WORK/old/bin"
start_holder "$ODD\\Pellarin.DLL" "$ODD\\Ostrel.dll"
rc=$(install_exit "$SETUP")
[ "$rc" = 3010 ] || fail "upgrade in use into $ODD: exit $rc, expected 3010"
expect_registered "$ODD\\Pellarin.DLL"
stop_holder
restart_prefix
expect_files "$ODD" "$BIN"
expect_registered "$ODD\\Pellarin.DLL"
expect_no_value "$RUNONCE" Pellarin
# Keep an uninstaller for the next step.
cp "$(unix_path "$ODD")/Uninstall Pellarin.exe" "$WORK/Uninstall Pellarin.exe"

step "the quiet uninstall command, run as the entry gives it"
quiet=$(value "$UNINSTALL_KEY" QuietUninstallString)
rc=$(run_exit "$quiet")
[ "$rc" = 0 ] || fail "'$quiet': exit $rc"
# The uninstaller copies itself away and runs from there: wait for it to finish.
for _ in $(seq 1 120); do
    [ -e "$(unix_path "$ODD")" ] || break
    sleep 0.5
done
expect_nothing_installed "$ODD"

step "an uninstaller run when nothing is installed there: 1605, nothing changes"
mkdir -p "$(unix_path "$ODD")"
cp "$WORK/Uninstall Pellarin.exe" "$(unix_path "$ODD")/Uninstall Pellarin.exe"
rc=$(install_exit "$SETUP")
[ "$rc" = 0 ] || fail "install into $DIR: exit $rc"
rc=$(uninstall_exit "$ODD")
[ "$rc" = 1605 ] || fail "uninstaller of $ODD while $DIR is installed: exit $rc, expected 1605"
expect_installed "$DIR" "$BIN"
rm -rf "$(unix_path "$ODD")"
rc=$(uninstall_exit "$DIR")
[ "$rc" = 0 ] || fail "uninstall: exit $rc"
rc=$(uninstall_exit "$DIR")
[ "$rc" = 1605 ] || fail "uninstall run twice: exit $rc, expected 1605"
restart_prefix
expect_nothing_installed "$DIR"
expect_no_pending_ops

finish "installer: bad input OK"
