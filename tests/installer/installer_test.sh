#!/usr/bin/env bash
# Builds the installer, installs silently under Wine, checks the registration
# and the files, uninstalls silently and checks what is left.
# usage: installer_test.sh SOURCE_DIR BUILD_DIR   (WINEPREFIX as ./run sets it)
set -uo pipefail
ROOT=$1
BUILD=$2
. "$ROOT/cmake/wine-env.sh"
CLSID='{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}'
LIBID='{5E21A4C1-3B7D-4F08-A6E2-47C9D03B1E85}'
TIP='{00021500-0000-0000-C000-000000000046}'
APPROVED='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellarin'
INSTDIR_WIN='C:\Program Files\Pellarin'
INSTDIR="$WINEPREFIX/drive_c/Program Files/Pellarin"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
reg() { "$WINE" reg "$@" 2>/dev/null | tr -d '\r'; }
# The data of one value ("" for the default), or nothing when the key or value is missing.
value() {
    local out
    if [ -z "$2" ]; then out=$(reg query "$1" /ve); else out=$(reg query "$1" /v "$2"); fi
    printf '%s\n' "$out" | sed -n 's/^    .*    REG_[A-Z_]*    //p' | head -1
}
key_exists() { "$WINE" reg query "$1" >/dev/null 2>&1; }
expect_value() {  # KEY NAME EXPECTED
    local got; got=$(value "$1" "$2")
    [ "$got" = "$3" ] || fail "$1 [${2:-(default)}] is '$got', expected '$3'"
}
expect_key() { key_exists "$1" || fail "$1 is missing"; }
expect_no_key() { ! key_exists "$1" || fail "$1 is still there"; }

# The registration that the prefix had before, put back at the end.
previous=$(value "HKCR\\CLSID\\$CLSID\\InprocServer32" "")
restore() {
    if [ -n "$previous" ]; then "$WINE" regsvr32 /s "$previous" >/dev/null 2>&1; fi
    rm -rf "$WORK"
}
WORK=$(mktemp -d)
trap restore EXIT

# Start from a prefix where the class was never registered.
[ -n "$previous" ] && "$WINE" regsvr32 /s /u "$previous" >/dev/null 2>&1
for k in "HKCR\\.dfu" "HKCR\\dfufile"; do "$WINE" reg delete "$k" /f >/dev/null 2>&1; done

bash "$ROOT/tools/package.sh" "$BUILD" "$WORK/PellarinSetup.exe" >/dev/null || { echo "FAIL: package.sh"; exit 1; }

"$WINE" "$WORK/PellarinSetup.exe" /S
rc=$?
[ $rc -eq 0 ] || fail "installer exited with $rc"
for f in Pellarin.DLL Ostrel.dll Quenwick.exe "Uninstall Pellarin.exe"; do
    [ -f "$INSTDIR/$f" ] || fail "$INSTDIR/$f not installed"
done
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Marivex Device Firmware Upgrade Wizard.lnk"
[ -f "$shortcut" ] || fail "no Start-menu shortcut to the wizard"
grep -qa 'Quenwick.exe' "$shortcut" 2>/dev/null || fail "the Start-menu shortcut does not start Quenwick.exe"
cls="HKCR\\CLSID\\$CLSID"
expect_value "$cls" "" "DFUShellExt Class"
expect_value "$cls\\InprocServer32" "" "$INSTDIR_WIN\\Pellarin.DLL"
expect_value "$cls\\InprocServer32" "ThreadingModel" "Apartment"
expect_value "$cls\\ProgID" "" "Pellarin.DFUShellExt.1"
expect_value "$cls\\VersionIndependentProgID" "" "Pellarin.DFUShellExt"
expect_value "$cls\\TypeLib" "" "$LIBID"
expect_key "$cls\\Programmable"
expect_value "HKCR\\Pellarin.DFUShellExt.1\\CLSID" "" "$CLSID"
expect_value "HKCR\\Pellarin.DFUShellExt\\CurVer" "" "Pellarin.DFUShellExt.1"
expect_value "HKCR\\dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt" "" "$CLSID"
expect_value "HKCR\\.dfu" "" "dfufile"
expect_value "HKCR\\.dfu\\shellex\\$TIP" "" "$CLSID"
expect_value "$APPROVED" "$CLSID" "CTxtInfoShlExt extension"
expect_value "HKCR\\TypeLib\\$LIBID\\1.0\\0\\win32" "" "$INSTDIR_WIN\\Pellarin.DLL"
expect_key "$UNINSTALL_KEY"

# The uninstaller copies itself away and runs from there: wait for it to finish.
"$WINE" "$INSTDIR/Uninstall Pellarin.exe" /S
for _ in $(seq 1 120); do
    [ -e "$INSTDIR" ] || break
    sleep 0.5
done
[ -e "$INSTDIR" ] && fail "$INSTDIR still there after uninstalling: $(ls "$INSTDIR")"
[ -e "$shortcut" ] && fail "the Start-menu shortcut is still there after uninstalling"
for k in "$cls" "HKCR\\Pellarin.DFUShellExt.1" "HKCR\\Pellarin.DFUShellExt" \
         "HKCR\\dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt" "HKCR\\TypeLib\\$LIBID" \
         "$UNINSTALL_KEY"; do
    expect_no_key "$k"
done
expect_key "HKCR\\CLSID"
expect_key "HKCR\\dfufile\\ShellEx\\ContextMenuHandlers"
expect_value "HKCR\\.dfu" "" "dfufile"
expect_value "HKCR\\.dfu\\shellex\\$TIP" "" "$CLSID"
[ -z "$(value "$APPROVED" "$CLSID")" ] || fail "the approval value is still there"

if [ $failures -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "installer: install and uninstall OK"
