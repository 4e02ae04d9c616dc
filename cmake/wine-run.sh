#!/usr/bin/env bash
# ctest's emulator: runs one Windows program in the run's prefix (WINEPREFIX from ./run).
. "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
exec "$WINE" "$@"
