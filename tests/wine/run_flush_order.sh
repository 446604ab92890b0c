#!/usr/bin/env bash
# Traces the 32-bit Windows installer under the 32-bit wine and checks, unit
# by unit, that its copy was on stable storage before its source was removed.
#
# Usage: tests/wine/run_flush_order.sh [EXE [PLAIN_COPY_EXE]]
#   EXE             default build/win32/quarnel-install.exe (relative to the repo root)
#   PLAIN_COPY_EXE  optional, the plain-copy variant: see below
# Environment: WINE32 (32-bit loader, see wine_lib.sh), KEEP_TRACE (a file to
# copy the trace to; the plain-copy variant's goes to KEEP_TRACE.plain-copy).
#
# Under wine the program's own process writes and flushes (fsync) its files,
# while the wineserver renames and removes them on its requests; so the
# prefix's wineserver is stopped first and the run starts a fresh one under
# the same `strace -f`. The program runs without a display: its message box
# then returns at once, and nothing else changes.
#
# For every unit the trace must show, in this order, each step finished
# before the next one started:
#   1. the last write to a temporary LIB/.quarnel-<pid>-<n>.partial,
#   2. an fsync or fdatasync (returning 0) of that temporary,
#   3. the rename of that temporary to LIB/<unit>,
#   4. an fsync of the folder LIB,
#   5. the removal (unlink) of the unit's source;
# a non-empty unit's temporary must have been written (so that the writes are
# seen at all), and no file under a unit's name in LIB may be opened for
# writing or written. A unit whose source goes without any flush of its copy
# before is named as such. A read-only unit is flushed and renamed the same
# way; its source cannot be removed and stays, and its copy in LIB keeps the
# read-only attribute. One unit replaces an older file of its name in LIB.
#
# "Finished before started" is read from the order of the trace's lines: a
# call that another process interrupted is split into a line where it began
# ("<unfinished ...>") and one where it returned ("<... resumed>"), and a
# traced process stays stopped at each call's return until strace has
# written it, so a step the program or the wineserver takes only after an
# earlier one returned always comes later in the trace.
#
# With PLAIN_COPY_EXE (the plain-copy variant, whose copy is CopyFileA into
# the unit's own name and flushes nothing), the same checks run on it too and
# must fail for that reason: the variant ran to its end (exit code 0, every
# unit moved whole), and for every unit it removed the trace shows no flush
# of its copy before the removal.
#
# Output: "PASS ..." / "FAIL ...: reason" per unit and check, "# ..."
# information, and last "N passed, M failed".
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
EXE=${1:-$REPO_ROOT/build/win32/quarnel-install.exe}
PLAIN_COPY_EXE=${2:-}

# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"
[[ -z $PLAIN_COPY_EXE || -f $PLAIN_COPY_EXE ]] || wine_setup_failed "plain-copy variant not found: $PLAIN_COPY_EXE (build it first)"
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
wine_check_tools strace || wine_setup_failed "$WINE_ERROR"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-flush.XXXXXX")
WORK=$(realpath "$WORK")

t=$EPOCHREALTIME
wine_create_prefix "$WORK/prefix" || wine_setup_failed "$WINE_ERROR" # the traced run starts its own server
wine_info "prefix ready in $(wine_elapsed "$t") s ($("$WINE" --version 2>/dev/null))"

wine_install_program "$EXE" || wine_setup_failed "$WINE_ERROR"
WIN_EXE=$WINE_PROGRAM
DIR=$WINEPREFIX/drive_c/flush # C:\flush
REF=$WORK/reference
mkdir -p "$DIR/LIB" "$REF"

UNITS=()
for i in 01 02 03 04 05 06 07 08; do
    UNITS+=("unit$i.dcu")
    head -c $((10#$i * 3000 + 17)) /dev/urandom >"$REF/unit$i.dcu"
done
UNITS+=(EMPTY.DCU LARGE1.DCU LARGE2.DCU)
: >"$REF/EMPTY.DCU"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$REF/LARGE1.DCU"
head -c $((2 * 1024 * 1024 + 5)) /dev/urandom >"$REF/LARGE2.DCU"
READ_ONLY=ReadOnly.dcu
head -c 4321 /dev/urandom >"$REF/$READ_ONLY"
for u in "${UNITS[@]}" "$READ_ONLY"; do cp "$REF/$u" "$DIR/$u"; done
chmod a-w "$DIR/$READ_ONLY"
echo 'an older unit03' >"$DIR/LIB/unit03.dcu"

# ---------------------------------------------------------------- the traced run

wine_stop_server
TRACE=$WORK/trace
t=$EPOCHREALTIME
(cd "$DIR" && exec env -u DISPLAY strace -f -y -qq -s 0 -o "$TRACE" \
    -e trace=execve,clone,clone3,fork,vfork,open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,ftruncate64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat \
    "$WINE" "$WIN_EXE") >"$WORK/run.log" 2>&1
EXIT_CODE=$?
[[ -z ${KEEP_TRACE:-} ]] || cp "$TRACE" "$KEEP_TRACE"
wine_info "traced run took $(wine_elapsed "$t") s, $(wc -l <"$TRACE") trace lines"
wine_stop_server

if [[ $EXIT_CODE == 0 ]]; then
    wine_pass "the program exited with 0"
else
    wine_fail "the program exited with $EXIT_CODE: $(tail -n 3 "$WORK/run.log" | tr '\n' ' ')"
fi

# ---------------------------------------------------------------- reading the trace

# One line per event, in the order of the trace: for a call that another
# process interrupted, its start is where it began and its end where it
# returned. Fields: start end pid call result path [new path]. Paths through
# wine's dosdevices/c: link are written through drive_c.
events() {
    awk '
    function norm(p) { gsub(/\/dosdevices\/c:\//, "/drive_c/", p); gsub(/\/\/+/, "/", p); sub(/\/$/, "", p); return p }
    function join(dirarg, name,    d) {
        if (name ~ /^\//) return norm(name)
        d = dirarg; sub(/^[^<]*</, "", d); sub(/>$/, "", d)
        return norm(d "/" name)
    }
    function quoted(text, n,    i, s) {   # the n-th "..." argument
        s = text
        for (i = 1; i <= n; i++) {
            if (!match(s, /"([^"\\]|\\.)*"/)) return ""
            if (i == n) return substr(s, RSTART + 1, RLENGTH - 2)
            s = substr(s, RSTART + RLENGTH)
        }
    }
    {
        pid = $1
        text = $0; sub(/^[0-9]+ +/, "", text)
        if (text ~ /^(\+\+\+|---)/) next
        if (text ~ /<unfinished \.\.\.>$/) { sub(/ *<unfinished \.\.\.>$/, "", text); pending[pid] = text; began[pid] = NR; next }
        start = NR
        if (text ~ /^<\.\.\. [a-z0-9_]+ resumed>/) {
            sub(/^<\.\.\. [a-z0-9_]+ resumed> */, "", text)
            text = pending[pid] text; start = began[pid]; delete pending[pid]
        }
        if (!match(text, /^[a-z0-9_]+\(/)) next
        call = substr(text, 1, RLENGTH - 1)
        result = text; sub(/^.*\) += /, "", result); sub(/ .*$/, "", result)
        if (call ~ /^(fsync|fdatasync|write|pwrite64|writev|pwritev|pwritev2|ftruncate|ftruncate64)$/) {
            # the first argument, a descriptor shown by -y as N</path>
            p = text; if (!sub(/^[a-z0-9]+\([0-9]+</, "", p)) next
            if (!match(p, />(, |\))/)) next
            p = substr(p, 1, RSTART - 1)
            if (call !~ /sync$/) call = "write"
            print start, NR, pid, call, result, norm(p)
        } else if (call == "rename") {
            print start, NR, pid, call, result, norm(quoted(text, 1)), norm(quoted(text, 2))
        } else if (call == "renameat" || call == "renameat2") {
            split(substr(text, length(call) + 2), a, ", ")
            print start, NR, pid, call, result, join(a[1], quoted(text, 1)), join(a[3], quoted(text, 2))
        } else if (call == "unlink") {
            print start, NR, pid, call, result, norm(quoted(text, 1))
        } else if (call == "unlinkat") {
            split(substr(text, length(call) + 2), a, ", ")
            print start, NR, pid, call, result, join(a[1], quoted(text, 1))
        } else if (call == "open" || call == "openat" || call == "creat") {
            if (call != "creat" && text !~ /O_WRONLY|O_RDWR|O_CREAT|O_TRUNC/) next
            r = text; if (!sub(/^.*\) += [0-9]+</, "", r)) next
            sub(/>$/, "", r)
            print start, NR, pid, "open-for-writing", 0, norm(r)
        } else if (call ~ /^(clone|clone3|fork|vfork)$/ && result ~ /^[0-9]+$/) {
            print start, NR, pid, "spawn", result, "-"
        } else if (call == "execve" && result == "0") {
            print start, NR, pid, call, result, quoted(text, 1)
        }
    }' "$TRACE"
}
events >"$WORK/events"

NDIR=$DIR # already through drive_c
LIBDIR=$NDIR/LIB
TEMP_RE="^$(sed 's/[][\.*^$/]/\\&/g' <<<"$LIBDIR")/\\.quarnel-[0-9]+-[0-9]+\\.partial\$"

# check_unit UNIT SOURCE_REMOVED(yes/no) EMPTY(yes/no): prints the problems,
# or one line "# ok: ..." naming the steps. Lines of the events file are
# ordered by where each call ended; s[] is where it began, e[] where it ended.
check_unit() {
    awk -v src="$NDIR/$1" -v dst="$LIBDIR/$1" -v lib="$LIBDIR" -v temp_re="$TEMP_RE" -v removed="$2" -v empty="$3" '
    { s[NR] = $1; e[NR] = $2; pid[NR] = $3; call[NR] = $4; ret[NR] = $5; p1[NR] = $6; p2[NR] = $7 }
    function flush(i) { return call[i] ~ /^f(data)?sync$/ && ret[i] == "0" }
    function short(p) { return substr(p, length(lib) + 2) }
    END {
        name = "LIB/" short(dst)
        unl = 0
        for (i = 1; i <= NR; i++) if (call[i] ~ /^unlink/ && p1[i] == src && ret[i] == "0") { unl = i; break }
        for (i = 1; i <= NR; i++) {
            if (call[i] == "open-for-writing" && p1[i] == dst) print name " opened for writing under its own name (pid " pid[i] ")"
            if (call[i] == "write" && p1[i] == dst) { print name " written under its own name (pid " pid[i] ")"; break }
        }
        if (removed == "yes" && !unl) { print "its source was never removed"; exit }
        if (removed == "no" && unl) { print "its read-only source was removed"; exit }
        limit = unl ? s[unl] : 1e18
        # Was any flush of the copy (under its own name, or of a temporary
        # renamed to it) over before the source was removed?
        if (unl) {
            flushed = 0
            for (i = 1; i <= NR; i++) if (flush(i) && e[i] < limit) {
                if (p1[i] == dst) flushed = 1
                for (j = 1; j <= NR && !flushed; j++)
                    if (call[j] ~ /^rename/ && ret[j] == "0" && p1[j] == p1[i] && p2[j] == dst && e[j] < limit) flushed = 1
            }
            if (!flushed) print "no flush of its copy before its source was removed"
        }
        # The last rename into place that was over before the removal began.
        ren = 0
        for (i = 1; i <= NR; i++) if (call[i] ~ /^rename/ && p2[i] == dst && ret[i] == "0" && e[i] < limit) ren = i
        if (!ren) { print "no rename into " name (unl ? " over before its source was removed" : ""); exit }
        temp = p1[ren]
        if (temp !~ temp_re) { print "renamed into place from " temp ", not from a temporary in LIB"; exit }
        # The last write to the temporary begun before the rename.
        wr = 0
        for (i = 1; i <= NR; i++) if (call[i] == "write" && p1[i] == temp && s[i] < s[ren] && (!wr || e[i] > e[wr])) wr = i
        if (!wr && empty != "yes") { print "no write to its temporary " short(temp) " was traced"; exit }
        after = wr ? e[wr] : 0
        # A flush of the temporary begun after its last write, over before the rename began.
        fl = 0
        for (i = 1; i <= NR; i++) if (flush(i) && p1[i] == temp && s[i] > after && e[i] < s[ren]) fl = i
        if (!fl) {
            for (i = 1; i <= NR; i++) if (flush(i) && p1[i] == temp && e[i] < s[ren]) fl = i
            if (fl) print "its temporary " short(temp) " was written (line " e[wr] ") after its last flush (line " e[fl] ")"
            else print "its temporary " short(temp) " was not flushed before the rename"
            exit
        }
        # A flush of LIB begun after the rename was over, over before the removal began.
        dir = 0
        for (i = 1; i <= NR; i++) if (flush(i) && p1[i] == lib && s[i] > e[ren] && e[i] < limit) { dir = i; break }
        if (!dir) { print "LIB was not flushed after the rename" (unl ? " and before the source was removed" : ""); exit }
        printf "# ok: "
        if (wr) printf "last write by pid %s (line %d), ", pid[wr], e[wr]
        printf "%s by pid %s (lines %d-%d), rename by pid %s (lines %d-%d), %s of LIB by pid %s (lines %d-%d)", call[fl], pid[fl], s[fl], e[fl], pid[ren], s[ren], e[ren], call[dir], pid[dir], s[dir], e[dir]
        if (unl) printf ", %s of the source by pid %s (line %d)", call[unl], pid[unl], s[unl]
        printf "\n"
    }' "$WORK/events"
}

for u in "${UNITS[@]}" "$READ_ONLY"; do
    removed=yes
    [[ $u != "$READ_ONLY" ]] || removed=no
    empty=no
    [[ -s $REF/$u ]] || empty=yes
    out=$(check_unit "$u" "$removed" "$empty")
    problems=$(grep -v '^# ok: ' <<<"$out")
    if [[ -z $problems && -n $out ]]; then
        wine_pass "$u: ${out#\# ok: }"
    else
        wine_fail "$u: ${problems//$'\n'/; }"
    fi
done

# Who did what: the program's process flushes, the wineserver renames and
# removes. A process is named by the last program it executed, or else by
# the process it was forked from.
awk '$4 == "execve" { n = $6; sub(/^.*\//, "", n); name[$3] = n; if (first == "") first = $3 }
     $4 == "spawn" && !($5 in name) { name[$5] = name[$3] }
     $4 ~ /^f(data)?sync$|^rename|^unlink/ && $6 ~ /\/flush(\/|$)/ { count[$3 " " $4]++ }
     END {
         for (k in count) {
             split(k, a, " ")
             printf "# pid %s (%s%s): %d %s\n", a[1], (a[1] in name ? name[a[1]] : "?"), (a[1] == first ? ", the program" : ""), count[k], a[2]
         }
     }' "$WORK/events" | sort

# ---------------------------------------------------------------- the folder afterwards

problems=''
for u in "${UNITS[@]}" "$READ_ONLY"; do
    cmp -s "$REF/$u" "$DIR/LIB/$u" 2>/dev/null || problems+="LIB/$u not whole or missing; "
done
for u in "${UNITS[@]}"; do [[ ! -e $DIR/$u ]] || problems+="$u still in the folder; "; done
[[ -e $DIR/$READ_ONLY ]] || problems+="the read-only source was removed; "
if [[ -e $DIR/LIB/$READ_ONLY && $(stat -c %a "$DIR/LIB/$READ_ONLY") == *[2367]* ]]; then
    problems+="LIB/$READ_ONLY lost the read-only attribute ($(stat -c %a "$DIR/LIB/$READ_ONLY")); "
fi
want=$(printf '%s\n' "${UNITS[@]}" "$READ_ONLY" | sort)
got=$(find "$DIR/LIB" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
[[ $got == "$want" ]] || problems+="LIB holds [$(paste -sd ' ' <<<"$got")]; "
if [[ -z $problems ]]; then
    wine_pass "afterwards every unit is whole in LIB, nothing else is there, the read-only copy kept its attribute"
else
    wine_fail "afterwards: $problems"
fi

# ---------------------------------------------------------------- the plain-copy variant

if [[ -n $PLAIN_COPY_EXE ]]; then
    wine_info "the same checks on the plain-copy variant $(basename "$PLAIN_COPY_EXE"), which must fail them:"
    KEEP_TRACE=${KEEP_TRACE:+$KEEP_TRACE.plain-copy} wine_run_control "$PLAIN_COPY_EXE"
    wine_control_ran
    wine_control_has '^PASS the program exited with 0$' || wine_problem "the variant did not run to its end with exit code 0"
    wine_control_has '^PASS afterwards every unit is whole in LIB' || wine_problem "the variant did not move every unit whole"
    for u in "${UNITS[@]}"; do
        wine_control_has "^FAIL $u: .*no flush of its copy before its source was removed" ||
            wine_problem "$u: no report that its source went before any flush of its copy"
    done
    wine_check_done "the plain-copy variant fails: its sources go with no flush of their copies before"
fi

wine_report_end
