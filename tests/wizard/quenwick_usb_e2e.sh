#!/usr/bin/env bash
# The USB path end to end under Wine, through the system's own calls: boards
# simulated by dfusim on pseudo-terminals, made known to SetupAPI by
# usb_registrar as the USB stack would (instance ID, IDs, location, name,
# the WinUSB driver and its device interface), each device path linked to its
# terminal in the prefix's dosdevices, and the test winusb.dll (loaded with
# WINEDLLOVERRIDES=winusb=n) carrying each control transfer over the serial
# link. The engine lists the board and the menu offers it; the wizard finds
# it with SetupAPI, opens its path with CreateFile and downloads, reads and
# compares through WinUSB's calls. What counts is the device's flash, never
# what the wizard read back; exit codes are read whole, inside Wine.
# usage: quenwick_usb_e2e.sh BIN [CASE...]   (no case: all but transfer-limit and replug)
set -uo pipefail
BIN=$(cd "${1:?usage: quenwick_usb_e2e.sh BIN [CASE...]}" && pwd)
shift
CASES=${*:-menu invoke download upload two-boards detach refused unplug follows}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# work, fail, finish, win, register (Pellarin.DLL, put back at exit), shell.
. "$ROOT/tests/handler/dfushell_lib.sh"

NAME="Halvik Marivex HM-20"
# The interface class usb_registrar gives the tests' devices.
INTERFACE_CLASS='{0216ee3a-c91d-403b-a6c1-fe1d5d21e081}'
declare -A sims=() registered=()
# What earlier runs left open on these boards (a download that changed one and
# did not finish opens a series that the next download's sentences speak of).
rm -f "$WINEPREFIX"/drive_c/users/*/AppData/Local/Pellarin/Backups/"1209-2001 serial "{A1,B2}" series.txt"

# ---- boards ----
# A board is named by a letter here; its terminal, flash and report are in
# $work/<letter>/. registered[letter] holds "PRODUCT SERIAL" while SetupAPI
# lists it.

# CreateFile opens \\?\usb#vid_1209&pid_PPPP#SERIAL#{class} as this name in dosdevices.
link_name() { printf 'usb#vid_1209&pid_%s#%s#%s' "${1,,}" "${2,,}" "$INTERFACE_CLASS"; }

# wait_for WHAT SECONDS COMMAND...: until the command succeeds, at most SECONDS.
wait_for() {
    local what=$1 limit=$(($2 * 10))
    shift 2
    for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
    fail "$what: not within $((limit / 10)) s"
    return 1
}

registrar() { "$WINE" "$BIN/usb_registrar.exe" "$@" </dev/null 2>>"$work/registrar.err" | tr -d '\r'; }

# register_board B PRODUCT SERIAL PROTOCOL LOCATION [FROM_PRODUCT]: the
# board's device path linked to its terminal first (the wizard may open it
# as soon as it is listed), then its registration made (or swapped from
# FROM_PRODUCT, as a board that changes mode); with the driver $SERVICE.
SERVICE=WinUSB
register_board() {
    local b=$1 product=$2 serial=$3 protocol=$4 location=$5 from=${6:-} link got
    link=$(link_name "$product" "$serial")
    ln -sfn "$(head -1 "$work/$b/pty")" "$WINEPREFIX/dosdevices/$link"
    if [ -n "$from" ]; then
        got=$(registrar swap --from-product "$from" --product "$product" --serial "$serial" --protocol "$protocol" \
              --name "$NAME" --location "$location")
        [ "$(link_name "$from" "$serial")" = "$link" ] || rm -f "$WINEPREFIX/dosdevices/$(link_name "$from" "$serial")"
    else
        got=$(registrar add --product "$product" --serial "$serial" --protocol "$protocol" --name "$NAME" \
              --location "$location" --service "$SERVICE")
    fi
    registered[$b]="$product $serial"
    [ "$got" = "$link" ] || fail "board $b: the device path opens $got, not $link: $(cat "$work/registrar.err")"
}

# unregister_board B: the registration taken away and the link gone, as when
# the board is unplugged.
unregister_board() {
    local b=$1 product serial
    [ -n "${registered[$b]:-}" ] || return 0
    read -r product serial <<<"${registered[$b]}"
    registrar remove --product "$product" --serial "$serial" >/dev/null
    rm -f "$WINEPREFIX/dosdevices/$(link_name "$product" "$serial")"
    unset "registered[$b]"
}

stop_sim() {
    local b=$1
    if [ -n "${sims[$b]:-}" ]; then kill "${sims[$b]}" 2>/dev/null; wait "${sims[$b]}" 2>/dev/null; fi
    unset "sims[$b]"
}

# plug B PRODUCT SERIAL PROTOCOL LOCATION [dfusim options]: board B plugged
# in, dfusim serving it; in application mode PRODUCT is the one it runs with.
plug() {
    local b=$1 product=$2 serial=$3 protocol=$4 location=$5
    shift 5
    unplug "$b"
    rm -rf "${work:?}/$b"
    mkdir -p "$work/$b"
    # Its serial number string is the one in its instance ID, as on a real board.
    "$BIN/dfusim" --serial-number "$serial" --flash "$work/$b/flash.bin" --report "$work/$b/report.txt" "$@" \
        >"$work/$b/pty" 2>"$work/$b/sim.err" &
    sims[$b]=$!
    wait_for "dfusim $b starts" 5 test -s "$work/$b/report.txt" || return 1
    cp "$work/$b/flash.bin" "$work/$b/initial.bin"
    register_board "$b" "$product" "$serial" "$protocol" "$location"
}

# unplug B: registration, link and device gone; the device's flash and
# report are then in $work/B.
unplug() { unregister_board "$1"; stop_sim "$1"; }

cleanup() {
    local b
    for b in "${!registered[@]}"; do unregister_board "$b"; done
    for b in "${!sims[@]}"; do stop_sim "$b"; done
    restore
}
trap cleanup EXIT

# wizard ARGS...: Quenwick.exe with the test WinUSB; sets rc (the whole exit
# code, read inside Wine), out and err.
wizard() {
    rm -f "$work/rc"
    out=$(WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winusb=n" "$WINE" "$BIN/exit_status.exe" "$(win "$work/rc")" \
          "$(win "$BIN/Quenwick.exe")" "$@" 2>"$work/err" </dev/null | tr -d '\r')
    rc=$(tr -d '\r\n' <"$work/rc" 2>/dev/null)
    err=$(tr -d '\r' <"$work/err")
}
expect_rc() {  # what, code
    [ "$rc" = "$2" ] || fail "$1: exit code ${rc:-none}, not $2 (out: $out; err: $err)"
}
# The copy a sentence names ("... kept in "C:\...\X.dfu" ..."), as a Linux path.
copy_named() {
    local w
    w=$(sed -n 's/.*kept in "\([^"]*\.dfu\)".*/\1/p' <<<"$1" | head -1)
    [ -n "$w" ] && "$WINE" winepath -u "$w" </dev/null 2>/dev/null
}
# holds_initial FILE B: the plain DFU file FILE holds what board B held at the start, all of it.
holds_initial() { [ -f "$1" ] && head -c -16 "$1" | cmp -s - "$work/$2/initial.bin"; }
clean_report() {  # what, board
    grep -q "^violations 0$" "$work/$2/report.txt" ||
        fail "$1: the device saw requests out of turn: $(cat "$work/$2/report.txt")"
}

# ---- files ----
head -c 70000 /dev/urandom >"$work/plain.bin"
cp "$work/plain.bin" "$work/plain.dfu"
dfu-suffix -v 0x1209 -p 0x2001 -d 0x0100 -a "$work/plain.dfu" >/dev/null
"$WINE" "$BIN/quenwick_make_dfuse.exe" "$(win "$work/dfuse-two.dfu")" </dev/null || fail "quenwick_make_dfuse failed"
python3 "$ROOT/tools/make_dfuse.py" "$work/dfuse.dfu" "Application" --vid 0x1209 --pid 0x2001 >/dev/null
DFUSE=(--dfuse --memory "@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg" --memory "@Settings /0x08100000/08*002Kg")
plain=$(win "$work/plain.dfu")

for case_ in $CASES; do
case $case_ in

menu)  # the engine lists the board, and the file's menu offers it
    register "$BIN"
    plug a 2001 A1 2 "Port_#0001.Hub_#0001"
    shell menu "$work/plain.dfu"
    tr -d '\r' <<<"$out" | awk -F'\t' -v want="Download to $NAME" '$3 == want { found = 1 } END { exit !found }' ||
        fail "menu: no \"Download to $NAME\" item: $out $err"
    unplug a
    shell menu "$work/plain.dfu"
    ! tr -d '\r' <<<"$out" | grep -qF "Download to $NAME" || fail "menu: an unplugged board is still offered: $out"
    ;;

invoke)  # the menu's command through the handler, the wizard's window and one press
    register "$BIN"
    plug a 2001 A1 2 "Port_#0001.Hub_#0001"
    shell menu "$work/plain.dfu"
    offset=$(tr -d '\r' <<<"$out" | awk -F'\t' -v want="Download to $NAME" '$3 == want { print $2 - 1 }')
    if [ -z "$offset" ]; then
        fail "invoke: no \"Download to $NAME\" item: $out"
    else
        # The wizard that the handler starts takes dfushell's environment.
        WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winusb=n" "$WINE" "$BIN/dfushell.exe" invoke "$(win "$work/plain.dfu")" \
            "$offset" >"$work/invoke.out" 2>&1 </dev/null &
        invoker=$!
        seen=$("$WINE" "$BIN/quenwick_pages_probe.exe" --attach -- page="Choose the device" text=117:Found \
               enabled=107 click=107 page="The download is complete" click=105 2>/dev/null </dev/null | tr -d '\r')
        wait "$invoker" || fail "invoke: dfushell invoke failed: $(cat "$work/invoke.out")"
        grep -qx "  103: The firmware was downloaded, read back and found equal. No copy of what the device held was kept: it gave nothing back when it was read." <<<"$seen" ||
            fail "invoke: $seen"
        grep -qx "exit: 0" <<<"$seen" || fail "invoke: the wizard's exit code: $seen"
    fi
    unplug a
    cmp -s "$work/a/flash.bin" "$work/plain.bin" || fail "invoke: the device's flash is not the file's firmware"
    clean_report "invoke" a
    ;;

download)  # plain and DfuSe files, byte for byte in the device's flash; the copy kept first
    plug a 2001 A1 2 "Port_#0001.Hub_#0001" --size 131072 --fill-seed 7
    wizard /usb "$NAME" /download "$plain" /auto /unattended
    expect_rc "plain over USB" 0
    unplug a
    cmp -s "$work/a/flash.bin" "$work/plain.bin" || fail "plain over USB: the device's flash is not the file's firmware"
    holds_initial "$(copy_named "$out")" a || fail "plain over USB: the copy named is not what the device held: $out"
    clean_report "plain over USB" a
    grep -q "^manifested yes$" "$work/a/report.txt" || fail "plain over USB: not manifested"
    for f in dfuse dfuse-two; do
        plug a 2001 A1 2 "Port_#0001.Hub_#0001" "${DFUSE[@]}"
        wizard /usb "$NAME" /download "$(win "$work/$f.dfu")" /auto /unattended
        expect_rc "$f over USB" 0
        unplug a
        diff <(python3 "$ROOT/tests/wizard/dfuse_runs.py" "$work/$f.dfu") <(grep '^alternate ' "$work/a/report.txt") \
            >/dev/null || fail "$f over USB: the device's flash is not the file's elements: $(cat "$work/a/report.txt")"
        clean_report "$f over USB" a
    done
    ;;

upload)  # read to a file and compared, nothing changed
    plug a 2001 A1 2 "Port_#0001.Hub_#0001" --size 65536 --fill-seed 23
    wizard /usb "$NAME" /upload "$(win "$work/device.dfu")" /unattended
    expect_rc "/upload over USB" 0
    dfu-suffix -c "$work/device.dfu" >/dev/null 2>&1 || fail "/upload over USB: dfu-suffix does not take the file"
    head -c -16 "$work/device.dfu" | cmp -s - "$work/a/initial.bin" ||
        fail "/upload over USB: the file is not the device's memory"
    wizard /usb "$NAME" /verify "$(win "$work/device.dfu")" /unattended
    expect_rc "/verify over USB, equal" 0
    wizard /usb "$NAME" /verify "$plain" /unattended
    expect_rc "/verify over USB, different" 6
    unplug a
    { grep -q "^blocks 0$" "$work/a/report.txt" && grep -q "^manifested no$" "$work/a/report.txt"; } ||
        fail "/upload and /verify over USB changed the device: $(cat "$work/a/report.txt")"
    cmp -s "$work/a/flash.bin" "$work/a/initial.bin" || fail "/upload and /verify over USB: the memory changed"
    ;;

transfer-limit)  # wTransferSize 8,192: blocks of at most WinUSB's 4,096 bytes
    plug a 2001 A1 2 "Port_#0001.Hub_#0001" --transfer-size 8192 --size 131072 --fill-seed 5
    wizard /usb "$NAME" /download "$plain" /auto /unattended
    expect_rc "wTransferSize 8192 over USB" 0
    unplug a
    cmp -s "$work/a/flash.bin" "$work/plain.bin" ||
        fail "wTransferSize 8192 over USB: the device's flash is not the file's firmware"
    clean_report "wTransferSize 8192 over USB" a
    ;;

two-boards)  # two boards of one kind: chosen by serial number or location, never the other
    plug a 2001 A1 2 "Port_#0001.Hub_#0001"
    plug b 2001 B2 2 "Port_#0002.Hub_#0001"
    wizard /usb "$NAME" /download "$plain" /auto /unattended /nobackup
    expect_rc "two boards, none chosen" 2
    case "$err" in *'/serialnumber "A1"'*'/serialnumber "B2"'*) ;; *) fail "two boards, none chosen: $err" ;; esac
    wizard /usb "$NAME" /serialnumber "b2" /download "$plain" /auto /unattended /nobackup
    expect_rc "two boards, /serialnumber" 0
    wizard /usb "$NAME" /location "Port_#0001.Hub_#0001" /verify "$plain" /unattended
    expect_rc "two boards, /location: the other board holds nothing" 6
    unplug a
    unplug b
    cmp -s "$work/b/flash.bin" "$work/plain.bin" || fail "two boards: B2 does not hold the firmware"
    grep -q "^blocks 0$" "$work/a/report.txt" || fail "two boards: A1 was written: $(cat "$work/a/report.txt")"
    ;;

detach)  # a board running its firmware detaches by itself and is taken back in DFU mode
    # Whether its product ID changes or not; another board of its kind waits
    # in DFU mode; the board chosen by its serial number, or by its location.
    while read -r app chooser value; do
        plug a "$app" A1 1 "Port_#0001.Hub_#0001" --app-mode --app-product "0x$app" --attributes 0x0F
        plug b 2001 B2 2 "Port_#0002.Hub_#0001"
        # The test side plays the USB stack: when the board enters DFU mode,
        # its registration is swapped to the DFU-mode one (same serial number
        # and location).
        (wait_for "detach ($app): the board enters DFU mode" 20 grep -q "^mode dfu$" "$work/a/report.txt" &&
            register_board a 2001 A1 2 "Port_#0001.Hub_#0001" "$app") 2>>"$work/swap.err" &
        swapper=$!
        wizard /usb "$NAME" "$chooser" "$value" /download "$plain" /auto /unattended /nobackup
        wait "$swapper"
        [ ! -s "$work/swap.err" ] || fail "detach ($app): $(cat "$work/swap.err")"
        rm -f "$work/swap.err"
        # The swap ran in a subshell: what is registered now is the DFU-mode board.
        registered[a]="2001 A1"
        expect_rc "detach ($app)" 0
        unplug a
        unplug b
        cmp -s "$work/a/flash.bin" "$work/plain.bin" || fail "detach ($app): the board does not hold the firmware"
        clean_report "detach ($app)" a
        grep -q "^requests 0$" "$work/b/report.txt" || fail "detach ($app): the other board was used"
    done <<'EOF'
2002 /serialnumber A1
2001 /location Port_#0001.Hub_#0001
EOF
    ;;

replug)  # without bitWillDetach: the person unplugs the detached board and plugs it in again
    plug a 2002 A1 1 "Port_#0001.Hub_#0001" --app-mode --app-product 0x2002 --attributes 0x07
    # Unplugged once it is detached; plugged in again, it starts in DFU mode.
    (wait_for "replug: the board is detached" 20 grep -q "^mode detached$" "$work/a/report.txt" &&
        unregister_board a && kill -USR2 "${sims[a]}" &&
        wait_for "replug: the board is in DFU mode" 5 grep -q "^mode dfu$" "$work/a/report.txt" &&
        register_board a 2001 A1 2 "Port_#0001.Hub_#0001") 2>>"$work/swap.err" &
    swapper=$!
    wizard /usb "$NAME" /download "$plain" /auto /unattended /nobackup
    wait "$swapper"
    [ ! -s "$work/swap.err" ] || fail "replug: $(cat "$work/swap.err")"
    registered[a]="2001 A1"
    expect_rc "replug" 0
    unplug a
    cmp -s "$work/a/flash.bin" "$work/plain.bin" || fail "replug: the board does not hold the firmware"
    clean_report "replug" a
    ;;

refused)  # a board the wizard cannot use is named with what to do, and hears nothing
    while IFS='|' read -r what service link sentence; do
        SERVICE=$service plug a 2001 A1 2 "Port_#0001.Hub_#0001"
        [ "$link" = yes ] || rm -f "$WINEPREFIX/dosdevices/$(link_name 2001 A1)"
        wizard /usb "$NAME" /download "$plain" /auto /unattended
        expect_rc "$what" 2
        case "$err" in *"$sentence"*) ;; *) fail "$what: the sentence does not say \"$sentence\": $err" ;; esac
        unplug a
        grep -q "^requests 0$" "$work/a/report.txt" || fail "$what: the board got requests"
    done <<'EOF'
another driver|usbser|yes|has the driver "usbser", not WinUSB
a device path that opens nothing|WinUSB|no|cannot be opened: File not found.
EOF
    ;;

unplug)  # unplugged mid-download: its code, what was written, the copy named
    # The terminal hangs up at request 200: the copy (128 uploads of 1,024
    # bytes) is kept, and about 30 of the 69 blocks are written.
    plug a 2001 A1 2 "Port_#0001.Hub_#0001" --size 131072 --fill-seed 13 --gone-after 200
    # dfusim writes its report as it hangs up.
    (wait_for "unplug: the board hangs up" 60 grep -q "^requests 200$" "$work/a/report.txt" &&
        unregister_board a) 2>>"$work/swap.err" &
    unplugger=$!
    wizard /usb "$NAME" /download "$plain" /auto /unattended
    wait "$unplugger"
    unset "registered[a]"
    expect_rc "unplugged mid-download" 5
    stop_sim a
    size=$(stat -c %s "$work/a/flash.bin")
    { [ "$size" -gt 0 ] && [ "$size" -lt 70000 ] && cmp -s "$work/a/flash.bin" <(head -c "$size" "$work/plain.bin"); } ||
        fail "unplugged mid-download: the device does not hold the blocks before the unplug ($size bytes)"
    case "$err" in *"went away"*'To put it back, download that file: Quenwick.exe /usb "'"$NAME"'" /download "'*) ;;
        *) fail "unplugged mid-download: the sentence does not say the device went away and how to put it back: $err" ;;
    esac
    holds_initial "$(copy_named "$err")" a || fail "unplugged mid-download: the copy named is not what the device held: $err"
    ;;

follows)  # the window's device list follows a board plugged in and unplugged, nothing pressed
    # The probe waits (bounded) for each list; the boards come and go between.
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winusb=n" "$WINE" "$BIN/quenwick_pages_probe.exe" "$BIN/Quenwick.exe" \
        /download "$plain" -- page="Check the firmware file" click=107 page="Choose the device" noitem="$NAME" \
        item="$NAME" noitem="$NAME" close gone 2>/dev/null </dev/null | stdbuf -oL tr -d '\r' >"$work/follows.out" &
    prober=$!
    wait_for "follows: the device page" 60 grep -q "^noitem: " "$work/follows.out" &&
        plug a 2001 A1 2 "Port_#0001.Hub_#0001" &&
        wait_for "follows: the board listed" 30 grep -q "^item: $NAME" "$work/follows.out" &&
        unplug a
    wait "$prober"
    seen=$(cat "$work/follows.out")
    { grep -q "^item: $NAME" <<<"$seen" && [ "$(grep -c "^noitem: $NAME" <<<"$seen")" = 2 ] &&
        ! grep -q "^timeout" <<<"$seen"; } || fail "follows: the list did not follow the board: $seen"
    unplug a
    ;;

*) fail "no case $case_" ;;
esac
done
finish
