#!/usr/bin/env bash
# The release, signed: scripts/release --sign with a throw-away self-signed
# code-signing certificate made here with openssl, then
#   - osslsigncode verify accepts the signature against that certificate, and
#     refuses it against another one;
#   - the signed program passes the static checks as released (no symbol
#     table, the symbols in the file beside it, an Authenticode signature),
#     and the unsigned one fails the signature check;
#   - dist/SHA256SUMS matches the files;
#   - the signed program installs a folder under the 32-bit wine: its box
#     with its title and text, exit code 0, the unit in LIB;
#   - changing one byte anywhere the signature covers (the headers, the code,
#     the resources) breaks it.
#
# Usage: tests/wine/run_release_test.sh [WORK_DIR]
#   WORK_DIR  where the certificate, the release and the prefix go (default: a
#             temporary folder, removed at the end)
# Needs (Debian): openssl, osslsigncode, python3-pefile, the mingw-w64 i686
# compiler, wine32:i386, xvfb, xdotool.
#
# Output: "PASS name" / "FAIL name: reason" per check, "# ..." information,
# last "N passed, M failed". Exit status 0 only if every check passed.
set -uo pipefail
export LC_ALL=C

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/wine/wine_lib.sh
source "$REPO_ROOT/tests/wine/wine_lib.sh"

WORK=${1:-}
KEEP_WORK=yes
if [[ -z $WORK ]]; then
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-release.XXXXXX")
    KEEP_WORK=
fi
mkdir -p "$WORK"
trap 'if [[ -n $KEEP_WORK ]]; then wine_stop; else wine_cleanup "$WORK"; fi' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

DIST=$WORK/dist
EXE=$DIST/quarnel-install.exe
SYMBOLS=$DIST/quarnel-install.exe.debug

# ---------------------------------------------------------------- a throw-away certificate

t=$EPOCHREALTIME
certificate() { # NAME: NAME.key, NAME.pem, a code-signing certificate for one day
    openssl req -x509 -newkey rsa:3072 -sha256 -days 1 -nodes -keyout "$WORK/$1.key" -out "$WORK/$1.pem" \
        -subj "/CN=Quarnel throw-away $1" -addext "keyUsage=critical,digitalSignature" \
        -addext "extendedKeyUsage=codeSigning" -addext "basicConstraints=critical,CA:FALSE" \
        >>"$WORK/openssl.log" 2>&1
}
certificate signer || wine_setup_failed "openssl could not make a certificate: $(tail -n 3 "$WORK/openssl.log")"
certificate stranger || wine_setup_failed "openssl could not make a second certificate"
head -c 24 /dev/urandom | base64 >"$WORK/password"
openssl pkcs12 -export -inkey "$WORK/signer.key" -in "$WORK/signer.pem" -passout "file:$WORK/password" \
    -out "$WORK/signer.pfx" >>"$WORK/openssl.log" 2>&1 ||
    wine_setup_failed "openssl could not write the PKCS#12 file"
wine_info "certificates made in $(wine_elapsed "$t") s"

# ---------------------------------------------------------------- the release

t=$EPOCHREALTIME
if "$REPO_ROOT/scripts/release" --sign "$WORK/signer.pfx" --password-file "$WORK/password" --out "$DIST" \
    >"$WORK/release.log" 2>&1; then
    wine_pass "scripts/release --sign builds, checks and signs the program"
else
    sed 's/^/# /' "$WORK/release.log" | tail -n 40
    wine_fail "scripts/release --sign builds, checks and signs the program: it failed"
fi
wine_info "release in $(wine_elapsed "$t") s: $(cd "$DIST" 2>/dev/null && ls -l | awk 'NR > 1 {printf "%s %s B; ", $9, $5}')"
[[ -f $EXE ]] || wine_setup_failed "no released program in $DIST"

# ---------------------------------------------------------------- the signature

verify() { # CA FILE: osslsigncode's verdict on FILE against the certificate CA
    osslsigncode verify -in "$2" -CAfile "$WORK/$1.pem" >"$WORK/verify.log" 2>&1 &&
        grep -qx 'Signature verification: ok' "$WORK/verify.log"
}
if verify signer "$EXE"; then
    wine_info "osslsigncode verify: $(grep -E '^(Signature verification|Number of verified|Message digest algorithm  )' \
        "$WORK/verify.log" | tr '\n' ';')"
    wine_pass "osslsigncode verify accepts the signature against the signing certificate"
else
    sed 's/^/# /' "$WORK/verify.log" | tail -n 20
    wine_fail "osslsigncode verify accepts the signature against the signing certificate: refused"
fi
if verify stranger "$EXE"; then
    wine_fail "osslsigncode verify refuses the signature against another certificate: accepted"
else
    wine_pass "osslsigncode verify refuses the signature against another certificate"
fi

# One byte changed in what the signature covers: the PE header's time stamp,
# a byte of code, a byte of the manifest.
byte_offsets() {
    /usr/bin/python3 - "$EXE" <<'EOF'
import sys, pefile
pe = pefile.PE(sys.argv[1])
text = next(s for s in pe.sections if s.Name.startswith(b".text"))
rsrc = next(s for s in pe.sections if s.Name.startswith(b".rsrc"))
print("header", pe.FILE_HEADER.get_file_offset() + 4)
print("code", text.PointerToRawData + text.SizeOfRawData // 2)
print("resources", rsrc.PointerToRawData + rsrc.SizeOfRawData // 2)
EOF
}
offsets=$(byte_offsets) || wine_setup_failed "pefile could not read $EXE"
while read -r where offset; do
    cp "$EXE" "$WORK/changed.exe"
    old=$(od -An -tu1 -j"$offset" -N1 "$EXE" | tr -d ' ')
    printf "$(printf '\\%03o' $(((old + 1) % 256)))" | dd of="$WORK/changed.exe" bs=1 seek="$offset" conv=notrunc 2>/dev/null
    if cmp -s "$EXE" "$WORK/changed.exe"; then
        wine_fail "one byte changed in the $where breaks the signature: the byte did not change"
    elif verify signer "$WORK/changed.exe"; then
        wine_fail "one byte changed in the $where breaks the signature: still accepted"
    else
        wine_pass "one byte changed in the $where (offset $offset) breaks the signature"
    fi
done <<<"$offsets"

# ---------------------------------------------------------------- static checks, sums

if /usr/bin/python3 "$REPO_ROOT/tests/windows/check_pe.py" "$EXE" --symbols "$SYMBOLS" --stripped --signed \
    --timestamp "${SOURCE_DATE_EPOCH:-$(git -C "$REPO_ROOT" log -1 --format=%ct)}" >"$WORK/check.log" 2>&1; then
    wine_pass "the signed program passes the static checks ($(tail -n 1 "$WORK/check.log"))"
else
    grep -E '^FAIL' "$WORK/check.log" | sed 's/^/# /'
    wine_fail "the signed program passes the static checks: $(tail -n 1 "$WORK/check.log")"
fi
unsigned=$REPO_ROOT/build/release/quarnel-install-stripped.exe
/usr/bin/python3 "$REPO_ROOT/tests/windows/check_pe.py" "$unsigned" --symbols "$SYMBOLS" --stripped --signed \
    >"$WORK/check-unsigned.log" 2>&1
if grep -qx 'FAIL Authenticode signature (SHA-256) in the certificate table' "$WORK/check-unsigned.log"; then
    wine_pass "the same program unsigned fails the signature check"
else
    wine_fail "the same program unsigned fails the signature check: $(grep -i authenticode "$WORK/check-unsigned.log")"
fi
if (cd "$DIST" && sha256sum --quiet -c SHA256SUMS) >"$WORK/sums.log" 2>&1 &&
    [[ $(awk '{print $2}' "$DIST/SHA256SUMS" | tr '\n' ' ') == 'quarnel-install.exe quarnel-install.exe.debug ' ]]; then
    wine_pass "SHA256SUMS holds the program and its symbols, and matches them"
else
    wine_fail "SHA256SUMS holds the program and its symbols, and matches them: $(cat "$DIST/SHA256SUMS" "$WORK/sums.log" | tr '\n' ';')"
fi

# ---------------------------------------------------------------- under the 32-bit wine

t=$EPOCHREALTIME
wine_select_loader "$EXE" || wine_setup_failed "$WINE_ERROR"
wine_check_tools Xvfb xdotool || wine_setup_failed "$WINE_ERROR"
wine_start_xvfb "$WORK" || wine_setup_failed "$WINE_ERROR"
wine_create_prefix "$WORK/prefix" || wine_setup_failed "$WINE_ERROR"
wine_install_program "$EXE" || wine_setup_failed "$WINE_ERROR"
folder=$WINEPREFIX/drive_c/library
mkdir -p "$folder"
head -c 70000 /dev/urandom >"$folder/unit.dcu"
cp "$folder/unit.dcu" "$WORK/unit.dcu"
echo "not a unit" >"$folder/readme.txt"
WINEDEBUG=-all,+msgbox wine_start "$folder" "$WORK/run.log" "$WINE_PROGRAM"
pid=$WINE_PID
title=''
if wine_find_box "$pid" "${BOX_TIMEOUT:-30}"; then
    title=$(timeout 5 xdotool getwindowname "$WINE_BOX" 2>/dev/null) || true
    if wine_answer_box "$WINE_BOX" "$pid" 10; then wine_wait "$pid"; else wine_problem "$WINE_ERROR"; fi
else
    wine_problem "$WINE_ERROR"
fi
text=$(wine_box_text "$WORK/run.log")
[[ $title == quarnel-install.exe ]] || wine_problem "box title '$title'"
[[ $text == "$(wine_message success_message)" ]] || wine_problem "box text '$text'"
[[ ${WINE_EXIT:-} == 0 ]] || wine_problem "exit code ${WINE_EXIT:-none}"
cmp -s "$WORK/unit.dcu" "$folder/LIB/unit.dcu" || wine_problem "LIB/unit.dcu is not the unit"
[[ ! -e $folder/unit.dcu ]] || wine_problem "unit.dcu still in the folder"
[[ -f $folder/readme.txt ]] || wine_problem "readme.txt gone"
wine_check_done "the signed program installs a folder under the 32-bit wine and shows its box"
wine_info "wine run in $(wine_elapsed "$t") s (prefix included)"

wine_report_end
