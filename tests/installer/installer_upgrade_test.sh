#!/usr/bin/env bash
# Upgrade, repair and uninstall under Wine, with nothing in use and while
# another process holds Pellarin.DLL and Ostrel.dll open without write or
# delete sharing (as the shell holds a loaded DLL on Windows). Files in use
# are replaced or removed at the restart (wineboot -r), a silent run then
# exits 3010, and the registration always names a DLL that is there.
# usage: installer_upgrade_test.sh SOURCE_DIR BUILD_DIR   (WINEPREFIX as ./run sets it)
set -uo pipefail
ROOT=$1
BUILD=$2
. "$ROOT/tests/installer/installer_lib.sh"
WORK=$(mktemp -d)
trap 'restore_registration; rm -rf "$WORK"' EXIT
step() { echo "== $(date +%T) $*"; }

clean_start
make_packages
DIR='C:\Program Files\Pellarin'
OTHER='C:\Program Files\Pellarin elsewhere'
rm -rf "$(unix_path "$DIR")" "$(unix_path "$OTHER")"
TRACE=$WORK/trace.log

step "install an earlier version"
rc=$(install_exit "$WORK/PellarinSetup-old.exe")
[ "$rc" = 0 ] || fail "install: exit $rc"
expect_installed "$DIR" "$WORK/old/bin"

for what in "upgrade" "repair (the same version again)"; do
    step "$what with nothing in use: the files are replaced at once"
    : >"$TRACE"
    rc=$(install_exit "$WORK/PellarinSetup.exe")
    [ "$rc" = 0 ] || fail "$what: exit $rc"
    expect_installed "$DIR" "$BIN"
    expect_no_pending_ops
    expect_no_value "$RUNONCE" Pellarin
    [ "$(shell_notices)" -ge 1 ] || fail "$what: the shell was not told that associations changed"
    expect_entry_from_version "$DIR\\Pellarin.DLL" "$WORK/PellarinSetup.exe"
done

step "upgrade while the DLLs are held: exit 3010, the set is replaced at the restart"
rc=$(install_exit "$WORK/PellarinSetup-old.exe")
[ "$rc" = 0 ] || fail "reinstalling the earlier version: exit $rc"
start_holder "$DIR\\Pellarin.DLL" "$DIR\\Ostrel.dll"
: >"$TRACE"
rc=$(install_exit "$WORK/PellarinSetup.exe")
[ "$rc" = 3010 ] || fail "upgrade in use: exit $rc, expected 3010"
# Nothing changes before the restart: the old set stays whole (also the file
# that was not held), the new one waits beside it.
expect_set "$DIR" "$WORK/old/bin"
for f in "${FILES[@]}"; do
    cmp -s "$BIN/$f" "$(unix_path "$DIR")/$f.new" || fail "$f.new is not the new file"
    expect_pending_op "\\??\\$DIR\\$f.new -> !\\??\\$DIR\\$f"
done
expect_registered "$DIR\\Pellarin.DLL"
expect_value "$RUNONCE" Pellarin "\"C:\\windows\\system32\\regsvr32.exe\" /s \"$DIR\\Pellarin.DLL\""
expect_uninstall_entry "$DIR"
[ "$(shell_notices)" -ge 1 ] || fail "upgrade in use: the shell was not told"
stop_holder
restart_prefix
expect_files "$DIR" "$BIN"
expect_no_pending_ops
expect_no_value "$RUNONCE" Pellarin
expect_registered "$DIR\\Pellarin.DLL"
expect_uninstall_entry "$DIR"

step "uninstall while the DLLs are held: exit 3010, the files go at the restart"
start_holder "$DIR\\Pellarin.DLL" "$DIR\\Ostrel.dll"
: >"$TRACE"
rc=$(uninstall_exit "$DIR")
[ "$rc" = 3010 ] || fail "uninstall in use: exit $rc, expected 3010"
# The registration is gone at once: nothing names the files that wait.
expect_unregistered
expect_no_key "$UNINSTALL_KEY"
[ "$(shell_notices)" -ge 1 ] || fail "uninstall in use: the shell was not told"
for f in Pellarin.DLL Ostrel.dll; do expect_pending_op "\\??\\$DIR\\$f -> "; done
[ -e "$(unix_path "$DIR")/Quenwick.exe" ] && fail "Quenwick.exe, not in use, is still there"

step "uninstall again: nothing is installed here"
before=$(pending_ops)
rc=$(uninstall_exit "$DIR")
[ "$rc" = 1605 ] || fail "second uninstall: exit $rc, expected 1605"
[ "$(pending_ops)" = "$before" ] || fail "the second uninstall changed the pending operations"
expect_unregistered
stop_holder
restart_prefix
[ -e "$(unix_path "$DIR")" ] && fail "$DIR is still there after the restart: $(ls "$(unix_path "$DIR")")"
expect_no_pending_ops
expect_unregistered

step "uninstall in use, install again before the restart: the new set survives the restart"
rc=$(install_exit "$WORK/PellarinSetup.exe")
[ "$rc" = 0 ] || fail "install: exit $rc"
start_holder "$DIR\\Pellarin.DLL" "$DIR\\Ostrel.dll"
rc=$(uninstall_exit "$DIR")
[ "$rc" = 3010 ] || fail "uninstall in use: exit $rc"
stop_holder
rc=$(install_exit "$WORK/PellarinSetup.exe")
[ "$rc" = 3010 ] || fail "install over files waiting for deletion: exit $rc, expected 3010"
expect_registered "$DIR\\Pellarin.DLL"
expect_uninstall_entry "$DIR"
restart_prefix
expect_installed "$DIR" "$BIN"
expect_no_pending_ops

step "install into another folder: the earlier installation goes"
rc=$(install_exit "$WORK/PellarinSetup.exe" "$OTHER")
[ "$rc" = 0 ] || fail "install elsewhere: exit $rc"
expect_installed "$OTHER" "$BIN"
[ -e "$(unix_path "$DIR")" ] && fail "the earlier folder is still there: $(ls "$(unix_path "$DIR")")"

step "uninstall with nothing in use"
rc=$(uninstall_exit "$OTHER")
[ "$rc" = 0 ] || fail "uninstall: exit $rc"
expect_unregistered
expect_no_key "$UNINSTALL_KEY"
# Run in place, the uninstaller cannot delete itself at once; it goes at the restart.
restart_prefix
[ -e "$(unix_path "$OTHER")" ] && fail "$OTHER is still there after the restart: $(ls "$(unix_path "$OTHER")")"

finish "installer: upgrade, repair and uninstall, in use and not, OK"
