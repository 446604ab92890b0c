#!/usr/bin/env bash
# The Windows side under every single failure, under the 32-bit wine: each
# system call it makes fails in turn, with an error the system really gives
# for that call, in the call-fault variant of the program
# (quarnel-install-callfaults.exe: the program with a stand-in in every entry
# of its system-call table). Then every pair in which the second failure is
# part of the clean-up of the first (removing the temporary, lifting or
# putting back its read-only attribute), the first failing with the first
# error listed for its call.
#
# Usage: tests/wine/run_call_failures.sh [VARIANT [EXE]]
#   VARIANT  default build/win32/quarnel-install-callfaults.exe (cmake --build
#            --preset win32 --target quarnel-install-callfaults)
#   EXE      default build/win32/quarnel-install.exe, the product, which makes
#            the run after each failing one
# Environment: WINE32 (see wine_lib.sh).
#
# First, platform.cpp's object must refer to no system function but through
# the table (i686-w64-mingw32-nm; it lies next to the variant in the build).
# Then, for each library folder below, a clean run logs the calls; one run
# per logged call (and error) follows, each on a fresh copy of the folder
# with that call failing, and after it a run of the product. After every run:
# - no unit is lost: each is whole in the folder or whole in LIB;
# - nothing but a whole unit stands under a unit's name, in the folder or in
#   LIB, and nothing else is there but LIB's old files;
# - no temporary of the run is left, unless a planned failure hit its
#   removal (the log says so); the next run removes it;
# - an old copy in LIB is intact unless replaced whole; a read-only one is
#   never replaced;
# - the exit code and the box say failure exactly when some unit was not
#   installed: exit 0 and the success box only when every unit is whole in
#   LIB; exit 1 and the failure box only when a unit is not, or one that
#   could be deleted was kept in the folder.
# The run of the product after it must install every unit it can and leave
# no temporary at all.
#
# The folders: "main" holds a new unit, one replacing an older copy in LIB,
# a read-only one, and in LIB a temporary of an ended process to sweep;
# "read_only_in_lib" a unit whose copy in LIB is read-only (never replaced),
# beside one that can be moved; "lib_leads_back" LIB as a link back to the
# folder (the copy would be the source itself); "deep" a unit replacing an
# older copy and a read-only one in a folder of 240 characters, where the
# temporary's full path is longer than MAX_PATH.
#
# Output: "PASS name" / "FAIL name: reason" per run, "# ..." information,
# and last "N passed, M failed".
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VARIANT=${1:-$REPO_ROOT/build/win32/quarnel-install-callfaults.exe}
EXE=${2:-$REPO_ROOT/build/win32/quarnel-install.exe}
PLATFORM_OBJECT=$(dirname "$VARIANT")/CMakeFiles/quarnel_platform.dir/src/platform/windows/platform.cpp.obj

# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $VARIANT ]] || wine_setup_failed "variant not found: $VARIANT (build it first)"
[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"

# ------------------------------------------------------ the table is the way
# A call made straight to the system would show as an undefined reference
# to __imp_NAME (dllimport) or to a stdcall NAME@N in platform.cpp's object;
# the table's own object alone names the system's functions.
if [[ -f $PLATFORM_OBJECT ]] && command -v i686-w64-mingw32-nm >/dev/null; then
    direct=$(i686-w64-mingw32-nm -u "$PLATFORM_OBJECT" | awk '{ print $NF }' | grep -E '^__imp_|@[0-9]+$' | tr '\n' ' ')
    uses_table=$(i686-w64-mingw32-nm -u "$PLATFORM_OBJECT" | grep -c '_system_calls$')
    [[ -z $direct ]] || wine_problem "platform.cpp calls the system directly: $direct"
    ((uses_table == 1)) || wine_problem "platform.cpp does not use the table"
    wine_check_done "platform.cpp calls the system only through its table"
else
    wine_fail "platform.cpp calls the system only through its table: $PLATFORM_OBJECT or i686-w64-mingw32-nm missing"
fi

wine_select_loader "$VARIANT" || wine_setup_failed "$WINE_ERROR"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-calls.XXXXXX")
wine_create_prefix "$WORK/prefix" keep || wine_setup_failed "$WINE_ERROR"
unset DISPLAY
wine_trace_boxes || wine_setup_failed "$WINE_ERROR"
wine_install_program "$VARIANT" || wine_setup_failed "$WINE_ERROR"
WIN_VARIANT=$WINE_PROGRAM
wine_install_program "$EXE" || wine_setup_failed "$WINE_ERROR"
WIN_EXE=$WINE_PROGRAM
DRIVE=$WINEPREFIX/drive_c
# Every run's folder: C:\run, or for the folder "deep" one whose path is
# DEEP_LENGTH characters long (C:\deep\ddd...), so that a temporary's full
# path in its LIB is longer than MAX_PATH.
DEEP_LENGTH=240
printf -v DEEP_NAME '%*s' $((DEEP_LENGTH - 8)) ''
DEEP_NAME=${DEEP_NAME// /d}
run_dir_for() { # run_dir_for FOLDER: sets RUN_DIR
    if [[ $1 == deep ]]; then RUN_DIR=$DRIVE/deep/$DEEP_NAME; else RUN_DIR=$DRIVE/run; fi
}
run_dir_for main
CALL_LOG=$DRIVE/calls.log
WIN_CALL_LOG='C:\calls.log'

# The errors each call is failed with: what the system gives for it when a
# disk is full, access is denied, another process holds the file, a path is
# too long, a name cannot be converted, a handle is refused, a file system
# cannot tell a file's identity. A call missing here (it cannot
# fail) is only logged. No call that asks whether a file exists is told that
# an existing one is missing: that would be another file system, not a call
# that fails.
declare -A ERRORS=(
    [CopyFileW]="112 5 32"             # ERROR_DISK_FULL (a part written), ACCESS_DENIED, SHARING_VIOLATION
    [MoveFileExW]="5 32"               # ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION
    [CreateFileW]="32 5"               # ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED
    [DeleteFileW]="5 32"               # ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION
    [SetFileAttributesW]="5"           # ERROR_ACCESS_DENIED
    [GetFileAttributesW]="5"           # ERROR_ACCESS_DENIED
    [GetFileAttributesExW]="32"        # ERROR_SHARING_VIOLATION
    [FindFirstFileW]="5"               # ERROR_ACCESS_DENIED
    [FindNextFileW]="5"                # ERROR_ACCESS_DENIED
    [FindClose]="6"                    # ERROR_INVALID_HANDLE
    [OpenProcess]="5"                  # ERROR_ACCESS_DENIED
    [WaitForSingleObject]="6"          # ERROR_INVALID_HANDLE
    [CloseHandle]="6"                  # ERROR_INVALID_HANDLE
    [GetFileInformationByHandle]="1"   # ERROR_INVALID_FUNCTION
    [GetFileSizeEx]="5"                # ERROR_ACCESS_DENIED
    [FlushFileBuffers]="112 5"         # ERROR_DISK_FULL, ERROR_ACCESS_DENIED
    [GetFullPathNameW]="206"           # ERROR_FILENAME_EXCED_RANGE
    [MultiByteToWideChar]="1113"       # ERROR_NO_UNICODE_TRANSLATION
)
# The error a clean-up call fails with in a pair.
declare -A CLEANUP_ERROR=([DeleteFileW]=5 [SetFileAttributesW]=5)

# ---------------------------------------------------------------- folders
# Each folder is made once under $WORK/folders/NAME and copied (modes and
# links kept) for every run. A temporary of an ended process: no Windows
# process of wine has a number this large.
STALE=.quarnel-4000000-0.partial

make_folders() {
    local f=$WORK/folders
    mkdir -p "$f/main/LIB" "$f/read_only_in_lib/LIB" "$f/lib_leads_back" || return 1
    echo "a new unit" >"$f/main/new.dcu"
    head -c 20000 /dev/urandom >"$f/main/replacing.dcu"
    echo "the older copy" >"$f/main/LIB/replacing.dcu"
    echo "a read-only unit" >"$f/main/read_only.dcu"
    chmod a-w "$f/main/read_only.dcu"
    echo "a temporary of an ended process" >"$f/main/LIB/$STALE"

    echo "the new copy" >"$f/read_only_in_lib/kept.dcu"
    echo "the read-only old copy" >"$f/read_only_in_lib/LIB/kept.dcu"
    chmod a-w "$f/read_only_in_lib/LIB/kept.dcu"
    echo "a unit that can be moved" >"$f/read_only_in_lib/movable.dcu"

    echo "the only copy" >"$f/lib_leads_back/only.dcu"
    ln -s . "$f/lib_leads_back/LIB"

    mkdir -p "$f/deep/LIB" || return 1
    head -c 5000 /dev/urandom >"$f/deep/deep.dcu"
    echo "the older copy" >"$f/deep/LIB/deep.dcu"
    echo "a read-only unit" >"$f/deep/read_only.dcu"
    chmod a-w "$f/deep/read_only.dcu"
}
make_folders || wine_setup_failed "could not make the library folders"

is_read_only() { (((8#$(stat -c %a "$1") & 8#222) == 0)); }

fresh_folder() { # fresh_folder NAME
    run_dir_for "$1"
    mkdir -p "$(dirname "$RUN_DIR")"
    if [[ -e $RUN_DIR ]]; then
        chmod -R u+w "$RUN_DIR" 2>/dev/null
        rm -rf "$RUN_DIR"
    fi
    cp -a "$WORK/folders/$1" "$RUN_DIR"
}

# run PROGRAM PLAN: runs PROGRAM (a Windows path) in C:\run with the calls of
# PLAN failing; sets RUN_EXIT and RUN_BOX (success, failure, none or the
# text itself); the call log is in $CALL_LOG.
run() {
    rm -f "$CALL_LOG"
    RUN_EXIT=0
    (cd "$RUN_DIR" && QUARNEL_CALL_LOG=$WIN_CALL_LOG QUARNEL_FAIL=$2 WINEDEBUG=-all,+relay timeout 60 "$WINE" "$1") \
        >"$WORK/run.log" 2>&1 || RUN_EXIT=$?
    wine_traced_box "$WORK/run.log" || true
    RUN_BOX=$WINE_BOX_KIND
}

# removal_failed NAME: the plan made a call that removes the temporary NAME,
# or lifts its attribute for that, fail, and the last call naming NAME was a
# DeleteFileW that failed. Only then may it stay.
removal_failed() {
    awk -F'\t' -v name="$1" '
        {
            for (i = 6; i <= NF; i++) {
                if (substr($i, length($i) - length(name)) != "\\" name) continue
                last = $1 " " $3
                if ($5 == "injected" && ($1 == "DeleteFileW" || $1 == "SetFileAttributesW")) planned = 1
            }
        }
        END { exit planned && last == "DeleteFileW failed" ? 0 : 1 }' "$CALL_LOG"
}

# check_folder NAME [next [refused]]: the checks above on C:\run after a run
# of the folder NAME. With next, the run was the product's after a failing
# one: nothing may be left for a later run. With refused, a unit whose copy
# in LIB is read-only was refused, which is a failure to report although
# that copy is whole.
check_folder() {
    local folder=$1 next=${2:-} refused=${3:-} template=$WORK/folders/$1 path name all_in_lib=1 deletable_kept=0
    local -A in_work=() in_lib=()
    local lib_is_link=0
    [[ -L $RUN_DIR/LIB ]] && lib_is_link=1

    for path in "$RUN_DIR"/* "$RUN_DIR"/.[!.]*; do
        [[ -e $path || -L $path ]] || continue
        name=${path##*/}
        if [[ $name == LIB ]]; then
            continue
        elif [[ $name == *.dcu && -f $template/$name ]]; then
            cmp -s "$template/$name" "$path" || wine_problem "$name in the folder is not whole"
            in_work[$name]=1
        elif [[ $name == .quarnel-* && $lib_is_link == 1 && -z $next ]] && removal_failed "$name"; then
            : # its removal failed; the next run removes it
        else
            wine_problem "$name left in the folder"
        fi
    done
    if ((!lib_is_link)); then
        [[ -d $RUN_DIR/LIB ]] || wine_problem "no LIB folder"
        for path in "$RUN_DIR"/LIB/* "$RUN_DIR"/LIB/.[!.]*; do
            [[ -e $path || -L $path ]] || continue
            name=${path##*/}
            if [[ $name == "$STALE" ]]; then
                cmp -s "$template/LIB/$name" "$path" || wine_problem "the stale temporary changed"
            elif [[ -f $template/$name ]] && cmp -s "$template/$name" "$path"; then
                in_lib[$name]=1
                if [[ -f $template/LIB/$name ]] && is_read_only "$template/LIB/$name"; then
                    wine_problem "the read-only LIB\\$name was replaced"
                fi
            elif [[ -f $template/LIB/$name ]]; then
                cmp -s "$template/LIB/$name" "$path" || wine_problem "LIB\\$name is neither its old nor its new copy"
                is_read_only "$template/LIB/$name" && ! is_read_only "$path" &&
                    wine_problem "LIB\\$name is no longer read-only"
            elif [[ $name == .quarnel-* && -z $next ]] && removal_failed "$name"; then
                : # its removal failed; the next run removes it
            elif [[ $name == .quarnel-* ]]; then
                wine_problem "temporary LIB\\$name left"
            else
                wine_problem "LIB\\$name is unexpected or not whole"
            fi
        done
    fi
    for path in "$template"/*.dcu; do
        name=${path##*/}
        [[ -n ${in_work[$name]:-} || -n ${in_lib[$name]:-} ]] || wine_problem "$name was lost"
        [[ -n ${in_lib[$name]:-} ]] || all_in_lib=0
        [[ -n ${in_work[$name]:-} ]] && ! is_read_only "$path" && deletable_kept=1
    done
    case $RUN_EXIT in
    0)
        ((all_in_lib)) || wine_problem "exit 0, but a unit is not in LIB"
        [[ $RUN_BOX == success ]] || wine_problem "exit 0, but box $RUN_BOX"
        ;;
    1)
        ((!all_in_lib || deletable_kept)) || [[ -n $refused ]] || wine_problem "exit 1, but every unit is installed"
        [[ $RUN_BOX == failure ]] || wine_problem "exit 1, but box $RUN_BOX"
        ;;
    *) wine_problem "exit code $RUN_EXIT" ;;
    esac
}

# The product's run after a failing one: every unit it can take goes to LIB
# and no temporary stays; a refused read-only unit, or one whose read-only
# copy is in LIB already, makes it report failure.
check_next_run() {
    local folder=$1 template=$WORK/folders/$1 path name expect=0 copies=0 refused=''
    for path in "$template"/*.dcu; do
        name=${path##*/}
        if [[ -f $template/LIB/$name ]] && is_read_only "$template/LIB/$name"; then
            expect=1
        elif is_read_only "$path" && [[ -f $RUN_DIR/LIB/$name ]]; then
            expect=1
            refused=1
        elif [[ -f $RUN_DIR/$name ]]; then
            copies=1
        fi
    done
    [[ $folder == lib_leads_back ]] && expect=1
    run "$WIN_EXE" ''
    [[ $RUN_EXIT == "$expect" ]] || wine_problem "the next run: exit $RUN_EXIT, expected $expect"
    check_folder "$folder" next "$refused"
    if [[ $folder != lib_leads_back ]]; then
        for path in "$template"/*.dcu; do
            name=${path##*/}
            [[ -f $template/LIB/$name ]] && is_read_only "$template/LIB/$name" && continue
            cmp -s "$path" "$RUN_DIR/LIB/$name" || wine_problem "the next run leaves $name out of LIB"
        done
        ((copies == 0)) || [[ ! -e $RUN_DIR/LIB/$STALE ]] || wine_problem "the next run leaves the stale temporary"
    fi
}

# cleanup_pairs PLAN: from the log of the run with PLAN failing, the pairs
# PLAN,CALL where CALL comes after the failed one and before the next copy
# begins (GetFileAttributesExW of its source), and removes a temporary of the
# run or sets its attributes. Each first failure comes with its first error
# only.
cleanup_pairs() {
    awk -F'\t' -v plan="$1" -v stale="$STALE" '
        $5 == "injected" && !seen { seen = 1; next }
        seen && $1 == "GetFileAttributesExW" { exit }
        seen && ($1 == "DeleteFileW" || $1 == "SetFileAttributesW") && $6 ~ /\\\.quarnel-[0-9]+-[0-9]+\.partial$/ &&
            substr($6, length($6) - length(stale)) != "\\" stale { print plan "," $1 "#" $2 }' "$CALL_LOG"
}

PAIRS=()
run_case() { # run_case FOLDER PLAN
    local folder=$1 plan=$2 pair second planned
    fresh_folder "$folder"
    run "$WIN_VARIANT" "$plan"
    planned=$(tr ',' '\n' <<<"$plan" | wc -l)
    (($(grep -c $'\tinjected' "$CALL_LOG" 2>/dev/null) == planned)) || wine_problem "not every planned call was made"
    check_folder "$folder"
    # Pairs start from each call failing with its first error: the others
    # take the same way out.
    local first_errors=${ERRORS[${plan%%#*}]:-}
    if [[ $plan != *,* && ${plan##*=} == "${first_errors%% *}" ]]; then
        while read -r pair; do
            second=${pair##*,}
            second=${second%#*}
            PAIRS+=("$folder $pair=${CLEANUP_ERROR[$second]}")
        done < <(cleanup_pairs "$plan")
    fi
    check_next_run "$folder"
    wine_check_done "$folder: $plan"
}

# ---------------------------------------------------------------- the sweep
declare -A CLEAN_CALLS=()
SINGLE_RUNS=0
for folder in main read_only_in_lib lib_leads_back deep; do
    start=$EPOCHREALTIME
    fresh_folder "$folder"
    run "$WIN_VARIANT" ''
    clean_log=$WORK/clean-$folder.log
    cp "$CALL_LOG" "$clean_log" 2>/dev/null || : >"$clean_log"
    expect=0
    [[ $folder == main || $folder == deep ]] || expect=1
    [[ $RUN_EXIT == "$expect" ]] || wine_problem "exit $RUN_EXIT, expected $expect"
    check_folder "$folder"
    [[ $folder != main || ! -e $RUN_DIR/LIB/$STALE ]] || wine_problem "the stale temporary was not swept"
    CLEAN_CALLS[$folder]=$(wc -l <"$clean_log")
    ((CLEAN_CALLS[$folder] > 0)) || wine_problem "no call logged"
    wine_check_done "$folder: clean run"

    while IFS=$'\t' read -r name occurrence _; do
        for error in ${ERRORS[$name]:-}; do
            run_case "$folder" "$name#$occurrence=$error"
            SINGLE_RUNS=$((SINGLE_RUNS + 1))
        done
    done <"$clean_log"
    wine_info "$folder: ${CLEAN_CALLS[$folder]} calls in the clean run, $(wine_elapsed "$start") s"
done

start=$EPOCHREALTIME
PAIR_RUNS=0
for pair in "${PAIRS[@]}"; do
    run_case "${pair%% *}" "${pair#* }"
    PAIR_RUNS=$((PAIR_RUNS + 1))
done
wine_info "pairs: $(wine_elapsed "$start") s"
wine_info "calls in a clean run: main ${CLEAN_CALLS[main]}, read_only_in_lib ${CLEAN_CALLS[read_only_in_lib]}," \
    "lib_leads_back ${CLEAN_CALLS[lib_leads_back]}, deep ${CLEAN_CALLS[deep]}; runs with one call failing: $SINGLE_RUNS;" \
    "with a clean-up failing too: $PAIR_RUNS"

wine_report_end
