# Sourced, not run (after wine-env.sh): the Wine sessions of ./run. The
# throwaway prefix, the wineserver a command starts and stops, the lasting
# session of `./run session start|stop`, and the virtual display that tests
# with windows run on.

# The virtual X server for whatever shows a window without a display:
# "${ON_VIRTUAL_DISPLAY[@]}" COMMAND ARGS...
ON_VIRTUAL_DISPLAY=(xvfb-run -a -s "-screen 0 1024x768x24")

# Wine's own prefix, made once (wineboot -i takes about 12 s here), which
# the throwaway prefix and the tests' sessions of their own copy. Whoever
# makes it holds a lock, so that tests starting together wait for one making.
clean_prefix() {
    [ -f "$PELLARIN_CLEAN_PREFIX/.pellarin-ready" ] && return 0
    mkdir -p "$(dirname "$PELLARIN_CLEAN_PREFIX")"
    (
        flock 9
        [ -f "$PELLARIN_CLEAN_PREFIX/.pellarin-ready" ] && exit 0
        export WINEPREFIX=$PELLARIN_CLEAN_PREFIX
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        "$WINE" wineboot -i </dev/null >/dev/null 2>&1 || true
        # A crashing test must end with a backtrace on stderr, not wait on
        # winedbg's crash dialog until ctest's timeout.
        "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
            </dev/null >/dev/null 2>&1 || true
        "$WINESERVER" -w || true
        touch "$WINEPREFIX/.pellarin-ready"
    ) 9>"$PELLARIN_CLEAN_PREFIX.lock"
}

# copy_clean_prefix FOLDER: FOLDER becomes a fresh copy of the clean prefix.
copy_clean_prefix() {
    clean_prefix
    rm -rf "$1"
    mkdir -p "$(dirname "$1")"
    cp -a "$PELLARIN_CLEAN_PREFIX" "$1"
}

# The throwaway prefix lives in the build tree: a copy of the clean one, made
# once and reused after.
prefix() {
    [ -f "$WINEPREFIX/.pellarin-ready" ] || copy_clean_prefix "$WINEPREFIX"
}

# The process id of the wineserver that serves the prefix, if one runs: the
# server works in a folder named after the prefix's device and inode.
prefix_server_pid() {
    [ -d "$WINEPREFIX" ] || return 1
    local id p
    id=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    for p in $(pgrep wineserver 2>/dev/null); do
        case "$(readlink "/proc/$p/cwd" 2>/dev/null)" in */"$id") echo "$p"; return 0 ;; esac
    done
    return 1
}

# A lasting session: the wineserver that `./run session start` started, whose
# process id it wrote down. A note whose server is gone is no session.
SESSION_NOTE=$WINEPREFIX/.pellarin-session
session_running() {
    local pid
    pid=$(prefix_server_pid) && [ -f "$SESSION_NOTE" ] && [ "$(cat "$SESSION_NOTE")" = "$pid" ]
}

# A persistent wineserver for the prefix, with Wine's own services (explorer,
# services, plugplay...), which start with the first program and outlive it.
# All three streams of both are redirected: the wineserver would otherwise
# hold the caller's pipe open, and the services started here hold no pipe of
# ours (no test's output pipe is kept open by them).
launch_wineserver() {
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
    "$WINE" wineboot </dev/null >/dev/null 2>&1 || true
}

# One persistent wineserver per run keeps each Wine start at ~0.1 s. Where the
# prefix's wineserver already runs (a session, or another ./run command), the
# command joins it and leaves it running: a command ends only what it started.
start_wineserver() {
    prefix
    prefix_server_pid >/dev/null && return 0
    trap stop_wineserver EXIT
    launch_wineserver
}
stop_wineserver() { "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true; }

# ./run session start|stop: one Wine session that outlives single commands, so
# that what lives only as long as a session (ports under HKLM\HARDWARE) stays
# from one ./run command to the next.
session_start() {
    local pid
    prefix
    if session_running; then
        echo "session: a session is already running for $WINEPREFIX (wineserver $(cat "$SESSION_NOTE")); ./run session stop ends it." >&2
        return 1
    fi
    if pid=$(prefix_server_pid); then
        echo "session: another ./run command is using $WINEPREFIX now (wineserver $pid); start the session when it has finished." >&2
        return 1
    fi
    launch_wineserver
    pid=$(prefix_server_pid) || { echo "session: the wineserver did not start" >&2; return 1; }
    echo "$pid" >"$SESSION_NOTE"
    echo "session: started for $WINEPREFIX (wineserver $pid); ./run commands join it until ./run session stop."
}

session_stop() {
    local pid
    if ! session_running; then
        rm -f "$SESSION_NOTE"
        if pid=$(prefix_server_pid); then
            echo "session: no session was started with ./run session start; the wineserver running now ($pid) is another ./run command's and is left alone." >&2
        else
            echo "session: no session is running for $WINEPREFIX; nothing to stop." >&2
        fi
        return 1
    fi
    stop_wineserver
    "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
    rm -f "$SESSION_NOTE"
    echo "session: stopped; each ./run command has a Wine session of its own again."
}

session() {
    case "${1:-}" in
    start) session_start ;;
    stop) session_stop ;;
    *)
        echo "usage: ./run session start|stop" >&2
        return 2
        ;;
    esac
}
