#!/usr/bin/env bash
# Times the installer moving files into LIB against cp then rm, mv, and cp
# then sync then rm, each on a fresh copy of the same files, and records the
# installer's peak memory. Prints the table; a full run also writes it to
# bench/RESULTS.md with the machine it ran on.
#
#   bench/run.sh            100, 1000 and 10000 files of 1 KiB, 3 of 100 MiB
#   bench/run.sh --quick    100 and 1000 files of 1 KiB, 3 of 16 MiB, fewer repeats
#
# The files live in a folder under $TMPDIR (or /tmp), removed at the end.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y time >/dev/null
  else
    echo "needs /usr/bin/time (Debian package time)" >&2
    exit 1
  fi
fi

# The host build, configured when it never was; building is a no-op when it
# is up to date.
if [ ! -f "$root/build/host/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset host >/dev/null)
fi
(cd "$root" && cmake --build --preset host -j"$(nproc)" --target quarnel-install >/dev/null)
program="$root/build/host/quarnel-install"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/quarnel-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

if [ "$quick" = 1 ]; then
  small_counts=(100 1000)
  small_repeats=3
  big_count=3
  big_mib=16
  big_repeats=1
else
  small_counts=(100 1000 10000)
  small_repeats=5
  big_count=3
  big_mib=100
  big_repeats=3
fi

now_ns() { date +%s%N; }

median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The ways of moving every *.dcu of the current folder into LIB.
move_with() {
  case "$1" in
    program) /usr/bin/time -f %M -o "$scratch/rss" "$program" >/dev/null ;;
    cp_rm) mkdir LIB && cp -- *.dcu LIB/ && rm -- *.dcu ;;
    mv) mkdir LIB && mv -- *.dcu LIB/ ;;
    cp_sync_rm) mkdir LIB && cp -- *.dcu LIB/ && sync && rm -- *.dcu ;;
  esac
}

# Times one way on fresh copies of the template; prints the median seconds.
# The program's peak RSS values go to $scratch/rss_all.
measure() {
  local template="$1" how="$2" repeats="$3" times=()
  : >"$scratch/rss_all"
  for _ in $(seq "$repeats"); do
    rm -rf "$scratch/run"
    cp -a "$template" "$scratch/run"
    sync
    local start end
    start=$(now_ns)
    (cd "$scratch/run" && move_with "$how")
    end=$(now_ns)
    if [ "$how" = program ]; then
      cat "$scratch/rss" >>"$scratch/rss_all"
      [ -z "$(find "$scratch/run" -maxdepth 1 -name '*.dcu' -print -quit)" ] || { echo "the program left files behind" >&2; exit 1; }
    fi
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", (e - s) / 1e9 }')")
  done
  rm -rf "$scratch/run"
  printf '%s\n' "${times[@]}" | median
}

rows=()
run_set() {
  local label="$1" count="$2" repeats="$3" template="$4"
  echo "measuring $label ($repeats runs each)" >&2
  local program_s cp_rm_s mv_s cp_sync_rm_s rss
  program_s=$(measure "$template" program "$repeats")
  rss=$(median <"$scratch/rss_all")
  cp_rm_s=$(measure "$template" cp_rm "$repeats")
  mv_s=$(measure "$template" mv "$repeats")
  cp_sync_rm_s=$(measure "$template" cp_sync_rm "$repeats")
  rows+=("$(awk -v l="$label" -v n="$count" -v p="$program_s" -v c="$cp_rm_s" -v m="$mv_s" -v s="$cp_sync_rm_s" -v r="$rss" 'BEGIN {
    printf "| %s | %.3f | %.3f (%.1f×) | %.3f (%.1f×) | %.3f (%.1f×) | %d | %.3f | %.3f |",
      l, p, c, p / c, m, p / m, s, p / s, r, (p - c) / n * 1000, (p - m) / n * 1000 }')")
}

for count in "${small_counts[@]}"; do
  template="$scratch/small-$count"
  mkdir "$template"
  # One stream cut into 1 KiB files: far quicker than a process per file.
  head -c $((count * 1024)) /dev/urandom | (cd "$template" && split -b 1024 -a 5 -d --additional-suffix=.dcu - unit)
  run_set "$count × 1 KiB" "$count" "$small_repeats" "$template"
  rm -rf "$template"
done

template="$scratch/big"
mkdir "$template"
for i in $(seq "$big_count"); do
  head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$template/big$i.dcu"
done
run_set "$big_count × $big_mib MiB" "$big_count" "$big_repeats" "$template"
rm -rf "$template"

fs_type=$(df --output=fstype "$scratch" | tail -n 1)
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
table=$(
  cat <<TABLE
| files | program (s) | cp, rm (s) | mv (s) | cp, sync, rm (s) | program peak RSS (KiB) | program − cp, rm per file (ms) | program − mv per file (ms) |
|---|---|---|---|---|---|---|---|
$(printf '%s\n' "${rows[@]}")
TABLE
)

echo
echo "$table"

if [ "$quick" = 1 ]; then
  echo
  echo "(quick run: bench/RESULTS.md left as it is)"
  exit 0
fi

cat >"$root/bench/RESULTS.md" <<RESULTS
# Installer benchmark

Written by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC').

- machine: $(nproc) processors, ${cpu:-unknown CPU}, Linux $(uname -r)
- temporary folder: ${TMPDIR:-/tmp}, file system $fs_type
- program: \`build/host/quarnel-install\` (host preset, RelWithDebInfo)

Each time is the median of $small_repeats runs ($big_repeats for the large files), each on a
fresh copy of the same files with the page cache flushed (\`sync\`) before it
starts. In brackets: how many times longer the program takes than that way.
Peak RSS is the median of the program's runs (\`/usr/bin/time -f %M\`).

$table

## Reading it

- \`mv\` within one file system renames: no data is copied and nothing is
  flushed, so it is the floor. \`cp, rm\` copies the same data and removes the
  same sources as the program but leaves the copies in the page cache.
- The program writes each copy to a temporary, \`fsync\`s it, renames it into
  place and \`fsync\`s LIB, before it deletes the source. "program − cp, rm per
  file" is therefore the price of those two flushes per file: the cost of a
  copy that is on stable storage before its source goes. "program − mv per
  file" adds the copying itself.
- \`cp, sync, rm\` flushes once for the whole set instead of once per file: the
  cheapest way to the same guarantee for the set as a whole, but without the
  guarantee per file that lets a crash part way lose nothing.
- The program reads the folder as it goes and holds one name at a time, so
  its peak RSS does not grow with the number of files; what differences there
  are between rows are the C library's and the kernel's, not the program's.
RESULTS
echo
echo "written to bench/RESULTS.md"
