#!/usr/bin/env bash
# Every DLL of the build may import only DLLs that ship with Windows (or our
# own, beside it): no MinGW runtime DLLs. Pellarin.DLL binds to Ostrel.dll at
# load time. Runs natively.
set -euo pipefail

bin=${1:?usage: check_dll_imports.sh BIN_DIR}
objdump=x86_64-w64-mingw32-objdump
# Wine's builtin DLLs stand in for the list of what ships with Windows.
system_dir=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
[ -d "$system_dir" ] || { echo "no system DLL folder at $system_dir"; exit 1; }

shopt -s nullglob nocaseglob
dlls=("$bin"/*.dll)
[ ${#dlls[@]} -gt 0 ] || { echo "no DLL in $bin"; exit 1; }

ours=""
for dll in "${dlls[@]}"; do ours+=" $(basename "${dll,,}")"; done

status=0
for dll in "${dlls[@]}"; do
    name=$(basename "$dll")
    imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
    [ -n "$imports" ] || { echo "$name: no imports found (objdump failed?)"; status=1; continue; }
    for imp in $imports; do
        lower=${imp,,}
        case "$lower" in
            lib*.dll)
                echo "$name imports $imp, a MinGW runtime DLL"; status=1 ;;
            api-ms-win-*|ext-ms-win-*) ;;
            *)
                if [ ! -e "$system_dir/$lower" ] && [[ " $ours " != *" $lower "* ]]; then
                    echo "$name imports $imp, which does not ship with Windows"; status=1
                fi ;;
        esac
    done
    echo "$name: $(echo $imports)"
done

for dll in "${dlls[@]}"; do
    if [ "$(basename "${dll,,}")" = pellarin.dll ]; then
        # grep reads everything: with -q it would stop early and pipefail would see objdump's SIGPIPE.
        if ! "$objdump" -p "$dll" | grep -i 'DLL Name: Ostrel\.dll' >/dev/null; then
            echo "$(basename "$dll") does not import Ostrel.dll"; status=1
        fi
    fi
done
exit $status
