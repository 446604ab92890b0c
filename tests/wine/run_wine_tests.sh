#!/usr/bin/env bash
# End-to-end check of a Windows build of the installer under wine on a private, headless Xvfb.
# The loader follows the program's PE type: a PE32 program (the product, build/win32) runs
# under the 32-bit loader "wine" in a win32 prefix, a PE32+ program (build/win64) under wine64
# in a win64 prefix.
#
# For every case it prepares a folder inside a fresh wine prefix, starts the installer there,
# waits for its message box, reads the box's title and text, takes a screenshot, presses
# Return and then checks the exit code and what happened to the files.
#
# Usage: tests/wine/run_wine_tests.sh [EXE] [SCREENSHOT_DIR]
#   EXE             default: build/win32/quarnel-install.exe (relative to the repo root)
#   SCREENSHOT_DIR  optional; receives messagebox.png (the box of the first case, over
#                   the installed folder in wine's explorer) and <case>-failed.png for
#                   each failed case; for a PE32+ program the names start with "win64-"
# Environment: WINE32, WINE64 (loaders, see wine_lib.sh), BOX_TIMEOUT (seconds to wait
# for the box, default 30).
# Needs (Debian): wine32:i386 or wine64, xvfb, xdotool, imagemagick. No window manager,
# no clipboard tool.
#
# Output: "PASS name" / "FAIL name: reason" per case, "# ..." info lines (timings),
# and last "N passed, M failed". Exit status 0 only if every case passed.
set -euo pipefail
export LC_ALL=C    # fixed decimal point in $EPOCHREALTIME, fixed sort order

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"
EXE=${1:-$REPO_ROOT/build/win32/quarnel-install.exe}
SHOT_DIR=${2:-}
BOX_TIMEOUT=${BOX_TIMEOUT:-30}
EXIT_TIMEOUT=10          # seconds the program may take to exit after Return

SUCCESS_TEXT=$(wine_message success_message)
FAILURE_TEXT=$(wine_message failure_message)
[[ -n $SUCCESS_TEXT && -n $FAILURE_TEXT ]] || wine_setup_failed "message texts not found"

# ---------------------------------------------------------------- set-up and clean-up

WORK=
trap 'wine_cleanup "$WORK"' EXIT   # the programs, the prefix, Xvfb and WORK
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
wine_check_tools || wine_setup_failed "$WINE_ERROR"
[[ -z $SHOT_DIR ]] || mkdir -p "$SHOT_DIR"
SHOT_PREFIX=''
[[ $WINE_PE_KIND == PE32 ]] || SHOT_PREFIX=win64-
EXE_NAME=$(basename "$EXE")

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-wine.XXXXXX")
wine_start_xvfb "$WORK" || wine_setup_failed "$WINE_ERROR"

t=$EPOCHREALTIME
wine_create_prefix "$WORK/prefix" || wine_setup_failed "$WINE_ERROR"
wine_info "$WINE_PE_KIND program, loader $WINE, $WINEARCH prefix created in $(wine_elapsed "$t") s" \
    "(wine: $("$WINE" --version 2>/dev/null), display $DISPLAY)"

wine_install_program "$EXE" || wine_setup_failed "$WINE_ERROR"
WIN_EXE=$WINE_PROGRAM
CASES_DIR=$WINEPREFIX/drive_c/cases     # C:\cases

# ---------------------------------------------------------------- running one program

# Results of run_program, read by the checks.
BOX_TITLE='' BOX_TEXT='' EXIT_CODE='' RUN_ERROR=''

# run_program CASE DIR [ARGS...]: start the program in DIR, handle its message box.
run_program() {
    local name=$1 dir=$2; shift 2
    local log=$WORK/$name.log shot=$WORK/$name.png
    BOX_TITLE='' BOX_TEXT='' EXIT_CODE='' RUN_ERROR=''

    # +msgbox makes wine log the box's text (see wine_box_text).
    WINEDEBUG=-all,+msgbox wine_start "$dir" "$log" "$WIN_EXE" "$@"
    local pid=$WINE_PID

    # On failure the program has been ended.
    wine_find_box "$pid" "$BOX_TIMEOUT" || { RUN_ERROR=$WINE_ERROR; return; }
    local win=$WINE_BOX

    BOX_TITLE=$(timeout 5 xdotool getwindowname "$win" 2>/dev/null) || true
    BOX_TEXT=$(wine_box_text "$log")
    [[ -n $BOX_TEXT ]] || BOX_TEXT='<no +msgbox trace: text unreadable>'

    # For the picture in the docs, the installed folder is opened in wine's explorer
    # behind the box (the moves are done by the time the box shows).
    if [[ -n ${SHOW_FOLDER:-} ]]; then
        show_folder_behind "$dir" "$win"
    fi

    # Keyboard focus for the box (there is no window manager to give it), then a screenshot.
    timeout 5 xdotool windowfocus --sync "$win" >/dev/null 2>&1 || true
    wine_sleep 0.3    # let wine paint the box before the screenshot
    timeout 10 import -window root "$shot" 2>/dev/null || true


    # Another wine window (explorer) may hold the keyboard: then click first.
    wine_answer_box "$win" "$pid" "$EXIT_TIMEOUT" "${SHOW_FOLDER:-}" || { RUN_ERROR=$WINE_ERROR; return; }
    wine_wait "$pid"
    EXIT_CODE=$WINE_EXIT
}

# show_folder_behind DIR BOX: opens DIR in wine's explorer and raises BOX above it.
show_folder_behind() {
    local windows_dir="C:\\${1#"$WINEPREFIX/drive_c/"}"
    windows_dir=${windows_dir//\//\\}
    wine_start "$WORK" "$WORK/explorer.log" explorer.exe "$windows_dir"
    local explorer='' deadline=$(($(wine_now_us) + 20 * 1000000))
    while [[ -z $explorer ]] && (($(wine_now_us) < deadline)); do
        wine_sleep 0.3
        explorer=$(timeout 5 xdotool search --onlyvisible --name "$(basename "$1")" 2>/dev/null |
            grep -vx "$2" | head -n 1) || true
    done
    [[ -n $explorer ]] || wine_info "explorer window did not show; the picture has the box alone"
    wine_sleep 1    # let explorer fill its list
    timeout 5 xdotool windowraise "$2" >/dev/null 2>&1 || true
}

# ---------------------------------------------------------------- checks

expect_box() {   # expect_box TITLE TEXT EXIT_CODE
    [[ $BOX_TITLE == "$1" ]] || wine_problem "title '$BOX_TITLE', expected '$1'"
    [[ $BOX_TEXT == "$2" ]] || wine_problem "text '$BOX_TEXT', expected '$2'"
    [[ $EXIT_CODE == "$3" ]] || wine_problem "exit code $EXIT_CODE, expected $3"
}
expect_file() {  # expect_file PATH LINE: a regular file (exact name) holding LINE and a newline, byte for byte
    if [[ ! -f $1 || -L $1 ]]; then wine_problem "missing file ${1#"$CASES_DIR"/}"
    elif ! cmp -s "$1" <(printf '%s\n' "$2"); then
        wine_problem "${1#"$CASES_DIR"/} has '$(<"$1")' ($(stat -c %s "$1") bytes), expected '$2' and a newline ($((${#2} + 1)) bytes)"
    fi
}
expect_gone() {
    [[ ! -e $1 ]] || wine_problem "${1#"$CASES_DIR"/} should have been moved away"
}
expect_dir() {
    [[ -d $1 ]] || wine_problem "missing folder ${1#"$CASES_DIR"/}"
}
expect_entries() {  # expect_entries DIR NAME...: exactly these entries (any order)
    local want got
    want=$(printf '%s\n' "${@:2}" | sort | paste -sd ' ')
    got=$(cd "$1" 2>/dev/null && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd ' ')
    [[ $got == "$want" ]] || wine_problem "${1#"$CASES_DIR"/} holds [$got], expected [$want]"
}

# run_case NAME ARGS...: calls setup_NAME DIR, runs the program, calls check_NAME DIR;
# in every case no temporary (.quarnel-*) may be left anywhere under DIR.
run_case() {
    local name=$1; shift
    local dir=$CASES_DIR/$name t=$EPOCHREALTIME
    mkdir -p "$dir"
    "setup_$name" "$dir"
    run_program "$name" "$dir" "$@"
    if [[ -n $RUN_ERROR ]]; then
        wine_problem "$RUN_ERROR"
    else
        "check_$name" "$dir"
    fi
    local temps
    temps=$(cd "$dir" && find . -name '.quarnel-*' -printf '%P ')
    [[ -z $temps ]] || wine_problem "temporaries left: $temps"
    if [[ $name == moves_matches && -n $SHOT_DIR && -f $WORK/$name.png ]]; then
        cp "$WORK/$name.png" "$SHOT_DIR/${SHOT_PREFIX}messagebox.png"
    fi
    wine_check_done "$name"
    if [[ $WINE_CHECK_RESULT == FAIL ]]; then
        [[ -z $SHOT_DIR || ! -f $WORK/$name.png ]] || cp "$WORK/$name.png" "$SHOT_DIR/$SHOT_PREFIX$name-failed.png"
        grep -v 'trace:msgbox' "$WORK/$name.log" | tail -n 5 | sed 's/^/#   wine: /' || true
    fi
    wine_info "$name took $(wine_elapsed "$t") s"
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
    expect_entries "$1/LIB" unit.dcu other.txt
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
    expect_entries "$1/LIB" ro.dcu rw.dcu
    expect_gone "$1/rw.dcu"
}

# (d) With an argument the title is the text after its last backslash.
setup_title_from_argument() {
    echo d >"$1/unit.dcu"; echo r >"$1/readme.txt"
}
check_title_from_argument() {
    expect_box "file.txt" "$SUCCESS_TEXT" 0
    expect_file "$1/LIB/unit.dcu" d
    expect_entries "$1/LIB" unit.dcu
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

wine_report_end
