#!/usr/bin/env bash
# The test winusb.dll answers as WinUSB does, against dfusim behind a device
# path (a dosdevices link to its pseudo-terminal), opened and driven by
# winusb_probe.exe: the data of a transfer that was done, and for each way
# one fails the error WinUSB gives: a stall ERROR_GEN_FAILURE (31), a damaged
# reply ERROR_CRC (23), no reply in the pipe's time ERROR_SEM_TIMEOUT (121),
# the line gone ERROR_DEVICE_NOT_CONNECTED (1167), and more than 4,096 data
# bytes ERROR_INVALID_PARAMETER (87), which never reaches the device.
# usage: test_winusb_answers.sh BIN
set -uo pipefail
BIN=$(cd "${1:?usage: test_winusb_answers.sh BIN}" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/../dfusim_lib.sh"
# The device path this test opens, in place of dfusim_lib's COM5.
name='usb#vid_1209&pid_20f0#probe#{0216ee3a-c91d-403b-a6c1-fe1d5d21e081}'
port=$WINEPREFIX/dosdevices/$name

# case | dfusim options | probe steps | the probe's lines (';' between, each a
# whole-line regular expression) | a line of dfusim's report afterwards
while IFS='|' read -r what options steps expected report; do
    eval "start_sim $options"
    eval "set -- $steps"
    got=$(WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winusb=n" "$WINE" "$BIN/winusb_probe.exe" "\\\\?\\$name" "$@" \
          </dev/null 2>&1 | tr -d '\r')
    stop_sim
    IFS=';' read -ra want <<<"$expected"
    [ "$(printf '%s\n' "$got" | wc -l)" = "${#want[@]}" ] || fail "$what: ${#want[@]} lines wanted, got: $got"
    for i in "${!want[@]}"; do
        printf '%s\n' "$got" | sed -n "$((i + 1))p" | grep -Eqx -- "${want[$i]}" ||
            fail "$what: line $((i + 1)) is not /${want[$i]}/: $got"
    done
    [ -z "$report" ] || grep -Eqx -- "$report" "$work/report.txt" ||
        fail "$what: the device's report has no line /$report/: $(cat "$work/report.txt")"
done <<'EOF'
descriptors and their data|--vendor 0x1209 --product 0x20f0|desc 1 0 18 desc 2 0 255|ok 18 12 01 00 02 00 00 00 40 09 12 f0 20 00 01 01 02 00 01;ok 27 09 02 1b 00 01 01 00 80 32 09 04 00 00 00 fe 01 02 03 09 21 07 e8 03 00 04 10 01|violations 0
a stall|--plain-alternates 2|desc 3 99 255 alt 2 alt 1 out 21 1 0 0 0 in a1 3 0 0 6|error 31;error 31;ok 0;error 31;ok 6 09 00 00 00 0a 00|violations 1
a damaged reply, then the next one whole|--damage-reply 1|in a1 3 0 0 6 in a1 5 0 0 1|error 23;ok 1 02|requests 2
no reply within the pipe's time|--silent-after 1|desc 1 0 18 timeout 300 in a1 3 0 0 6|ok 18 .*;ok 0;error 121 in [34]00 ms|requests 2
no reply within WinUSB's default 5 s|--silent-after 1|desc 1 0 18 in a1 3 0 0 6|ok 18 .*;error 121 in 5[01]00 ms|
the line gone|--gone-after 1|in a1 3 0 0 6 in a1 5 0 0 1|error 1167( in [0-9]+ ms)?;error 1167( in [0-9]+ ms)?|requests 1
WinUSB's 4,096 bytes, never sent beyond|--transfer-size 8192 --fill-seed 3|in a1 2 0 0 1001 out 21 1 0 0 1001 in a1 2 0 0 1000|error 87;error 87;ok 4096( [0-9a-f]{2}){32}|requests 1
EOF

# Without the override the system's winusb.dll is loaded (Wine's stub), never
# the test one beside the programs: the device hears nothing.
start_sim
got=$("$WINE" "$BIN/winusb_probe.exe" "\\\\?\\$name" desc 1 0 18 </dev/null 2>/dev/null | tr -d '\r')
stop_sim
case "$got" in *"ok 18"*) fail "the test WinUSB was loaded without WINEDLLOVERRIDES=winusb=n: $got" ;; esac
grep -q "^requests 0$" "$work/report.txt" || fail "without the override the device got requests: $(cat "$work/report.txt")"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
