#!/usr/bin/env bash
# The wizard's figures. Run by ./run bench with the build folder as $1.
set -euo pipefail
bash "$(dirname "${BASH_SOURCE[0]}")/pty.sh" "$1"
