#!/usr/bin/env bash
# ./run pictures: the README's pictures, taken from real windows. dfushell show
# opens the demo's sample files the way a file browser does; xwd captures the
# browser window and the popup (menu or tip) each by its own X window, since a
# capture of the whole screen misses popup menus under Xvfb; netpbm lays the
# popup over the window where it stood and writes a PNG.
#
# It runs in a Wine prefix and session of its own (build/pictures), with Wine
# drawing window frames itself, a fixed time zone and file dates, and exactly
# the demo's two serial ports, so that the pictures come out the same each
# time and no running session of the project's prefix is touched.
# usage: pictures.sh BUILD_DIR OUT_DIR   (needs an X display: ./run runs it under xvfb-run)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "$1" && pwd)
OUT=$2
BIN=$BUILD/bin
WORK=$BUILD/pictures
# A person's user name, not this machine's: the wizard shows paths in the
# user's profile (where it keeps its copies). The prefix's profile takes it.
export USER=Ana LOGNAME=Ana
export WINEPREFIX=$WORK/wineprefix-ana
. "$ROOT/cmake/wine-env.sh"
export TZ=UTC
SERIALCOMM='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'

[ -n "${DISPLAY:-}" ] || { echo "pictures: no X display; run it as ./run pictures" >&2; exit 1; }
quiet() { "$@" </dev/null >/dev/null 2>&1; }

mkdir -p "$WORK" "$OUT"
if [ ! -f "$WINEPREFIX/.pellarin-ready" ]; then
    quiet "$WINE" wineboot -i || true
    # No window manager under Xvfb: Wine draws the frames and captions itself,
    # with Wine's own Marlett (caption buttons) and Tahoma (dialog text) from
    # fonts-wine, which this Wine does not find where Debian puts them.
    quiet "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f
    cp /usr/share/wine/fonts/marlett.ttf /usr/share/wine/fonts/tahoma.ttf /usr/share/wine/fonts/tahomabd.ttf \
       "$WINEPREFIX/drive_c/windows/Fonts/"
    quiet "$WINESERVER" -w || true
    touch "$WINEPREFIX/.pellarin-ready"
fi
# This session is ours alone: started here on this display, ended here.
quiet "$WINESERVER" -p
trap 'quiet "$WINESERVER" -k || true' EXIT
quiet "$WINE" wineboot || true

quiet "$WINE" regsvr32 /s "$(winpath "$BIN/Pellarin.DLL")"
rm -rf "$WORK/Firmware"
mapfile -t samples < <(bash "$ROOT/tools/make_samples.sh" "$WORK/Firmware")
PLAIN=${samples[0]}
DFUSE=${samples[1]:?the sample files were not made}
touch -d '2025-03-14 09:30:00 UTC' "$PLAIN" "$DFUSE"
# HARDWARE is volatile: this session's port list is the demo's two and nothing else.
quiet "$WINE" reg delete "$SERIALCOMM" /va /f || true
quiet "$WINE" reg add "$SERIALCOMM" /v '\Device\PellarinDemo0' /t REG_SZ /d COM7 /f
quiet "$WINE" reg add "$SERIALCOMM" /v '\Device\PellarinDemo1' /t REG_SZ /d COM8 /f

# geometry X_WINDOW: "left top width height" on the screen.
geometry() {
    xwininfo -id "$1" | awk -F: '
        /Absolute upper-left X/ { x = $2 } /Absolute upper-left Y/ { y = $2 }
        /Width/ { w = $2 } /Height/ { h = $2 }
        END { print x + 0, y + 0, w + 0, h + 0 }'
}

# picture OUT.png FILE SHOW_OPTIONS...: the window and its popup, laid together.
picture() {
    local png=$1 file=$2
    shift 2
    local log=$WORK/show.log
    : >"$log"
    "$WINE" "$BIN/dfushell.exe" show "$(winpath "$file")" "$@" --close-after 4 >"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 1 150); do
        grep -Eq '^(menu|tip) ' "$log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    local window popup
    window=$(awk '$1 == "window" { print $3 }' "$log")
    popup=$(awk '$1 == "menu" || $1 == "tip" { print $3 }' "$log")
    if [ -z "$window" ] || [ -z "$popup" ] || [ "$popup" = 0x0 ]; then
        wait "$pid" || true
        echo "pictures: dfushell show $* did not come up:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.3  # let the X server finish drawing what Wine sent
    xwd -silent -id "$window" | xwdtopnm 2>/dev/null >"$WORK/window.ppm"
    xwd -silent -id "$popup" | xwdtopnm 2>/dev/null >"$WORK/popup.ppm"
    read -r wx wy ww wh < <(geometry "$window")
    read -r px py pw ph < <(geometry "$popup")
    wait "$pid" || { echo "pictures: dfushell show $* failed:" >&2; cat "$log" >&2; exit 1; }

    # A canvas that holds both, the window on it, the popup where it stood.
    local left=$((wx < px ? wx : px)) top=$((wy < py ? wy : py))
    local right=$((wx + ww > px + pw ? wx + ww : px + pw)) bottom=$((wy + wh > py + ph ? wy + wh : py + ph))
    pnmpad -white -left $((wx - left)) -top $((wy - top)) \
           -right $((right - wx - ww)) -bottom $((bottom - wy - wh)) "$WORK/window.ppm" >"$WORK/canvas.ppm"
    pnmpaste "$WORK/popup.ppm" $((px - left)) $((py - top)) "$WORK/canvas.ppm" | pnmtopng >"$png"
    echo "wrote $png"
}

# The plain file's menu with the selection on the first port, its help text in the status bar.
picture "$OUT/context-menu.png" "$PLAIN" --menu --select 1
picture "$OUT/info-tip.png" "$DFUSE" --tip

# The wizard's pages for the DfuSe sample, against the simulated device on
# COM7 (a slow one, so that the download can be caught under way): the probe
# from the tests walks the pages as a person would and pauses on each while
# xwd captures the wizard's window by its title.
COM7=$WINEPREFIX/dosdevices/com7
"$BIN/dfusim" --link "$COM7" --vendor 0x1209 --product 0x2002 --dfuse --transfer-size 128 --busy 2 --poll-ms 150 \
    --memory "@Application  /0x08000000/04*016Kg,01*064Kg,07*128Kg" >/dev/null 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$COM7"; quiet "$WINESERVER" -k || true' EXIT
for _ in $(seq 1 50); do [ -e "$COM7" ] && break; sleep 0.1; done
log=$WORK/pages.log
: >"$log"  # there before the walker writes, for the greps below
# The wizard shows the file's path: the samples' folder as a drive of its
# own, so that no folder of this machine shows in the pictures.
ln -sfn "$WORK/Firmware" "$WINEPREFIX/dosdevices/f:"
"$WINE" "$BIN/quenwick_pages_probe.exe" "$BIN/Quenwick.exe" /download "F:\\$(basename "$DFUSE")" -- \
    page="Check the firmware file" pause=1500 click=107 page="Choose the device" select=COM7 text=117:Found \
    pause=1500 click=107 text=120:About pause=1500 page="The download is complete" pause=1500 click=105 \
    </dev/null >"$log" 2>"$WORK/pages.err" &
walker=$!
# wizard_picture OUT.png PATTERN: once the walker has printed PATTERN.
wizard_picture() {
    for _ in $(seq 1 600); do
        grep -q "$2" "$log" && break
        kill -0 "$walker" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "$2" "$log" || { echo "pictures: the wizard never showed $2:" >&2; cat "$log" >&2; exit 1; }
    sleep 0.4  # let the X server finish drawing what Wine sent
    xwd -silent -name "Marivex Device Firmware Upgrade Wizard" | xwdtopnm 2>/dev/null | pnmtopng >"$1"
    echo "wrote $1"
}
wizard_picture "$OUT/wizard-file.png" '^page: Check the firmware file'
wizard_picture "$OUT/wizard-target.png" '^text 117: Found'
wizard_picture "$OUT/wizard-download.png" '^text 120: About'
wizard_picture "$OUT/wizard-result.png" '^page: The download is complete'
wait "$walker" || true
grep -qx 'exit: 0' <<< "$(tr -d '\r' <"$log")" || { echo "pictures: the wizard did not end well:" >&2; cat "$log" >&2; exit 1; }
