#!/usr/bin/env bash
# The layers of src/ (docs/maintaining.md, "The layers"): each folder includes
# only itself and the folders its row names, so that no folder includes one
# above it, and the rows themselves never run in a loop. Inside src/wizard, no
# unit (a .h and its .cpp, or a file alone) includes one that includes it,
# directly or not. Reads the #include "..." lines of every source, header,
# resource and IDL file; an include without a folder names a file beside the
# includer. Prints each include that breaks a rule and exits 1; exits 0 when
# none does.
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
    [wizard/shared]="base engine wizard/core"
    [wizard/link]="base usb wizard/core wizard/shared"
    [wizard/kept]="base wizard/core wizard/shared"
    [wizard/run]="base wizard/core wizard/shared wizard/link wizard/kept"
    [wizard/window]="base engine usb wizard/core wizard/shared wizard/link wizard/kept wizard/run"
    [wizard]="base wizard/core wizard/shared wizard/run wizard/window"
)
# Of the engine the wizard (any of its folders) takes only the report's side:
# the C report of a file and the words for its reasons.
WIZARD_ENGINE="engine/ostrel_report.h engine/report_words.h"
# Known exceptions, each about to go: FILE|INCLUDE (FILE below src/). Not
# counted as faults; one that no longer occurs is mentioned, so that it can
# be taken out of this list.
KNOWN=(
)

# The layer of a path below src/: its first folder, a core (engine/core) being
# a layer of its own, and so each folder of the wizard (wizard/core,
# wizard/run...); the wizard's own files (main.cpp) are the layer wizard.
layer_of() {
    local rest
    case "$1" in
    engine/core/*) echo engine/core ;;
    wizard/*/*)
        rest=${1#wizard/}
        echo "wizard/${rest%%/*}"
        ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
    esac
}

# The #include "..." lines of a file, one a line.
includes() {
    sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$1"
}

# Reads pairs "A B" (A comes below B: B includes A, or B's row names A) and
# prints each loop among them, its members on one line.
loops() {
    local line members=""
    while IFS= read -r line; do
        case "$line" in
        *"input contains a loop:") [ -z "$members" ] || echo "$members"; members="" ;;
        "tsort: "*) members="${members:+$members }${line#tsort: }" ;;
        esac
    done < <(tsort 2>&1 >/dev/null)
    [ -z "$members" ] || echo "$members"
}

# The rows of the table in a loop: a folder that may include one that may
# include it would let a folder include one above it.
table_loops() {
    local row l
    for row in "${!MAY[@]}"; do
        echo "$row $row"
        for l in ${MAY[$row]}; do echo "$l $row"; done
    done | loops
}

# Units of src/wizard that include one another, directly or not: a unit is a
# file without its extension, so that a .h and its .cpp count as one. The
# core is left out: its host is one unit cut by stage into files that share
# host_session.h, dfu_host.cpp among them.
unit_loops() {
    local src=$1 file rel unit inc
    [ -d "$src/wizard" ] || return 0
    while IFS= read -r file; do
        rel=${file#"$src"/}
        [[ "$rel" == wizard/core/* ]] && continue
        unit=${rel%.*}
        echo "$unit $unit"
        while IFS= read -r inc; do
            [[ "$inc" == */* ]] || inc=$(dirname "$rel")/$inc  # beside the includer
            [[ "$inc" != wizard/* ]] || echo "${inc%.*} $unit"
        done < <(includes "$file")
    done < <(find "$src/wizard" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.rc' \) | sort) | loops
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
            if [ $allowed -eq 1 ] && [[ "$own" == wizard || "$own" == wizard/* ]] && [ "$target" = engine ]; then
                [[ " $WIZARD_ENGINE " == *" $inc "* ]] || allowed=0
            fi
            [ $allowed -eq 1 ] && continue
            known=0
            for k in "${KNOWN[@]}"; do [ "$k" = "$rel|$inc" ] && known=1 && seen[$k]=1; done
            [ $known -eq 1 ] && continue
            echo "$rel: includes \"$inc\", but $own may include only: ${MAY[$own]:-nothing outside itself}"
            faults=$((faults + 1))
        done < <(includes "$file")
    done < <(find "$src" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.rc' -o -name '*.idl' \) | sort)
    for k in "${KNOWN[@]}"; do
        [ -n "${seen[$k]+x}" ] || echo "note: the known exception ${k/|/ -> } no longer occurs" >&2
    done
    while IFS= read -r line; do
        echo "the table of layers runs in a loop: $line"
        faults=$((faults + 1))
    done < <(table_loops)
    while IFS= read -r line; do
        echo "wizard: these units include one another: $line"
        faults=$((faults + 1))
    done < <(unit_loops "$src")
    [ $faults -eq 0 ]
}

self_test() {
    local tree out rc=0
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' RETURN
    mkdir -p "$tree"/{base,classlib,engine/core,usb,wizard/{core,link,run,window},newer}
    printf '#include "classlib/afx.h"\n' >"$tree/base/up.h"                          # fault: base includes a layer above
    printf '#include "base/own.h"\n#include "afx.h"\n' >"$tree/classlib/ok.cpp"      # allowed; beside the includer
    printf '#include "engine/dfu_file.h"\n' >"$tree/wizard/window/file.cpp"         # fault: not the report's side
    printf '#include "engine/core/dfu_parser.h"\n' >"$tree/wizard/window/parser.cpp"  # fault: the engine's core
    printf '#include "engine/ostrel_report.h"\n  #  include "wizard/core/x.h"\n#include "usb/dfu_device.h"\n' \
        >"$tree/wizard/window/ok.cpp"
    printf '#include "engine/core/dfu_parser.h"\n#include "usb/dfu_device.h"\n' >"$tree/engine/ok.cpp"
    printf '#include "engine/ostrel.h"\n' >"$tree/engine/core/up.cpp"               # fault: a core includes its folder
    printf '// #include "wizard/pages.h" in a comment is no include\n#include "wizard/pages.h"\n' \
        >"$tree/wizard/core/up.cpp"                                                   # fault: core includes the wizard
    printf '#include "base/own.h"\n' >"$tree/newer/x.cpp"                            # fault: no row
    # The wizard's folders are layers of their own; its own files (main.cpp) are the top one.
    printf '#include "wizard/run/download.h"\n' >"$tree/wizard/link/up.cpp"          # fault: a transport includes the run
    printf '#include "engine/report_words.h"\n#include "wizard/run/download.h"\n#include "dialog_ids.h"\n' \
        >"$tree/wizard/window/also_ok.cpp"
    printf '#include "wizard/window/pages.h"\n#include "handler/menu_kinds.h"\n' >"$tree/wizard/main.cpp"  # fault: the handler
    # A loop inside one folder, through a .h and its .cpp: no file includes one
    # that includes it, but the units a -> b -> c -> a do. Fault.
    printf '#include "wizard/run/b.h"\n' >"$tree/wizard/run/a.h"
    printf '#include "wizard/run/a.h"\n' >"$tree/wizard/run/a.cpp"
    printf '// b\n' >"$tree/wizard/run/b.h"
    printf '#include "wizard/run/b.h"\n#include "c.h"\n' >"$tree/wizard/run/b.cpp"
    printf '#include "a.h"\n' >"$tree/wizard/run/c.h"
    out=$(check "$tree" 2>/dev/null) || rc=$?
    local want=9 got
    got=$(printf '%s\n' "$out" | grep -c . || true)
    if [ "$rc" -ne 1 ] || [ "$got" -ne $want ] ||
        ! grep -q '^base/up.h: includes "classlib/afx.h"' <<<"$out" ||
        ! grep -q '^wizard/window/file.cpp: includes "engine/dfu_file.h"' <<<"$out" ||
        ! grep -q '^wizard/window/parser.cpp: includes "engine/core/dfu_parser.h"' <<<"$out" ||
        ! grep -q '^engine/core/up.cpp: includes "engine/ostrel.h"' <<<"$out" ||
        ! grep -q '^wizard/core/up.cpp: includes "wizard/pages.h"' <<<"$out" ||
        ! grep -q '^newer/x.cpp: the folder newer has no row' <<<"$out" ||
        ! grep -q '^wizard/link/up.cpp: includes "wizard/run/download.h", but wizard/link may' <<<"$out" ||
        ! grep -q '^wizard/main.cpp: includes "handler/menu_kinds.h", but wizard may' <<<"$out" ||
        ! grep -qE '^wizard: these units include one another: (wizard/run/[abc] ?){3}$' <<<"$out"; then
        echo "FAIL: the check found (exit $rc, $got lines, $want wanted):" >&2
        printf '%s\n' "$out" >&2
        return 1
    fi
    # A table whose rows name each other: the same tree, one loop more.
    rc=0
    out=$(MAY[wizard/shared]+=" wizard/window" && check "$tree" 2>/dev/null) || rc=$?
    if [ "$rc" -ne 1 ] || ! grep -qE '^the table of layers runs in a loop: .*wizard/shared' <<<"$out" ||
        ! grep -qE '^the table of layers runs in a loop: .*wizard/window' <<<"$out"; then
        echo "FAIL: a table in a loop was not found:" >&2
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
