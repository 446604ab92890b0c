#!/usr/bin/env bash
# Traces the 32-bit Windows installer under the 32-bit wine and checks, unit
# by unit, that its copy was on stable storage before its source was removed.
#
# Usage: tests/wine/run_flush_order.sh [EXE]
#   EXE  default build/win32/quarnel-install.exe (relative to the repo root)
# Environment: WINE32 (32-bit loader, see wine_lib.sh), KEEP_TRACE (a file to
# copy the trace to).
#
# Under wine the program's own process writes and flushes (fsync) its files,
# while the wineserver renames and removes them on its requests; so the
# prefix's wineserver is stopped first and the run starts a fresh one under
# the same `strace -f`. The program runs without a display: its message box
# then returns at once, and nothing else changes.
#
# For every unit the trace must show, in this order:
#   1. an fsync or fdatasync (returning 0) of a temporary LIB/.quarnel-<pid>-<n>.partial,
#   2. the rename of that temporary to LIB/<unit>,
#   3. an fsync of the folder LIB,
#   4. the removal (unlink) of the unit's source;
# and no file under a unit's name in LIB may be opened for writing. A
# read-only unit is flushed and renamed the same way; its source cannot be
# removed and stays, and its copy in LIB keeps the read-only attribute.
# One unit replaces an older file of its name in LIB.
#
# Output: "PASS ..." / "FAIL ...: reason" per unit and check, "# ..."
# information, and last "N passed, M failed".
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
EXE=${1:-$REPO_ROOT/build/win32/quarnel-install.exe}

# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"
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
(cd "$DIR" && exec env -u DISPLAY strace -f -y -qq -o "$TRACE" \
    -e trace=execve,clone,clone3,fork,vfork,open,openat,creat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat \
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
        if (call == "fsync" || call == "fdatasync") {
            p = text; sub(/^[a-z]+\([0-9]+</, "", p); sub(/>\).*$/, "", p)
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

# check_unit UNIT SOURCE_REMOVED(yes/no): prints the problems, or nothing.
check_unit() {
    awk -v src="$NDIR/$1" -v dst="$LIBDIR/$1" -v lib="$LIBDIR" -v temp_re="$TEMP_RE" -v removed="$2" '
    { s[NR] = $1; e[NR] = $2; pid[NR] = $3; call[NR] = $4; ret[NR] = $5; p1[NR] = $6; p2[NR] = $7 }
    END {
        unl = 0
        for (i = 1; i <= NR; i++) if (call[i] ~ /^unlink/ && p1[i] == src && ret[i] == "0") { unl = i; break }
        for (i = 1; i <= NR; i++) if (call[i] == "open-for-writing" && p1[i] == dst)
            print "LIB/" substr(dst, length(lib) + 2) " opened for writing under its own name (pid " pid[i] ")"
        if (removed == "yes" && !unl) { print "its source was never removed"; exit }
        if (removed == "no" && unl) { print "its read-only source was removed"; exit }
        limit = unl ? s[unl] : 1e18
        ren = 0
        for (i = 1; i <= NR; i++) if (call[i] ~ /^rename/ && p2[i] == dst && ret[i] == "0" && s[i] < limit) ren = i
        if (!ren) { print "no rename into LIB/" substr(dst, length(lib) + 2) (unl ? " before its source was removed" : ""); exit }
        temp = p1[ren]
        if (temp !~ temp_re) { print "renamed into place from " temp ", not from a temporary in LIB"; exit }
        fl = 0
        for (i = 1; i <= NR; i++) if (call[i] ~ /^f(data)?sync$/ && p1[i] == temp && ret[i] == "0" && e[i] < s[ren]) fl = i
        if (!fl) { print "its temporary " substr(temp, length(lib) + 2) " was not flushed before the rename"; exit }
        dir = 0
        for (i = 1; i <= NR; i++) if (call[i] ~ /^f(data)?sync$/ && p1[i] == lib && ret[i] == "0" && s[i] > e[ren] && e[i] < limit) { dir = i; break }
        if (!dir) { print "LIB was not flushed after the rename" (unl ? " and before the source was removed" : ""); exit }
        printf "# ok: %s by pid %s (line %d), rename by pid %s (line %d), %s of LIB by pid %s (line %d)", call[fl], pid[fl], e[fl], pid[ren], s[ren], call[dir], pid[dir], e[dir]
        if (unl) printf ", %s of the source by pid %s (line %d)", call[unl], pid[unl], s[unl]
        printf "\n"
    }' "$WORK/events"
}

for u in "${UNITS[@]}" "$READ_ONLY"; do
    removed=yes
    [[ $u != "$READ_ONLY" ]] || removed=no
    out=$(check_unit "$u" "$removed")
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

wine_report_end
