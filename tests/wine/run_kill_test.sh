#!/usr/bin/env bash
# Kills the 32-bit Windows installer under the 32-bit wine at random moments
# while it moves units into LIB, and checks after every kill that nothing was
# lost or left half-written under a unit's name.
#
# Usage: tests/wine/run_kill_test.sh [EXE [PLAIN_COPY_EXE]]
#   EXE             default build/win32/quarnel-install.exe (relative to the repo root)
#   PLAIN_COPY_EXE  optional, the plain-copy variant: see below
# Environment: KILL_SEED (seed of the random sizes and kill moments; printed,
#   default from the clock), KILL_ROUNDS (default 30), KILL_CONTROL_ROUNDS
#   (most rounds on the plain-copy variant, default 40), WINE32 (32-bit loader, see
#   wine_lib.sh), BOX_TIMEOUT (seconds to wait for a message box, default 30).
#
# One folder holds 20 small units and 4 of 4 to 8 MiB, each with its own
# contents, kept as reference copies outside the prefix, and for each an old
# version with other contents. A first run on the fresh folder, its box
# answered, must move every unit whole, exit with 0 and say so; its span sets
# the kill moments. Then each round puts every unit back into the folder and
# leaves under each unit's name in LIB either nothing or the old version (at
# random, so that copies to new names and over old ones both happen): no unit
# is whole in LIB when the round starts, so a unit whose source went before
# its copy was whole shows as lost. It starts the program, waits until it
# changes LIB or the folder, kills its Windows process with SIGKILL a random
# moment later, and checks:
#   - every unit is whole (byte for byte) in the folder or in LIB;
#   - every file under a unit's name in LIB is the whole unit or its untouched
#     old version, never a part or a mixture;
#   - LIB holds nothing but units and temporaries (.quarnel-<pid>-<n>.partial),
#     and the folder nothing but units and LIB.
# Then two runs at once: the first is stopped (SIGSTOP) while a temporary of
# its own is in LIB, a second one runs to its end meanwhile and must keep that
# temporary and lose nothing; the first is let go and finishes. A last run,
# its box answered, must leave every unit whole in LIB, no temporary, and
# decoys named almost like temporaries untouched, and exit with 0.
# The rounds only count if at least a third of the kills landed while units
# were being moved (the program still running, units left in the folder, and
# a source gone or a new temporary in LIB) and some inside a copy.
#
# With PLAIN_COPY_EXE (the plain-copy variant, whose copy is CopyFileA
# straight into the unit's name), the rounds run on it too, until the first
# that fails, and must fail for that reason: its first run moves every unit
# and shows its success box, and a kill leaves a part of a unit under the
# unit's name in LIB.
#
# Output: "PASS ..." / "FAIL ...: reason" per check, "# ..." information, and
# last "N passed, M failed". Exit status 0 only if every check passed.
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"
EXE=${1:-$REPO_ROOT/build/win32/quarnel-install.exe}
PLAIN_COPY_EXE=${2:-}
ROUNDS=${KILL_ROUNDS:-30}
# A negative control (WINE_CONTROL, see wine_run_control) runs the rounds only.
CONTROL=${WINE_CONTROL:-}
[[ -z $CONTROL ]] || ROUNDS=${KILL_CONTROL_ROUNDS:-40}
SEED=${KILL_SEED:-$((EPOCHSECONDS % 100000))}
SUCCESS_TEXT=$(wine_message success_message)
FAILURE_TEXT=$(wine_message failure_message)

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -n $SUCCESS_TEXT && -n $FAILURE_TEXT ]] || wine_setup_failed "message texts not found"
[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"
[[ -z $PLAIN_COPY_EXE || -f $PLAIN_COPY_EXE ]] || wine_setup_failed "plain-copy variant not found: $PLAIN_COPY_EXE (build it first)"
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
wine_check_tools Xvfb xdotool || wine_setup_failed "$WINE_ERROR"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-kill.XXXXXX")
RANDOM=$SEED
wine_info "seed $SEED (KILL_SEED=$SEED repeats the sizes and kill moments), $ROUNDS rounds"

t=$EPOCHREALTIME
wine_start_xvfb "$WORK" || wine_setup_failed "$WINE_ERROR"
wine_create_prefix "$WORK/prefix" keep || wine_setup_failed "$WINE_ERROR"
wine_info "prefix and display ready in $(wine_elapsed "$t") s ($("$WINE" --version 2>/dev/null), display $DISPLAY)"

wine_install_program "$EXE" || wine_setup_failed "$WINE_ERROR"
WIN_EXE=$WINE_PROGRAM
DIR=$WINEPREFIX/drive_c/units # C:\units
REF=$WORK/reference
OLD=$WORK/old # the old versions
LOG=$WORK/runs.log
mkdir -p "$DIR" "$REF" "$OLD"

# ---------------------------------------------------------------- the units

UNITS=()
for i in $(seq -w 1 20); do
    UNITS+=("unit$i.dcu")
    head -c $((RANDOM % 48 * 1024 + RANDOM % 1024 + 1)) /dev/urandom >"$REF/unit$i.dcu"
    head -c $((RANDOM % 48 * 1024 + RANDOM % 1024 + 1)) /dev/urandom >"$OLD/unit$i.dcu"
done
for i in 1 2 3 4; do
    UNITS+=("LARGE$i.DCU")
    head -c $(((4 + RANDOM % 5) * 1024 * 1024 - RANDOM)) /dev/urandom >"$REF/LARGE$i.DCU"
    head -c $(((1 + RANDOM % 8) * 1024 * 1024 - RANDOM)) /dev/urandom >"$OLD/LARGE$i.DCU"
done
for u in "${UNITS[@]}"; do
    ! cmp -s "$REF/$u" "$OLD/$u" || wine_setup_failed "the old version of $u is the unit itself"
done
TEMP_RE='^\.quarnel-[0-9]+-[0-9]+\.partial$'

is_unit() {
    local u
    for u in "${UNITS[@]}"; do [[ $1 == "$u" ]] && return 0; done
    return 1
}

# count_left: sets LEFT to the number of units still in the folder.
count_left() {
    local u
    LEFT=0
    for u in "${UNITS[@]}"; do [[ ! -e $DIR/$u ]] || LEFT=$((LEFT + 1)); done
}
units_left() {
    count_left
    ((LEFT > 0))
}

# refill: every unit whole in the folder.
refill() {
    local u
    for u in "${UNITS[@]}"; do cmp -s "$REF/$u" "$DIR/$u" || cp "$REF/$u" "$DIR/$u"; done
}

# fresh_round: refill, and under each unit's name in LIB nothing or the old
# version; sets EMPTIED and OLDS to how many of each, and SETUP_PROBLEMS to a
# line per unit that is whole in LIB all the same (its loss would not show).
fresh_round() {
    local u
    refill
    mkdir -p "$DIR/LIB"
    EMPTIED=0 OLDS=0 SETUP_PROBLEMS=""
    for u in "${UNITS[@]}"; do
        if ((RANDOM % 2)); then
            rm -f "$DIR/LIB/$u"
            EMPTIED=$((EMPTIED + 1))
        else
            cp "$OLD/$u" "$DIR/LIB/$u"
            OLDS=$((OLDS + 1))
        fi
    done
    for u in "${UNITS[@]}"; do
        ! cmp -s "$REF/$u" "$DIR/LIB/$u" 2>/dev/null || SETUP_PROBLEMS+="LIB/$u is whole before the round; "
    done
}

# Temporaries now in LIB, one name a line.
temporaries() {
    [[ -d $DIR/LIB ]] || return 0
    find "$DIR/LIB" -mindepth 1 -maxdepth 1 -printf '%f\n' | grep -E "$TEMP_RE" | sort
}

# check_state: the invariants after a kill, one line per problem.
check_state() {
    local u name size
    for u in "${UNITS[@]}"; do
        local whole=0
        if [[ -e $DIR/$u ]]; then
            if cmp -s "$REF/$u" "$DIR/$u"; then whole=1; else echo "$u in the folder differs from its reference"; fi
        fi
        if [[ -e $DIR/LIB/$u ]]; then
            if cmp -s "$REF/$u" "$DIR/LIB/$u"; then
                whole=1
            elif ! cmp -s "$OLD/$u" "$DIR/LIB/$u"; then
                size=$(stat -c %s "$DIR/LIB/$u")
                echo "LIB/$u is not whole ($size bytes; the unit has $(stat -c %s "$REF/$u"), its old version $(stat -c %s "$OLD/$u"))"
            fi
        fi
        ((whole)) || echo "$u is lost: whole neither in the folder nor in LIB"
    done
    if [[ -d $DIR/LIB ]]; then
        while IFS= read -r name; do
            is_unit "$name" && continue
            [[ $name =~ $TEMP_RE && -f $DIR/LIB/$name ]] && continue
            echo "LIB holds '$name', neither a unit nor a temporary"
        done < <(find "$DIR/LIB" -mindepth 1 -maxdepth 1 -printf '%f\n')
    fi
    while IFS= read -r name; do
        is_unit "$name" || [[ $name == LIB ]] || echo "the folder holds '$name'"
    done < <(find "$DIR" -mindepth 1 -maxdepth 1 -printf '%f\n')
    return 0
}

# checked VAR FUNCTION [ARG...]: VAR set to FUNCTION's lines (run in a
# subshell), and a line more if the function broke off (any status but 0).
checked() {
    local out status=0
    out=$("${@:2}") || status=$?
    ((status == 0)) || out+=$'\n'"the check $2 broke off with status $status"
    printf -v "$1" '%s' "${out#$'\n'}"
}

# wait_for_activity PID: returns once LIB or the folder changed (their
# modification times were set into the past), 1 if PID ended first.
wait_for_activity() {
    local deadline=$(($(wine_now_us) + 30000000))
    while ! [[ $DIR -nt $STAMP || ($DIR/LIB -nt $STAMP) ]]; do
        wine_alive "$1" || return 1
        (($(wine_now_us) < deadline)) || return 1
        wine_sleep 0.002
    done
}

mark_unchanged() {
    local past="@$((EPOCHSECONDS - 10))"
    touch -d "$past" "$STAMP" "$DIR"
    [[ ! -d $DIR/LIB ]] || touch -d "$past" "$DIR/LIB"
}
STAMP=$WORK/stamp

# ---------------------------------------------------------------- calibration

# One whole run on a fresh folder, without LIB, gives the span from the first
# change to the last unit moved, over which kills spread; its box is
# answered.
refill
mark_unchanged
WINEDEBUG=-all,+msgbox wine_start "$DIR" "$WORK/calibration.log" "$WIN_EXE"
t0=$(wine_now_us)
if ! wait_for_activity "$WINE_PID"; then
    wine_setup_failed "the program changed nothing within 30 s: $(tail -n 3 "$WORK/calibration.log")"
fi
t1=$(wine_now_us)
while units_left; do
    wine_alive "$WINE_PID" || break
    (($(wine_now_us) - t1 < 60000000)) || break
    wine_sleep 0.005
done
t2=$(wine_now_us)
problems=''
if ! wine_answer "$WINE_PID"; then
    problems+="$WINE_ERROR; "
else
    text=$(wine_box_text "$WORK/calibration.log")
    [[ $WINE_EXIT == 0 && $text == "$SUCCESS_TEXT" ]] || problems+="exit code $WINE_EXIT, box '$text'; "
fi
WINDOW_US=$((t2 - t1 + 20000))
wine_info "calibration: first change after $(((t1 - t0) / 1000)) ms, every unit moved $(((t2 - t1) / 1000)) ms later; kills spread over $((WINDOW_US / 1000)) ms"
checked state check_state
count_left
[[ -z $state ]] || problems+="${state//$'\n'/; }; "
((LEFT == 0)) || problems+="$LEFT units left; "
if [[ -z $problems ]]; then
    wine_pass "calibration run moved every unit whole, exit code 0 and the success box"
else
    wine_fail "calibration run: $problems"
fi

# ---------------------------------------------------------------- kill rounds

MID_MOVE=0   # kills that landed while units were being moved
IN_COPY=0    # kills that left a new temporary or a part of a file
DONE=0       # rounds run
for ((round = 1; round <= ROUNDS; round++)); do
    DONE=$round
    fresh_round
    if [[ -n $SETUP_PROBLEMS ]]; then
        wine_fail "round $round: set-up: $SETUP_PROBLEMS"
        continue
    fi
    before=$(temporaries)
    mark_unchanged
    delay_us=$((RANDOM * 32768 + RANDOM))
    delay_us=$((delay_us % WINDOW_US))
    wine_start "$DIR" "$LOG" "$WIN_EXE"
    if ! wait_for_activity "$WINE_PID"; then
        wine_end "$WINE_PID"
        wine_fail "round $round: the program changed nothing before it ended or within 30 s"
        continue
    fi
    wine_windows_pid "$WINE_PID" "$WIN_EXE"
    target=$WINE_WINDOWS_PID
    wine_sleep "$(awk -v u="$delay_us" 'BEGIN { printf "%.6f", u / 1e6 }')"
    ran=yes
    wine_alive "$target" || ran=no
    kill -KILL "$target" 2>/dev/null
    wine_wait "$WINE_PID"
    wine_sleep 0.2 # the wineserver closes the killed process's handles
    checked problems check_state
    count_left
    after=$(temporaries)
    new_temps=$(comm -13 <(echo "$before") <(echo "$after") | grep -c . || true)
    # A kill after the last move spreads the next ones over a shorter span.
    if ((LEFT == 0)); then WINDOW_US=$((WINDOW_US * 3 / 4 + 5000)); fi
    moving=no
    if [[ $ran == yes ]] && ((LEFT > 0 && (LEFT < ${#UNITS[@]} || new_temps > 0))); then
        moving=yes
        MID_MOVE=$((MID_MOVE + 1))
    fi
    if ((new_temps > 0)) || [[ $problems == *"is not whole"* ]]; then IN_COPY=$((IN_COPY + 1)); fi
    what="LIB with $OLDS old versions, $EMPTIED units absent; killed $((delay_us / 1000)) ms after the first change (running: $ran, units moving: $moving); $LEFT units left, $new_temps new temporaries"
    if [[ -z $problems ]]; then
        wine_pass "round $round: $what"
    else
        wine_fail "round $round: ${problems//$'\n'/; } [$what]"
        # A negative control has shown what it is run for (or not, which the
        # caller tells apart).
        [[ -z $CONTROL ]] || break
    fi
done
wine_info "$MID_MOVE of $DONE kills landed while units were moved; $IN_COPY inside a copy"
if ((MID_MOVE * 3 >= DONE && IN_COPY > 0)); then
    wine_pass "kills landed while units were moved ($MID_MOVE of $DONE) and inside copies ($IN_COPY)"
else
    wine_fail "too few kills landed while units were moved ($MID_MOVE of $DONE, $IN_COPY inside a copy): the rounds prove little"
fi

# A negative control ends here: the rounds are what it is about.
if [[ -n $CONTROL ]]; then
    wine_report_end
    exit
fi

# ---------------------------------------------------------------- two runs at once

# The first run is stopped while a temporary of its own is in LIB; a second
# one starts meanwhile, sweeps LIB, moves everything and ends; the stopped
# run's temporary must still be there. Let go, the first run finishes: it
# shows its box and exits with 0 and the success text, or with 1 and the
# failure text (matches it listed before the second run moved them cannot
# be copied any more).
two_runs() {
    refill
    local u
    for u in "${UNITS[@]}"; do rm -f "$DIR/LIB/$u"; done
    local before first='' name='' deadline
    before=$(temporaries)
    WINEDEBUG=-all,+msgbox wine_start "$DIR" "$WORK/first.log" "$WIN_EXE"
    local launcher=$WINE_PID target=''
    deadline=$(($(wine_now_us) + 30000000))
    while wine_alive "$launcher" && (($(wine_now_us) < deadline)) && units_left; do
        name=$(comm -13 <(echo "$before") <(temporaries) | head -n 1)
        if [[ -n $name ]]; then
            wine_windows_pid "$launcher" "$WIN_EXE"
            target=$WINE_WINDOWS_PID
            kill -STOP "$target"
            wine_sleep 0.1 # requests already sent to the wineserver complete
            if [[ -e $DIR/LIB/$name ]]; then
                first=$name
                break
            fi
            kill -CONT "$target"
        fi
    done
    if [[ -z $first ]]; then
        wine_end "$launcher"
        echo "no temporary of the first run was seen in LIB while it ran"
        return 0
    fi
    local inode
    inode=$(stat -c %i "$DIR/LIB/$first")
    WINEDEBUG=-all,+msgbox wine_start "$DIR" "$WORK/second.log" "$WIN_EXE"
    if ! wine_answer "$WINE_PID"; then
        echo "second run: $WINE_ERROR"
    elif [[ $WINE_EXIT != 0 || $(wine_box_text "$WORK/second.log") != "$SUCCESS_TEXT" ]]; then
        echo "second run: exit code $WINE_EXIT, box '$(wine_box_text "$WORK/second.log")'"
    fi
    if [[ ! -e $DIR/LIB/$first || $(stat -c %i "$DIR/LIB/$first") != "$inode" ]]; then
        echo "the second run removed $first, the temporary of the running first run"
    fi
    for u in "${UNITS[@]}"; do
        cmp -s "$REF/$u" "$DIR/LIB/$u" || echo "after the second run LIB/$u is not whole"
    done
    kill -CONT "$target"
    if ! wine_answer "$launcher"; then
        echo "first run, let go: $WINE_ERROR"
    else
        local text
        text=$(wine_box_text "$WORK/first.log")
        wine_info "the first run, let go, exited with $WINE_EXIT, box '$text'"
        if ! [[ ($WINE_EXIT == 0 && $text == "$SUCCESS_TEXT") || ($WINE_EXIT == 1 && $text == "$FAILURE_TEXT") ]]; then
            echo "first run, let go: exit code $WINE_EXIT with box '$text'"
        fi
    fi
    check_state
    count_left
    ((LEFT == 0)) || echo "$LEFT units were left in the folder"
    temporaries | sed 's/^/LIB still holds the temporary /'
    return 0
}
checked problems two_runs
infos=$(grep '^# ' <<<"$problems")
problems=$(grep -v '^# ' <<<"$problems")
[[ -z $infos ]] || echo "$infos"
if [[ -z $problems ]]; then
    wine_pass "two runs at once: the second kept the stopped first run's temporary, nothing was lost, both finished"
else
    wine_fail "two runs at once: ${problems//$'\n'/; }"
fi

# ---------------------------------------------------------------- the last run

# Kills before it left temporaries of ended processes (and the run above its
# own); the last run removes them, and nothing else: decoys named almost like
# temporaries stay.
for ((round = 0; round < 3; round++)); do
    refill
    mark_unchanged
    wine_start "$DIR" "$LOG" "$WIN_EXE"
    wait_for_activity "$WINE_PID"
    wine_sleep "0.0$((RANDOM % 9 + 1))"
    wine_windows_pid "$WINE_PID" "$WIN_EXE"
    kill -KILL "$WINE_WINDOWS_PID" 2>/dev/null
    wine_wait "$WINE_PID"
done
wine_sleep 0.2
# Read-only, as a temporary of a read-only unit is; the sweep must still go.
STALE=$(temporaries)
stale=$(grep -c . <<<"$STALE" || true)
for name in $STALE; do chmod a-w "$DIR/LIB/$name"; done
mkdir -p "$DIR/LIB/.quarnel-5-0.partial"
DECOYS=(.quarnel-5-0.partial .quarnel--1.partial .quarnel-7-1.partial.keep quarnel-9-2.partial)
for name in "${DECOYS[@]:1}"; do echo "decoy $name" >"$DIR/LIB/$name"; done

# Planted temporaries for every process number from 4 to 4096 (wine's are
# multiples of 4): those of the prefix's running processes (its services,
# listed by winedbg before and after the run) must stay, all others go,
# among them the one with the last run's own number.
windows_processes() {
    timeout 60 "$WINE" winedbg --command 'info proc' 2>/dev/null |
        sed -n 's/^[ =]*\([0-9a-f]\{8\}\) .*/\1/p' | while read -r hex; do echo $((16#$hex)); done | sort -n
}
RUNNING_BEFORE=$(windows_processes)
for ((p = 4; p <= 4096; p += 4)); do
    [[ -e $DIR/LIB/.quarnel-$p-77.partial ]] || echo planted >"$DIR/LIB/.quarnel-$p-77.partial"
done
refill
t=$EPOCHREALTIME
WINEDEBUG=-all,+msgbox,+pid wine_start "$DIR" "$WORK/last.log" "$WIN_EXE"
problems=''
if ! wine_answer "$WINE_PID"; then
    problems="$WINE_ERROR"
else
    text=$(wine_box_text "$WORK/last.log")
    [[ $WINE_EXIT == 0 ]] || problems+="exit code $WINE_EXIT; "
    [[ $text == "$SUCCESS_TEXT" ]] || problems+="box '$text'; "
    for u in "${UNITS[@]}"; do
        cmp -s "$REF/$u" "$DIR/LIB/$u" 2>/dev/null || problems+="LIB/$u not whole or missing; "
    done
    running_after=$(windows_processes)
    kept=$(comm -12 <(echo "$RUNNING_BEFORE") <(echo "$running_after"))
    maybe=$(comm -3 <(echo "$RUNNING_BEFORE") <(echo "$running_after") | tr -d '\t')
    wine_info "processes running before and after the last run: $(paste -sd ' ' <<<"$kept"); before or after only: $(paste -sd ' ' <<<"$maybe")"
    for p in $kept; do
        ((p > 4096 || p % 4 != 0)) || [[ -e $DIR/LIB/.quarnel-$p-77.partial ]] ||
            problems+="the temporary of running process $p was removed; "
    done
    want=$(printf '%s\n' "${UNITS[@]}" "${DECOYS[@]}"
        for p in $kept $maybe; do [[ ! -e $DIR/LIB/.quarnel-$p-77.partial ]] || echo ".quarnel-$p-77.partial"; done)
    want=$(sort <<<"$want")
    got=$(find "$DIR/LIB" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
    extra=$(comm -13 <(echo "$want") <(echo "$got") | awk 'NR <= 5 { printf "%s ", $0 } END { if (NR > 5) printf "and %d more", NR - 5 }')
    missing=$(comm -23 <(echo "$want") <(echo "$got") | paste -sd ' ')
    [[ -z $extra ]] || problems+="LIB also holds: $extra; "
    [[ -z $missing ]] || problems+="LIB lacks: $missing; "
    for name in "${DECOYS[@]:1}"; do
        [[ $(<"$DIR/LIB/$name") == "decoy $name" ]] 2>/dev/null || problems+="decoy $name changed; "
    done
    rest=$(find "$DIR" -mindepth 1 -maxdepth 1 ! -name LIB -printf '%f ')
    [[ -z $rest ]] || problems+="the folder still holds: $rest; "
fi
pid_hex=$(sed -n 's/^\([0-9a-f]\{4,\}\):[0-9a-f]*:trace:msgbox.*/\1/p' "$WORK/last.log" | head -n 1)
own=$((16#${pid_hex:-0}))
wine_info "temporaries left by kills: $(paste -sd ' ' <<<"$STALE"); the last run's process number: $own"
if ((own == 0 || own > 4096)); then
    problems+="the last run's process number ($own) is not among the planted ones; "
fi
if [[ -z $problems ]]; then
    wine_pass "last run: exit 0, every unit whole in LIB, the $stale read-only temporaries left by kills and the planted ones of ended processes (its own number's too) removed, those of running processes and decoys kept ($(wine_elapsed "$t") s)"
else
    wine_fail "last run ($stale temporaries before it): $problems"
fi

# ---------------------------------------------------------------- the plain-copy variant

if [[ -n $PLAIN_COPY_EXE ]]; then
    wine_info "the kill rounds on the plain-copy variant $(basename "$PLAIN_COPY_EXE"), which must fail them:"
    t=$EPOCHREALTIME
    KILL_SEED=$SEED wine_run_control "$PLAIN_COPY_EXE"
    wine_control_ran
    wine_control_has '^PASS calibration run ' ||
        wine_problem "its first run did not move every unit and show its success box: $(grep -m 1 '^FAIL calibration' <<<"$WINE_CONTROL_OUT")"
    wine_control_has '^FAIL round [0-9]+: .*LIB/[^ ]+ is not whole' ||
        wine_problem "no kill left a part of a unit under its name in LIB"
    wine_check_done "the plain-copy variant fails: kills leave parts of units under their names in LIB ($(wine_elapsed "$t") s)"
fi

wine_report_end
