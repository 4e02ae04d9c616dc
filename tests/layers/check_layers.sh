#!/usr/bin/env bash
# The layers of src/ (docs/maintaining.md, "The layers"): each folder includes
# only itself and the folders its row names, so that no folder includes one
# above it. Reads the #include "..." lines of every source, header, resource
# and IDL file; an include without a folder names a file beside the includer.
# Prints each include that breaks a rule and exits 1; exits 0 when none does.
# usage: check_layers.sh SRC_FOLDER
#        check_layers.sh --self-test   (the check against a small tree with known faults)
set -euo pipefail

# What each folder may include besides itself: the table of docs/maintaining.md.
declare -A MAY=(
    [base]=""
    [classlib]="base"
    [resources]=""
    [usb]="base"
    [engine/core]=""
    [engine]="base classlib engine/core usb"
    [server]="base"
    [registration]="base resources server"
    [handler]="base classlib engine registration resources server"
    [dll]="classlib handler server"
    [wizard/core]=""
    [wizard]="base engine usb wizard/core"
)
# Of the engine the wizard takes only the report's side: the C report of a
# file and the words for its reasons.
WIZARD_ENGINE="engine/ostrel_report.h engine/report_words.h"
# Known exceptions, each about to go: FILE|INCLUDE (FILE below src/). Not
# counted as faults; one that no longer occurs is mentioned, so that it can
# be taken out of this list.
KNOWN=(
)

# The layer of a path below src/: its first folder, a core (engine/core,
# wizard/core) being a layer of its own.
layer_of() {
    case "$1" in
    engine/core/*) echo engine/core ;;
    wizard/core/*) echo wizard/core ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
    esac
}

# check SRC_FOLDER: prints the faults, one a line; returns 1 when there are any.
check() {
    local src=$1 faults=0 file rel own line inc target allowed known
    local -A seen=()
    while IFS= read -r file; do
        rel=${file#"$src"/}
        own=$(layer_of "$rel")
        if [ -z "$own" ] || [ -z "${MAY[$own]+x}" ]; then
            echo "$rel: the folder ${own:-(src itself)} has no row in the table of layers"
            faults=$((faults + 1))
            continue
        fi
        while IFS= read -r inc; do
            [[ "$inc" == */* ]] || continue  # beside the includer
            target=$(layer_of "$inc")
            [ "$target" = "$own" ] && continue
            allowed=0
            for l in ${MAY[$own]}; do [ "$l" = "$target" ] && allowed=1; done
            if [ $allowed -eq 1 ] && [ "$own" = wizard ] && [ "$target" = engine ]; then
                [[ " $WIZARD_ENGINE " == *" $inc "* ]] || allowed=0
            fi
            [ $allowed -eq 1 ] && continue
            known=0
            for k in "${KNOWN[@]}"; do [ "$k" = "$rel|$inc" ] && known=1 && seen[$k]=1; done
            [ $known -eq 1 ] && continue
            echo "$rel: includes \"$inc\", but $own may include only: ${MAY[$own]:-nothing outside itself}"
            faults=$((faults + 1))
        done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
    done < <(find "$src" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.rc' -o -name '*.idl' \) | sort)
    for k in "${KNOWN[@]}"; do
        [ -n "${seen[$k]+x}" ] || echo "note: the known exception ${k/|/ -> } no longer occurs" >&2
    done
    [ $faults -eq 0 ]
}

self_test() {
    local tree out rc=0
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' RETURN
    mkdir -p "$tree"/{base,classlib,engine/core,usb,wizard/core,newer}
    printf '#include "classlib/afx.h"\n' >"$tree/base/up.h"                          # fault: base includes a layer above
    printf '#include "base/own.h"\n#include "afx.h"\n' >"$tree/classlib/ok.cpp"      # allowed; beside the includer
    printf '#include "engine/dfu_file.h"\n' >"$tree/wizard/file.cpp"                # fault: not the report's side
    printf '#include "engine/core/dfu_parser.h"\n' >"$tree/wizard/parser.cpp"       # fault: the engine's core
    printf '#include "engine/ostrel_report.h"\n  #  include "wizard/core/x.h"\n#include "usb/dfu_device.h"\n' \
        >"$tree/wizard/ok.cpp"
    printf '#include "engine/core/dfu_parser.h"\n#include "usb/dfu_device.h"\n' >"$tree/engine/ok.cpp"
    printf '#include "engine/ostrel.h"\n' >"$tree/engine/core/up.cpp"               # fault: a core includes its folder
    printf '// #include "wizard/pages.h" in a comment is no include\n#include "wizard/pages.h"\n' \
        >"$tree/wizard/core/up.cpp"                                                   # fault: core includes the wizard
    printf '#include "base/own.h"\n' >"$tree/newer/x.cpp"                            # fault: no row
    out=$(check "$tree" 2>/dev/null) || rc=$?
    local want=6 got
    got=$(printf '%s\n' "$out" | grep -c . || true)
    if [ "$rc" -ne 1 ] || [ "$got" -ne $want ] ||
        ! grep -q '^base/up.h: includes "classlib/afx.h"' <<<"$out" ||
        ! grep -q '^wizard/file.cpp: includes "engine/dfu_file.h"' <<<"$out" ||
        ! grep -q '^wizard/parser.cpp: includes "engine/core/dfu_parser.h"' <<<"$out" ||
        ! grep -q '^engine/core/up.cpp: includes "engine/ostrel.h"' <<<"$out" ||
        ! grep -q '^wizard/core/up.cpp: includes "wizard/pages.h"' <<<"$out" ||
        ! grep -q '^newer/x.cpp: the folder newer has no row' <<<"$out"; then
        echo "FAIL: the check found (exit $rc, $got lines, $want wanted):" >&2
        printf '%s\n' "$out" >&2
        return 1
    fi
    echo "ok"
}

case "${1:-}" in
--self-test) self_test ;;
"") echo "usage: check_layers.sh SRC_FOLDER | --self-test" >&2; exit 2 ;;
*)
    if check "$1"; then echo "ok"; else exit 1; fi
    ;;
esac
