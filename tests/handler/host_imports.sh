#!/usr/bin/env bash
# Pellarin.DLL loads into a shell host at its first tip or menu: it may import
# only what every shell host has loaded already (and Ostrel.dll beside it), so
# that its load costs no more than its own code. Runs natively.
set -euo pipefail
bin=${1:?usage: host_imports.sh BIN_DIR}
allowed=" ostrel.dll kernel32.dll advapi32.dll user32.dll gdi32.dll shell32.dll ole32.dll oleaut32.dll "
allowed+="comctl32.dll shlwapi.dll setupapi.dll msvcrt.dll "
imports=$(x86_64-w64-mingw32-objdump -p "$bin/Pellarin.DLL" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
[ -n "$imports" ] || { echo "Pellarin.DLL: no imports found (objdump failed?)"; exit 1; }
status=0
for imp in $imports; do
    case "$allowed" in
        *" ${imp,,} "*) ;;
        *) echo "Pellarin.DLL imports $imp, which a shell host has not loaded"; status=1 ;;
    esac
done
exit $status
