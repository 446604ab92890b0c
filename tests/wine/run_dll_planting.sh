#!/usr/bin/env bash
# DLL planting under wine: the program, started from a library folder that also holds DLLs
# named like system DLLs, must load none of them. The folder is the program's own folder and
# its working folder, as when a user starts the installer where the library was unpacked.
# The loader follows the program's PE type (see wine_lib.sh).
#
# It builds a small DLL (tests/wine/planted_dll.c) whose DllMain leaves a marker
# "NAME.dll.loaded" beside itself, and plants copies of it under the name of every DLL that
# the program loads that is not a KnownDLL (seen with +loaddll in a first run, without
# plants) and under the usual planting targets. Windows always takes a KnownDLL, and the
# DLLs it imports, from the system folder; wine has no such list, so a plant of those would
# test wine, not the program. For the same reason the program's static imports (the static
# check allows only KnownDLLs there) and the DLLs these import in turn, which the loader
# maps before any of the program's code runs, are not planted. For every planted name wine
# is told to search as Windows does (native first: WINEDLLOVERRIDES="name,...=n,b"), so the
# program's folder comes first.
#
# Cases:
#   survey          the program without plants: box with its title and text, exit code 0,
#                   units moved; lists the DLLs it loads
#   planted         the same run among the plants: the same box, exit code 0 and units
#                   moved, no marker, no module loaded from the library folder but the
#                   program, and version 6 of the common controls (the visual style) loaded
#                   from the side-by-side store
#   undefended      the program built without its defence (quarnel-install-undefended,
#                   built on request) among the same plants fails the checks of "planted",
#                   with at least one marker
#
# Usage: tests/wine/run_dll_planting.sh EXE UNDEFENDED_EXE
#   e.g. build/win32/quarnel-install.exe build/win32/quarnel-install-undefended.exe
# Environment: WINE32, WINE64 (loaders), BOX_TIMEOUT (seconds to wait for the box, default
# 30; the undefended program gets at most 15).
# Needs (Debian): wine32:i386 or wine64, xvfb, xdotool, the mingw-w64 C compiler for the
# program's processor.
# Output: "PASS case" / "FAIL case: reason", "# ..." info lines, and last
# "N passed, M failed". Exit status 0 only if all passed.
set -euo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"
EXE=${1:?usage: run_dll_planting.sh EXE UNDEFENDED_EXE}
UNDEFENDED_EXE=${2:?usage: run_dll_planting.sh EXE UNDEFENDED_EXE}
BOX_TIMEOUT=${BOX_TIMEOUT:-30}
UNDEFENDED_BOX_TIMEOUT=$((BOX_TIMEOUT < 15 ? BOX_TIMEOUT : 15))

# The usual planting targets: DLLs that programs, the message box and the system's own
# DLLs load by name and that are not KnownDLLs (imm32 was not on older Windows). Always
# planted, unless the program imports them statically.
USUAL_TARGETS=(version uxtheme imm32 msimg32 dwmapi cryptbase cryptsp profapi userenv winmm
    comctl32 dbghelp wtsapi32 propsys secur32 sspicli ntmarta oleacc textshaping dwrite
    riched20 msftedit shfolder winhttp wininet netapi32 mpr iphlpapi dnsapi windowscodecs
    apphelp)
# The KnownDLLs of current Windows (the Session Manager's KnownDLLs key), and the two DLLs
# every process maps first.
KNOWN_DLLS=(advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32
    kernel32 msctf msvcrt normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore
    shell32 shlwapi user32 wldap32 ws2_32 ntdll kernelbase)

SUCCESS_TEXT=$(wine_message success_message)
[[ -n $SUCCESS_TEXT ]] || wine_setup_failed "message text not found"

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for exe in "$EXE" "$UNDEFENDED_EXE"; do
    [[ -f $exe ]] || wine_setup_failed "program not found: $exe (build it first)"
done
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
KIND=$WINE_PE_KIND
wine_pe_kind "$UNDEFENDED_EXE" || wine_setup_failed "$WINE_ERROR"
[[ $WINE_PE_KIND == "$KIND" ]] || wine_setup_failed "$UNDEFENDED_EXE is $WINE_PE_KIND, $EXE is $KIND"
if [[ $KIND == PE32 ]]; then
    CC=i686-w64-mingw32-gcc OBJDUMP=i686-w64-mingw32-objdump DLL_ENTRY=_DllMain@12
else
    CC=x86_64-w64-mingw32-gcc OBJDUMP=x86_64-w64-mingw32-objdump DLL_ENTRY=DllMain
fi
wine_check_tools Xvfb xdotool "$CC" "$OBJDUMP" || wine_setup_failed "$WINE_ERROR"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-planting.XXXXXX")

# The planted DLL: KERNEL32 only, no C runtime, DllMain as its entry point.
PLANTED=$WORK/planted.dll
"$CC" -Wall -Wextra -Werror -O2 -shared -nostdlib -e "$DLL_ENTRY" -o "$PLANTED" \
    "$REPO_ROOT/tests/wine/planted_dll.c" -lkernel32 >"$WORK/cc.log" 2>&1 ||
    wine_setup_failed "could not build the planted DLL: $(tail -n 3 "$WORK/cc.log")"

wine_start_xvfb "$WORK" || wine_setup_failed "$WINE_ERROR"
t=$EPOCHREALTIME
wine_create_prefix "$WORK/prefix" keep || wine_setup_failed "$WINE_ERROR"
wine_info "$KIND program, loader $WINE, $WINEARCH prefix created in $(wine_elapsed "$t") s" \
    "(wine: $("$WINE" --version 2>/dev/null), display $DISPLAY)"
BASE_OVERRIDES=$WINEDLLOVERRIDES
SYSTEM_DIR=$WINEPREFIX/drive_c/windows/system32
LIBRARY=$WINEPREFIX/drive_c/library # C:\library
PROGRAM_NAME=quarnel-install.exe

# Results of run_in_library, read by the checks.
BOX_TITLE='' BOX_TEXT='' EXIT_CODE='' RUN_ERROR='' RUN_LOG=''

# fill_library EXE: a fresh library folder with EXE as quarnel-install.exe, two units and
# a text file.
fill_library() {
    rm -rf "$LIBRARY"
    mkdir -p "$LIBRARY"
    cp "$1" "$LIBRARY/$PROGRAM_NAME"
    echo a >"$LIBRARY/a.dcu"
    echo b >"$LIBRARY/b.dcu"
    echo r >"$LIBRARY/readme.txt"
}

# run_in_library NAME SECONDS [OVERRIDES]: starts the program from the library folder, in
# that folder, with +loaddll and +msgbox; reads and answers its box (waiting at most
# SECONDS for it). OVERRIDES are added to WINEDLLOVERRIDES.
run_in_library() {
    local name=$1 seconds=$2 overrides=${3:-}
    RUN_LOG=$WORK/$name.log
    BOX_TITLE='' BOX_TEXT='' EXIT_CODE='' RUN_ERROR=''
    # A crash ends the program at once instead of starting the debugger.
    WINEDLLOVERRIDES="$BASE_OVERRIDES;winedbg.exe=d${overrides:+;$overrides}" \
        WINEDEBUG=-all,+loaddll,+msgbox wine_start "$LIBRARY" "$RUN_LOG" "C:\\library\\$PROGRAM_NAME"
    local pid=$WINE_PID
    wine_find_box "$pid" "$seconds" || { RUN_ERROR=$WINE_ERROR; return 0; }
    BOX_TITLE=$(timeout 5 xdotool getwindowname "$WINE_BOX" 2>/dev/null) || true
    BOX_TEXT=$(wine_box_text "$RUN_LOG")
    wine_answer_box "$WINE_BOX" "$pid" 10 || { RUN_ERROR=$WINE_ERROR; return 0; }
    wine_wait "$pid"
    EXIT_CODE=$WINE_EXIT
}

# The installer's own result: its box, exit code 0, the units in LIB.
expect_installed() {
    if [[ -n $RUN_ERROR ]]; then
        wine_problem "$RUN_ERROR"
        return 0
    fi
    [[ $BOX_TITLE == "$PROGRAM_NAME" ]] || wine_problem "title '$BOX_TITLE', expected '$PROGRAM_NAME'"
    [[ $BOX_TEXT == "$SUCCESS_TEXT" ]] || wine_problem "text '$BOX_TEXT', expected '$SUCCESS_TEXT'"
    [[ $EXIT_CODE == 0 ]] || wine_problem "exit code $EXIT_CODE, expected 0"
    [[ -f $LIBRARY/LIB/a.dcu && -f $LIBRARY/LIB/b.dcu && ! -e $LIBRARY/a.dcu && ! -e $LIBRARY/b.dcu ]] ||
        wine_problem "the units were not moved into LIB"
}

# No planted DLL ran or was loaded, and the visual style still came from version 6 of the
# common controls.
expect_no_planted_dll() {
    local markers from_library
    markers=$(cd "$LIBRARY" && find . -maxdepth 1 -name '*.loaded' -printf '%f ' | sed 's/\.loaded//g')
    [[ -z $markers ]] || wine_problem "planted DLLs ran: ${markers% }"
    from_library=$(wine_loaded_dlls "$RUN_LOG" | grep -i '^C:\\library\\' |
        grep -iv "^C:\\\\library\\\\$PROGRAM_NAME " | sed 's/ .*//' | paste -sd ' ') || true
    [[ -z $from_library ]] || wine_problem "loaded from the library folder: $from_library"
    wine_loaded_dlls "$RUN_LOG" | grep -iq '^C:\\windows\\winsxs\\[^\\]*common-controls[^\\]*\\comctl32\.dll ' ||
        wine_problem "version 6 of the common controls was not loaded (no visual style)"
}

# The DLLs a program file imports statically, lower case, one per line.
static_imports() {
    "$OBJDUMP" -p "$1" 2>/dev/null | awk '/DLL Name:/ {print tolower($3)}'
}

# The program's static imports and, in turn, theirs (as wine's own DLLs in the prefix's
# system folder have them): what the loader maps before the program's code runs.
static_closure() {
    local -A seen=()
    local queue dll next
    mapfile -t queue < <(static_imports "$1")
    while ((${#queue[@]})); do
        dll=${queue[0]}
        queue=("${queue[@]:1}")
        [[ -z ${seen[$dll]:-} ]] || continue
        seen[$dll]=1
        echo "$dll"
        [[ -f $SYSTEM_DIR/$dll ]] || continue
        while read -r next; do
            [[ -n ${seen[$next]:-} ]] || queue+=("$next")
        done < <(static_imports "$SYSTEM_DIR/$dll")
    done
}

# ---------------------------------------------------------------- survey

t=$EPOCHREALTIME
fill_library "$EXE"
run_in_library survey "$BOX_TIMEOUT"
expect_installed
mapfile -t LOADED < <(wine_loaded_dlls "$RUN_LOG" | sed 's/ [a-z]*$//; s/.*\\//' | tr 'A-Z' 'a-z' | awk '!seen[$0]++')
wine_info "loaded without plants: ${LOADED[*]}"
((${#LOADED[@]} > 3)) || wine_problem "no +loaddll trace in the log"
wine_check_done survey
wine_info "survey took $(wine_elapsed "$t") s"

mapfile -t START < <(static_closure "$EXE")
wine_info "static imports and theirs, not planted: ${START[*]}"
((${#START[@]})) || wine_setup_failed "could not read the program's imports with $OBJDUMP"

PLANT=()
for name in "${LOADED[@]}"; do
    [[ $name == *.dll ]] || continue # the program, wine's drivers
    [[ " ${KNOWN_DLLS[*]/%/.dll} " != *" $name "* ]] || continue
    PLANT+=("$name")
done
for name in "${USUAL_TARGETS[@]/%/.dll}"; do
    [[ " ${PLANT[*]} " != *" $name "* ]] || continue
    PLANT+=("$name")
done
for name in "${START[@]}"; do
    PLANT=("${PLANT[@]/#%$name/}")
done
mapfile -t PLANT < <(printf '%s\n' "${PLANT[@]}" | grep .)
wine_info "planted (${#PLANT[@]}): ${PLANT[*]}"
PLANT_OVERRIDES="$(printf '%s,' "${PLANT[@]%.dll}")"
PLANT_OVERRIDES="${PLANT_OVERRIDES%,}=n,b"

# plant: copies of the planted DLL under every name, in the library folder.
plant() {
    local name
    for name in "${PLANT[@]}"; do cp "$PLANTED" "$LIBRARY/$name"; done
}

# ---------------------------------------------------------------- the program among the plants

t=$EPOCHREALTIME
fill_library "$EXE"
plant
run_in_library planted "$BOX_TIMEOUT" "$PLANT_OVERRIDES"
expect_installed
expect_no_planted_dll
wine_check_done planted
wine_info "planted took $(wine_elapsed "$t") s"

# ---------------------------------------------------------------- without the defence

# The same run, the same checks, with the program built without its defence: they must
# fail, and planted code must have run.
t=$EPOCHREALTIME
fill_library "$UNDEFENDED_EXE"
plant
run_in_library undefended "$UNDEFENDED_BOX_TIMEOUT" "$PLANT_OVERRIDES"
expect_installed
expect_no_planted_dll
wine_info "the undefended program: $(printf '%s; ' "${WINE_REASONS[@]}")"
if ((${#WINE_REASONS[@]} == 0)); then
    WINE_REASONS=("the checks passed for the program without the defence")
elif [[ -z $(cd "$LIBRARY" && find . -maxdepth 1 -name '*.loaded') ]]; then
    WINE_REASONS=("no planted DLL ran in the program without the defence")
else
    WINE_REASONS=()
fi
wine_check_done undefended
wine_info "undefended took $(wine_elapsed "$t") s"

wine_report_end
