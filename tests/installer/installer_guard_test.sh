#!/usr/bin/env bash
# What the installer trusts, under Wine: another installer that is running,
# a folder that holds another program's files, the same folder written
# another way, a folder outside Program Files, the registration that was
# there before, and files that cannot be put back. Each gets a clear exit
# code, and nothing outside what the product owns changes.
# usage: installer_guard_test.sh SOURCE_DIR BUILD_DIR   (WINEPREFIX as ./run sets it)
set -uo pipefail
ROOT=$1
BUILD=$2
. "$ROOT/tests/installer/installer_lib.sh"
WORK=$(mktemp -d)
DIR='C:\Program Files\Pellarin'
OTHER='C:\Program Files\Pellarin elsewhere'
FOREIGN='C:\Program Files\Halvik Tools'
OUTSIDE='C:\Pellarin Tools'
cleanup() {
    restore_registration
    rm -rf "$WORK" "$(unix_path "$DIR")" "$(unix_path "$OTHER")" "$(unix_path "$FOREIGN")" "$(unix_path "$OUTSIDE")"
}
trap cleanup EXIT
step() { echo "== $(date +%T) $*"; }

clean_start
make_packages
SETUP=$WORK/PellarinSetup.exe
rm -rf "$(unix_path "$DIR")" "$(unix_path "$OTHER")" "$(unix_path "$FOREIGN")" "$(unix_path "$OUTSIDE")"
MUTEX='Global\Pellarin.Setup'
# An uninstall with nothing in use, then the restart that takes the
# uninstaller that ran in place: nothing of the product is left.
uninstall_all() {
    local rc; rc=$(uninstall_exit "$1")
    [ "$rc" = 0 ] || fail "uninstall of $1: exit $rc"
    restart_prefix
    expect_unregistered
    expect_no_key "$UNINSTALL_KEY"
    [ -e "$(unix_path "$1")" ] && fail "$1 is still there: $(ls -A "$(unix_path "$1")")"
}

step "another installer is running: 1618 for an install and an uninstall, nothing changes"
start_holder --mutex "$MUTEX"
before=$(registration_snapshot)
rc=$(install_exit "$SETUP")
[ "$rc" = 1618 ] || fail "install while another runs: exit $rc, expected 1618"
[ -e "$(unix_path "$DIR")" ] && fail "$DIR was made: $(ls -A "$(unix_path "$DIR")")"
[ "$(registration_snapshot)" = "$before" ] || fail "the registry changed: $(diff <(echo "$before") <(registration_snapshot))"
stop_holder
rc=$(install_exit "$SETUP")
[ "$rc" = 0 ] || fail "install: exit $rc"
start_holder --mutex "$MUTEX"
before=$(registration_snapshot)
rc=$(uninstall_exit "$DIR")
[ "$rc" = 1618 ] || fail "uninstall while another runs: exit $rc, expected 1618"
[ "$(registration_snapshot)" = "$before" ] || fail "the registry changed: $(diff <(echo "$before") <(registration_snapshot))"
expect_files "$DIR" "$BIN"
expect_uninstall_entry "$DIR"
stop_holder

step "the same folder written another way is the same installation"
spellings=("${DIR,,}" "$DIR\\")
short=$("$WINE" "$BIN/short_path.exe" "$DIR" 2>/dev/null | tr -d '\r')
if [ -n "$short" ]; then spellings+=("$short"); else echo "SKIP: Wine gives $DIR no 8.3 name"; fi
for s in "${spellings[@]}"; do
    rc=$(install_exit "$SETUP" "$s")
    [ "$rc" = 0 ] || fail "install into '$s': exit $rc, expected 0"
    expect_installed "$DIR" "$BIN"
    expect_no_pending_ops
done
# The uninstaller too knows its folder however it is written.
rc=$(run_exit "\"$DIR\\Uninstall Pellarin.exe\" /S _?=${spellings[-1]}")
[ "$rc" = 0 ] || fail "uninstall given '${spellings[-1]}': exit $rc"
restart_prefix
expect_unregistered
[ -e "$(unix_path "$DIR")" ] && fail "$DIR is still there: $(ls -A "$(unix_path "$DIR")")"

step "another program's folder with its own Uninstall.exe: 145, nothing there changes"
rc=$(install_exit "$SETUP")
[ "$rc" = 0 ] || fail "install: exit $rc"
mkdir -p "$(unix_path "$FOREIGN")"
printf "Halvik Tools' uninstaller" >"$(unix_path "$FOREIGN")/Uninstall.exe"
before=$(registration_snapshot)
rc=$(install_exit "$SETUP" "$FOREIGN")
[ "$rc" = 145 ] || fail "install into $FOREIGN: exit $rc, expected 145"
[ "$(ls -A "$(unix_path "$FOREIGN")")" = Uninstall.exe ] || fail "$FOREIGN now holds: $(ls -A "$(unix_path "$FOREIGN")")"
[ "$(cat "$(unix_path "$FOREIGN")/Uninstall.exe")" = "Halvik Tools' uninstaller" ] || fail "$FOREIGN\\Uninstall.exe was changed"
[ "$(registration_snapshot)" = "$before" ] || fail "the registry changed: $(diff <(echo "$before") <(registration_snapshot))"
expect_files "$DIR" "$BIN"

step "an earlier version's installation, whose uninstaller is Uninstall.exe, is upgraded and later replaced"
# What earlier versions left: the same files, the uninstaller as Uninstall.exe, and the entry naming it.
earlier_version() {
    mv "$(unix_path "$1")/Uninstall Pellarin.exe" "$(unix_path "$1")/Uninstall.exe"
    "$WINE" reg add "$UNINSTALL_KEY" /v UninstallString /d "\"$1\\Uninstall.exe\"" /f >/dev/null 2>&1
    "$WINE" reg add "$UNINSTALL_KEY" /v QuietUninstallString /d "\"$1\\Uninstall.exe\" /S" /f >/dev/null 2>&1
}
earlier_version "$DIR"
rc=$(install_exit "$SETUP")
[ "$rc" = 0 ] || fail "upgrade of an earlier version: exit $rc"
[ -e "$(unix_path "$DIR")/Uninstall.exe" ] && fail "the earlier version's Uninstall.exe is left"
expect_files "$DIR" "$BIN"
expect_uninstall_entry "$DIR"
earlier_version "$DIR"
rc=$(install_exit "$SETUP" "$OTHER")
[ "$rc" = 0 ] || fail "install elsewhere over an earlier version: exit $rc"
[ -e "$(unix_path "$DIR")" ] && fail "the earlier version's folder is still there: $(ls -A "$(unix_path "$DIR")")"
expect_files "$OTHER" "$BIN"
expect_uninstall_entry "$OTHER"

step "a failed registration puts back the earlier one, read from HKLM's own classes"
mkdir -p "$WORK/failing/bin"
cp "$BUILD/failing_server/Pellarin.DLL" "$BIN/Ostrel.dll" "$BIN/Quenwick.exe" "$WORK/failing/bin/"
bash "$ROOT/tools/package.sh" "$WORK/failing" "$WORK/PellarinSetup-failing.exe" >/dev/null || fail "package.sh (failing)"
before=$(registration_snapshot)
rc=$(WINEDEBUG=-all,trace+reg "$WINE" "$BIN/run_and_wait.exe" "\"$(win_path "$WORK/PellarinSetup-failing.exe")\" /S" \
         2>"$WORK/reg.trace" | tr -d '\r')
[ "$rc" = 1603 ] || fail "install of a DLL whose registration fails: exit $rc, expected 1603"
[ "$(registration_snapshot)" = "$before" ] || fail "the registry changed: $(diff <(echo "$before") <(registration_snapshot))"
expect_registered "$OTHER\\Pellarin.DLL"
expect_files "$OTHER" "$BIN"
[ -e "$(unix_path "$DIR")" ] && fail "$DIR is left: $(ls -A "$(unix_path "$DIR")")"
# HKEY_CLASSES_ROOT would prefer HKCU\Software\Classes, which any user writes;
# Wine does not merge that in, so the key read is seen in the trace instead:
# opened below the handle through which the uninstall entry (HKLM) was read.
# KEY_PATH: "THREAD HANDLE" for each time the trace shows it opened.
opened_below() {
    grep -F ",L\"$1\"," "$WORK/reg.trace" | sed -n 's/^\([0-9a-f]*\):trace:reg:NtOpenKeyEx (\(0x[0-9a-f]*\),.*/\1 \2/p' | sort -u
}
read_from_hklm=$(comm -12 <(opened_below 'Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pellarin') \
                          <(opened_below "Software\\\\Classes\\\\CLSID\\\\$CLSID\\\\InprocServer32"))
[ -n "$read_from_hklm" ] ||
    fail "the earlier registration was not read from HKLM\\Software\\Classes: $(grep -F InprocServer32 "$WORK/reg.trace")"
[ -z "$(opened_below "CLSID\\\\$CLSID\\\\InprocServer32")" ] || fail "the earlier registration was read through HKEY_CLASSES_ROOT"

step "a file that cannot be put back: 1603, and the files are as the installer says"
rc=$(install_exit "$WORK/PellarinSetup-old.exe" "$OTHER")
[ "$rc" = 0 ] || fail "install of the earlier version: exit $rc"
# Run with its windows, so that its message is read as a person reads it.
said=$(PELLARIN_TEST_HOLD=Ostrel.dll.old "$WINE" "$BIN/click_through.exe" \
           "\"$(win_path "$WORK/PellarinSetup-failing.exe")\" /D=$OTHER" 2>/dev/null | tr -d '\r')
grep -qx 'exit: 1603' <<<"$said" || fail "install with a file that cannot be put back: $said; expected exit 1603"
grep -qF 'Ostrel.dll: missing; the earlier one is Ostrel.dll.old.' <<<"$said" || fail "the message does not tell Ostrel.dll's state: $said"
grep -qE '(Pellarin.DLL|Quenwick.exe):' <<<"$said" && fail "the message tells a state for a file that is back: $said"
o=$(unix_path "$OTHER")
cmp -s "$o/Pellarin.DLL" "$WORK/old/bin/Pellarin.DLL" || fail "Pellarin.DLL is not back"
cmp -s "$o/Quenwick.exe" "$WORK/old/bin/Quenwick.exe" || fail "Quenwick.exe is not back"
[ -e "$o/Ostrel.dll" ] && fail "Ostrel.dll is there, though the installer could not put it back"
cmp -s "$o/Ostrel.dll.old" "$WORK/old/bin/Ostrel.dll" || fail "Ostrel.dll.old is not the earlier Ostrel.dll"
expect_value "$CLASS_KEY\\InprocServer32" "" "$OTHER\\Pellarin.DLL"
mv "$o/Ostrel.dll.old" "$o/Ostrel.dll"
uninstall_all "$OTHER"

step "a folder outside Program Files gets Program Files' permissions before any file"
# Wine keeps a folder's permissions only as Unix permission bits: a folder
# that grants nothing to Everyone has none for others. A folder under
# Program Files keeps what it inherits (others may read it).
perm_others() { stat -c %a "$(unix_path "$1")" | tail -c 2; }
mkdir -p "$(unix_path "$OUTSIDE")/Existing"
for d in "$OUTSIDE\\Pellarin" "$OUTSIDE\\Existing"; do
    rc=$(install_exit "$SETUP" "$d")
    [ "$rc" = 0 ] || fail "install into $d: exit $rc"
    expect_files "$d" "$BIN"
    [ "$(perm_others "$d")" = 0 ] || fail "$d grants others $(perm_others "$d"), expected nothing"
    [ "$(perm_others "$OUTSIDE")" = 0 ] && fail "the parent $OUTSIDE was changed too"
done
rc=$(install_exit "$SETUP" "$DIR")
[ "$rc" = 0 ] || fail "install into $DIR: exit $rc"
[ "$(perm_others "$DIR")" = 0 ] && fail "$DIR, under Program Files, was given permissions of its own"
uninstall_all "$DIR"

finish "installer: another installer, a foreign folder, other spellings, permissions, the earlier registration and a failed put-back OK"
