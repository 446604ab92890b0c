#!/usr/bin/env bash
# The copies the 32-bit Windows installer must refuse, under the 32-bit wine:
# each leaves the source where it was, the old destination as it was, no
# temporary in LIB, and the run reports failure (exit code 1).
#
# Usage: tests/wine/run_copy_failures.sh [EXE [PLAIN_COPY_EXE]]
#   EXE             default build/win32/quarnel-install.exe (relative to the repo root)
#   PLAIN_COPY_EXE  optional, the plain-copy variant: see below
# Environment: WINE32 (32-bit loader, see wine_lib.sh).
#
# Cases: a read-only file of the unit's name in LIB (Windows refuses to
# replace it; wine running as root would), a folder of the unit's name in
# LIB, LIB a link back to the working folder (the copy would be the source
# itself), and a full disk (a 2 MiB tmpfs; mounting it needs root, and a
# case whose folder cannot be set up fails). A unit beside each that can be
# moved must be moved: its copy whole in LIB, its source gone from the
# folder. The runs have no display: the message box returns at once.
#
# With PLAIN_COPY_EXE (the plain-copy variant, whose copy is CopyFileA
# straight into the unit's name), the same cases run on it too and must fail
# for that reason: the read-only file in LIB replaced, and the old copy in
# LIB destroyed on the full disk, while it passes the two cases CopyFileA
# refuses too (so it did run).
#
# Output: "PASS name" / "FAIL name: reason", "# ..." information, and last
# "N passed, M failed".
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
EXE=${1:-$REPO_ROOT/build/win32/quarnel-install.exe}
PLAIN_COPY_EXE=${2:-}

# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"

WORK=
MOUNTED=
finish() {
    if [[ -n $MOUNTED ]]; then
        wine_stop_server # its processes may hold the folder open
        umount "$MOUNTED" || { echo "# could not unmount $MOUNTED; $WORK is left" >&2; WORK=; }
    fi
    wine_cleanup "$WORK"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"
[[ -z $PLAIN_COPY_EXE || -f $PLAIN_COPY_EXE ]] || wine_setup_failed "plain-copy variant not found: $PLAIN_COPY_EXE (build it first)"
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-fail.XXXXXX")
wine_create_prefix "$WORK/prefix" keep || wine_setup_failed "$WINE_ERROR"
unset DISPLAY
wine_install_program "$EXE" || wine_setup_failed "$WINE_ERROR"
WIN_EXE=$WINE_PROGRAM

# run_case NAME: setup_NAME DIR prepares C:\NAME, the program runs there,
# check_NAME DIR looks at the result. A set-up that fails (it leaves its
# reason in SETUP_ERROR) fails the case.
SETUP_ERROR=''
run_case() {
    local name=$1 dir=$WINEPREFIX/drive_c/$1
    mkdir -p "$dir"
    SETUP_ERROR=''
    if ! "setup_$name" "$dir"; then
        wine_problem "set-up failed: ${SETUP_ERROR:-setup_$name failed}"
        wine_check_done "$name"
        return
    fi
    local rc=0
    (cd "$dir" && "$WINE" "$WIN_EXE") >"$WORK/$name.log" 2>&1 || rc=$?
    [[ $rc == 1 ]] || wine_problem "exit code $rc, expected 1"
    "check_$name" "$dir"
    local temps
    temps=$(find "$dir/LIB/" -maxdepth 1 -name '.quarnel-*' -printf '%f ' 2>/dev/null)
    [[ -z $temps ]] || wine_problem "temporaries left in LIB: $temps"
    wine_check_done "$name"
}

expect_text() { # expect_text FILE TEXT
    if ! [[ -f $1 ]] || ! cmp -s "$1" <(echo "$2"); then
        wine_problem "${1#"$WINEPREFIX/drive_c/"} is not '$2'"
    fi
}
expect_moved() { # expect_moved DIR NAME TEXT: NAME whole in LIB, gone from DIR
    expect_text "$1/LIB/$2" "$3"
    [[ ! -e $1/$2 ]] || wine_problem "${1#"$WINEPREFIX/drive_c/"}/$2 is still in the folder"
}

setup_read_only_destination() {
    mkdir "$1/LIB"
    echo old >"$1/LIB/unit.dcu"
    chmod a-w "$1/LIB/unit.dcu"
    echo new >"$1/unit.dcu"
    echo other >"$1/other.dcu"
}
check_read_only_destination() {
    expect_text "$1/LIB/unit.dcu" old
    expect_text "$1/unit.dcu" new
    expect_moved "$1" other.dcu other
}

setup_folder_as_destination() {
    mkdir -p "$1/LIB/unit.dcu"
    echo inside >"$1/LIB/unit.dcu/inside.txt"
    echo new >"$1/unit.dcu"
    echo other >"$1/other.dcu"
}
check_folder_as_destination() {
    expect_text "$1/LIB/unit.dcu/inside.txt" inside
    expect_text "$1/unit.dcu" new
    expect_moved "$1" other.dcu other
}

setup_target_is_the_source() {
    ln -s . "$1/LIB"
    echo only >"$1/unit.dcu"
}
check_target_is_the_source() {
    expect_text "$1/unit.dcu" only
}

setup_full_disk() {
    if [[ $(id -u) != 0 ]]; then
        SETUP_ERROR="mounting the 2 MiB tmpfs needs root"
        return 1
    fi
    if ! SETUP_ERROR=$(mount -t tmpfs -o size=2m quarnel-full "$1" 2>&1); then
        SETUP_ERROR="could not mount a 2 MiB tmpfs on $1: ${SETUP_ERROR:-mount failed}"
        return 1
    fi
    MOUNTED=$1
    mkdir "$1/LIB"
    echo old >"$1/LIB/big.dcu"
    head -c 1500000 /dev/urandom >"$1/big.dcu"
    cp "$1/big.dcu" "$WORK/big.dcu"
    echo small >"$1/small.dcu"
}
check_full_disk() {
    expect_text "$1/LIB/big.dcu" old
    cmp -s "$WORK/big.dcu" "$1/big.dcu" || wine_problem "big.dcu in the folder changed"
    expect_moved "$1" small.dcu small
}

run_case read_only_destination
run_case folder_as_destination
run_case target_is_the_source
run_case full_disk

# ---------------------------------------------------------------- the plain-copy variant

if [[ -n $PLAIN_COPY_EXE ]]; then
    wine_info "the same cases on the plain-copy variant $(basename "$PLAIN_COPY_EXE"), which must fail them:"
    wine_run_control "$PLAIN_COPY_EXE"
    wine_control_ran
    for name in folder_as_destination target_is_the_source; do
        wine_control_has "^PASS $name\$" || wine_problem "it did not refuse the copy in $name as CopyFileA does"
    done
    wine_control_has "^FAIL read_only_destination: .*read_only_destination/LIB/unit\.dcu is not 'old'" ||
        wine_problem "it did not replace the read-only LIB/unit.dcu"
    wine_control_has "^FAIL full_disk: .*full_disk/LIB/big\.dcu is not 'old'" ||
        wine_problem "it did not destroy the old LIB/big.dcu on the full disk"
    wine_check_done "the plain-copy variant fails: it replaces a read-only file in LIB and destroys an old copy on a full disk"
fi

wine_report_end
