#!/usr/bin/env bash
# Quenwick.exe /serial "COMn" ... /unattended under Wine, against the simulated
# device (dfusim) on a pseudo-terminal linked as COMn in the prefix: what the
# device's flash holds afterwards, the copy of what a download erases and
# putting it back, /upload and /verify, and the exit code of each way a run
# ends.
# usage: quenwick_serial_e2e.sh BIN [GROUP]   (BIN: the folder of Quenwick.exe
# and dfusim). The cases come in groups that run side by side, each on a port
# and a board of its own (a board's serial number, so that one group's open
# series of downloads is not another's): downloads (COM7), copies (COM8),
# reads (COM12), and busy (COM6: the device busy for ever, which takes the two
# minutes of the busy limit). No group: all but busy, on $PORT.
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_serial_e2e.sh BIN [GROUP]}" && pwd)
GROUP=${2:-}
case "$GROUP" in
busy) QUENWICK_COM=com6 SIM_SERIAL=E2E6 ;;
downloads) QUENWICK_COM=com7 SIM_SERIAL=E2E7 ;;
copies | folder) QUENWICK_COM=com8 SIM_SERIAL=E2E8 ;;
reads) QUENWICK_COM=com12 SIM_SERIAL=E2E12 ;;
"") SIM_SERIAL=E2E5 ;;
*) echo "quenwick_serial_e2e.sh: no group $GROUP" >&2; exit 2 ;;
esac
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
# The elements of a DfuSe file as dfusim reports the flash (dfuse_runs.py).
expected_runs() { python3 "$ROOT/tests/wizard/dfuse_runs.py" "$1"; }

# ---- what the groups share ----
# A DfuSe device with two memories, back in DFU mode after a download.
DFUSE_TWO=(--dfuse --back-in-dfu-mode --memory "@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
           --memory "@Settings /0x08100000/08*002Kg")
# start_filled [dfusim options]: a device with known contents (--fill-seed);
# what it holds at the start is in $work/initial.bin and $work/initial.txt.
start_filled() {
    start_sim "$@"
    for _ in $(seq 1 50); do [ -s "$work/report.txt" ] && break; sleep 0.1; done
    cp "$work/flash.bin" "$work/initial.bin"
    cp "$work/report.txt" "$work/initial.txt"
}
# The copy a sentence names ("... kept in "C:\...\X.dfu" ..."), as a Linux path.
copy_named() {
    local w
    w=$(printf '%s' "$1" | sed -n 's/.*kept in "\([^"]*\.dfu\)".*/\1/p' | head -1)
    [ -n "$w" ] && "$WINE" winepath -u "$w" </dev/null 2>/dev/null
}
# The elements of a DFU file, one line each ("alternate A NAME address 0x...
# size N"; plain: "plain size N"), once each is checked to hold what the
# device held there at the start (initial.bin laid out by initial.txt's runs).
copy_elements() { elements_held "$1" "$work/initial.bin" "$work/initial.txt"; }
# The same against what the device holds now that it stopped (flash.bin and report.txt).
device_holds() { elements_held "$1" "$work/flash.bin" "$work/report.txt"; }
elements_held() {
    python3 - "$1" "$2" "$3" <<'PY'
import re, struct, sys
f, flash, report = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), open(sys.argv[3]).read()
body = f[:-16]
if not body.startswith(b'DfuSe'):
    assert body == flash[:len(body)], "the plain copy is not what the device held"
    print("plain size %u" % len(body))
    sys.exit(0)
memory, pos = [], 0
for alt, addr, size in re.findall(r'^alternate (\d+) address (0x[0-9A-F]+) size (\d+)', report, re.M):
    memory.append((int(alt), int(addr, 16), int(size), pos))
    pos += int(size)
def held(alt, addr, n):
    for a, start, size, at in memory:
        if a == alt and start <= addr and addr + n <= start + size:
            return flash[at + addr - start:at + addr - start + n]
    return None
pos = 11
for _ in range(body[10]):
    alt, name = body[pos + 6], body[pos + 11:pos + 266].split(b'\0')[0].decode()
    count = struct.unpack_from('<I', body, pos + 270)[0]
    pos += 274
    for _ in range(count):
        addr, n = struct.unpack_from('<II', body, pos)
        assert body[pos + 8:pos + 8 + n] == held(alt, addr, n), "element at 0x%08X differs from the device" % addr
        print("alternate %u %s address 0x%08X size %u" % (alt, name, addr, n))
        pos += 8 + n
PY
}

# ---- busy for ever ----
# Busy for ever, each reply 0.9 s late: ends at the busy limit (120 s), not
# after 10,000 polls.
if [ "$GROUP" = busy ]; then
    start_sim --busy 4294967295 --reply-delay-ms 900
    wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
    expect_rc "busy for ever with late replies" 5
    [ "$ms" -lt 150000 ] || fail "busy for ever with late replies: took $ms ms"
    case "$err" in *busy*) ;; *) fail "busy for ever with late replies: $err" ;; esac
    [ "$failures" -eq 0 ] || exit 1
    echo "ok"
    exit 0
fi

forget_series "$BOARD"

if in_group downloads; then

# ---- downloads ----
# An empty plain device gives nothing back to keep: unattended, no one could
# be told before the erase, so the run stops (9) and says how to go on.
start_sim --size $((1024 * 1024))
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "plain, nothing given back" 9
case "$err" in *"gave back nothing"*"nothing was changed"*"/nobackup"*) ;; *) fail "plain, nothing given back: $err" ;; esac
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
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
grep -q "^To: $PORT (serial port)" "$logfile" 2>/dev/null || fail "plain: the record does not name the port: $logfile"
grep -q ": writing" "$logfile" 2>/dev/null || fail "plain: the record has no stages: $(cat "$logfile" 2>/dev/null)"
grep -q "ended with exit code 0" "$logfile" 2>/dev/null || fail "plain: the record does not say how it ended"

for f in dfuse dfuse-peer dfuse-two; do
    start_sim --dfuse --memory "@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg" \
        --memory "@Settings /0x08100000/08*002Kg"
    wizard /serial "$PORT" /download "$(win "$work/$f.dfu")" /auto /unattended
    expect_rc "$f" 0
    stop_sim
    diff <(expected_runs "$work/$f.dfu") <(grep '^alternate ' "$work/report.txt") >/dev/null ||
        fail "$f: the device's flash is not the file's elements: $(cat "$work/report.txt")"
    grep -q "^violations 0$" "$work/report.txt" || fail "$f: requests out of turn"
done

# ---- a device that does not fit, or fails ----
start_sim
wizard /serial "$PORT" /download "$(win "$work/other.dfu")" /auto /unattended
expect_rc "vendor mismatch" 3
stop_sim
[ ! -s "$work/flash.bin" ] || fail "vendor mismatch: the device was written"
grep -q "^manifested no$" "$work/report.txt" || fail "vendor mismatch: the device was changed"
case "$err" in *0x0000*|*vendor*|*Vendor*) ;; *) fail "vendor mismatch: the sentence names no vendor: $err" ;; esac

start_sim --silent-after 20
# (the wait below includes starting Wine)
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "silent device" 5
[ "$ms" -lt 10000 ] || fail "silent device: took $ms ms"
[ -n "$err" ] || fail "silent device: no sentence"

start_sim --fail-status 3 --fail-at-block 4
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "device failure" 4
case "$err" in *errWRITE*) ;; *) fail "device failure: the status is not in words: $err" ;; esac

start_sim --wrong-readback
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "wrong read-back" 6

# ---- "done" only when it is seen; every wait bounded and fitted to the line ----
start_sim --final damaged
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "damaged reply after the last block" 5
case "$err" in *damaged*) ;; *) fail "damaged reply after the last block: $err" ;; esac

start_sim --final silent
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "a tolerant device silent after the last block" 8
case "$err" in *"did not confirm"*) ;; *) fail "silent after the last block: $err" ;; esac


# 16 KiB blocks read back at the pace of a real 115200-baud line.
start_sim --transfer-size 16384 --pace-baud 115200
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "16 KiB blocks at 115200 baud" 0
stop_sim
cmp -s "$work/flash.bin" "$work/plain.bin" || fail "16 KiB blocks at 115200 baud: the device's flash is not the firmware"
case "$out" in *"read back"*) ;; *) fail "16 KiB blocks at 115200 baud: $out" ;; esac

# A device that stops reading: the write ends within its line time and a
# second, and the sentence says so. It stops at the first block: after the
# descriptors (with the serial number's string), the status and the memory
# chosen (nothing read: /nobackup), 10 requests.
start_sim --transfer-size 65535 --stop-reading-after 10
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "a device that stops reading" 5
[ "$ms" -lt 20000 ] || fail "a device that stops reading: took $ms ms"
case "$err" in *"stopped taking data"*) ;; *) fail "a device that stops reading: $err" ;; esac

fi  # downloads

if in_group copies; then

# ---- what a download erases is kept first, and can be put back ----

# A DfuSe download over pages that held other data keeps exactly those pages,
# and putting the copy back restores the device.
start_filled "${DFUSE_TWO[@]}" --fill-seed 7
wizard /serial "$PORT" /download "$(win "$work/dfuse-two.dfu")" /auto /unattended
expect_rc "DfuSe download with a copy" 0
copy=$(copy_named "$out")
[ -f "$copy" ] || fail "DfuSe download with a copy: the sentence names no copy: $out"
case "$copy" in */Pellarin/Backups/"$BOARD "????-??-??" "??-??-??*.dfu) ;; *) fail "the copy's name: $copy" ;; esac
dfu-suffix -c "$copy" >/dev/null 2>&1 || fail "dfu-suffix does not take the copy $copy"
printf '%s\n' "alternate 0 Application address 0x08000000 size 32768" \
    "alternate 0 Application address 0x08010000 size 65536" "alternate 1 Settings address 0x08100000 size 4096" \
    >"$work/expected.txt"
copy_elements "$copy" | diff - "$work/expected.txt" >/dev/null ||
    fail "DfuSe: the copy is not exactly the erased pages as they were: $(copy_elements "$copy" 2>&1)"
wizard /serial "$PORT" /download "$(win "$copy")" /auto /unattended
expect_rc "DfuSe: the copy put back" 0
stop_sim
cmp -s "$work/flash.bin" "$work/initial.bin" || fail "DfuSe: the device is not as it was after the copy was put back"
grep -q "^violations 0$" "$work/report.txt" || fail "DfuSe put back: requests out of turn: $(cat "$work/report.txt")"

# A download made to fail at a random block, and its retry failing alike;
# then put back with the command line the retry's sentence gives: it names
# the copy taken before the first failure (the retry's own copy is of the
# half-written device, kept and marked so), and the device is as before the
# first run. DfuSe and plain.
for kind in dfuse plain; do
    if [ "$kind" = dfuse ]; then
        block=$((RANDOM % 24 + 1)) file=dfuse-two
        start_filled "${DFUSE_TWO[@]}" --fill-seed 11 --fail-status 3 --fail-at-block "$block" --fail-times 2
    else
        block=$((RANDOM % 69 + 1)) file=plain
        start_filled --size 131072 --fill-seed 13 --fail-status 3 --fail-at-block "$block" --fail-times 2
    fi
    wizard /serial "$PORT" /download "$(win "$work/$file.dfu")" /auto /unattended
    expect_rc "$kind failing at block $block" 4
    copy=$(copy_named "$err")
    [ -f "$copy" ] || fail "$kind failing at block $block: no copy named: $err"
    case "$err" in *"To put it back, download that file: Quenwick.exe /serial \"$PORT\" /download \""*) ;;
        *) fail "$kind failing at block $block: the sentence does not say how to put it back: $err" ;; esac
    copy_elements "$copy" >/dev/null || fail "$kind: the copy is not what the device held"
    wizard /serial "$PORT" /download "$(win "$work/$file.dfu")" /auto /unattended
    expect_rc "$kind: the retry failing at block $block" 4
    half=$(grep -o 'left half-written by an earlier download, is kept in "[^"]*"' <<<"$err")
    case "$half" in *' half-written.dfu"') ;; *) fail "$kind: the retry's copy is not marked half-written: $err" ;; esac
    case "$err" in *"before the first of these downloads is kept in \""*"$(basename "$copy")\""*) ;;
        *) fail "$kind: the retry's sentence does not name the first copy ($(basename "$copy")): $err" ;; esac
    eval "set -- $(head -1 <<<"${err##*Quenwick.exe }")"
    case "$*" in *"$(basename "$copy")") ;; *) fail "$kind: the put-back command names $*, not the first copy" ;; esac
    wizard "$@" /unattended
    expect_rc "$kind: put back after failing twice at block $block" 0
    stop_sim
    cmp -s "$work/flash.bin" "$work/initial.bin" || fail "$kind: not as before after failing twice at block $block and put back"
done

# A plain device with two memories: the copy is of the memory the download
# goes to, says so in its name, and the put-back command chooses it again
# (without /memory an unattended download to such a device is refused).
start_filled --size 131072 --fill-seed 17 --plain-alternates 2 --fail-status 3 --fail-at-block 3
wizard /serial "$PORT" /memory 1 /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "two memories, failing at block 3" 4
case "$(copy_named "$err")" in *" memory 1.dfu") ;; *) fail "two memories: the copy's name does not say its memory: $err" ;; esac
eval "set -- $(head -1 <<<"${err##*Quenwick.exe }")"
case "$*" in *"/memory 1 /download"*) ;; *) fail "two memories: the put-back command does not choose memory 1: $*" ;; esac
wizard "$@" /unattended
expect_rc "two memories: put back" 0
stop_sim
cmp -s "$work/flash.bin" "$work/initial.bin" || fail "two memories: not as before after the copy was put back"

# A device that cannot upload: nothing erased, code 9; /nobackup goes on.
start_filled --size 131072 --fill-seed 3 --attributes 0x05
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended
expect_rc "a device that cannot upload" 9
case "$err" in *"what the device holds could not be kept; nothing was changed"*"/nobackup"*) ;;
    *) fail "a device that cannot upload: $err" ;; esac
wizard /serial "$PORT" /download "$(win "$work/plain.dfu")" /auto /unattended /nobackup
expect_rc "a device that cannot upload, /nobackup" 0
stop_sim
grep -q "^uploads 0$" "$work/report.txt" || fail "/nobackup: the device was read: $(cat "$work/report.txt")"
cmp -s "$work/flash.bin" "$work/plain.bin" || fail "/nobackup: the firmware did not arrive"

fi  # copies

if in_group copies || [ "$GROUP" = folder ]; then

# A device that refuses to be read, a folder for copies that cannot be made,
# and a disk that fills up while the copy is written (a file size limit on
# the wizard's process: its writes past 4 KiB fail): nothing erased, code 9,
# and the sentence says why. The folder is every test's: its case is a group
# of its own, which runs in a Wine session of its own.
case "$GROUP" in
folder) cases=folder ;;
copies) cases="refused full" ;;
*) cases="refused folder full" ;;
esac
backups=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local/Pellarin/Backups 2>/dev/null | head -1)
if [ -z "$backups" ]; then
    backups=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -1)/Pellarin/Backups
    mkdir -p "$backups"
fi
cleanup_more() {
    if [ -d "$backups.away" ]; then rm -f "$backups"; mv "$backups.away" "$backups"; fi
}
case "$backups" in */Pellarin/Backups) ;; *) fail "the copies are not in a Pellarin\\Backups folder: $backups" ;; esac
for case_ in $cases; do
    before=$(ls "$backups" | wc -l)
    case "$case_" in
    refused) start_filled "${DFUSE_TWO[@]}" --fill-seed 5 --refuse-upload-at 4 ;;
    folder)
        start_filled "${DFUSE_TWO[@]}" --fill-seed 5
        mv "$backups" "$backups.away" && echo "in the way" >"$backups"
        ;;
    full) start_filled "${DFUSE_TWO[@]}" --fill-seed 5 ;;
    esac
    if [ "$case_" = full ]; then
        (trap '' XFSZ; ulimit -f 8; wizard /serial "$PORT" /download "$(win "$work/dfuse-two.dfu")" /auto /unattended
         printf '%s\n%s\n' "$rc" "$err" >"$work/full.txt")
        rc=$(head -1 "$work/full.txt") err=$(tail -n +2 "$work/full.txt")
    else
        wizard /serial "$PORT" /download "$(win "$work/dfuse-two.dfu")" /auto /unattended
    fi
    cleanup_more
    [ "$(ls "$backups" 2>/dev/null | wc -l)" = "$before" ] || fail "$case_: a file was left among the copies"
    expect_rc "$case_: nothing kept" 9
    stop_sim
    { grep -q "^erases 0$" "$work/report.txt" && grep -q "^blocks 0$" "$work/report.txt"; } ||
        fail "$case_: something was changed: $(cat "$work/report.txt")"
    cmp -s "$work/flash.bin" "$work/initial.bin" || fail "$case_: the device's memory changed"
    case "$err" in *"nothing was changed"*) ;; *) fail "$case_: $err" ;; esac
done

fi  # copies, folder

if in_group reads; then

# ---- blocks land where the device puts them; slow answers are waited for ----
# Elements and pages whose sizes are not multiples of the transfer size end
# in short blocks. A device that places DfuSe block N by the request's own
# wLength (as some boot ROMs do) and one that places it by wTransferSize take
# the download, the copy, its putting back, /verify and /upload alike: what
# each really holds is checked, not what the wizard read back.
python3 "$ROOT/tools/make_dfuse.py" "$work/odd.dfu" "Flash" --vid 0x1209 --pid 0x2001 \
    --element 0x08000000:20000 --element 0x08005007:1500 >/dev/null
ODD=(--dfuse --back-in-dfu-mode --memory "@Flash /0x08000000/24*1000 g" --fill-seed 31)
for reading in "" --address-by-length; do
    what="blocks placed ${reading:-by wTransferSize}"
    start_filled "${ODD[@]}" $reading
    wizard /serial "$PORT" /download "$(win "$work/odd.dfu")" /auto /unattended
    expect_rc "$what: download" 0
    copy=$(copy_named "$out")
    [ "$(copy_elements "$copy")" = "alternate 0 Flash address 0x08000000 size 22000" ] ||
        fail "$what: the copy is not the erased pages as they were: $(copy_elements "$copy" 2>&1)"
    wizard /serial "$PORT" /verify "$(win "$work/odd.dfu")" /unattended
    expect_rc "$what: /verify" 0
    kill -USR1 "$sim"
    for _ in $(seq 1 50); do device_holds "$work/odd.dfu" >/dev/null 2>&1 && break; sleep 0.1; done
    device_holds "$work/odd.dfu" >/dev/null || fail "$what: the device does not hold the file's elements"
    wizard /serial "$PORT" /download "$(win "$copy")" /auto /unattended
    expect_rc "$what: the copy put back" 0
    rm -f "$work/odd-device.dfu"
    wizard /serial "$PORT" /upload "$(win "$work/odd-device.dfu")" /unattended
    expect_rc "$what: /upload" 0
    [ "$(copy_elements "$work/odd-device.dfu")" = "alternate 0 Flash address 0x08000000 size 24000" ] ||
        fail "$what: /upload's file is not what the device held: $(copy_elements "$work/odd-device.dfu" 2>&1)"
    stop_sim
    cmp -s "$work/flash.bin" "$work/initial.bin" || fail "$what: the device is not as it was after the copy was put back"
    grep -q "^violations 0$" "$work/report.txt" || fail "$what: requests out of turn: $(cat "$work/report.txt")"
done
# A device that erases and writes inside the GETSTATUS and answers it 2.5 s
# after the 50 ms it named: waited for, not taken for silence.
python3 "$ROOT/tools/make_dfuse.py" "$work/small.dfu" "Flash" --vid 0x1209 --pid 0x2001 \
    --element 0x08000000:1500 >/dev/null
start_sim --dfuse --memory "@Flash /0x08000000/24*1000 g" --poll-ms 50 --busy 1 --slow-status-ms 2500
wizard /serial "$PORT" /download "$(win "$work/small.dfu")" /auto /unattended /nobackup
expect_rc "answers 2.5 s late" 0
stop_sim
device_holds "$work/small.dfu" >/dev/null || fail "answers 2.5 s late: the device does not hold the file"

# ---- one wizard per port ----
# A second wizard on a port the first is downloading over says at once that
# the port is in use and sends nothing (Wine, unlike Windows, lets a second
# program open a serial port that one holds); the first ends as it would alone.
head -c 3000 /dev/urandom >"$work/small.bin"
cp "$work/small.bin" "$work/small-plain.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0100 -a "$work/small-plain.dfu" >/dev/null
start_sim --poll-ms 10 --busy 1 --slow-status-ms 1500
"$WINE" "$BIN/Quenwick.exe" /serial "$PORT" /download "$(win "$work/small-plain.dfu")" /auto /unattended /nobackup \
    >"$work/first.out" 2>&1 </dev/null &
first=$!
started=
for _ in $(seq 1 100); do
    kill -USR1 "$sim"
    sleep 0.1
    n=$(sed -n 's/^requests //p' "$work/report.txt" 2>/dev/null)
    [ "${n:-0}" -gt 10 ] && { started=1; break; }
done
[ -n "$started" ] || fail "one wizard per port: the first download did not start"
before=$(sed -n 's/^requests //p' "$work/report.txt")
wizard /serial "$PORT" /download "$(win "$work/small-plain.dfu")" /auto /unattended /nobackup
expect_rc "a second wizard on a port in use" 2
case "$err" in *"$PORT is in use by another download"*) ;; *) fail "a second wizard on a port in use: $err" ;; esac
[ "$ms" -lt 5000 ] || fail "a second wizard on a port in use: took $ms ms to say so"
wait "$first"
first_rc=$?
[ "$first_rc" = 0 ] || fail "one wizard per port: the first ended with $first_rc: $(tr -d '\r' <"$work/first.out")"
stop_sim
cmp -s "$work/flash.bin" "$work/small.bin" || fail "one wizard per port: the device does not hold the first's firmware"
grep -q "^violations 0$" "$work/report.txt" || fail "one wizard per port: requests out of turn: $(cat "$work/report.txt")"

# ---- a device read to a file, and compared with one; neither writes ----
start_filled "${DFUSE_TWO[@]}" --fill-seed 21
rm -f "$work/device.dfu"
wizard /serial "$PORT" /upload "$(win "$work/device.dfu")" /unattended
expect_rc "/upload DfuSe" 0
dfu-suffix -c "$work/device.dfu" >/dev/null 2>&1 || fail "dfu-suffix does not take /upload's file"
printf '%s\n' "alternate 0 Application address 0x08000000 size 1048576" \
    "alternate 1 Settings address 0x08100000 size 16384" >"$work/expected.txt"
copy_elements "$work/device.dfu" | diff - "$work/expected.txt" >/dev/null ||
    fail "/upload: the file is not the device's whole memory: $(copy_elements "$work/device.dfu" 2>&1)"
cp "$work/device.dfu" "$work/device-before.dfu"
wizard /serial "$PORT" /upload "$(win "$work/device.dfu")" /unattended
expect_rc "/upload over an existing file" 1
case "$err" in *"already exists"*) ;; *) fail "/upload over an existing file: $err" ;; esac
cmp -s "$work/device.dfu" "$work/device-before.dfu" || fail "/upload wrote over an existing file"
wizard /serial "$PORT" /verify "$(win "$work/device.dfu")" /unattended
expect_rc "/verify, equal" 0
wizard /serial "$PORT" /verify "$(win "$work/dfuse-two.dfu")" /unattended
expect_rc "/verify, different" 6
case "$err" in *"differs from the file at address 0x0800"*) ;; *) fail "/verify, different: $err" ;; esac
stop_sim
{ grep -q "^erases 0$" "$work/report.txt" && grep -q "^blocks 0$" "$work/report.txt" &&
    grep -q "^manifested no$" "$work/report.txt"; } ||
    fail "/upload and /verify changed the device: $(cat "$work/report.txt")"

start_filled --size 65536 --fill-seed 23
wizard /serial "$PORT" /upload "$(win "$work/plain-device.dfu")" /unattended
expect_rc "/upload plain" 0
dfu-suffix -c "$work/plain-device.dfu" >/dev/null 2>&1 || fail "dfu-suffix does not take the plain /upload file"
[ "$(copy_elements "$work/plain-device.dfu")" = "plain size 65536" ] || fail "/upload plain: not the whole memory"
stop_sim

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
1|no value for /download|/serial "$PORT" /auto /unattended /download
1|unknown switch|/serial "$PORT" /download "$plain" /auto /unattended /check
1|missing file|/serial "$PORT" /download "$(win "$work/missing.dfu")" /auto /unattended
1|not a DFU file|/serial "$PORT" /download "$(win "$work/plain.bin")" /auto /unattended
2|no such port|/serial "COM9" /download "$plain" /auto /unattended
2|not a port name|/serial "C:" /download "$plain" /auto /unattended
2|no such USB device|/usb "Nobody's Board" /download "$plain" /auto /unattended
EOF
stop_sim
grep -q "^requests 0$" "$work/report.txt" || fail "bad command lines: the device on $PORT got requests: $(cat "$work/report.txt")"

fi  # reads

[ "$failures" -eq 0 ] || exit 1
echo "ok"
