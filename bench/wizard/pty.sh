#!/usr/bin/env bash
# The whole download of a 256 KiB image (transfer size 1024, a device never
# busy) over a pseudo-terminal against dfusim, and the same requests sent bare
# (each awaiting its reply, no host logic between) against a fresh dfusim in
# the same run; median of three of each, and their ratio (goal: <= 1.3). Then
# a 256 KiB DfuSe download with the copy of what it erases kept first, against
# the same without (goal: <= 1.6).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../common/bench.sh"
need_program wizard quenwick_pty_bench.exe
need_program wizard dfusim
make_work wizard-pty
port=$WINEPREFIX/dosdevices/com5
# The USB board of the last comparison: its device path, a link to dfusim's terminal.
usblink=$WINEPREFIX/dosdevices/'usb#vid_1209&pid_2001#bench1#{0216ee3a-c91d-403b-a6c1-fe1d5d21e081}'
usbname="Halvik Marivex HM-20"
sim=
bench_cleanup() {
    if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
    sim=
    rm -f "$port"
    if [ -L "$usblink" ]; then
        "$WINE" "$BIN/usb_registrar.exe" remove --product 2001 --serial BENCH1 >/dev/null 2>&1 </dev/null
        rm -f "$usblink"
    fi
}
start_sim() {
    bench_cleanup
    rm -f "$work/pty"
    "$BIN/dfusim" --link "$port" "$@" >"$work/pty" &
    sim=$!
    for _ in $(seq 1 50); do [ -s "$work/pty" ] && break; sleep 0.1; done
}
# For dfusim's own device (its default vendor and product).
head -c $((256 * 1024)) /dev/urandom >"$work/image.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0100 -a "$work/image.dfu" >/dev/null
downloads=() bares=()
for _ in 1 2 3; do
    start_sim
    read -r _ ms n < <("$WINE" "$BIN/quenwick_pty_bench.exe" download COM5 "$(winpath "$work/image.dfu")" \
        "$(winpath "$work")\\requests.bin" | tr -d '\r')
    downloads+=("$ms")
    start_sim
    read -r _ bare _ < <("$WINE" "$BIN/quenwick_pty_bench.exe" bare COM5 "$(winpath "$work/requests.bin")" | tr -d '\r')
    bares+=("$bare")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
d=$(median "${downloads[@]}") b=$(median "${bares[@]}")
echo "wizard pty: 256 KiB, $n requests: download ${d} ms, bare round trips ${b} ms," \
     "ratio $(python3 -c "print(f'{$d / $b:.2f}')") (goal <= 1.3; runs: download ${downloads[*]}, bare ${bares[*]})"

# A 256 KiB DfuSe download (one element over the first 256 KiB of the
# default layout: 4 x 16 KiB, 64 KiB and 128 KiB pages) with the copy of what
# it erases kept first, against the same download with /nobackup: the whole
# run as the unattended wizard makes it (the copy written and read back
# through the engine), a fresh device with known contents each time; median
# of three of each, and their ratio (goal: <= 1.6).
python3 - "$work/dfuse.dfu" <<'PY'
import os, struct, sys, zlib
data = os.urandom(256 * 1024)
element = struct.pack("<II", 0x08000000, len(data)) + data
target = b"Target" + struct.pack("<BI", 0, 1) + b"Application".ljust(255, b"\0") + struct.pack("<II", len(element), 1) + element
image = b"DfuSe" + struct.pack("<BIB", 1, 11 + len(target), 1) + target
body = image + struct.pack("<HHHH", 0x0100, 0x2001, 0x1209, 0x011A) + b"UFD" + bytes([16])
open(sys.argv[1], "wb").write(body + struct.pack("<I", zlib.crc32(body) ^ 0xFFFFFFFF))
PY
# A series that an earlier run (a test's failed download) left open on this
# board would make every copy a half-written one, not the copy to time.
rm -f "$WINEPREFIX"/drive_c/users/*/AppData/Local/Pellarin/Backups/"1209-2001 series.txt"
keeps=() nokeeps=()
for _ in 1 2 3; do
    for mode in yes no; do
        start_sim --dfuse --fill-seed 9
        read -r _ ms < <("$WINE" "$BIN/quenwick_pty_bench.exe" keep COM5 "$(winpath "$work/dfuse.dfu")" "$mode" | tr -d '\r')
        if [ "$mode" = yes ]; then keeps+=("$ms"); else nokeeps+=("$ms"); fi
    done
done
k=$(median "${keeps[@]}") n=$(median "${nokeeps[@]}")
echo "wizard pty: 256 KiB DfuSe with its copy kept ${k} ms, without ${n} ms," \
     "ratio $(python3 -c "print(f'{$k / $n:.2f}')") (goal <= 1.6; runs: kept ${keeps[*]}, without ${nokeeps[*]};" \
     "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1))"

# The whole unattended download (Quenwick.exe, 256 KiB plain, /nobackup) over
# the serial link on COM5 and over USB: the same dfusim behind a device path
# made known to SetupAPI, through the tests' winusb.dll; median of three of
# each, and the USB path's time as a ratio to the serial one's.
need_program wizard usb_registrar.exe
need_program wizard winusb.dll
run_ms() {
    local t0 t1
    t0=$(date +%s%N)
    "$WINE" "$BIN/Quenwick.exe" "$@" /download "$(winpath "$work/image.dfu")" /unattended /nobackup \
        </dev/null >/dev/null 2>&1 || echo "wizard pty: a download failed ($*)" >&2
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000))
}
serials=() usbs=()
for _ in 1 2 3; do
    start_sim
    serials+=("$(run_ms /serial COM5)")
    start_sim --serial-number BENCH1
    ln -sfn "$(head -1 "$work/pty")" "$usblink"
    "$WINE" "$BIN/usb_registrar.exe" add --product 2001 --serial BENCH1 --protocol 2 --name "$usbname" \
        --location "Port_#0009.Hub_#0001" --service WinUSB </dev/null >/dev/null
    usbs+=("$(WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};winusb=n" run_ms /usb "$usbname")")
    bench_cleanup
done
sm=$(median "${serials[@]}") um=$(median "${usbs[@]}")
echo "wizard pty: the whole 256 KiB download over the serial link ${sm} ms, over USB (test WinUSB) ${um} ms," \
     "ratio $(python3 -c "print(f'{$um / $sm:.2f}')") (runs: serial ${serials[*]}, USB ${usbs[*]})"
