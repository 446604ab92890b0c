#!/usr/bin/env bash
# Unit names and program names outside the ANSI code page, under the 32-bit
# wine, which honours the manifest's activeCodePage setting (UTF-8):
# - the product installs units named in several scripts whole, with exit 0
#   and the success box, and leaves no temporary;
# - the variant built without the setting (as on Windows before 10 1903)
#   keeps every unit the system's code page cannot name where it is, whole,
#   installs the others, and reports failure (exit 1, failure box);
# - started under a name of multi-byte characters, the box's title is the
#   name cut at 32 bytes between whole characters: in UTF-8 for the product,
#   and in the double-byte code page 932 for the variant under a Japanese
#   locale (LC_ALL=ja_JP.UTF-8, compiled into a private LOCPATH by
#   localedef).
#
# Usage: tests/wine/run_unicode_names.sh [EXE [VARIANT_EXE]]
#   EXE          default build/win32/quarnel-install.exe
#   VARIANT_EXE  default build/win32/quarnel-install-without-utf8.exe (cmake
#                --build --preset win32 --target quarnel-install-without-utf8)
# Environment: WINE32 (see wine_lib.sh).
#
# The runs have no display (the box returns at once); wine's relay trace
# gives the box's title and text.
#
# Output: "PASS name" / "FAIL name: reason", "# ..." information, and last
# "N passed, M failed".
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
EXE=${1:-$REPO_ROOT/build/win32/quarnel-install.exe}
VARIANT_EXE=${2:-$REPO_ROOT/build/win32/quarnel-install-without-utf8.exe}

# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"

WORK=
trap 'wine_cleanup "$WORK"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[[ -f $EXE ]] || wine_setup_failed "program not found: $EXE (build it first)"
[[ -f $VARIANT_EXE ]] || wine_setup_failed "variant not found: $VARIANT_EXE (build it first)"
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-unicode.XXXXXX")
wine_create_prefix "$WORK/prefix" keep || wine_setup_failed "$WINE_ERROR"
unset DISPLAY
wine_trace_boxes || wine_setup_failed "$WINE_ERROR"
DRIVE=$WINEPREFIX/drive_c
PROGRAMS=$DRIVE/quarnel
mkdir -p "$PROGRAMS"

# The units, by script (the names are UTF-8, as wine keeps them on disk).
LONG_NAME=$(printf '語%.0s' {1..80}).dcu # 84 characters, 244 bytes
UNITS=(
    "plain.dcu"                # ASCII
    "café.dcu"                 # Latin, also in code page 1252
    "Модуль.dcu"               # Cyrillic
    "Μονάδα.dcu"               # Greek
    "日本.dcu"                 # CJK
    "한국어.dcu"               # Hangul
    "𝔘𝔫𝔦𝔱😀.dcu"               # outside the Basic Multilingual Plane (4 bytes each)
    $'e\xcc\x81te\xcc\x81.dcu' # "été" with combining acute accents
    "$LONG_NAME"               # long in bytes, short in characters
)
# The names code page 1252 (the variant's under wine's default locale) can
# carry.
IN_1252=("plain.dcu" "café.dcu")

# fill DIR: a folder with every unit, each holding its own name.
fill() {
    local name
    mkdir -p "$1"
    for name in "${UNITS[@]}"; do
        printf 'unit %s\n' "$name" >"$1/$name"
    done
}

# run PROGRAM_PATH DIR LOG [ENV...]: runs the program (a Windows path) in DIR;
# sets RUN_EXIT, RUN_BOX (success, failure, none or the text), RUN_TITLE.
run() {
    local program=$1 dir=$2 log=$3
    shift 3
    RUN_EXIT=0
    # Wine reads host file names in the locale's character set: UTF-8 here,
    # as the names are written.
    (cd "$dir" && env LC_ALL=C.UTF-8 "$@" WINEDEBUG=-all,+relay timeout 60 "$WINE" "$program") >"$log" 2>&1 ||
        RUN_EXIT=$?
    wine_traced_box "$log" || true
    RUN_BOX=$WINE_BOX_KIND
    RUN_TITLE=$WINE_BOX_TITLE
}

# installed DIR NAME: the unit is in LIB, whole, and gone from DIR.
installed() {
    [[ -f $1/LIB/$2 && ! -e $1/$2 && $(<"$1/LIB/$2") == "unit $2" ]]
}
# kept DIR NAME: the unit is still in DIR, whole, and not in LIB.
kept() {
    [[ -f $1/$2 && ! -e $1/LIB/$2 && $(<"$1/$2") == "unit $2" ]]
}

no_debris() { # no_debris DIR EXPECTED_IN_LIB...
    local dir=$1 temps extra
    shift
    temps=$(find "$dir" -name '.quarnel-*' -printf '%f ' 2>/dev/null)
    [[ -z $temps ]] || wine_problem "temporaries left: $temps"
    extra=$(find "$dir/LIB" -mindepth 1 -printf '%f\n' | sort | comm -23 - <(printf '%s\n' "$@" | sort) | tr '\n' ' ')
    [[ -z $extra ]] || wine_problem "unexpected entries in LIB: $extra"
}

# ---------------------------------------------------------------- the names

cp "$EXE" "$PROGRAMS/quarnel-install.exe"
dir=$DRIVE/product
fill "$dir"
run 'C:\quarnel\quarnel-install.exe' "$dir" "$WORK/product.log"
for name in "${UNITS[@]}"; do
    installed "$dir" "$name" || wine_problem "$name not installed whole"
done
[[ $RUN_EXIT == 0 && $RUN_BOX == success ]] || wine_problem "exit $RUN_EXIT, box $RUN_BOX"
no_debris "$dir" "${UNITS[@]}"
wine_info "installed by the product: ${UNITS[*]:0:8} and 80 × 語 .dcu"
wine_check_done names_in_every_script

cp "$VARIANT_EXE" "$PROGRAMS/quarnel-install-without-utf8.exe"
dir=$DRIVE/variant
fill "$dir"
run 'C:\quarnel\quarnel-install-without-utf8.exe' "$dir" "$WORK/variant.log"
kept_names=()
for name in "${UNITS[@]}"; do
    if [[ " ${IN_1252[*]} " == *" $name "* ]]; then
        installed "$dir" "$name" || wine_problem "$name (code page 1252) not installed whole"
    else
        kept "$dir" "$name" || wine_problem "$name not kept whole in place"
        kept_names+=("$name")
    fi
done
[[ $RUN_EXIT == 1 && $RUN_BOX == failure ]] || wine_problem "exit $RUN_EXIT, box $RUN_BOX"
no_debris "$dir" "${IN_1252[@]}"
wine_info "kept by the variant without the setting: ${#kept_names[@]} units"
wine_check_done without_the_setting_names_are_kept_and_failure_reported

# ---------------------------------------------------------------- the titles

# expected_title CODEC NAME: the title for "C:\quarnel\NAME" as the program is
# started (in double quotes), worked out in code page CODEC: whole characters
# while they fit in 32 bytes, then one space and one double quote trimmed.
expected_title() {
    /usr/bin/python3 -c '
import sys
codec, name = sys.argv[1], sys.argv[2]
out = b""
for c in name + "\"":
    b = c.encode(codec)
    if len(out) + len(b) > 32:
        break
    out += b
if out.endswith(b" "):
    out = out[:-1]
if out.endswith(b"\""):
    out = out[:-1]
sys.stdout.buffer.write(out or b"Error")
' "$1" "$2"
}

# check_title NAME EXE CODEC [ENV...]: the program copied under NAME shows the
# expected title.
check_title() {
    local name=$1 exe=$2 codec=$3 expected shown
    shift 3
    cp "$exe" "$PROGRAMS/$name"
    dir=$DRIVE/title-$RANDOM
    mkdir -p "$dir"
    run "C:\\quarnel\\$name" "$dir" "$WORK/title.log" "$@"
    expected=$(expected_title "$codec" "$name")
    shown=$(iconv -f "$codec" -t UTF-8 <<<"$RUN_TITLE" 2>/dev/null) || shown="(not $codec: $(od -An -tx1 <<<"$RUN_TITLE"))"
    [[ $RUN_BOX == success && $RUN_EXIT == 0 ]] || wine_problem "exit $RUN_EXIT, box $RUN_BOX"
    [[ $RUN_TITLE == "$expected" ]] ||
        wine_problem "title '$shown', expected '$(iconv -f "$codec" -t UTF-8 <<<"$expected")'"
    wine_info "$name in $codec: title '$shown' (${#RUN_TITLE} bytes)"
}

# UTF-8, the product: characters of 3 bytes after one of 1, of 4 bytes after
# one of 1, of 2 bytes after one of 1, and a name that fits whole.
check_title "aインストーラー日本語のプログラム.exe" "$EXE" UTF-8
wine_check_done title_cut_at_whole_characters_3_bytes
check_title "a😀😀😀😀😀😀😀😀.exe" "$EXE" UTF-8
wine_check_done title_cut_at_whole_characters_4_bytes
check_title "aУстановщикбиблиотеки.exe" "$EXE" UTF-8
wine_check_done title_cut_at_whole_characters_2_bytes
check_title "日本語.exe" "$EXE" UTF-8
wine_check_done title_that_fits_whole

# Code page 932 (Shift JIS), the variant under a Japanese locale: characters
# of 2 bytes after one of 1 byte, so a cut at 32 bytes would split one.
if LOCALES=$WORK/locales && mkdir -p "$LOCALES" &&
    localedef -i ja_JP -f UTF-8 "$LOCALES/ja_JP.UTF-8" >"$WORK/localedef.log" 2>&1; then
    check_title "aインストーラー日本語のプログラム.exe" "$VARIANT_EXE" CP932 LOCPATH="$LOCALES" LC_ALL=ja_JP.UTF-8
    wine_check_done title_cut_at_whole_characters_double_byte_code_page
else
    wine_fail "setup: localedef could not compile ja_JP.UTF-8 (apt-get install locales): $(tail -n 2 "$WORK/localedef.log")"
fi

wine_report_end
