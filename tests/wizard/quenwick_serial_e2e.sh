#!/usr/bin/env bash
# Quenwick.exe /serial "COM5" ... /unattended under Wine, against the simulated
# device (dfusim) on a pseudo-terminal linked as COM5 in the prefix: what the
# device's flash holds afterwards, and the exit code of each way a run ends.
# usage: quenwick_serial_e2e.sh BIN   (the folder of Quenwick.exe and dfusim)
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_serial_e2e.sh BIN}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/dfusim_lib.sh"
# wizard ARGS...: runs Quenwick.exe; sets rc, out, err and ms (wall time).
wizard() {
    local t0 t1
    t0=$(date +%s%N)
    out=$("$WINE" "$BIN/Quenwick.exe" "$@" 2>"$work/err" </dev/null | tr -d '\r')
    rc=${PIPESTATUS[0]}
    t1=$(date +%s%N)
    err=$(tr -d '\r' <"$work/err")
    ms=$(((t1 - t0) / 1000000))
}
expect_rc() {  # what, code
    [ "$rc" = "$2" ] || fail "$1: exit code $rc, not $2 (out: $out; err: $err)"
}
report_line() { stop_sim; grep -c "$1" "$work/report.txt" 2>/dev/null || true; }

# ---- files ----
# Plain DFU: firmware and a suffix written by dfu-util's dfu-suffix.
head -c 70000 /dev/urandom >"$work/plain.bin"
cp "$work/plain.bin" "$work/plain.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0100 -a "$work/plain.dfu" >/dev/null
# The same firmware for another vendor's device.
cp "$work/plain.bin" "$work/other.dfu"
dfu-suffix -v 0x0000 -p 0x2002 -a "$work/other.dfu" >/dev/null
# DfuSe: our make_dfuse.py, whole; and its body with the suffix dfu-suffix writes.
python3 "$ROOT/tools/make_dfuse.py" "$work/dfuse.dfu" "Application" --vid 0x1209 --pid 0x2001 >/dev/null
head -c -16 "$work/dfuse.dfu" >"$work/dfuse-peer.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -S 0x011a -a "$work/dfuse-peer.dfu" >/dev/null
# Two targets on two alternate settings, from the tests' DFU builder.
"$WINE" "$BIN/quenwick_make_dfuse.exe" "$(win "$work/dfuse-two.dfu")" </dev/null || fail "quenwick_make_dfuse failed"
# The elements of a DfuSe file as dfusim reports the flash: one line per run
# of consecutive addresses, "alternate A address 0x... size N crc32 0x...".
expected_runs() {
    python3 - "$1" <<'PY'
import struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
pos, runs = 11, []
for _ in range(b[10]):
    alt = b[pos + 6]
    size, count = struct.unpack_from('<II', b, pos + 266)
    pos += 274
    for _ in range(count):
        addr, n = struct.unpack_from('<II', b, pos)
        data = b[pos + 8:pos + 8 + n]
        pos += 8 + n
        if runs and runs[-1][0] == alt and runs[-1][1] + len(runs[-1][2]) == addr:
            runs[-1][2] += data
        else:
            runs.append([alt, addr, bytearray(data)])
for alt, addr, data in runs:
    print("alternate %u address 0x%08X size %u crc32 0x%08X" % (alt, addr, len(data), zlib.crc32(bytes(data))))
PY
}

# ---- downloads ----
start_sim --size $((1024 * 1024))
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "plain" 0
stop_sim
cmp -s "$work/flash.bin" "$work/plain.bin" || fail "plain: the device's flash is not the file's firmware"
grep -q "^violations 0$" "$work/report.txt" || fail "plain: the device saw requests out of turn: $(cat "$work/report.txt")"
grep -q "^manifested yes$" "$work/report.txt" || fail "plain: not manifested"
case "$out" in *"read back"*) ;; *) fail "plain: the sentence does not tell of the read-back: $out" ;; esac
# The record of the download, kept as a log whose path is printed.
log=$(sed -n 's/^The record of this download: //p' <<<"$out")
[ -n "$log" ] || fail "plain: no record's path: $out"
logfile=$("$WINE" winepath -u "$log" 2>/dev/null </dev/null | tr -d '\r')
grep -q "^To: COM5 (serial port)" "$logfile" 2>/dev/null || fail "plain: the record does not name the port: $logfile"
grep -q ": writing" "$logfile" 2>/dev/null || fail "plain: the record has no stages: $(cat "$logfile" 2>/dev/null)"
grep -q "ended with exit code 0" "$logfile" 2>/dev/null || fail "plain: the record does not say how it ended"

for f in dfuse dfuse-peer dfuse-two; do
    start_sim --dfuse --memory "@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg" \
        --memory "@Settings /0x08100000/08*002Kg"
    wizard /serial "COM5" /download "$(win "$work/$f.dfu")" /auto /unattended
    expect_rc "$f" 0
    stop_sim
    diff <(expected_runs "$work/$f.dfu") <(grep '^alternate ' "$work/report.txt") >/dev/null ||
        fail "$f: the device's flash is not the file's elements: $(cat "$work/report.txt")"
    grep -q "^violations 0$" "$work/report.txt" || fail "$f: requests out of turn"
done

# ---- a device that does not fit, or fails ----
start_sim
wizard /serial "COM5" /download "$(win "$work/other.dfu")" /auto /unattended
expect_rc "vendor mismatch" 3
stop_sim
[ ! -s "$work/flash.bin" ] || fail "vendor mismatch: the device was written"
grep -q "^manifested no$" "$work/report.txt" || fail "vendor mismatch: the device was changed"
case "$err" in *0x0000*|*vendor*|*Vendor*) ;; *) fail "vendor mismatch: the sentence names no vendor: $err" ;; esac

start_sim --silent-after 20
# (the wait below includes starting Wine)
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "silent device" 5
[ "$ms" -lt 10000 ] || fail "silent device: took $ms ms"
[ -n "$err" ] || fail "silent device: no sentence"

start_sim --fail-status 3 --fail-at-block 4
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "device failure" 4
case "$err" in *errWRITE*) ;; *) fail "device failure: the status is not in words: $err" ;; esac

start_sim --wrong-readback
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "wrong read-back" 6

# ---- "done" only when it is seen; every wait bounded and fitted to the line ----
start_sim --final damaged
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "damaged reply after the last block" 5
case "$err" in *damaged*) ;; *) fail "damaged reply after the last block: $err" ;; esac

start_sim --final silent
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "a tolerant device silent after the last block" 8
case "$err" in *"did not confirm"*) ;; *) fail "silent after the last block: $err" ;; esac

# Busy for ever, each reply 0.9 s late: ends at the busy limit (120 s), not
# after 10,000 polls.
start_sim --busy 4294967295 --reply-delay-ms 900
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "busy for ever with late replies" 5
[ "$ms" -lt 150000 ] || fail "busy for ever with late replies: took $ms ms"
case "$err" in *busy*) ;; *) fail "busy for ever with late replies: $err" ;; esac

# 16 KiB blocks read back at the pace of a real 115200-baud line.
start_sim --transfer-size 16384 --pace-baud 115200
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "16 KiB blocks at 115200 baud" 0
stop_sim
cmp -s "$work/flash.bin" "$work/plain.bin" || fail "16 KiB blocks at 115200 baud: the device's flash is not the firmware"
case "$out" in *"read back"*) ;; *) fail "16 KiB blocks at 115200 baud: $out" ;; esac

# A device that stops reading: the write ends within its line time and a
# second, and the sentence says so.
start_sim --transfer-size 65535 --stop-reading-after 9
wizard /serial "COM5" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "a device that stops reading" 5
[ "$ms" -lt 20000 ] || fail "a device that stops reading: took $ms ms"
case "$err" in *"stopped taking data"*) ;; *) fail "a device that stops reading: $err" ;; esac

# ---- bad command lines: a sentence, nothing sent to any port ----
start_sim
plain=$(win "$work/plain.dfu")
while IFS='|' read -r code what args; do
    eval "set -- $args"
    wizard "$@"
    expect_rc "$what" "$code"
    [ -n "$err" ] || fail "$what: no sentence"
    [ -z "$out" ] || fail "$what: wrote to standard output: $out"
done <<EOF
1|no value for /serial|/serial /download "$plain" /auto /unattended
1|no value for /download|/serial "COM5" /auto /unattended /download
1|unknown switch|/serial "COM5" /download "$plain" /auto /unattended /verify
1|missing file|/serial "COM5" /download "$(win "$work/missing.dfu")" /auto /unattended
1|not a DFU file|/serial "COM5" /download "$(win "$work/plain.bin")" /auto /unattended
2|no such port|/serial "COM9" /download "$plain" /auto /unattended
2|not a port name|/serial "C:" /download "$plain" /auto /unattended
2|no such USB device|/usb "Nobody's Board" /download "$plain" /auto /unattended
EOF
stop_sim
grep -q "^requests 0$" "$work/report.txt" || fail "bad command lines: the device on COM5 got requests: $(cat "$work/report.txt")"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
