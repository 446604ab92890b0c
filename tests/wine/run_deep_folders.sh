#!/usr/bin/env bash
# The 32-bit Windows installer in working folders around MAX_PATH, under the
# 32-bit wine, against the plain-copy variant (the system's CopyFileA as the
# copy) in a folder of the same length with the same units:
# - every unit the plain-copy variant installs, the product installs too,
#   whole;
# - the exit code is 0 exactly when every unit was installed, and the box
#   says the same (success or failure text);
# - no temporary (.quarnel-*) is left anywhere;
# - where the run made LIB, a second run removes the temporary of an ended
#   process planted there (the sweep reaches it however deep the folder) and
#   installs a new unit.
#
# Usage: tests/wine/run_deep_folders.sh [EXE [PLAIN_EXE]]
#   EXE        default build/win32/quarnel-install.exe
#   PLAIN_EXE  default build/win32/quarnel-install-plaincopy.exe (cmake
#              --build --preset win32 --target quarnel-install-plaincopy)
# Environment: WINE32 (see wine_lib.sh); DEEP_FIRST, DEEP_LAST, DEEP_STEP
#   the folder lengths (default 220 to 262 in steps of 2).
#
# Each folder, as wine gives it to the program (C:\...), holds units whose
# names are 5 to 255 characters long. The runs have no display (the box
# returns at once); wine's relay trace gives the box's title and text.
#
# Output: a line per folder length with what each program did, "PASS name" /
# "FAIL name: reason", and last "N passed, M failed".
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
EXE=${1:-$REPO_ROOT/build/win32/quarnel-install.exe}
PLAIN_EXE=${2:-$REPO_ROOT/build/win32/quarnel-install-plaincopy.exe}
FIRST=${DEEP_FIRST:-220}
LAST=${DEEP_LAST:-262}
STEP=${DEEP_STEP:-2}

# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"
[[ -f $PLAIN_EXE ]] || wine_setup_failed "plain-copy variant not found: $PLAIN_EXE (build it first)"
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-deep.XXXXXX")
wine_create_prefix "$WORK/prefix" keep || wine_setup_failed "$WINE_ERROR"
unset DISPLAY
wine_trace_boxes || wine_setup_failed "$WINE_ERROR"
wine_install_program "$PLAIN_EXE" || wine_setup_failed "$WINE_ERROR"
WIN_PLAIN=$WINE_PROGRAM
wine_install_program "$EXE" || wine_setup_failed "$WINE_ERROR"
WIN_EXE=$WINE_PROGRAM
DRIVE=$WINEPREFIX/drive_c

# The unit names: lengths 5 to 255 (the longest name a folder entry has),
# among them the lengths around a temporary's (".quarnel-<pid>-<n>.partial",
# about 22 to 38 characters under wine).
NAME_LENGTHS=(5 6 12 21 22 23 30 37 38 39 44 64 100 128 200 230 240 245 250 254 255)
unit_name() { # unit_name LENGTH
    local stem=$(($1 - 4)) text
    printf -v text '%*s' "$stem" ''
    text=${text// /u}
    echo "${text:0:$((stem - ${#1}))}$1.dcu"
}

# make_folder ROOT LENGTH: creates C:\ROOT\... whose Windows path is LENGTH
# characters long (components of at most 200) and prints its host path.
make_folder() {
    local path="C:\\$1" host=$DRIVE/$1 left part
    while ((${#path} < $2)); do
        left=$(($2 - ${#path} - 1))
        ((left <= 200)) || left=200
        ((left >= 1)) || left=1
        printf -v part '%*s' "$left" ''
        part=${part// /d}
        path+="\\$part"
        host+="/$part"
    done
    ((${#path} == $2)) || return 1
    mkdir -p "$host" || return 1
    echo "$host"
}

# run_in HOST_DIR WIN_PROGRAM LOG: runs the program there, sets RUN_EXIT,
# RUN_INSTALLED (names in LIB with the unit's own contents), RUN_KEPT and
# RUN_TEMPS, and RUN_BOX (success, failure, none or the text itself).
run_in() {
    local dir=$1 name length
    RUN_EXIT=0
    (cd "$dir" && WINEDEBUG=-all,+relay timeout 60 "$WINE" "$2") >"$3" 2>&1 || RUN_EXIT=$?
    RUN_INSTALLED=()
    RUN_KEPT=()
    for length in "${NAME_LENGTHS[@]}"; do
        name=$(unit_name "$length")
        if [[ -f $dir/LIB/$name ]] && [[ $(<"$dir/LIB/$name") == "unit $length" ]] && ! [[ -e $dir/$name ]]; then
            RUN_INSTALLED+=("$length")
        elif [[ -f $dir/$name ]] && [[ $(<"$dir/$name") == "unit $length" ]]; then
            RUN_KEPT+=("$length")
        else
            wine_problem "$2 in ${#dir}: unit of $length characters neither installed nor kept whole"
        fi
    done
    RUN_TEMPS=$(find "$dir" "$DRIVE/windows/LIB" -name '.quarnel-*' -printf '%f ' 2>/dev/null)
    # Wine starts a program whose working folder it cannot take in C:\windows
    # instead.
    RUN_ELSEWHERE=0
    if [[ -d $DRIVE/windows/LIB ]]; then
        RUN_ELSEWHERE=1
        rm -rf "$DRIVE/windows/LIB"
    fi
    wine_traced_box "$3" || true
    RUN_BOX=$WINE_BOX_KIND
}

# what_happened: the run in words, for the table.
what_happened() {
    local count=${#NAME_LENGTHS[@]} text
    if ((${#RUN_INSTALLED[@]} == count)); then
        text="all $count installed"
    elif ((${#RUN_INSTALLED[@]} == 0)); then
        text="none installed"
    else
        text="installed: ${RUN_INSTALLED[*]}; kept: ${RUN_KEPT[*]}"
    fi
    ((RUN_ELSEWHERE == 0)) || text="wine ran it in C:\\windows, $text"
    echo "$text, exit $RUN_EXIT, box $RUN_BOX${RUN_TEMPS:+, temporaries left: $RUN_TEMPS}"
}

# The run agrees with itself: exit 0 and the success box exactly when every
# unit is in LIB; exit 1 and the failure box otherwise; no temporary. Run in
# C:\windows by wine, the program finds nothing to move there: exit 0 and the
# success box, and every unit of the folder is kept.
check_run() {
    local label=$1 all=0
    ((${#RUN_INSTALLED[@]} == ${#NAME_LENGTHS[@]})) && all=1
    if ((RUN_ELSEWHERE)); then
        [[ $RUN_EXIT == 0 && $RUN_BOX == success && ${#RUN_KEPT[@]} == "${#NAME_LENGTHS[@]}" ]] ||
            wine_problem "$label: run in C:\\windows, but exit $RUN_EXIT, box $RUN_BOX, kept ${RUN_KEPT[*]}"
    elif ((all)); then
        [[ $RUN_EXIT == 0 && $RUN_BOX == success ]] ||
            wine_problem "$label: every unit installed, but exit $RUN_EXIT and box $RUN_BOX"
    else
        [[ $RUN_EXIT == 1 && $RUN_BOX == failure ]] ||
            wine_problem "$label: units kept, but exit $RUN_EXIT and box $RUN_BOX"
    fi
    [[ -z $RUN_TEMPS ]] || wine_problem "$label: temporaries left: $RUN_TEMPS"
}

for ((length = FIRST; length <= LAST; length += STEP)); do
    plain_dir=$(make_folder "p$length" "$length") || wine_setup_failed "could not make a folder of $length"
    product_dir=$(make_folder "q$length" "$length") || wine_setup_failed "could not make a folder of $length"
    for unit in "${NAME_LENGTHS[@]}"; do
        name=$(unit_name "$unit")
        echo "unit $unit" >"$plain_dir/$name"
        echo "unit $unit" >"$product_dir/$name"
    done

    run_in "$plain_dir" "$WIN_PLAIN" "$WORK/plain-$length.log"
    plain_installed=" ${RUN_INSTALLED[*]} "
    plain_text=$(what_happened)
    plain_elsewhere=$RUN_ELSEWHERE
    # The variant makes no temporary; a failed CopyFileA can leave a part of
    # a unit in LIB, which is not looked at here.
    RUN_TEMPS=''
    check_run "plain copy"

    run_in "$product_dir" "$WIN_EXE" "$WORK/product-$length.log"
    product_text=$(what_happened)
    check_run product
    ((RUN_ELSEWHERE == plain_elsewhere)) || wine_problem "wine started only one of the two in the folder"
    for unit in "${NAME_LENGTHS[@]}"; do
        if [[ $plain_installed == *" $unit "* && " ${RUN_INSTALLED[*]} " != *" $unit "* ]]; then
            wine_problem "the unit of $unit characters is installed by the plain copy, not by the product"
        fi
    done
    wine_info "$length: product: $product_text | plain copy: $plain_text"

    # A second run finds there the temporary of a process that has ended
    # (a number far above wine's): its sweep must reach it in this folder
    # and remove it, and a new unit is installed as the first ones were.
    if ((RUN_ELSEWHERE == 0)) && [[ -d $product_dir/LIB ]]; then
        stale=.quarnel-4194300-7.partial
        echo stale >"$product_dir/LIB/$stale"
        echo "unit again" >"$product_dir/again.dcu"
        run_in "$product_dir" "$WIN_EXE" "$WORK/again-$length.log"
        [[ ! -e $product_dir/LIB/$stale ]] || wine_problem "second run: the ended process's temporary is left"
        [[ -f $product_dir/LIB/again.dcu && ! -e $product_dir/again.dcu ]] ||
            wine_problem "second run: again.dcu not installed"
        # The units the first run kept are kept again, and counted so.
        check_run "second run"
    fi
    wine_check_done "folder_of_$length"
    rm -rf "$DRIVE/p$length" "$DRIVE/q$length"
done

wine_report_end
