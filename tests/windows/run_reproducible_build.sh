#!/usr/bin/env bash
# Reproducible build: the product (preset win32) built from the same sources in
# two different folders, in two different seconds, must be the same bytes.
#
# Each folder is a clone of this checkout at its commit, with the checkout's
# tracked files as they are now laid over it, and gets its own build folder.
# Both builds take the PE time stamp by default (the last commit's time);
# neither folder may appear in the program. A third build with
# SOURCE_DATE_EPOCH set must carry that time stamp instead.
#
# Usage: tests/windows/run_reproducible_build.sh [WORK_DIR]
#   WORK_DIR  where the two copies go (default: a temporary folder, removed at
#             the end)
# Output: "PASS name" / "FAIL name: reason", "# ..." information, last
# "N passed, M failed". Exit status 0 only if every check passed.
set -uo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
unset SOURCE_DATE_EPOCH

work=${1:-}
if [[ -z $work ]]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-repro.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
passed=0
failed=0
pass() {
  echo "PASS $*"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL $*"
  failed=$((failed + 1))
}
finish() {
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit
}
start=$SECONDS

commit=$(git -C "$root" rev-parse HEAD) || {
  fail "setup: $root is not a git checkout"
  finish
}
commit_time=$(git -C "$root" log -1 --format=%ct)

# copy DIR: the checkout at its commit in DIR, its tracked files as they are now
# on top.
copy() {
  git clone -q --shared --no-checkout "$root" "$1" &&
    git -C "$1" checkout -q --detach "$commit" &&
    (cd "$root" && git ls-files -z | tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$1"
}
# build DIR [BUILD_DIR]: configures the preset win32 afresh and builds the product.
build() {
  local source=$1 binary=${2:-$1/build/win32}
  rm -rf "$binary"
  (cd "$source" && cmake --preset win32 -B "$binary" >"$work/configure.log" 2>&1 &&
    cmake --build "$binary" --target quarnel-install -j"$(nproc)" >"$work/build.log" 2>&1)
}

# Folders of different names and depths.
first=$work/one/quarnel
second=$work/the-second-folder/somewhere/else/q
mkdir -p "$(dirname "$first")" "$(dirname "$second")"
if ! copy "$first" || ! copy "$second"; then
  fail "setup: could not copy the checkout"
  finish
fi

t=$SECONDS
build "$first" || {
  fail "setup: the first build failed: $(tail -n 5 "$work/build.log" "$work/configure.log")"
  finish
}
first_time=$EPOCHREALTIME
echo "# first build in $((SECONDS - t)) s in $first"
# At least a second later, by the clock.
while [[ ${EPOCHREALTIME%.*} -le $((${first_time%.*} + 1)) ]]; do sleep 0.2; done
t=$SECONDS
build "$second" || {
  fail "setup: the second build failed: $(tail -n 5 "$work/build.log" "$work/configure.log")"
  finish
}
echo "# second build in $((SECONDS - t)) s in $second, $(awk -v a="$first_time" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}') s after the first ended"

a=$first/build/win32/quarnel-install.exe
b=$second/build/win32/quarnel-install.exe
echo "# $(sha256sum "$a" | cut -d' ' -f1) $(stat -c %s "$a") B"
echo "# $(sha256sum "$b" | cut -d' ' -f1) $(stat -c %s "$b") B"
if cmp "$a" "$b" >"$work/cmp.log" 2>&1; then
  pass "the two builds are the same bytes"
else
  fail "the two builds are the same bytes: $(cmp -l "$a" "$b" 2>/dev/null | wc -l) bytes differ, first: $(head -c 200 "$work/cmp.log")"
fi

stamp() { /usr/bin/python3 -c 'import sys, pefile; print(pefile.PE(sys.argv[1], fast_load=True).FILE_HEADER.TimeDateStamp)' "$1"; }
if [[ $(stamp "$a") == "$commit_time" && $(stamp "$b") == "$commit_time" ]]; then
  pass "the time stamp is the last commit's time ($commit_time)"
else
  fail "the time stamp is the last commit's time ($commit_time): $(stamp "$a"), $(stamp "$b")"
fi

# A folder's name in bytes or as UTF-16, in either program.
embedded=$(/usr/bin/python3 - "$a" "$b" -- "$first" "$second" "$work" <<'EOF'
import sys
split = sys.argv.index("--")
for exe in sys.argv[1:split]:
    data = open(exe, "rb").read()
    for folder in sys.argv[split + 1:]:
        if folder.encode() in data or folder.encode("utf-16-le") in data:
            print(f"{folder} in {exe}")
EOF
)
if [[ -z $embedded ]]; then
  pass "neither folder appears in the programs"
else
  fail "neither folder appears in the programs: $(tr '\n' ';' <<<"$embedded")"
fi

# SOURCE_DATE_EPOCH, when set, is the time stamp.
epoch=$((commit_time - 86400 * 365))
if SOURCE_DATE_EPOCH=$epoch build "$first" "$first/build/epoch" &&
  [[ $(stamp "$first/build/epoch/quarnel-install.exe") == "$epoch" ]]; then
  pass "SOURCE_DATE_EPOCH=$epoch is the time stamp when set"
else
  fail "SOURCE_DATE_EPOCH=$epoch is the time stamp when set: $(stamp "$first/build/epoch/quarnel-install.exe" 2>&1)"
fi
echo "# total $((SECONDS - start)) s"
finish
