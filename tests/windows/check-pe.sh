#!/usr/bin/env bash
# Static checks of the 32-bit Windows program (it also runs under the 32-bit
# wine, see tests/wine/): its format, subsystem, entry point and imports, and
# that the floating-point state routines are plain x87 code in the right order.
set -uo pipefail
exe="${1:-build/win32/quarnel-install.exe}"
objdump=i686-w64-mingw32-objdump
passed=0
failed=0

check() {
  local name="$1"
  shift
  if "$@"; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}

if [ ! -f "$exe" ]; then
  echo "FAIL $exe does not exist"
  echo "0 passed, 1 failed"
  exit 1
fi

headers="$($objdump -p "$exe")"
fileinfo="$($objdump -f "$exe")"

is_pe32() { grep -Eq '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$headers"; }
is_i386() { grep -q 'file format pei-i386' <<<"$fileinfo" && grep -q '^architecture: i386' <<<"$fileinfo"; }
is_gui() { grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$headers"; }
has_entry() {
  local entry
  entry="$(awk '/^AddressOfEntryPoint/ {print $2}' <<<"$headers")"
  [ -n "$entry" ] && [ $((16#$entry)) -ne 0 ]
}
imports_system_dlls_only() {
  local dlls unexpected
  dlls="$(awk '/DLL Name:/ {print $3}' <<<"$headers")"
  echo "  imports: $(tr '\n' ' ' <<<"$dlls")"
  unexpected="$(grep -Eiv '^(kernel32|user32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$' <<<"$dlls")"
  [ -n "$dlls" ] && [ -z "$unexpected" ]
}

# The mangled name of a routine, and its disassembly.
symbol() { i686-w64-mingw32-nm "$exe" | awk -v s="$1" '$3 ~ s {print $3; exit}'; }
routine() {
  local name
  name="$(symbol "$1")"
  [ -n "$name" ] && $objdump -d --no-show-raw-insn "$exe" --disassemble="$name" | sed -n '/>:$/,$p'
}
save_code="$(routine 'save_fpu_state')"
restore_code="$(routine 'restore_fpu_state')"

no_sse() {
  [ -n "$save_code" ] && [ -n "$restore_code" ] &&
    ! grep -Eiq 'xmm|movaps|movups|movdqa|movdqu|movss|movsd[^l]|ldmxcsr|stmxcsr|fxsave|fxrstor' <<<"$save_code$restore_code"
}
# The x87 instructions of a routine, in order, with a "copy" mark for each
# move, so that the order of the waits, the store or load and the copy shows.
sequence() {
  grep -Eo '\b(fsave|fnsave|fwait|frstor|fnstenv|fldenv|movs[a-z]*|mov)\b' | sed -E 's/^movs?[a-z]*$/copy/' |
    uniq | tr '\n' ' '
}
# objdump shows FWAIT followed by FNSAVE as "fsave"; the second FWAIT stands
# alone after it, before the copy out.
save_in_order() {
  local seq
  seq="$(sequence <<<"$save_code")"
  echo "  save: $seq"
  grep -Eq '^(copy )?fsave fwait copy $' <<<"$seq" &&
    grep -Eq '9b dd [0-9a-f ]*[[:space:]]+fsave' <<<"$($objdump -d "$exe" --disassemble="$(symbol save_fpu_state)")"
}
# The copy in comes first, then FRSTOR with its FWAIT prefix, and no wait
# after the load.
restore_in_order() {
  local seq
  seq="$(sequence <<<"$restore_code")"
  echo "  restore: $seq"
  grep -Eq '^(copy )+frstor (copy )?$' <<<"$seq" &&
    grep -Eq '9b dd [0-9a-f ]*[[:space:]]+frstor' <<<"$($objdump -d "$exe" --disassemble="$(symbol restore_fpu_state)")"
}

# The start-up routine loads 0x1332 into the control word and is on the list
# of constructors the C runtime runs before WinMain.
startup_sets_control_word() {
  local name address list_start entries
  name="$(symbol 'prepare_fpu')"
  [ -n "$name" ] || return 1
  $objdump -d --no-show-raw-insn "$exe" --disassemble="$name" | grep -q 'movw *\$0x1332' || return 1
  $objdump -d --no-show-raw-insn "$exe" --disassemble="$name" | grep -q 'fldcw' || return 1
  address="$(i686-w64-mingw32-nm "$exe" | awk -v s="$name" '$3 == s {print $1}')"
  list_start="$(i686-w64-mingw32-nm "$exe" | awk '$3 == "___CTOR_LIST__" {print $1}')"
  [ -n "$address" ] && [ -n "$list_start" ] || return 1
  # Little-endian doublewords after the list's leading -1, up to its 0.
  entries="$($objdump -s --start-address=0x"$list_start" --stop-address=$((16#$list_start + 64)) "$exe" |
    awk 'NR > 4 {print $2, $3, $4, $5}' | tr ' ' '\n' | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')"
  grep -qix "$address" <<<"$entries"
}

check "PE32 format" is_pe32
check "machine i386" is_i386
check "GUI subsystem" is_gui
check "entry point present" has_entry
check "imports only system DLLs" imports_system_dlls_only
check "x87 only in the floating-point state routines" no_sse
check "save waits, stores with FNSAVE, waits, then copies out" save_in_order
check "restore copies in, then waits and loads with FRSTOR" restore_in_order
check "start-up sets the control word 0x1332 before WinMain" startup_sets_control_word

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
