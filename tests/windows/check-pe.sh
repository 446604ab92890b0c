#!/usr/bin/env bash
# Static checks of the 32-bit Windows program (it also runs under the 32-bit
# wine, see tests/wine/): its format, subsystem, entry point and imports, that
# the floating-point state routines are plain x87 code in the right order, its
# embedded manifest and version information, and that it ships without debug
# sections.
set -uo pipefail
exe="${1:-build/win32/quarnel-install.exe}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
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

# The start-up routine is on the list of constructors the C runtime runs
# before WinMain, and it loads the start-up control word (0x1332, as
# src/fpu/fpu_state.h has it) into the unit, itself or through
# the floating-point routines' start-up loader that it calls.
startup_sets_control_word() {
  local name loader address list_start entries
  name="$(symbol 'prepare_fpu')"
  loader="$(symbol 'load_startup_fpu_state')"
  [ -n "$name" ] && [ -n "$loader" ] || return 1
  # Captured first: grep -q stops reading early, and objdump, cut off, would
  # fail the pipe.
  local constructor_code loader_code
  constructor_code="$($objdump -d --no-show-raw-insn "$exe" --disassemble="$name")"
  loader_code="$($objdump -d --no-show-raw-insn "$exe" --disassemble="$loader")"
  grep -Eq "(call|jmp) +[0-9a-f]+ <$loader>" <<<"$constructor_code" || return 1
  local word
  word="$(sed -n 's/^constexpr unsigned short startup_control_word = \(0x[0-9A-Fa-f]*\);$/\1/p' \
    "$root/src/fpu/fpu_state.h" | tr 'A-F' 'a-f')"
  [ -n "$word" ] || return 1
  grep -q "movw *\\\$$word" <<<"$loader_code" || return 1
  grep -q 'fldcw' <<<"$loader_code" || return 1
  address="$(i686-w64-mingw32-nm "$exe" | awk -v s="$name" '$3 == s {print $1}')"
  list_start="$(i686-w64-mingw32-nm "$exe" | awk '$3 == "___CTOR_LIST__" {print $1}')"
  [ -n "$address" ] && [ -n "$list_start" ] || return 1
  # Little-endian doublewords after the list's leading -1, up to its 0.
  entries="$($objdump -s --start-address=0x"$list_start" --stop-address=$((16#$list_start + 64)) "$exe" |
    awk 'NR > 4 {print $2, $3, $4, $5}' | tr ' ' '\n' | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')"
  grep -qix "$address" <<<"$entries"
}

# The resources, read from the resource directory that the PE header points
# to, as Windows finds them. "resource list" prints type/name/language for
# each; "resource TYPE NAME" writes the data of the numbered resource (its
# first language) and fails when there is none.
resource() {
  python3 - "$exe" "$@" <<'EOF'
import struct, sys

exe, args = sys.argv[1], sys.argv[2:]
data = open(exe, "rb").read()

def u16(off): return struct.unpack_from("<H", data, off)[0]
def u32(off): return struct.unpack_from("<I", data, off)[0]

pe = u32(0x3C)
if data[pe:pe + 4] != b"PE\0\0":
    sys.exit(1)
sections, optional_size = u16(pe + 6), u16(pe + 20)
optional = pe + 24
directories = optional + {0x10B: 96, 0x20B: 112}[u16(optional)]
if u32(directories - 4) <= 2:
    sys.exit(1)
rsrc = u32(directories + 2 * 8)
if rsrc == 0:
    sys.exit(1)

def file_offset(rva):
    table = optional + optional_size
    for i in range(sections):
        entry = table + 40 * i
        size, address, raw_size, raw = u32(entry + 8), u32(entry + 12), u32(entry + 16), u32(entry + 20)
        if address <= rva < address + max(size, raw_size):
            return raw + rva - address
    raise ValueError("address outside every section")

base = file_offset(rsrc)

def entries(directory):
    named, numbered = u16(base + directory + 12), u16(base + directory + 14)
    for i in range(named + numbered):
        name, target = u32(base + directory + 16 + 8 * i), u32(base + directory + 20 + 8 * i)
        yield (None if name & 0x80000000 else name), target

found = []
for kind, names in entries(0):
    for name, languages in entries(names & 0x7FFFFFFF):
        for language, leaf in entries(languages & 0x7FFFFFFF):
            found.append((kind, name, language, u32(base + leaf), u32(base + leaf + 4)))

if args == ["list"]:
    print(" ".join(f"{k}/{n}/{l}" for k, n, l, _, _ in found))
    sys.exit(0)
for kind, name, _, address, size in found:
    if (kind, name) == (int(args[0]), int(args[1])):
        start = file_offset(address)
        sys.stdout.buffer.write(data[start:start + size])
        sys.exit(0)
sys.exit(1)
EOF
}
manifest="$(resource 24 1 2>/dev/null)"

# What the manifest says, one line per element of interest, namespaces
# dropped: "requestedExecutionLevel level=asInvoker uiAccess=false",
# "supportedOS Id={...}", "dependentAssembly name=... version=...",
# "dpiAware true/PM". Nothing when it is not well-formed XML.
manifest_says() {
  python3 -c '
import sys, xml.etree.ElementTree as ET
try:
    root = ET.fromstring(sys.stdin.buffer.read())
except ET.ParseError:
    sys.exit(1)
local = lambda tag: tag.rsplit("}", 1)[-1]
for element in root.iter():
    tag = local(element.tag)
    if tag == "assemblyIdentity" and element is not root.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity"):
        tag = "dependentAssembly"
    if tag in ("requestedExecutionLevel", "supportedOS", "dependentAssembly"):
        print(tag, " ".join(f"{local(k)}={v}" for k, v in sorted(element.attrib.items())))
    elif tag in ("dpiAware", "dpiAwareness"):
        print(tag, (element.text or "").strip())
' <<<"$manifest"
}
says() { grep -Fxq "$1" <<<"$(manifest_says)"; }

manifest_is_resource_1() {
  echo "  resources (type/name/language): $(resource list)"
  [ -n "$manifest" ] && manifest_says >/dev/null
}
runs_as_invoker() {
  says "requestedExecutionLevel level=asInvoker uiAccess=false" &&
    [ "$(grep -c '^requestedExecutionLevel ' <<<"$(manifest_says)")" -eq 1 ]
}
supports_vista_to_11() {
  says "supportedOS Id={e2011457-1546-43c5-a5fe-008deee3d3f0}" && # Vista
    says "supportedOS Id={35138b9a-5d96-4fbd-8e2d-a2440225f93a}" && # 7
    says "supportedOS Id={4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}" && # 8
    says "supportedOS Id={1f676c76-80e1-4239-95bb-83d0f6d0da78}" && # 8.1
    says "supportedOS Id={8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"    # 10 and 11
}
uses_common_controls_6() {
  grep -q '^dependentAssembly .*name=Microsoft\.Windows\.Common-Controls processorArchitecture=\* publicKeyToken=6595b64144ccf1df type=win32 version=6\.0\.0\.0$' <<<"$(manifest_says)"
}
dpi_aware_per_monitor() {
  grep -Fixq "dpiAware true/PM" <<<"$(manifest_says)" && says "dpiAwareness PerMonitorV2"
}

# The version information: the fixed part's file and product versions and the
# strings of its first string table, one "key=value" a line. The version is
# the one in the project() call of CMakeLists.txt.
version="$(sed -nE 's/^project\(.*VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$root/CMakeLists.txt")"
version_info() {
  resource 16 1 | python3 -c '
import struct, sys
data = sys.stdin.buffer.read()
align = lambda n: (n + 3) & ~3

def node(off):
    length, value_length, kind = struct.unpack_from("<HHH", data, off)
    end = off + 6
    while data[end:end + 2] != b"\0\0":
        end += 2
    key = data[off + 6:end].decode("utf-16-le")
    value = align(end + 2)
    size = value_length * 2 if kind == 1 else value_length
    children, child = [], align(value + size)
    while child < off + length:
        children.append(node(child))
        child = align(child + struct.unpack_from("<H", data, child)[0])
    return key, data[value:value + size], kind, children

if len(data) < 6:
    sys.exit(1)
key, fixed, _, children = node(0)
if key != "VS_VERSION_INFO" or len(fixed) != 52 or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
    sys.exit(1)
words = struct.unpack_from("<4I", fixed, 8)
dotted = lambda high, low: f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
print("fixed FileVersion=" + dotted(words[0], words[1]))
print("fixed ProductVersion=" + dotted(words[2], words[3]))
for name, _, _, tables in children:
    if name == "StringFileInfo" and tables:
        for string, value, _, _ in tables[0][3]:
            print(string + "=" + value.decode("utf-16-le").rstrip(chr(0)))
'
}
has_version_info() {
  local info
  info="$(version_info)" || return 1
  echo "  version $version: $(tr '\n' ';' <<<"$info")"
  [ -n "$version" ] &&
    grep -Fxq "fixed FileVersion=$version.0" <<<"$info" &&
    grep -Fxq "fixed ProductVersion=$version.0" <<<"$info" &&
    grep -Fxq "FileVersion=$version" <<<"$info" &&
    grep -Fxq "ProductVersion=$version" <<<"$info" &&
    grep -Fxq "ProductName=Quarnel" <<<"$info" &&
    grep -Fxq "OriginalFilename=quarnel-install.exe" <<<"$info" &&
    grep -Fxq "InternalName=quarnel-install" <<<"$info" &&
    grep -q '^FileDescription=Quarnel .' <<<"$info"
}

# objdump names every section; a debug section starts with .debug (or is a
# stabs section), also when its name is cut to eight characters.
no_debug_sections() {
  local sections
  sections="$($objdump -h "$exe" | awk '$1 ~ /^[0-9]+$/ {print $2}')"
  echo "  sections: $(tr '\n' ' ' <<<"$sections")"
  grep -qx '\.text' <<<"$sections" && ! grep -Eq '^\.(debug|zdebug|stab)' <<<"$sections"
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
check "manifest is resource 1 of type RT_MANIFEST" manifest_is_resource_1
check "manifest asks to run as invoker, without UI access" runs_as_invoker
check "manifest declares Windows Vista, 7, 8, 8.1 and 10/11" supports_vista_to_11
check "manifest depends on the common controls 6.0.0.0" uses_common_controls_6
check "manifest declares per-monitor (V2) DPI awareness" dpi_aware_per_monitor
check "version information with the project's version and names" has_version_info
check "no debug sections" no_debug_sections

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
