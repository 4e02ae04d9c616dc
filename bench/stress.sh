#!/usr/bin/env bash
# The long stress run: 8 threads x 20,000 rounds, with handle and memory figures.
BUILD=$1
echo "== stress: 8 threads x 20000 rounds"
/usr/lib/wine/wine64 "$BUILD/bin/stress.exe" 8 20000
