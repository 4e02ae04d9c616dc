#!/usr/bin/env bash
# Prints the installer's names and version as NSIS !define lines, read from a
# built file's version resource, so that the DLL is their one source:
#   PRODUCT          ProductName
#   PUBLISHER        CompanyName; without one, the maker's name that begins ProductName
#   VERSION          FileVersion, as the DLL shows it ("1.23")
#   VERSION_NUMBERS  the fixed file version, four numbers ("1.23.0.0")
# usage: version_defines.sh FILE
set -euo pipefail
FILE=$1
WINDRES=${WINDRES:-x86_64-w64-mingw32-windres}

rc=$("$WINDRES" -i "$FILE" -O rc) || { echo "version_defines: cannot read the resources of $FILE" >&2; exit 1; }
# The first string table's value for a key; windres writes a quote inside it as "".
value() {
    printf '%s\n' "$rc" | sed -n "s/^ *VALUE \"$1\", \"\\(.*\\)\"\$/\\1/p" | head -1 | sed 's/""/"/g'
}
product=$(value ProductName)
version=$(value FileVersion)
publisher=$(value CompanyName)
[ -n "$publisher" ] || publisher=${product%% *}
numbers=$(printf '%s\n' "$rc" |
          sed -n 's/^ *FILEVERSION \([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\) *$/\1.\2.\3.\4/p' | head -1)
if [ -z "$product" ] || [ -z "$version" ] || [ -z "$numbers" ]; then
    echo "version_defines: $FILE has no ProductName, FileVersion or fixed file version" >&2
    exit 1
fi

# NSIS reads $ and " specially inside a quoted !define.
nsis() { printf '%s' "$1" | sed 's/\$/$$/g; s/"/$\\"/g'; }
printf '!define PRODUCT "%s"\n' "$(nsis "$product")"
printf '!define PUBLISHER "%s"\n' "$(nsis "$publisher")"
printf '!define VERSION "%s"\n' "$(nsis "$version")"
printf '!define VERSION_NUMBERS "%s"\n' "$numbers"
