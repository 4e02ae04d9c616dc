#!/usr/bin/env bash
# Builds the installer build/PellarinSetup.exe from the built products.
# usage: package.sh BUILD_DIR [OUTPUT]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "$1" && pwd)
OUT=${2:-$BUILD/PellarinSetup.exe}
for f in Pellarin.DLL Ostrel.dll Quenwick.exe; do
    [ -f "$BUILD/bin/$f" ] || { echo "package: $BUILD/bin/$f is missing; build first" >&2; exit 1; }
done
makensis -V2 -DBINDIR="$BUILD/bin" -DOUTFILE="$OUT" "$ROOT/tools/installer/pellarin.nsi"
echo "package: $OUT"
