#!/usr/bin/env bash
# ./run demo's download, checked: the wizard, started through the menu's
# via-COM5 command, ends well, and what the simulated device received (size,
# CRC-32) is the sample file's firmware.
# usage: quenwick_demo_e2e.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
ROOT=$(cd "${1:?usage: quenwick_demo_e2e.sh SOURCE_DIR BUILD_DIR}" && pwd)
BUILD=$(cd "${2:?}" && pwd)
BIN=$BUILD/bin
. "$ROOT/tests/handler/dfushell_lib.sh"  # puts the prefix's registration back at exit
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
cleanup() {
    # The demo's ports, which it leaves for the person's session.
    for v in PellarinDemo0 PellarinDemo1; do "$WINE" reg delete "$SERIALCOMM" /v "\\Device\\$v" /f >/dev/null 2>&1; done
    restore
}
trap cleanup EXIT
[ -n "${DISPLAY:-}" ] || { echo "no display: run under xvfb-run (./run test does)" >&2; exit 1; }

out=$(bash "$ROOT/tools/demo.sh" "$BUILD" 2>&1)
received=$(sed -n '/^what the device received:$/,/^the file.s firmware:$/p' <<<"$out" | grep '^  plain size ')
file=$(sed -n '/^the file.s firmware:$/,$p' <<<"$out" | grep -m1 '^  plain size ')
[ -n "$file" ] || fail "the demo printed no firmware of the file:
$out"
[ "$received" = "$file" ] || fail "the device received \"$received\", the file's firmware is \"$file\""
# (The demo's device starts empty: the sentence goes on to say no copy was kept.)
grep -q '^    The firmware was downloaded, read back and found equal\.' <<<"$out" || fail "the wizard's last page:
$out"
usb=$(sed -n '/^what the USB board received:$/,/^===/p' <<<"$out" | grep -m1 '^  plain size ')
[ "$usb" = "$file" ] || fail "the USB board received \"$usb\", the file's firmware is \"$file\":
$out"
grep -qx '  exit code 0' <<<"$out" || fail "the wizard's exit code:
$out"
grep -qx '  manifested yes' <<<"$out" || fail "the device did not manifest"
# The copy kept before a download, and put back.
grep -q 'What the device held before is kept in "' <<<"$out" || fail "the demo kept no copy:
$out"
grep -q '^  the device holds again, byte for byte, what it held before' <<<"$out" ||
    fail "the demo's copy did not put the device back:
$out"
finish
