# shellcheck shell=bash disable=SC2034
# (SC2034: the variables set here are read by the scripts that source this.)
# Helpers for running a Windows program under wine, on a private headless Xvfb
# (or without a display) and in a wine prefix of its own. Sourced by the
# scripts in tests/wine, bench/run-wine.sh and scripts/demo.
#
# A helper that fails returns 1 and leaves the reason in WINE_ERROR.
#
#   wine_pe_kind EXE           sets WINE_PE_KIND to PE32 or PE32+
#   wine_select_loader EXE     sets WINE, WINESERVER and exports WINEARCH:
#                              PE32 -> the 32-bit loader "wine", win32 prefix;
#                              PE32+ -> wine64, win64 prefix
#                              (environment: WINE32, WINE64 name other loaders)
#   wine_check_tools [TOOL...] the tools are present (default: Xvfb, xdotool
#                              and import, from imagemagick)
#   wine_start_xvfb DIR        own X server on the first free display; exports
#                              DISPLAY, sets WINE_XVFB_PID; its log in DIR
#   wine_create_prefix DIR [keep]
#                              fresh quiet prefix DIR (exports WINEPREFIX,
#                              WINEDEBUG, WINEDLLOVERRIDES), unmanaged windows;
#                              with keep, its wineserver stays up until
#                              wine_stop (wine_keep_server), so that runs do
#                              not pay for starting one
#   wine_install_program EXE   copies EXE into C:\quarnel of the prefix, where
#                              it is started by its C: path as a user would;
#                              sets WINE_PROGRAM to that path
#   wine_start DIR LOG PROGRAM [ARG...]
#                              starts PROGRAM (a Windows path) in DIR in the
#                              background, output appended to LOG; sets
#                              WINE_PID to the loader, which becomes the
#                              Windows process
#   wine_windows_pid PID PROGRAM
#                              sets WINE_WINDOWS_PID to the Linux process that
#                              runs PROGRAM, started as PID (PID if not found)
#   wine_find_box PID SECONDS  sets WINE_BOX to the first visible window of
#                              PID (run in this shell, not in $(...), so
#                              that an ended PID is reaped and seen as ended)
#   wine_answer_box WIN PID SECONDS [click]
#                              presses Return (or first clicks OK) until PID
#                              has ended, at most SECONDS
#   wine_answer PID [SECONDS]  both of these (the box within SECONDS, default
#                              BOX_TIMEOUT or 30), then sets WINE_EXIT
#                              (when any of these three fails, PID has been
#                              ended and reaped)
#   wine_wait PID, wine_end PID
#                              reap an ended PID (wine_end kills it first) and
#                              set WINE_EXIT to its exit code
#   wine_box_text LOG          prints the text of the first message box that a
#                              program started with WINEDEBUG=-all,+msgbox
#                              wrote to LOG
#   wine_stop_server           ends every wine process of the prefix
#   wine_stop                  ends the programs wine_start started, those of
#                              the prefix and Xvfb
#   wine_cleanup [DIR]         wine_stop, then removes DIR (read-only files too)
#   wine_sleep SECONDS, wine_now_us, wine_elapsed START, wine_alive PID
#                              a pause that starts no process, the clock in
#                              microseconds, seconds since $EPOCHREALTIME
#                              START, whether PID still runs
#   wine_message NAME          prints one of the program's message texts
#   wine_loaded_dlls LOG       prints "PATH KIND" for every module that a program
#                              started with +loaddll in WINEDEBUG logged to LOG
#                              as loaded (PATH a Windows path, KIND builtin or
#                              native), in load order
#
# Reporting, for the test scripts: a line "PASS NAME" or "FAIL NAME: REASON"
# per check (reasons joined by ';'), "# ..." information, and last
# "N passed, M failed".
#
#   wine_info TEXT...          prints "# TEXT"
#   wine_pass NAME             prints "PASS NAME" and counts it
#   wine_fail NAME: REASON     prints "FAIL NAME: REASON" and counts it
#   wine_problem REASON        notes a reason for the check under way to fail
#   wine_check_done NAME       ends that check: "PASS NAME" if no reason was
#                              noted, else "FAIL NAME: REASON;REASON...";
#                              forgets the reasons and sets WINE_CHECK_RESULT
#                              to PASS or FAIL (returns 0 either way)
#   wine_setup_failed REASON   a problem with the machine, not the program:
#                              "FAIL setup: REASON", the closing line with it
#                              counted, exit 1
#   wine_run_control EXE [ARG...]
#                              a negative control: runs this script again, on
#                              EXE (a variant with a fault the checks must
#                              find), with WINE_CONTROL=1 in its environment;
#                              prints its lines as "#   | LINE" (they count
#                              for nothing here), keeps them in
#                              WINE_CONTROL_OUT and its exit code in
#                              WINE_CONTROL_EXIT
#   wine_control_has REGEX     a line of the control run matches the extended
#                              REGEX
#   wine_control_ran           notes a problem (wine_problem) unless the
#                              control run got through: no "FAIL setup", its
#                              closing count printed, and failures in it
#   wine_report_end            "# total ... s" (since this file was sourced)
#                              and "N passed, M failed"; returns 0 only if
#                              nothing failed (the script's last command)
#
# Needs (Debian): wine32:i386 and/or wine64; xvfb, xdotool, imagemagick for
# a display.

WINE_ERROR=''
WINE_XVFB_PID=''
WINE_PE_KIND=''
WINE_BOX=''
WINE_PID=''
WINE_WINDOWS_PID=''
WINE_EXIT=''
WINE_SLEEP_FD=''
WINE_PIDS=()
WINE_PASSED=0
WINE_FAILED=0
WINE_REASONS=()
WINE_CHECK_RESULT=''
WINE_CONTROL_OUT=''
WINE_CONTROL_EXIT=''
WINE_T_START=$EPOCHREALTIME
WINE_SCRIPT=$(readlink -f "$0") # the script that sourced this

# wine_message NAME: the text of one of the program's messages (success_message,
# failure_message), read from where the program itself has it.
wine_message() {
    sed -n "s/^inline constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" \
        "$(dirname "${BASH_SOURCE[0]}")/../../src/install/installer.h"
}

wine_now_us() { echo "${EPOCHREALTIME/./}"; } # microseconds, for deadlines
wine_elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# bash reaps finished background jobs itself, so kill -0 fails once a program
# has ended.
wine_alive() { kill -0 "$1" 2>/dev/null; }

# A read that times out on a pipe nobody writes to (opened read-write, so it
# never ends): short pauses in polling loops cost no process.
wine_sleep() {
    [[ -n $WINE_SLEEP_FD ]] || exec {WINE_SLEEP_FD}<> <(:)
    read -r -t "$1" -u "$WINE_SLEEP_FD" || true
}

# The byte at offset $2 of file $1 as a number.
wine_byte() { od -An -tu1 -j"$2" -N1 "$1" | tr -d ' \n'; }

wine_pe_kind() {
    local exe=$1 pe magic
    WINE_PE_KIND=''
    WINE_ERROR="$exe is not a Windows program"
    [[ -f $exe && $(wine_byte "$exe" 0) == 77 && $(wine_byte "$exe" 1) == 90 ]] || return 1 # "MZ"
    pe=$(($(wine_byte "$exe" 60) + 256 * $(wine_byte "$exe" 61) + 65536 * $(wine_byte "$exe" 62)))
    [[ $(od -An -c -j"$pe" -N2 "$exe" | tr -d ' \n') == PE ]] || return 1
    magic=$(($(wine_byte "$exe" $((pe + 24))) + 256 * $(wine_byte "$exe" $((pe + 25)))))
    case $magic in
    267) WINE_PE_KIND=PE32 ;;  # 0x10b
    523) WINE_PE_KIND=PE32+ ;; # 0x20b
    *) return 1 ;;
    esac
}

wine_select_loader() {
    local dir
    wine_pe_kind "$1" || return 1
    if [[ $WINE_PE_KIND == PE32 ]]; then
        # Debian's 32-bit loader (wine32:i386); /usr/bin/wine hands over to it.
        if [[ -n ${WINE32:-} ]]; then WINE=$WINE32
        elif [[ -x /usr/lib/wine/wine ]]; then WINE=/usr/lib/wine/wine
        elif command -v wine >/dev/null; then WINE=$(command -v wine)
        else
            WINE_ERROR="no 32-bit wine loader (apt-get install wine32:i386)"
            return 1
        fi
        export WINEARCH=win32
    else
        # Debian keeps wine64 off PATH, in /usr/lib/wine.
        if [[ -n ${WINE64:-} ]]; then WINE=$WINE64
        elif command -v wine64 >/dev/null; then WINE=$(command -v wine64)
        elif [[ -x /usr/lib/wine/wine64 ]]; then WINE=/usr/lib/wine/wine64
        else
            WINE_ERROR="no wine64 loader (apt-get install wine64)"
            return 1
        fi
        export WINEARCH=win64
    fi
    # The wineserver next to the loader, so that both are the same version.
    dir=$(dirname "$WINE")
    if [[ -x $dir/wineserver ]]; then WINESERVER=$dir/wineserver
    elif command -v wineserver >/dev/null; then WINESERVER=$(command -v wineserver)
    elif [[ -x /usr/lib/wine/wineserver ]]; then WINESERVER=/usr/lib/wine/wineserver
    else
        WINE_ERROR="no wineserver next to $WINE"
        return 1
    fi
}

# shellcheck disable=SC2120 # the tools are optional arguments
wine_check_tools() {
    local tool package tools=("$@")
    ((${#tools[@]})) || tools=(Xvfb xdotool import)
    for tool in "${tools[@]}"; do
        case $tool in
        Xvfb) package=xvfb ;;
        import) package=imagemagick ;;
        *) package=$tool ;;
        esac
        if ! command -v "$tool" >/dev/null; then
            WINE_ERROR="$tool missing (apt-get install $package)"
            return 1
        fi
    done
}

wine_start_xvfb() {
    local dir=$1 fd i
    # -displayfd writes the display number once the server accepts clients.
    exec {fd}>"$dir/display"
    Xvfb -displayfd "$fd" -screen 0 800x600x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
    WINE_XVFB_PID=$!
    exec {fd}>&-
    for ((i = 0; i < 100; i++)); do
        [[ -s $dir/display ]] && break
        if ! wine_alive "$WINE_XVFB_PID"; then
            WINE_ERROR="Xvfb did not start: $(tail -n 3 "$dir/xvfb.log")"
            return 1
        fi
        wine_sleep 0.1
    done
    if [[ ! -s $dir/display ]]; then
        WINE_ERROR="Xvfb gave no display number within 10 s"
        return 1
    fi
    DISPLAY=":$(tr -dc '0-9' <"$dir/display")"
    export DISPLAY
    unset WAYLAND_DISPLAY XAUTHORITY
}

wine_install_program() {
    if ! { mkdir -p "$WINEPREFIX/drive_c/quarnel" && cp "$1" "$WINEPREFIX/drive_c/quarnel/"; }; then
        WINE_ERROR="could not copy $1 into the prefix"
        return 1
    fi
    WINE_PROGRAM="C:\\quarnel\\$(basename "$1")"
}

wine_create_prefix() {
    local log=$1.log
    # Quiet, without the Mono/Gecko install prompts and without desktop menu
    # entries written into $HOME.
    export WINEPREFIX=$1
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
    [[ -z ${2:-} ]] || wine_keep_server
    if ! timeout 120 "$WINE" wineboot -i >"$log" 2>&1; then
        WINE_ERROR="wineboot -i failed: $(tail -n 3 "$log")"
        return 1
    fi
    # Without a window manager wine waits ~2 s for one on every window close
    # ("managed" windows); unmanaged windows close at once and wine draws
    # their title bar itself, so a screenshot still shows the title.
    if ! timeout 60 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$log" 2>&1; then
        WINE_ERROR="could not set Managed=N in the registry"
        return 1
    fi
}

# A running wineserver cannot be told to stay (wineserver -p then exits with
# 2, and Debian starts servers with -p0, which end with their last client), so
# the one that stays is started first, for the still empty WINEPREFIX.
wine_keep_server() {
    mkdir -p "$WINEPREFIX"
    "$WINESERVER" -p >/dev/null 2>&1 || true
}

wine_start() {
    local dir=$1 log=$2
    shift 2
    (cd "$dir" && exec "$WINE" "$@") >>"$log" 2>&1 &
    WINE_PID=$!
    WINE_PIDS+=("$WINE_PID")
}

# The loader started as PID execs nothing further and shows the Windows
# command line as its own; should that ever differ, the process of this
# prefix with that command line is looked for.
wine_windows_pid() {
    local pid=$1 path=$2 line entry
    WINE_WINDOWS_PID=$pid
    if read -r -d '' line <"/proc/$pid/cmdline" 2>/dev/null && [[ $line == "$path" ]]; then
        return 0
    fi
    for entry in /proc/[0-9]*; do
        read -r -d '' line <"$entry/cmdline" 2>/dev/null || continue
        [[ $line == "$path" ]] || continue
        if tr '\0' '\n' <"$entry/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            WINE_WINDOWS_PID=${entry#/proc/}
            return 0
        fi
    done
    WINE_ERROR="no process of this prefix runs $path"
    return 1
}

wine_wait() {
    local i
    WINE_EXIT=0
    wait "$1" 2>/dev/null || WINE_EXIT=$?
    for i in "${!WINE_PIDS[@]}"; do
        [[ ${WINE_PIDS[i]} != "$1" ]] || unset 'WINE_PIDS[i]'
    done
}

wine_end() {
    kill -KILL "$1" 2>/dev/null || true
    wine_wait "$1"
}

wine_find_box() {
    local pid=$1 deadline=$(($(wine_now_us) + $2 * 1000000))
    WINE_BOX=''
    # The loader becomes the Windows process, and wine sets _NET_WM_PID to it.
    while [[ -z $WINE_BOX ]]; do
        if ! wine_alive "$pid"; then
            wine_wait "$pid"
            WINE_ERROR="program exited (code $WINE_EXIT) without showing a message box"
            return 1
        fi
        if (($(wine_now_us) >= deadline)); then
            wine_end "$pid"
            WINE_ERROR="no message box within $2 s"
            return 1
        fi
        wine_sleep 0.2
        WINE_BOX=$(timeout 5 xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1) || true
    done
}

wine_box_text() {
    # +msgbox makes wine's user32 log the text of every message box it sets up
    # ('trace:msgbox:MSGBOX_OnInit L"..."', with \" and \\ escaped).
    sed -n 's/^.*trace:msgbox:MSGBOX_OnInit L"\(.*\)"$/\1/p' "$1" | head -n 1 | sed 's/\\"/"/g; s/\\\\/\\/g'
}

# wine_click_ok BOX: clicks the box's only button, centred near its bottom
# edge.
wine_click_ok() {
    local geometry X Y WIDTH HEIGHT
    geometry=$(timeout 5 xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 0
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' <<<"$geometry")"
    timeout 5 xdotool mousemove "$((X + WIDTH / 2))" "$((Y + HEIGHT - 23))" click 1 >/dev/null 2>&1 || true
}

wine_answer_box() {
    local win=$1 pid=$2 seconds=$3 click_first=${4:-} try deadline
    # Keyboard focus for the box (there is no window manager to give it), then
    # Return for the default OK button. Plain "key" (XTEST to the focused
    # window), never "key --window": that variant can die on the vanishing
    # window between press and release, leaving Return held down so later
    # boxes close themselves by auto-repeat. The click is for when another
    # wine window holds the keyboard.
    for try in 1 2 3; do
        timeout 5 xdotool windowfocus --sync "$win" >/dev/null 2>&1 || true
        if [[ $try == 2 || ($try == 1 && -n $click_first) ]]; then
            wine_click_ok "$win"
        else
            timeout 5 xdotool key Return >/dev/null 2>&1 || true
            timeout 5 xdotool keyup Return >/dev/null 2>&1 || true # never leave it held
        fi
        deadline=$(($(wine_now_us) + seconds * 1000000 / 3))
        while wine_alive "$pid" && (($(wine_now_us) < deadline)); do wine_sleep 0.05; done
        wine_alive "$pid" || return 0
    done
    wine_end "$pid"
    WINE_ERROR="the program was still running $seconds s after Return"
    return 1
}

wine_answer() {
    wine_find_box "$1" "${2:-${BOX_TIMEOUT:-30}}" && wine_answer_box "$WINE_BOX" "$1" 10 && wine_wait "$1"
}

wine_stop_server() {
    if [[ -n ${WINEPREFIX:-} && -d ${WINEPREFIX:-/nonexistent} && -n ${WINESERVER:-} ]]; then
        timeout 15 "$WINESERVER" -k >/dev/null 2>&1 || true
        timeout 15 "$WINESERVER" -w >/dev/null 2>&1 || true
    fi
}

wine_stop() {
    local pid
    for pid in "${WINE_PIDS[@]}"; do
        ! wine_alive "$pid" || kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true # reaped here, bash reports no "Killed"
    done
    WINE_PIDS=()
    wine_stop_server # ends every wine process of this prefix (explorer, services, ...)
    if [[ -n $WINE_XVFB_PID ]]; then
        kill "$WINE_XVFB_PID" 2>/dev/null || true
        wait "$WINE_XVFB_PID" 2>/dev/null || true
        WINE_XVFB_PID=''
    fi
    return 0
}

wine_cleanup() {
    wine_stop
    if [[ -n ${1:-} && -d $1 ]]; then
        chmod -R u+w "$1" 2>/dev/null || true # read-only files the runs leave behind
        rm -rf "$1" || true
    fi
    return 0
}

# ---------------------------------------------------------------- reporting

wine_info() { echo "# $*"; }
wine_pass() { echo "PASS $*"; WINE_PASSED=$((WINE_PASSED + 1)); }
wine_fail() { echo "FAIL $*"; WINE_FAILED=$((WINE_FAILED + 1)); }
wine_problem() { WINE_REASONS+=("$*"); }

wine_check_done() {
    local reasons
    if ((${#WINE_REASONS[@]} == 0)); then
        wine_pass "$1"
        WINE_CHECK_RESULT=PASS
    else
        printf -v reasons '%s;' "${WINE_REASONS[@]}"
        wine_fail "$1: ${reasons%;}"
        WINE_CHECK_RESULT=FAIL
    fi
    WINE_REASONS=()
}

wine_setup_failed() {
    wine_fail "setup: $*"
    echo "$WINE_PASSED passed, $WINE_FAILED failed"
    exit 1
}

wine_run_control() {
    WINE_CONTROL_EXIT=0
    WINE_CONTROL_OUT=$(WINE_CONTROL=1 "$WINE_SCRIPT" "$@" 2>&1) || WINE_CONTROL_EXIT=$?
    local line
    while IFS= read -r line; do echo "#   | $line"; done <<<"$WINE_CONTROL_OUT"
}

wine_control_has() { grep -Eq -- "$1" <<<"$WINE_CONTROL_OUT"; }

wine_control_ran() {
    local last
    last=$(tail -n 1 <<<"$WINE_CONTROL_OUT")
    if wine_control_has '^FAIL setup: '; then
        wine_problem "its set-up failed: $(grep -m 1 '^FAIL setup: ' <<<"$WINE_CONTROL_OUT")"
    elif ! [[ $last =~ ^[0-9]+\ passed,\ [0-9]+\ failed$ ]]; then
        wine_problem "it did not get to its end (exit code $WINE_CONTROL_EXIT, last line '$last')"
    elif [[ $WINE_CONTROL_EXIT == 0 || $last == *' 0 failed' ]]; then
        wine_problem "every check passed on it (exit code $WINE_CONTROL_EXIT): the fault went unseen"
    fi
}

wine_report_end() {
    wine_info "total $(wine_elapsed "$WINE_T_START") s"
    echo "$WINE_PASSED passed, $WINE_FAILED failed"
    ((WINE_FAILED == 0))
}

# ---------------------------------------------------------------- loaded DLLs

wine_loaded_dlls() {
    # +loaddll logs 'trace:loaddll:build_module Loaded L"C:\\windows\\...dll" at
    # 7B000000: builtin', with each backslash doubled.
    sed -n 's/^.*trace:loaddll:[a-z_]*[ ]Loaded L"\(.*\)" at [0-9A-Fa-f]*: \([a-z]*\)\r\{0,1\}$/\1 \2/p' "$1" |
        sed 's/\\\\/\\/g'
}

# ------------------------------------------------ message boxes without display
#
#   wine_trace_boxes           makes wine's relay trace log every MessageBoxA
#                              call of the prefix (and nothing else), so that
#                              runs without a display, where the box returns
#                              at once, still show its title and text; start
#                              the program with WINEDEBUG=-all,+relay
#   wine_traced_box LOG        sets WINE_BOX_TITLE and WINE_BOX_MESSAGE from
#                              the first MessageBoxA call in LOG, as bytes
#                              (wine escapes them; this undoes it), and
#                              WINE_BOX_KIND to success or failure for the
#                              program's two messages, else to the text in
#                              quotes; returns 1, with WINE_BOX_KIND none,
#                              when LOG holds no call

wine_trace_boxes() {
    if ! timeout 60 "$WINE" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /d 'user32.MessageBoxA' /f \
        >/dev/null 2>&1; then
        WINE_ERROR="could not set RelayInclude in the registry"
        return 1
    fi
}

WINE_BOX_TITLE=''
WINE_BOX_MESSAGE=''
WINE_BOX_KIND=''
wine_traced_box() {
    local line fields
    WINE_BOX_TITLE=''
    WINE_BOX_MESSAGE=''
    WINE_BOX_KIND=none
    line=$(grep -a -m1 'Call user32\.MessageBoxA(' "$1") || return 1
    # Call user32.MessageBoxA(00000000,004053a0 "text",0065fd9f "title",00000000)
    fields=$(/usr/bin/python3 -c '
import re, sys
line = sys.argv[1]
strings = re.findall(r"[0-9a-f]{8} \"((?:[^\"\\]|\\.)*)\"", line)
if len(strings) != 2:
    sys.exit(1)
def unescape(s):
    out = bytearray()
    i = 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            n = s[i + 1]
            if n == "x":
                out.append(int(s[i + 2:i + 4], 16)); i += 4; continue
            out += {"n": b"\n", "r": b"\r", "t": b"\t"}.get(n, n.encode("latin-1")); i += 2; continue
        out += c.encode("latin-1"); i += 1
    return out
sys.stdout.buffer.write(unescape(strings[1]) + b"\0" + unescape(strings[0]))
' "$line" | tr '\0' '\n') || return 1
    WINE_BOX_TITLE=$(head -n 1 <<<"$fields")
    WINE_BOX_MESSAGE=$(tail -n +2 <<<"$fields")
    case $WINE_BOX_MESSAGE in
    "$(wine_message success_message)") WINE_BOX_KIND=success ;;
    "$(wine_message failure_message)"$'\n'*) WINE_BOX_KIND=failure ;;
    *) WINE_BOX_KIND="'$WINE_BOX_MESSAGE'" ;;
    esac
}
