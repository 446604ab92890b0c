#!/usr/bin/env bash
# Watches the x87 unit of a real running process under wine, on a private, headless Xvfb in
# a fresh prefix. The loader follows the probes' PE type (see wine_lib.sh): the win32 build
# runs under the 32-bit wine, the win64 build under wine64.
#
# fpu_probe.exe (tests/windows/fpu_probe.cpp) is linked with the program's own start-up
# constructor, show_message and floating-point state routines. It reads the x87 words at
# WinMain, pushes three values, calls show_message, reads the words inside MessageBoxA from
# thread hooks (which then close the box), and after the box reads the words again and
# pops the values. Variants are linked with broken routines instead (tests/windows/):
# fpu_probe_without_save (the unit is not initialised before the box),
# fpu_probe_save_masks_only (the save masks every exception but leaves the caller's values
# on the register stack) and fpu_probe_without_restore (the caller's state is not loaded
# back after the box).
#
# Cases:
#   holds               fpu_probe exits 0: control 0x1332 at WinMain, control 0x037F and
#                       tag 0xFFFF inside the box, words and values back after it
#   save_missing        fpu_probe_without_save fails, and what it shows wrong is a word
#                       inside MessageBoxA (read by a hook while the box was up) or at a
#                       fault inside show_message; a box the hooks never saw does not count
#   save_masks_only     fpu_probe_save_masks_only fails in the same way
#   restore_missing     fpu_probe_without_restore fails, and what it shows wrong is the
#                       state after the box, while the words inside it are right
#
# Usage: tests/wine/run_fpu_probe.sh EXE_DIR   (e.g. build/win32/tests/windows)
# Environment: WINE32, WINE64 (loaders), PROBE_TIMEOUT (seconds per probe, default 60).
# Output: the probes' own lines (every word they saw), "PASS case" / "FAIL case: reason",
# "# ..." info lines, and last "N passed, M failed". Exit status 0 only if all passed.
set -euo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"
EXE_DIR=${1:?usage: run_fpu_probe.sh EXE_DIR}
[[ -d $EXE_DIR ]] || wine_setup_failed "no folder $EXE_DIR"
EXE_DIR=$(cd "$EXE_DIR" && pwd)
PROBE_TIMEOUT=${PROBE_TIMEOUT:-60}

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

PROBES=(fpu_probe fpu_probe_without_save fpu_probe_save_masks_only fpu_probe_without_restore)
for probe in "${PROBES[@]}"; do
    [[ -f $EXE_DIR/$probe.exe ]] || wine_setup_failed "$EXE_DIR/$probe.exe not found (build it first)"
done
wine_select_loader "$EXE_DIR/fpu_probe.exe" || wine_setup_failed "$WINE_ERROR"
KIND=$WINE_PE_KIND
for probe in "${PROBES[@]}"; do
    wine_pe_kind "$EXE_DIR/$probe.exe" || wine_setup_failed "$WINE_ERROR"
    [[ $WINE_PE_KIND == "$KIND" ]] || wine_setup_failed "$probe.exe is $WINE_PE_KIND, fpu_probe.exe is $KIND"
done
wine_check_tools || wine_setup_failed "$WINE_ERROR"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-fpu-probe.XXXXXX")
wine_start_xvfb "$WORK" || wine_setup_failed "$WINE_ERROR"
t=$EPOCHREALTIME
wine_create_prefix "$WORK/prefix" || wine_setup_failed "$WINE_ERROR"
wine_info "$KIND probes, loader $WINE, $WINEARCH prefix created in $(wine_elapsed "$t") s" \
    "(wine: $("$WINE" --version 2>/dev/null), display $DISPLAY)"

# Results of run_probe, read by the checks.
OUT='' CODE=''

# run_probe NAME: runs NAME.exe to its end (its hooks close its box), prints its lines.
run_probe() {
    local name=$1 t=$EPOCHREALTIME
    CODE=0
    (cd "$WORK" && timeout "$PROBE_TIMEOUT" "$WINE" "$EXE_DIR/$name.exe") \
        >"$WORK/$name.out" 2>"$WORK/$name.err" || CODE=$?
    tr -d '\r' <"$WORK/$name.out" >"$WORK/$name.lines"
    OUT=$(<"$WORK/$name.lines")
    wine_info "$name (exit code $CODE, $(wine_elapsed "$t") s):"
    sed 's/^/#   /' "$WORK/$name.lines"
    if [[ -z $OUT || $CODE == 124 ]]; then
        grep -v '^$' "$WORK/$name.err" | tail -n 5 | sed 's/^/#   wine: /' || true
    fi
}

# has LINE_REGEX: the probe printed a line matching it (after "fpu_probe: ").
has() { grep -Eq "^fpu_probe: $1" <<<"$OUT"; }

INSIDE='(box activated|box message loop)'

# The words at WinMain are checked in every run: all three share the start-up.
expect_start() {
    has 'at WinMain .* -> ok$' || wine_problem "control word at WinMain not 0x1332"
}

# ---------------------------------------------------------------- holds
run_probe fpu_probe
[[ $CODE == 0 ]] || wine_problem "exit code $CODE, expected 0"
expect_start
has 'box activated .* -> ok$' || wine_problem "words when the box was activated not seen or wrong"
has 'box message loop .* -> ok$' || wine_problem "words in the box's message loop not seen or wrong"
has 'after the box .* -> ok$' || wine_problem "words after the box not those from before it"
has 'popped after the box .* -> ok$' || wine_problem "values popped after the box not those pushed"
has 'all held$' || wine_problem "no 'all held' line"
! has '.*WRONG' || wine_problem "a WRONG line"
wine_check_done holds

# A broken save: the probe fails, and for the right reason, a wrong word inside the box:
# words a hook read while the box was up, or those at a fault inside show_message. A box
# the hooks never saw ("not seen -> WRONG") is a failure for another reason.
expect_wrong_inside() {
    [[ $CODE != 0 ]] || wine_problem "exit code 0: the broken save went unnoticed"
    expect_start
    if has "$INSIDE +not seen"; then
        wine_problem "the hooks never saw the box: it failed for another reason"
    elif ! has "$INSIDE +control 0x[0-9A-F]{4} .* -> WRONG" &&
        ! { has 'fault .* inside show_message$' && has 'at the fault +control 0x[0-9A-F]{4} .* -> WRONG'; }; then
        wine_problem "no wrong word inside the box: it failed for another reason"
    fi
}

# ---------------------------------------------------------------- save_missing
run_probe fpu_probe_without_save
expect_wrong_inside
wine_check_done save_missing

# ---------------------------------------------------------------- save_masks_only
run_probe fpu_probe_save_masks_only
expect_wrong_inside
wine_check_done save_masks_only

# ---------------------------------------------------------------- restore_missing
run_probe fpu_probe_without_restore
[[ $CODE != 0 ]] || wine_problem "exit code 0: the missing restore went unnoticed"
expect_start
if ! has 'box activated .* -> ok$' || ! has 'box message loop .* -> ok$'; then
    wine_problem "the words inside the box were already wrong: it failed for another reason"
fi
has 'after the box .* -> WRONG' || wine_problem "the words after the box were not shown wrong"
wine_check_done restore_missing

wine_report_end
