#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset) and runs each for a bounded time
# on a copy of its seed corpus: fuzz/run.sh [seconds per target, default 20].
# Exits non-zero when a target finds a crash; its input is then kept in the
# temporary directory named in the output. Nothing is written into the tree
# apart from build/fuzz.
set -euo pipefail

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [seconds per target]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
targets=(fuzz_caption fuzz_wildcard)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel --target "${targets[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/quarnel-fuzz.XXXXXX")"

# Runs one target on a copy of its seeds; its exit status goes into its
# folder.
fuzz() {
  local target="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # The fuzzer adds what it finds to its first corpus directory: a copy, so
  # the checked-in seeds stay as they are.
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  local status=0
  # From inside the temporary directory, so that any file libFuzzer writes on
  # its own lands there too.
  (cd "$dir" && "$root/build/fuzz/fuzz/$target" \
      -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" corpus >"$dir/log" 2>&1) || status=$?
  echo "$status" >"$dir/status"
}

# The targets side by side, each on a processor of its own where there are
# enough: each still gets its whole time.
for target in "${targets[@]}"; do
  fuzz "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  dir="$work/$target"
  status="$(cat "$dir/status" 2>/dev/null || echo 1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)"
  found="$(find "$dir/artifacts" -type f | head -n 1)"
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=1
    echo "$target: FAILED (exit $status) after ${runs:-?} runs" >&2
    tail -n 40 "$dir/log" >&2
    [ -n "$found" ] && echo "$target: input kept in $found" >&2
  else
    echo "$target: ${runs:-?} runs in ${seconds} s (${rate:-?} per second), corpus $(find "$dir/corpus" -type f | wc -l) inputs"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz: logs and inputs in $work" >&2
  exit 1
fi
rm -rf "$work"
