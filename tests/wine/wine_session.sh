# shellcheck shell=bash disable=SC2034 # WS_EXIT, WS_ERROR, WS_PID are the callers'
# Sourced by the wine tests of the copy (run_kill_test.sh, run_flush_order.sh)
# and by bench/run-wine.sh: a private Xvfb display, a fresh 32-bit wine prefix
# with a wineserver of its own, starting the program, finding its Windows
# process and answering its message box. Every function is prefixed ws_.
#
# The caller sets WORK (a scratch folder it owns) and defines setup_failed
# MESSAGE, which reports a problem of the machine and exits. After
# ws_make_prefix: WINE, WINESERVER, WINEPREFIX, DISPLAY (after ws_start_display).
# Environment: WINE32 (the 32-bit loader; default /usr/lib/wine/wine or wine).

ws_now_us() { echo "${EPOCHREALTIME/./}"; }
ws_elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
ws_alive() { kill -0 "$1" 2>/dev/null; }

WS_XVFB_PID=
WS_SLEEP_FD=
declare -a WS_PIDS=()

# ws_sleep SECONDS: a pause without starting a process (read times out on a
# pipe nobody writes to), so short pauses in polling loops cost nothing.
ws_sleep() {
    if [[ -z $WS_SLEEP_FD ]]; then
        mkfifo "$WORK/.sleep"
        exec {WS_SLEEP_FD}<>"$WORK/.sleep"
    fi
    read -r -t "$1" -u "$WS_SLEEP_FD" || true
}

ws_find_tools() {
    if [[ -n ${WINE32:-} ]]; then WINE=$WINE32
    elif [[ -x /usr/lib/wine/wine ]]; then WINE=/usr/lib/wine/wine
    elif command -v wine >/dev/null; then WINE=$(command -v wine)
    else setup_failed "no 32-bit wine loader (apt-get install wine32:i386)"
    fi
    local dir; dir=$(dirname "$WINE")
    if [[ -x $dir/wineserver ]]; then WINESERVER=$dir/wineserver
    elif command -v wineserver >/dev/null; then WINESERVER=$(command -v wineserver)
    else setup_failed "no wineserver next to $WINE"
    fi
}

# Own X server on the first free display; -displayfd writes its number once
# it accepts clients.
ws_start_display() {
    command -v Xvfb >/dev/null || setup_failed "Xvfb missing (apt-get install xvfb)"
    command -v xdotool >/dev/null || setup_failed "xdotool missing (apt-get install xdotool)"
    local display_fd i
    exec {display_fd}>"$WORK/display"
    Xvfb -displayfd "$display_fd" -screen 0 800x600x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    WS_XVFB_PID=$!
    exec {display_fd}>&-
    for ((i = 0; i < 100; i++)); do
        [[ -s $WORK/display ]] && break
        ws_alive "$WS_XVFB_PID" || setup_failed "Xvfb did not start: $(tail -n 3 "$WORK/xvfb.log")"
        ws_sleep 0.1
    done
    [[ -s $WORK/display ]] || setup_failed "Xvfb gave no display number within 10 s"
    DISPLAY=":$(tr -dc '0-9' <"$WORK/display")"
    export DISPLAY
    unset WAYLAND_DISPLAY XAUTHORITY
}

# A fresh 32-bit prefix in $WORK/prefix, quiet, without the Mono and Gecko
# prompts and without menu entries in $HOME; its wineserver stays up until
# ws_cleanup, so that the runs do not pay for starting one.
ws_make_prefix() {
    ws_find_tools
    export WINEPREFIX=$WORK/prefix
    export WINEARCH=win32
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
    timeout 120 "$WINE" wineboot -i >"$WORK/wineboot.log" 2>&1 ||
        setup_failed "wineboot -i failed: $(tail -n 3 "$WORK/wineboot.log")"
    # Without a window manager wine waits for one on every window close.
    timeout 60 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
        >>"$WORK/wineboot.log" 2>&1 || setup_failed "could not set Managed=N in the registry"
    ws_keep_server
}

ws_keep_server() { "$WINESERVER" -p >/dev/null 2>&1 || true; }

# Ends every process of this prefix and its wineserver (and nobody else's).
ws_stop_server() {
    timeout 15 "$WINESERVER" -k >/dev/null 2>&1
    timeout 15 "$WINESERVER" -w >/dev/null 2>&1
}

ws_cleanup() {
    set +e
    local pid
    for pid in "${WS_PIDS[@]}"; do ws_alive "$pid" && kill -KILL "$pid" 2>/dev/null; done
    [[ -n ${WINEPREFIX:-} && -d ${WINEPREFIX:-/nonexistent} ]] && ws_stop_server
    if [[ -n $WS_XVFB_PID ]]; then
        kill "$WS_XVFB_PID" 2>/dev/null
        wait "$WS_XVFB_PID" 2>/dev/null
    fi
    if [[ -n ${WORK:-} && -d $WORK ]]; then
        chmod -R u+w "$WORK" 2>/dev/null # read-only units
        rm -rf "$WORK"
    fi
}

# ws_start DIR LOG WINDOWS_PATH: starts the program in DIR; sets WS_PID to the
# process that wine turns into the Windows process.
ws_start() {
    (cd "$1" && exec "$WINE" "$3") >>"$2" 2>&1 &
    WS_PID=$!
    WS_PIDS+=("$WS_PID")
}

# ws_windows_pid PID WINDOWS_PATH: prints the Linux process that runs the
# program. The loader started as PID execs nothing further and shows the
# Windows command line as its own; should that ever differ, the process of
# this prefix with that command line is looked for.
ws_windows_pid() {
    local pid=$1 path=$2 line entry
    if read -r -d '' line <"/proc/$pid/cmdline" 2>/dev/null && [[ $line == "$path" ]]; then
        echo "$pid"
        return 0
    fi
    for entry in /proc/[0-9]*; do
        read -r -d '' line <"$entry/cmdline" 2>/dev/null || continue
        [[ $line == "$path" ]] || continue
        if tr '\0' '\n' <"$entry/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            echo "${entry#/proc/}"
            return 0
        fi
    done
    return 1
}

# ws_answer_box PID [TIMEOUT]: waits for the message box of the program
# started as PID, presses its OK and waits for the exit. Sets WS_EXIT (the
# exit code) or WS_ERROR.
ws_answer_box() {
    local pid=$1 timeout=${2:-${BOX_TIMEOUT:-30}} win='' try
    WS_EXIT='' WS_ERROR=''
    local deadline=$(($(ws_now_us) + timeout * 1000000))
    while [[ -z $win ]]; do
        if ! ws_alive "$pid"; then
            local rc=0
            wait "$pid" || rc=$?
            WS_ERROR="program exited (code $rc) without showing a message box"
            return 1
        fi
        if (($(ws_now_us) >= deadline)); then
            kill -KILL "$pid" 2>/dev/null
            WS_ERROR="no message box within $timeout s"
            return 1
        fi
        ws_sleep 0.2
        win=$(timeout 5 xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1) || true
    done
    for try in 1 2 3; do
        timeout 5 xdotool windowfocus --sync "$win" >/dev/null 2>&1 || true
        if ((try == 2)); then
            ws_click_ok "$win"
        else
            timeout 5 xdotool key Return >/dev/null 2>&1 || true
            timeout 5 xdotool keyup Return >/dev/null 2>&1 || true
        fi
        deadline=$(($(ws_now_us) + 3000000))
        while ws_alive "$pid" && (($(ws_now_us) < deadline)); do ws_sleep 0.05; done
        ws_alive "$pid" || break
    done
    if ws_alive "$pid"; then
        kill -KILL "$pid" 2>/dev/null
        WS_ERROR="program still running after its box was answered"
        return 1
    fi
    WS_EXIT=0
    wait "$pid" || WS_EXIT=$?
}

# ws_click_ok BOX: clicks the box's only button, centred near its bottom edge.
ws_click_ok() {
    local geometry X Y WIDTH HEIGHT
    geometry=$(timeout 5 xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 0
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' <<<"$geometry")"
    timeout 5 xdotool mousemove "$((X + WIDTH / 2))" "$((Y + HEIGHT - 23))" click 1 >/dev/null 2>&1 || true
}

# The text of the box the log of a run under WINEDEBUG=+msgbox shows.
ws_box_text() {
    sed -n 's/^.*trace:msgbox:MSGBOX_OnInit L"\(.*\)"$/\1/p' "$1" | head -n 1 | sed 's/\\"/"/g; s/\\\\/\\/g'
}
