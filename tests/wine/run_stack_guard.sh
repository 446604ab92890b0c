#!/usr/bin/env bash
# The program's stack guard in a running process under wine, without a display, in a fresh
# prefix. The loader follows the probes' PE type (see wine_lib.sh).
#
# stack_guard_probe.exe (tests/windows/stack_guard_probe.cpp) is compiled like the program's
# own code and linked with its guard support (src/platform/windows/stack_guard.cpp).
#
# Cases:
#   seeded          three runs print three different guard values, none the initial value,
#                   each with a zero low byte
#   overflow        a 40-byte write into an 8-byte buffer ends the process with status
#                   0xC0000409 (exit code 9 under wine, which keeps the low byte) before the
#                   routine returns
#   unseeded        the probe with a stand-in that never seeds the guard
#                   (stack_guard_probe_unseeded) fails "seeded"
#   unguarded       the probe compiled without the guard (stack_guard_probe_unguarded) fails
#                   "overflow"
#
# Usage: tests/wine/run_stack_guard.sh EXE_DIR   (e.g. build/win32/tests/windows)
# Output: "PASS case" / "FAIL case: reason", "# ..." info lines, last "N passed, M failed".
# Exit status 0 only if all passed.
set -euo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"
EXE_DIR=${1:?usage: run_stack_guard.sh EXE_DIR}
[[ -d $EXE_DIR ]] || wine_setup_failed "no folder $EXE_DIR"
EXE_DIR=$(cd "$EXE_DIR" && pwd)
INITIAL_GUARD=bb40e64e

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for probe in stack_guard_probe stack_guard_probe_unseeded stack_guard_probe_unguarded; do
    [[ -f $EXE_DIR/$probe.exe ]] || wine_setup_failed "$EXE_DIR/$probe.exe not built"
done
wine_select_loader "$EXE_DIR/stack_guard_probe.exe" || wine_setup_failed "$WINE_ERROR"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-guard.XXXXXX")
t=$EPOCHREALTIME
unset DISPLAY
wine_create_prefix "$WORK/prefix" keep || wine_setup_failed "$WINE_ERROR"
# A crash ends the process without wine's debugger waiting on a dialog.
timeout 60 "$WINE" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >>"$WORK/prefix.log" 2>&1 || true
wine_info "$WINE_PE_KIND probes, loader $WINE, prefix in $(wine_elapsed "$t") s"

# run PROBE [ARG]: the probe's output (console line ends dropped) in RUN_OUT, its exit code
# in RUN_EXIT.
RUN_OUT='' RUN_EXIT=''
run() {
    RUN_EXIT=0
    (cd "$WORK" && exec timeout 60 "$WINE" "$EXE_DIR/$1.exe" "${@:2}") >"$WORK/$1.out" 2>"$WORK/$1.err" ||
        RUN_EXIT=$?
    RUN_OUT=$(tr -d '\r' <"$WORK/$1.out")
}

# seeded PROBE: three runs, three different guards, none the initial value, low byte zero.
seeded() {
    local i guard guards=()
    for i in 1 2 3; do
        run "$1"
        guard=$(sed -n 's/^guard \([0-9a-f]\{8\}\|[0-9a-f]\{16\}\)$/\1/p' <<<"$RUN_OUT")
        [[ $RUN_EXIT == 0 && -n $guard ]] ||
            wine_problem "run $i: exit code $RUN_EXIT, output '$(head -n 3 <<<"$RUN_OUT" | tr '\n' ';')'"
        guards+=("$guard")
        [[ $guard != *"$INITIAL_GUARD" ]] || wine_problem "run $i: guard is the initial value"
        [[ $guard == *00 ]] || wine_problem "run $i: low byte of $guard not zero"
    done
    [[ $(printf '%s\n' "${guards[@]}" | sort -u | wc -l) == 3 ]] || wine_problem "guards repeat: ${guards[*]}"
    wine_info "$1 guards: ${guards[*]}"
}

# overflow PROBE: the guarded routine's return is stopped with 0xC0000409.
overflow() {
    run "$1" overflow
    wine_info "$1 overflow: exit code $RUN_EXIT, output: $(head -n 3 <<<"$RUN_OUT" | tr '\n' ';')"
    [[ $RUN_EXIT == 9 ]] || wine_problem "exit code $RUN_EXIT, not 9 (0xC0000409)"
    ! grep -qx returned <<<"$RUN_OUT" || wine_problem "the overflowed routine returned"
    grep -q '^copied ' <<<"$RUN_OUT" || wine_problem "the overflow did not run"
}

seeded stack_guard_probe
wine_check_done seeded
overflow stack_guard_probe
wine_check_done overflow

# must_fail NAME CHECK PROBE WRONG: a broken variant must fail the check it
# is about; its reasons are shown, and WRONG is the problem when it passes.
must_fail() {
    "$2" "$3"
    if ((${#WINE_REASONS[@]})); then
        wine_info "$1 fails as it must: ${WINE_REASONS[*]}"
        WINE_REASONS=()
    else
        wine_problem "$4"
    fi
    wine_check_done "$1"
}

# The broken variants must fail the check they are about.
must_fail unseeded seeded stack_guard_probe_unseeded "the guard was seeded without the seed"
must_fail unguarded overflow stack_guard_probe_unguarded "the overflow was stopped without the guard"

wine_report_end
