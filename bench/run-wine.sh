#!/usr/bin/env bash
# Times the 32-bit Windows program under the 32-bit wine: its copy (a
# temporary flushed and moved into place, LIB flushed) against the same
# program with the plain CopyFileA (quarnel-install-plaincopy.exe, built for
# this and the tests only). Prints the table; a full run also writes it to
# bench/RESULTS-wine.md with the machine it ran on.
#
#   bench/run-wine.sh          100 and 1000 files of 1 KiB, 3 of 32 MiB
#   bench/run-wine.sh --quick  100 files of 1 KiB, 3 of 8 MiB, fewer repeats
#
# The runs have no display, so the message box returns at once and the time
# is the program's work alone; the prefix's wineserver stays up throughout.
# The time per unit is a run's time less that of a run on an empty folder
# (starting and ending the program under wine), divided by the number of
# units. Each time is the median of its runs, each on a fresh copy of the
# same files with the page cache flushed (sync) first.
# Environment: WINE32 (the 32-bit loader).
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

if [ "$quick" = 1 ]; then
  small_counts=(100)
  big_mib=8
  repeats=3
else
  small_counts=(100 1000)
  big_mib=32
  repeats=5
fi
big_count=3

(cd "$root" && { [ -f build/win32/CMakeCache.txt ] || cmake --preset win32 >/dev/null; } &&
  cmake --build --preset win32 -j2 --target quarnel-install quarnel-install-plaincopy >/dev/null)

# shellcheck source=tests/wine/wine_lib.sh
source "$root/tests/wine/wine_lib.sh"
wine_select_loader "$root/build/win32/quarnel-install.exe" || { echo "$WINE_ERROR" >&2; exit 1; }
WORK="$(mktemp -d "${TMPDIR:-/tmp}/quarnel-bench-wine-XXXXXX")"
trap 'wine_cleanup "$WORK"' EXIT
wine_create_prefix "$WORK/prefix" keep || { echo "$WINE_ERROR" >&2; exit 1; }
unset DISPLAY

for exe in quarnel-install.exe quarnel-install-plaincopy.exe; do
  wine_install_program "$root/build/win32/$exe" || { echo "$WINE_ERROR" >&2; exit 1; }
done
run_dir="$WINEPREFIX/drive_c/run"

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
now_ns() { date +%s%N; }
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure TEMPLATE EXE: the median seconds of the program on fresh copies.
measure() {
  local template="$1" exe="$2" times=() start end
  for _ in $(seq "$repeats"); do
    rm -rf "$run_dir"
    cp -a "$template" "$run_dir"
    sync
    start=$(now_ns)
    (cd "$run_dir" && "$WINE" "C:\\quarnel\\$exe" >/dev/null 2>&1) || { echo "$exe failed in $template" >&2; exit 1; }
    end=$(now_ns)
    [ -z "$(find "$run_dir" -maxdepth 1 -iname '*.dcu' -print -quit)" ] || { echo "$exe left files behind" >&2; exit 1; }
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }')")
  done
  rm -rf "$run_dir"
  printf '%s\n' "${times[@]}" | median
}

mkdir "$WORK/empty"
echo "measuring an empty folder ($repeats runs each)" >&2
empty_flushed=$(measure "$WORK/empty" quarnel-install.exe)
empty_plain=$(measure "$WORK/empty" quarnel-install-plaincopy.exe)

rows=()
run_set() {
  local label="$1" count="$2" template="$3" flushed plain
  echo "measuring $label ($repeats runs each)" >&2
  flushed=$(measure "$template" quarnel-install.exe)
  plain=$(measure "$template" quarnel-install-plaincopy.exe)
  rows+=("$(awk -v l="$label" -v n="$count" -v f="$flushed" -v p="$plain" -v ef="$empty_flushed" -v ep="$empty_plain" 'BEGIN {
    fu = (f - ef) / n * 1000; pu = (p - ep) / n * 1000
    printf "| %s | %.3f | %.3f | %.2f | %.2f | %.2f |", l, f, p, fu, pu, fu - pu }')")
}

for count in "${small_counts[@]}"; do
  template="$WORK/small-$count"
  mkdir "$template"
  head -c $((count * 1024)) /dev/urandom | (cd "$template" && split -b 1024 -a 5 -d --additional-suffix=.dcu - unit)
  run_set "$count × 1 KiB" "$count" "$template"
  rm -rf "$template"
done
template="$WORK/big"
mkdir "$template"
for i in $(seq "$big_count"); do
  head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$template/big$i.dcu"
done
run_set "$big_count × $big_mib MiB" "$big_count" "$template"

fs_type=$(df --output=fstype "$WORK" | tail -n 1)
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
table=$(
  cat <<TABLE
| files | flushed copy (s) | plain CopyFileA (s) | flushed, per unit (ms) | plain, per unit (ms) | price of the flushes, per unit (ms) |
|---|---|---|---|---|---|
$(printf '%s\n' "${rows[@]}")
TABLE
)
echo
echo "empty folder: $empty_flushed s (flushed copy), $empty_plain s (plain CopyFileA)"
echo
echo "$table"

if [ "$quick" = 1 ]; then
  echo
  echo "(quick run: bench/RESULTS-wine.md left as it is)"
  exit 0
fi

cat >"$root/bench/RESULTS-wine.md" <<RESULTS
# Installer benchmark under wine

Written by \`bench/run-wine.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC').

- machine: $(nproc) processors, ${cpu:-unknown CPU}, Linux $(uname -r)
- temporary folder: ${TMPDIR:-/tmp}, file system $fs_type
- load average when it started (1, 5, 15 min): $load_at_start; other work on the
  machine changes the figures from run to run
- wine: $("$WINE" --version 2>/dev/null), 32-bit prefix, no display (the message box returns at once)
- programs: \`build/win32/quarnel-install.exe\` and the plain-copy variant
  \`build/win32/quarnel-install-plaincopy.exe\` (win32 preset, MinSizeRel)

Each time is the median of $repeats runs, each on a fresh copy of the same files
with the page cache flushed (\`sync\`) before it starts. A run on an empty
folder took $empty_flushed s (flushed copy) and $empty_plain s (plain CopyFileA): wine
starting and ending the program. "Per unit" is a run's time less that, over
the number of files.

$table

## Reading it

- The plain CopyFileA writes each file straight into LIB and flushes nothing:
  a kill part way leaves a part of a file under its own name, and a power
  loss after the source's removal can lose the file.
- The program's copy writes a temporary, flushes it (FlushFileBuffers, an
  fsync under wine), renames it into place (wine's wineserver does the
  rename) and flushes LIB, before the source is removed. The last column is
  the price of those two flushes and the extra calls, per file.
RESULTS
echo
echo "written to bench/RESULTS-wine.md"
