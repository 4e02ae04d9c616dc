# Shared by the installer's tests (sourced): Wine, the registry read back
# (reg_read.exe), the installer's runs with their whole exit codes, a process that
# holds files open, and the prefix's restart.
# The sourcing script sets ROOT and BUILD (and WINEPREFIX, as ./run does).
. "$ROOT/cmake/wine-env.sh"
BIN=$BUILD/bin
CLSID='{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}'
LIBID='{5E21A4C1-3B7D-4F08-A6E2-47C9D03B1E85}'
TIP='{00021500-0000-0000-C000-000000000046}'
CLASS_KEY="HKCR\\CLSID\\$CLSID"
APPROVED='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellarin'
RUNONCE='HKLM\Software\Microsoft\Windows\CurrentVersion\RunOnce'
SESSION_MANAGER='HKLM\System\CurrentControlSet\Control\Session Manager'
FILES=(Pellarin.DLL Ostrel.dll Quenwick.exe)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
    if [ $failures -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
    echo "$1"
}

# Registry reads go through reg_read.exe, many at a time: each Wine process
# costs a noticeable part of a second. A REQUEST is "ROOT\KEY|NAME" ("|" alone
# for the default value) or "ROOT\KEY"; see reg_read.cpp.
reg_read() { "$WINE" "$BIN/reg_read.exe" "$@" 2>/dev/null | tr -d '\r'; }
# The data of one value ("" for the default), or nothing when the key or value is missing.
value() {
    local got; got=$(reg_read "$1|$2")
    [ "$got" = "<none>" ] || printf '%s\n' "$got"
}
key_exists() { [ "$(reg_read "$1")" = "<key>" ]; }
# REQUEST EXPECTED [REQUEST EXPECTED...]: each read back as expected ("<none>":
# missing, "<key>": the key is there), in one process.
expect_all() {
    local requests=() wants=() got i
    while [ $# -gt 1 ]; do requests+=("$1"); wants+=("$2"); shift 2; done
    mapfile -t got < <(reg_read "${requests[@]}")
    for i in "${!requests[@]}"; do
        [ "${got[$i]-}" = "${wants[$i]}" ] || fail "${requests[$i]} is '${got[$i]-}', expected '${wants[$i]}'"
    done
}
expect_value() { expect_all "$1|$2" "$3"; }  # KEY NAME EXPECTED
expect_key() { expect_all "$1" "<key>"; }
expect_no_key() { expect_all "$1" "<none>"; }
expect_no_value() { expect_all "$1|$2" "<none>"; }

# A Windows folder (C:\...) as a path of this machine.
unix_path() {
    local p=${1#?:}
    printf '%s/drive_c%s' "$WINEPREFIX" "${p//\\//}"
}
# A path of this machine as a Windows path, also for a file yet to be made.
win_path() { printf '%s\\%s' "$(winpath "$(dirname "$1")")" "$(basename "$1")"; }

# Runs a Windows command line as given and prints its whole exit code; Wine
# hands a Unix parent only the low byte (3010 would read 194).
# With TRACE set, the shell channel's trace is added to that file: it shows
# each SHChangeNotify call.
run_exit() {
    local out
    if [ -n "${TRACE:-}" ]; then
        out=$(WINEDEBUG=-all,trace+shell "$WINE" "$BIN/run_and_wait.exe" "$1" 2>>"$TRACE" | tr -d '\r')
    else
        out=$("$WINE" "$BIN/run_and_wait.exe" "$1" 2>/dev/null | tr -d '\r')
    fi
    printf '%s\n' "${out:-none}"
}
# How often the traced runs told the shell that associations changed.
shell_notices() { grep -c 'trace:shell:SHChangeNotify (0x08000000' "$TRACE"; }
# SETUP [INSTDIR]: a silent install, optionally into a given folder.
install_exit() {
    local cmd="\"$(win_path "$1")\" /S"
    [ -n "${2:-}" ] && cmd="$cmd /D=$2"  # NSIS takes /D= last and unquoted
    run_exit "$cmd"
}
# INSTDIR: a silent uninstall run in place, so that its exit code is its own.
uninstall_exit() { run_exit "\"$1\\Uninstall Pellarin.exe\" /S _?=$1"; }

# The prefix's pending file operations, one "SOURCE -> TARGET" per line
# (TARGET empty for a deletion; "!" marks a replacement).
pending_ops() {
    value "$SESSION_MANAGER" PendingFileRenameOperations |
        awk '{ n = split($0, a, /\\0/); for (i = 1; i <= n; i += 2) print a[i] " -> " a[i + 1] }'
}

# Starts a process that holds the given Windows paths open without write or
# delete sharing, as a process that uses them does; stop_holder ends it.
HOLDER_PID=
start_holder() {
    HOLDER_FIFO=$WORK/holder.fifo
    rm -f "$HOLDER_FIFO" "$WORK/holder.out"
    mkfifo "$HOLDER_FIFO"
    "$WINE" "$BIN/file_holder.exe" "$@" <"$HOLDER_FIFO" >"$WORK/holder.out" 2>&1 &
    HOLDER_PID=$!
    exec 8>"$HOLDER_FIFO"
    for _ in $(seq 1 100); do
        grep -q holding "$WORK/holder.out" 2>/dev/null && return 0
        kill -0 "$HOLDER_PID" 2>/dev/null || break
        sleep 0.1
    done
    fail "the holder did not start: $(cat "$WORK/holder.out")"
}
stop_holder() {
    [ -n "$HOLDER_PID" ] || return 0
    exec 8>&-
    wait "$HOLDER_PID" 2>/dev/null
    HOLDER_PID=
}
# What a restart of Windows does: pending file operations, then RunOnce.
restart_prefix() { "$WINE" wineboot -r >/dev/null 2>&1; }

# The registration names DLL (a Windows path) and the approval value is there.
expect_registered() {
    expect_all "$CLASS_KEY|" "DFUShellExt Class" \
               "$CLASS_KEY\\InprocServer32|" "$1" \
               "$CLASS_KEY\\InprocServer32|ThreadingModel" "Apartment" \
               "HKCR\\Pellarin.DFUShellExt.1\\CLSID|" "$CLSID" \
               "HKCR\\dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt|" "$CLSID" \
               "HKCR\\.dfu\\shellex\\$TIP|" "$CLSID" \
               "$APPROVED|$CLSID" "CTxtInfoShlExt extension" \
               "HKCR\\TypeLib\\$LIBID\\1.0\\0\\win32|" "$1"
    [ -f "$(unix_path "$1")" ] || fail "the registration names $1, which is not there"
}
expect_unregistered() {
    expect_all "$CLASS_KEY" "<none>" \
               "HKCR\\Pellarin.DFUShellExt.1" "<none>" \
               "HKCR\\Pellarin.DFUShellExt" "<none>" \
               "HKCR\\dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt" "<none>" \
               "HKCR\\TypeLib\\$LIBID" "<none>" \
               "$APPROVED|$CLSID" "<none>"
}
# DIR (a Windows path) holds the files of the set in SOURCE (a folder here).
expect_set() {
    local dir; dir=$(unix_path "$1")
    for f in "${FILES[@]}"; do
        cmp -s "$2/$f" "$dir/$f" || fail "$1\\$f is not the one from $2"
    done
}
# ... and nothing else of the installer's making.
expect_files() {
    expect_set "$@"
    local f
    for f in "$(unix_path "$1")"/*.new "$(unix_path "$1")"/*.old "$(unix_path "$1")"/*.write-test; do
        [ -e "$f" ] && fail "$f is left over"
    done
    # The test winusb.dll lies beside the products in the build's bin: a test tool, never installed.
    if [ -e "$(unix_path "$1")/winusb.dll" ]; then fail "$1\\winusb.dll, the tests' WinUSB, was installed"; fi
}
# A pending operation, as pending_ops prints it.
expect_pending_op() {
    grep -qixF -- "$1" <<< "$(pending_ops)" || fail "no pending operation '$1' in: $(pending_ops)"
}
expect_no_pending_ops() {
    local ops; ops=$(pending_ops | grep -i pellarin)
    [ -z "$ops" ] || fail "pending file operations left: $ops"
}
# An installation in DIR (a Windows path): FROM's files there, the handler
# registered from there and the uninstall entry naming it.
expect_installed() {
    expect_files "$1" "$2"
    expect_registered "$1\\Pellarin.DLL"
    expect_uninstall_entry "$1"
}
# The uninstall entry names DIR (a Windows path).
expect_uninstall_entry() {
    expect_all "$UNINSTALL_KEY|InstallLocation" "$1" \
               "$UNINSTALL_KEY|UninstallString" "\"$1\\Uninstall Pellarin.exe\"" \
               "$UNINSTALL_KEY|QuietUninstallString" "\"$1\\Uninstall Pellarin.exe\" /S" \
               "$UNINSTALL_KEY|DisplayIcon" "$1\\Uninstall Pellarin.exe,0"
    [ -f "$(unix_path "$1")/Uninstall Pellarin.exe" ] || fail "$1\\Uninstall Pellarin.exe is missing"
}

# A prefix where the class was never registered and nothing is installed; what
# was registered before is put back by restore_registration.
PREVIOUS_DLL=
clean_start() {
    PREVIOUS_DLL=$(value "$CLASS_KEY\\InprocServer32" "")
    [ -n "$PREVIOUS_DLL" ] && "$WINE" regsvr32 /s /u "$PREVIOUS_DLL" >/dev/null 2>&1
    for k in "HKCR\\.dfu" "HKCR\\dfufile" "$UNINSTALL_KEY"; do "$WINE" reg delete "$k" /f >/dev/null 2>&1; done
    "$WINE" reg delete "$RUNONCE" /v Pellarin /f >/dev/null 2>&1
}
restore_registration() {
    stop_holder
    # Pending operations of a failed run must not meet the next test.
    [ -n "$(pending_ops | grep -i pellarin)" ] && restart_prefix
    "$WINE" reg delete "$UNINSTALL_KEY" /f >/dev/null 2>&1
    "$WINE" reg delete "$RUNONCE" /v Pellarin /f >/dev/null 2>&1
    [ -n "$PREVIOUS_DLL" ] && "$WINE" regsvr32 /s "$PREVIOUS_DLL" >/dev/null 2>&1
}

# The installer from the built files, and the same with every file changed
# (a byte appended), standing in for an earlier version.
make_packages() {
    bash "$ROOT/tools/package.sh" "$BUILD" "$WORK/PellarinSetup.exe" >/dev/null || { echo "FAIL: package.sh"; exit 1; }
    mkdir -p "$WORK/old/bin"
    for f in "${FILES[@]}"; do cp "$BIN/$f" "$WORK/old/bin/$f"; printf 'old' >>"$WORK/old/bin/$f"; done
    bash "$ROOT/tools/package.sh" "$WORK/old" "$WORK/PellarinSetup-old.exe" >/dev/null ||
        { echo "FAIL: package.sh (old)"; exit 1; }
}

# The uninstall entry's names and version are the installed DLL's (DLL, a
# Windows path), read through the system's version API, and so are those of
# the installer (SETUP, a path here); EstimatedSize is the set's size in KB.
expect_entry_from_version() {
    local dll=$1 setup=$2 dllinfo setupinfo product version publisher kb total=0 f
    dllinfo=$("$WINE" "$BIN/version_strings.exe" "$dll" 2>/dev/null | tr -d '\r')
    setupinfo=$("$WINE" "$BIN/version_strings.exe" "$(win_path "$setup")" 2>/dev/null | tr -d '\r')
    field() { printf '%s\n' "$1" | sed -n "s/^$2=//p"; }
    product=$(field "$dllinfo" ProductName)
    version=$(field "$dllinfo" FileVersion)
    # The DLL names no company: its maker is the first word of its product's name.
    publisher=$(field "$dllinfo" CompanyName)
    [ -n "$publisher" ] || publisher=${product%% *}
    [ -n "$product" ] && [ -n "$version" ] || fail "$dll has no ProductName or FileVersion"
    for f in "${FILES[@]}"; do total=$((total + $(stat -c %s "$(dirname "$(unix_path "$dll")")/$f"))); done
    kb=$(value "$UNINSTALL_KEY" EstimatedSize)
    [ -n "$kb" ] && [ "$kb" -ge $((total / 1024)) ] && [ "$kb" -le $((total / 1024 + ${#FILES[@]})) ] ||
        fail "EstimatedSize is '$kb' KB for files of $total bytes"
    expect_all "$UNINSTALL_KEY|DisplayName" "$product" \
               "$UNINSTALL_KEY|DisplayVersion" "$version" \
               "$UNINSTALL_KEY|Publisher" "$publisher"
    [ "$(field "$setupinfo" ProductName)" = "$product" ] || fail "the installer's ProductName is '$(field "$setupinfo" ProductName)'"
    [ "$(field "$setupinfo" FileVersion)" = "$version" ] || fail "the installer's FileVersion is '$(field "$setupinfo" FileVersion)'"
    [ "$(field "$setupinfo" CompanyName)" = "$publisher" ] || fail "the installer's CompanyName is '$(field "$setupinfo" CompanyName)'"
    [ "$(field "$setupinfo" FIXED)" = "$(field "$dllinfo" FIXED)" ] ||
        fail "the installer's version $(field "$setupinfo" FIXED) is not the DLL's $(field "$dllinfo" FIXED)"
}

# Everything that registration writes, as one text, to compare before and after.
registration_snapshot() {
    reg_read "$CLASS_KEY|" "$CLASS_KEY\\InprocServer32|" "$CLASS_KEY\\InprocServer32|ThreadingModel" \
             "$CLASS_KEY\\ProgID|" "$CLASS_KEY\\VersionIndependentProgID|" "$CLASS_KEY\\Programmable" \
             "$CLASS_KEY\\TypeLib|" "HKCR\\Pellarin.DFUShellExt.1|" "HKCR\\Pellarin.DFUShellExt.1\\CLSID|" \
             "HKCR\\Pellarin.DFUShellExt|" "HKCR\\Pellarin.DFUShellExt\\CLSID|" "HKCR\\Pellarin.DFUShellExt\\CurVer|" \
             "HKCR\\dfufile\\ShellEx\\ContextMenuHandlers" \
             "HKCR\\dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt|" \
             "HKCR\\.dfu|" "HKCR\\.dfu\\shellex\\$TIP|" "$APPROVED|$CLSID" \
             "HKCR\\TypeLib\\$LIBID\\1.0\\0\\win32|" "$UNINSTALL_KEY|InstallLocation" "$RUNONCE|Pellarin"
}
