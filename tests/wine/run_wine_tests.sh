#!/usr/bin/env bash
# End-to-end check of the 64-bit Windows build under wine64 on a private, headless Xvfb.
#
# For every case it prepares a folder inside a fresh wine prefix, starts the installer there,
# waits for its message box, reads the box's title and text, takes a screenshot, presses
# Return and then checks the exit code and what happened to the files.
#
# Usage: tests/wine/run_wine_tests.sh [EXE] [SCREENSHOT_DIR]
#   EXE             default: build/win64/quarnel-install.exe (relative to the repo root)
#   SCREENSHOT_DIR  optional; receives messagebox.png (the box of the first case, over
#                   the installed folder in wine's explorer) and <case>-failed.png for
#                   each failed case
# Environment: WINE64 (wine loader), BOX_TIMEOUT (seconds to wait for the box, default 30).
# Needs (Debian): wine64 xvfb xdotool imagemagick. No window manager, no clipboard tool.
#
# Output: "PASS name" / "FAIL name: reason" per case, "# ..." info lines (timings),
# and last "N passed, M failed". Exit status 0 only if every case passed.
set -euo pipefail
export LC_ALL=C    # fixed decimal point in $EPOCHREALTIME, fixed sort order

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
EXE=${1:-$REPO_ROOT/build/win64/quarnel-install.exe}
SHOT_DIR=${2:-}
BOX_TIMEOUT=${BOX_TIMEOUT:-30}
EXIT_TIMEOUT=10          # seconds the program may take to exit after Return

SUCCESS_TEXT='Quarnel successfully installed!'
FAILURE_TEXT='Quarnel installation failed: some files could not be moved to LIB.'

PASSED=0
FAILED=0
T_START=$EPOCHREALTIME

# ---------------------------------------------------------------- helpers

elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }
now_us() { echo "${EPOCHREALTIME/./}"; }   # microseconds, for deadlines
info() { echo "# $*"; }

# A problem with the machine rather than with the program: report it as one failed
# "setup" case so the summary line is still printed.
setup_failed() {
    echo "FAIL setup: $*"
    echo "0 passed, 1 failed"
    exit 1
}

# The wine loader: Debian's 64-bit-only install has /usr/lib/wine/wine64 but maybe no wine64
# in PATH, and its /usr/bin/wine wrapper nags about the missing 32-bit part.
find_wine() {
    if [[ -n ${WINE64:-} ]]; then echo "$WINE64"
    elif command -v wine64 >/dev/null; then command -v wine64
    elif [[ -x /usr/lib/wine/wine64 ]]; then echo /usr/lib/wine/wine64
    elif command -v wine >/dev/null; then command -v wine
    else return 1
    fi
}

# wineserver next to the loader (so both are the same wine version).
find_wineserver() {
    local dir; dir=$(dirname "$WINE")
    if [[ -x $dir/wineserver ]]; then echo "$dir/wineserver"
    elif command -v wineserver >/dev/null; then command -v wineserver
    else echo /usr/lib/wine/wineserver
    fi
}

# bash reaps finished background jobs itself, so kill -0 fails once the program has ended.
alive() { kill -0 "$1" 2>/dev/null; }

# ---------------------------------------------------------------- set-up and clean-up

WORK=
XVFB_PID=
declare -a WINE_PIDS=()

cleanup() {
    set +e
    for pid in "${WINE_PIDS[@]}"; do alive "$pid" && kill "$pid" 2>/dev/null; done
    if [[ -n ${WINEPREFIX:-} && -d ${WINEPREFIX:-/nonexistent} ]]; then
        # Ends every wine process of this prefix (explorer, services, winedevice, ...).
        timeout 15 "$WINESERVER" -k >/dev/null 2>&1
        timeout 15 "$WINESERVER" -w >/dev/null 2>&1
    fi
    if [[ -n $XVFB_PID ]]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
    if [[ -n $WORK && -d $WORK ]]; then
        chmod -R u+w "$WORK" 2>/dev/null   # cases leave read-only files behind
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $EXE ]] || setup_failed "program not found: $EXE (build it first)"
WINE=$(find_wine) || setup_failed "no wine64 found (apt-get install wine64)"
WINESERVER=$(find_wineserver)
for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null ||
        setup_failed "$tool missing (apt-get install xvfb xdotool imagemagick)"
done
[[ -z $SHOT_DIR ]] || mkdir -p "$SHOT_DIR"
EXE_NAME=$(basename "$EXE")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-wine.XXXXXX")

# Own X server on the first free display; -displayfd writes its number once it accepts clients.
exec {display_fd}>"$WORK/display"
Xvfb -displayfd "$display_fd" -screen 0 800x600x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
exec {display_fd}>&-
for ((i = 0; i < 100; i++)); do
    [[ -s $WORK/display ]] && break
    alive "$XVFB_PID" || setup_failed "Xvfb did not start: $(tail -n 3 "$WORK/xvfb.log")"
    sleep 0.1
done
[[ -s $WORK/display ]] || setup_failed "Xvfb gave no display number within 10 s"
DISPLAY=":$(tr -dc '0-9' <"$WORK/display")"
export DISPLAY
unset WAYLAND_DISPLAY XAUTHORITY

# Fresh prefix, quiet, without the Mono/Gecko install prompts and without desktop menu
# entries written into $HOME.
export WINEPREFIX=$WORK/prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'

t=$EPOCHREALTIME
timeout 120 "$WINE" wineboot -i >"$WORK/wineboot.log" 2>&1 ||
    setup_failed "wineboot -i failed: $(tail -n 3 "$WORK/wineboot.log")"
# Without a window manager wine waits ~2 s for one on every window close ("managed"
# windows); unmanaged windows close at once and wine draws their title bar itself,
# so the screenshot still shows the title.
timeout 60 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
    >>"$WORK/wineboot.log" 2>&1 || setup_failed "could not set Managed=N in the registry"
info "prefix created in $(elapsed "$t") s (wine: $("$WINE" --version 2>/dev/null), display $DISPLAY)"

# The program is copied into the prefix and started by its C: path, as a user would.
mkdir -p "$WINEPREFIX/drive_c/quarnel"
cp "$EXE" "$WINEPREFIX/drive_c/quarnel/$EXE_NAME"
WIN_EXE="C:\\quarnel\\$EXE_NAME"
CASES_DIR=$WINEPREFIX/drive_c/cases     # C:\cases

# ---------------------------------------------------------------- running one program

# Results of run_program, read by the checks.
BOX_TITLE='' BOX_TEXT='' EXIT_CODE='' RUN_ERROR=''

# run_program CASE DIR [ARGS...]: start the program in DIR, handle its message box.
run_program() {
    local name=$1 dir=$2; shift 2
    local log=$WORK/$name.log shot=$WORK/$name.png
    BOX_TITLE='' BOX_TEXT='' EXIT_CODE='' RUN_ERROR=''

    # +msgbox makes wine's user32 log the text of every message box it sets up
    # ("trace:msgbox:MSGBOX_OnInit L"..."); that is how the box text is read.
    (cd "$dir" && WINEDEBUG=-all,+msgbox exec "$WINE" "$WIN_EXE" "$@") >"$log" 2>&1 &
    local pid=$!
    WINE_PIDS+=("$pid")

    # wine64 becomes the Windows process, and wine sets _NET_WM_PID to it.
    local win='' deadline=$(($(now_us) + BOX_TIMEOUT * 1000000))
    while [[ -z $win ]]; do
        if ! alive "$pid"; then
            local rc=0; wait "$pid" || rc=$?
            RUN_ERROR="program exited (code $rc) without showing a message box"
            return
        fi
        if (($(now_us) >= deadline)); then
            kill "$pid" 2>/dev/null
            RUN_ERROR="no message box within ${BOX_TIMEOUT} s"
            return
        fi
        sleep 0.2
        win=$(timeout 5 xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1) || true
    done

    BOX_TITLE=$(timeout 5 xdotool getwindowname "$win" 2>/dev/null) || true
    BOX_TEXT=$(sed -n 's/^.*trace:msgbox:MSGBOX_OnInit L"\(.*\)"$/\1/p' "$log" | head -n 1 |
        sed 's/\\"/"/g; s/\\\\/\\/g')
    [[ -n $BOX_TEXT ]] || BOX_TEXT='<no +msgbox trace: text unreadable>'

    # For the picture in the docs, the installed folder is opened in wine's explorer
    # behind the box (the moves are done by the time the box shows).
    if [[ -n ${SHOW_FOLDER:-} ]]; then
        show_folder_behind "$dir" "$win"
    fi

    # Keyboard focus for the box (there is no window manager to give it), then a screenshot.
    timeout 5 xdotool windowfocus --sync "$win" >/dev/null 2>&1 || true
    sleep 0.3    # let wine paint the box before the screenshot
    timeout 10 import -window root "$shot" 2>/dev/null || true


    # Return presses the default OK button. Plain "key" (XTEST to the focused window), never
    # "key --window": that variant can die on the vanishing window between press and
    # release, leaving Return held down so later boxes close themselves by auto-repeat.
    local _try
    for _try in 1 2 3; do
        timeout 5 xdotool windowfocus --sync "$win" >/dev/null 2>&1 || true
        if [[ $_try == 2 || ($_try == 1 && -n ${SHOW_FOLDER:-}) ]]; then
            click_ok "$win"    # another wine window may hold the keyboard
        else
            timeout 5 xdotool key Return >/dev/null 2>&1 || true
            timeout 5 xdotool keyup Return >/dev/null 2>&1 || true   # never leave it held
        fi
        deadline=$(($(now_us) + EXIT_TIMEOUT * 1000000 / 3))
        while alive "$pid" && (($(now_us) < deadline)); do sleep 0.05; done
        alive "$pid" || break
    done
    if alive "$pid"; then
        kill "$pid" 2>/dev/null
        RUN_ERROR="program still running ${EXIT_TIMEOUT} s after Return"
        return
    fi
    EXIT_CODE=0; wait "$pid" || EXIT_CODE=$?
}

# click_ok BOX: clicks the box's only button, centred near its bottom edge.
click_ok() {
    local geometry x y w h
    geometry=$(timeout 5 xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 0
    eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$' <<<"$geometry")"
    x=$((X + WIDTH / 2)) y=$((Y + HEIGHT - 23))
    timeout 5 xdotool mousemove "$x" "$y" click 1 >/dev/null 2>&1 || true
}

# show_folder_behind DIR BOX: opens DIR in wine's explorer and raises BOX above it.
show_folder_behind() {
    local windows_dir="C:\\${1#"$WINEPREFIX/drive_c/"}"
    windows_dir=${windows_dir//\//\\}
    "$WINE" explorer.exe "$windows_dir" >>"$WORK/explorer.log" 2>&1 &
    WINE_PIDS+=("$!")
    local explorer='' deadline=$(($(now_us) + 20 * 1000000))
    while [[ -z $explorer ]] && (($(now_us) < deadline)); do
        sleep 0.3
        explorer=$(timeout 5 xdotool search --onlyvisible --name "$(basename "$1")" 2>/dev/null |
            grep -vx "$2" | head -n 1) || true
    done
    [[ -n $explorer ]] || info "explorer window did not show; the picture has the box alone"
    sleep 1    # let explorer fill its list
    timeout 5 xdotool windowraise "$2" >/dev/null 2>&1 || true
}

# ---------------------------------------------------------------- checks

declare -a REASONS=()
fail() { REASONS+=("$*"); }

expect_box() {   # expect_box TITLE TEXT EXIT_CODE
    [[ $BOX_TITLE == "$1" ]] || fail "title '$BOX_TITLE', expected '$1'"
    [[ $BOX_TEXT == "$2" ]] || fail "text '$BOX_TEXT', expected '$2'"
    [[ $EXIT_CODE == "$3" ]] || fail "exit code $EXIT_CODE, expected $3"
}
expect_file() {  # expect_file PATH CONTENT: a regular file (exact name) with that content
    if [[ ! -f $1 || -L $1 ]]; then fail "missing file ${1#"$CASES_DIR"/}"
    elif [[ $(<"$1") != "$2" ]]; then fail "${1#"$CASES_DIR"/} has '$(<"$1")', expected '$2'"
    fi
}
expect_gone() {
    [[ ! -e $1 ]] || fail "${1#"$CASES_DIR"/} should have been moved away"
}
expect_dir() {
    [[ -d $1 ]] || fail "missing folder ${1#"$CASES_DIR"/}"
}
expect_entries() {  # expect_entries DIR NAME...: exactly these entries (any order)
    local want got
    want=$(printf '%s\n' "${@:2}" | sort | paste -sd ' ')
    got=$(cd "$1" 2>/dev/null && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' ')
    [[ $got == "$want" ]] || fail "${1#"$CASES_DIR"/} holds [$got], expected [$want]"
}

# run_case NAME ARGS...: calls setup_NAME DIR, runs the program, calls check_NAME DIR.
run_case() {
    local name=$1; shift
    local dir=$CASES_DIR/$name t=$EPOCHREALTIME
    REASONS=()
    mkdir -p "$dir"
    "setup_$name" "$dir"
    run_program "$name" "$dir" "$@"
    if [[ -n $RUN_ERROR ]]; then
        fail "$RUN_ERROR"
    else
        "check_$name" "$dir"
    fi
    if [[ $name == moves_matches && -n $SHOT_DIR && -f $WORK/$name.png ]]; then
        cp "$WORK/$name.png" "$SHOT_DIR/messagebox.png"
    fi
    if ((${#REASONS[@]} == 0)); then
        echo "PASS $name"
        PASSED=$((PASSED + 1))
    else
        local IFS=';'
        echo "FAIL $name: ${REASONS[*]}"
        FAILED=$((FAILED + 1))
        [[ -z $SHOT_DIR || ! -f $WORK/$name.png ]] || cp "$WORK/$name.png" "$SHOT_DIR/$name-failed.png"
        grep -v 'trace:msgbox' "$WORK/$name.log" | tail -n 5 | sed 's/^/#   wine: /' || true
    fi
    info "$name took $(elapsed "$t") s"
}

# ---------------------------------------------------------------- cases
# Every file gets distinct content so a wrong copy would show.

# (a) Matches in any letter case move into a new LIB; other files and subfolders stay.
setup_moves_matches() {
    echo a >"$1/A.DCU"; echo b >"$1/b.dcu"; echo m >"$1/Mixed.Dcu"
    echo r >"$1/readme.txt"
    mkdir "$1/sub"; echo i >"$1/sub/inner.dcu"
}
check_moves_matches() {
    expect_box "$EXE_NAME" "$SUCCESS_TEXT" 0
    expect_dir "$1/LIB"
    expect_file "$1/LIB/A.DCU" a; expect_file "$1/LIB/b.dcu" b; expect_file "$1/LIB/Mixed.Dcu" m
    expect_entries "$1/LIB" A.DCU b.dcu Mixed.Dcu
    expect_entries "$1" LIB readme.txt sub
    expect_file "$1/readme.txt" r
    expect_file "$1/sub/inner.dcu" i
    expect_entries "$1/sub" inner.dcu
}

# (b) LIB exists and holds an older file of the same name: it is replaced.
setup_replaces_existing() {
    mkdir "$1/LIB"
    echo old >"$1/LIB/unit.dcu"; touch -d '2001-01-01' "$1/LIB/unit.dcu"
    echo other >"$1/LIB/other.txt"
    echo new >"$1/unit.dcu"
}
check_replaces_existing() {
    expect_box "$EXE_NAME" "$SUCCESS_TEXT" 0
    expect_file "$1/LIB/unit.dcu" new
    expect_file "$1/LIB/other.txt" other
    expect_gone "$1/unit.dcu"
}

# (c) A read-only match is copied into LIB but cannot be deleted, so it stays; still success.
# Wine maps "no write bit" to FILE_ATTRIBUTE_READONLY and refuses to delete such a file even
# when running as root (where a plain unlink() would succeed).
setup_read_only_source() {
    echo ro >"$1/ro.dcu"; chmod a-w "$1/ro.dcu"
    echo rw >"$1/rw.dcu"
}
check_read_only_source() {
    expect_box "$EXE_NAME" "$SUCCESS_TEXT" 0
    expect_file "$1/LIB/ro.dcu" ro
    expect_file "$1/ro.dcu" ro
    expect_file "$1/LIB/rw.dcu" rw
    expect_gone "$1/rw.dcu"
}

# (d) With an argument the title is the text after its last backslash.
setup_title_from_argument() {
    echo d >"$1/unit.dcu"; echo r >"$1/readme.txt"
}
check_title_from_argument() {
    expect_box "file.txt" "$SUCCESS_TEXT" 0
    expect_file "$1/LIB/unit.dcu" d
    expect_gone "$1/unit.dcu"
    expect_file "$1/readme.txt" r
}

# (e) LIB is a plain file: nothing can be moved; failure message, exit code 1.
setup_lib_is_file() {
    echo 'not a folder' >"$1/LIB"
    echo x >"$1/x.dcu"; echo y >"$1/Y.DCU"
}
check_lib_is_file() {
    expect_box "$EXE_NAME" "$FAILURE_TEXT" 1
    expect_file "$1/LIB" 'not a folder'
    expect_file "$1/x.dcu" x
    expect_file "$1/Y.DCU" y
    expect_entries "$1" LIB x.dcu Y.DCU
}

# (f) A folder whose name matches the pattern is not touched.
setup_folder_named_like_match() {
    mkdir "$1/dir.dcu"; echo inside >"$1/dir.dcu/inside.txt"
    echo f >"$1/real.dcu"
}
check_folder_named_like_match() {
    expect_box "$EXE_NAME" "$SUCCESS_TEXT" 0
    expect_dir "$1/dir.dcu"
    expect_file "$1/dir.dcu/inside.txt" inside
    expect_file "$1/LIB/real.dcu" f
    expect_entries "$1/LIB" real.dcu
    expect_gone "$1/real.dcu"
}

SHOW_FOLDER=${SHOT_DIR:+yes} run_case moves_matches
run_case replaces_existing
run_case read_only_source
run_case title_from_argument 'C:\data\file.txt'
run_case lib_is_file
run_case folder_named_like_match

info "total $(elapsed "$T_START") s"
echo "$PASSED passed, $FAILED failed"
((FAILED == 0))
