#!/usr/bin/python3
"""Static checks of the 32-bit Windows program (it also runs under the 32-bit
wine, see tests/wine/).

Reads the file with pefile (Debian's python3-pefile, seen by /usr/bin/python3)
and disassembles with the mingw-w64 objdump:

- format, machine, subsystem, entry point;
- imports: only the KnownDLLs KERNEL32 and msvcrt;
- hardening: relocatable (DYNAMIC_BASE with relocations), NX_COMPAT, NO_SEH
  with no handler registered, TERMINAL_SERVER_AWARE, no section both writable
  and executable, no shared writable section, the stack guard in the
  program's own code, seeded before WinMain;
- the floating-point state routines are x87 code in the required order, and
  the start-up loads the control word 0x1332 before WinMain;
- the embedded manifest and the version information;
- no debug sections, no folder of the build in the file, a correct checksum;
- on request: the PE time stamp, no symbol table (the released file), an
  Authenticode signature in the certificate table.

Usage: check_pe.py [EXE] [--symbols FILE] [--timestamp EPOCH] [--stripped]
                   [--signed]
  EXE          default build/win32/quarnel-install.exe
  --symbols    the file holding the symbol table (the released program's
               separate symbol file); default: EXE itself
  --timestamp  the PE time stamp the file must have (SOURCE_DATE_EPOCH)
  --stripped   the file must have no symbol table
  --signed     the file must carry an Authenticode signature

Prints "PASS name" or "FAIL name" per check, "  ..." lines with what it saw,
and last "N passed, M failed"; exits 0 only when every check passed.
"""

import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OBJDUMP = "i686-w64-mingw32-objdump"
NM = "i686-w64-mingw32-nm"

# Image characteristics and section flags (winnt.h).
RELOCS_STRIPPED = 0x0001
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
NO_SEH = 0x0400
TERMINAL_SERVER_AWARE = 0x8000
MEM_EXECUTE = 0x20000000
MEM_WRITE = 0x80000000
MEM_SHARED = 0x10000000
CNT_CODE = 0x00000020

# The DLLs the program imports statically: KnownDLLs, which Windows always
# takes from the system folder, and which it loads before any of the
# program's code runs. Every other DLL is loaded later, from the system
# folder only. (The toolchain's stack guard support would add ADVAPI32 here;
# the program brings its own.)
KNOWN_DLLS = {"kernel32.dll", "msvcrt.dll"}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class Program:
    """The file, its parsed headers and its symbol table."""

    def __init__(self, path, symbols_path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        self.pe = pefile.PE(data=self.data)
        self.base = self.pe.OPTIONAL_HEADER.ImageBase
        # Address -> name and name -> address, from nm.
        self.symbols = {}
        self.text_symbols = []
        try:
            listing = run(NM, symbols_path)
        except subprocess.CalledProcessError:
            listing = ""  # the checks that need symbols fail
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) == 3:
                address, kind, name = int(parts[0], 16), parts[1], parts[2]
                self.symbols.setdefault(name, address)
                if kind in "Tt":
                    self.text_symbols.append(address)
        self.text_symbols = sorted(set(self.text_symbols))

    def symbol(self, pattern):
        """The first symbol whose name contains pattern (mangled names)."""
        for name in sorted(self.symbols):
            if pattern in name:
                return name
        return None

    def routine(self, name):
        """The disassembly of routine NAME: (address, raw bytes, instruction)
        per instruction, from its address to the next routine's."""
        start = self.symbols[name]
        later = [a for a in self.text_symbols if a > start]
        stop = later[0] if later else start + 256
        listing = run(OBJDUMP, "-d", f"--start-address={start:#x}", f"--stop-address={stop:#x}", self.path)
        return parse_disassembly(listing)

    def section_names(self):
        """Section names, long ones ("/N") read from the string table."""
        names = []
        table = self.pe.FILE_HEADER.PointerToSymbolTable + 18 * self.pe.FILE_HEADER.NumberOfSymbols
        for section in self.pe.sections:
            name = section.Name.rstrip(b"\0").decode("latin-1")
            if name.startswith("/") and name[1:].isdigit() and self.pe.FILE_HEADER.PointerToSymbolTable:
                start = table + int(name[1:])
                name = self.data[start : self.data.index(b"\0", start)].decode("latin-1")
            names.append(name)
        return names

    def resource(self, kind, name):
        """The data of resource NAME of type KIND (its first language)."""
        if not hasattr(self.pe, "DIRECTORY_ENTRY_RESOURCE"):
            return None
        for type_entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if type_entry.id != kind:
                continue
            for name_entry in type_entry.directory.entries:
                if name_entry.id == name and name_entry.directory.entries:
                    leaf = name_entry.directory.entries[0].data.struct
                    return self.pe.get_data(leaf.OffsetToData, leaf.Size)
        return None


def parse_disassembly(listing):
    """objdump -d lines as (address, bytes, instruction); a long instruction's
    bytes continue on lines without an instruction."""
    out = []
    for line in listing.splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\t([0-9a-f ]+?)\s*(?:\t(.*))?$", line)
        if not m:
            continue
        address, raw, text = int(m.group(1), 16), m.group(2).split(), m.group(3)
        if text is None:
            if out:
                out[-1] = (out[-1][0], out[-1][1] + raw, out[-1][2])
            continue
        out.append((address, raw, re.sub(r"\s+", " ", text.strip())))
    return out


# ---------------------------------------------------------------- the checks
# Each returns (passed, [lines of what it saw]).


def is_pe32(p, _):
    return p.pe.OPTIONAL_HEADER.Magic == 0x10B, [f"magic {p.pe.OPTIONAL_HEADER.Magic:#x}"]


def is_i386(p, _):
    return p.pe.FILE_HEADER.Machine == 0x14C, [f"machine {p.pe.FILE_HEADER.Machine:#x}"]


def is_gui(p, _):
    return p.pe.OPTIONAL_HEADER.Subsystem == 2, [f"subsystem {p.pe.OPTIONAL_HEADER.Subsystem}"]


def has_entry(p, _):
    entry = p.pe.OPTIONAL_HEADER.AddressOfEntryPoint
    section = p.pe.get_section_by_rva(entry) if entry else None
    executable = section is not None and section.Characteristics & MEM_EXECUTE
    return bool(executable), [f"entry point {entry:#x}"]


def imports_known_dlls_only(p, _):
    imports = {}
    for entry in getattr(p.pe, "DIRECTORY_ENTRY_IMPORT", []):
        functions = {(i.name or b"").decode() or f"#{i.ordinal}" for i in entry.imports}
        imports.setdefault(entry.dll.decode().lower(), set()).update(functions)
    seen = ["imports: " + " ".join(sorted(imports))]
    delayed = [e.dll.decode() for e in getattr(p.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    if delayed:
        seen.append("delay-loaded: " + " ".join(delayed))
    bound = p.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT"]]
    for dll in sorted(set(imports) - KNOWN_DLLS):
        seen.append(f"not allowed: {dll} (" + " ".join(sorted(imports[dll])) + ")")
    return set(imports) == KNOWN_DLLS and bound.Size == 0, seen


def relocatable(p, _):
    flags = p.pe.OPTIONAL_HEADER.DllCharacteristics
    relocs = p.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    blocks = len(getattr(p.pe, "DIRECTORY_ENTRY_BASERELOC", []))
    seen = [f"DLL characteristics {flags:#06x}; relocations: {relocs.Size} bytes in {blocks} blocks"]
    ok = bool(flags & DYNAMIC_BASE) and relocs.Size > 0 and blocks > 0
    return ok and not p.pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED, seen


def nx_compatible(p, _):
    return bool(p.pe.OPTIONAL_HEADER.DllCharacteristics & NX_COMPAT), []


def terminal_server_aware(p, _):
    return bool(p.pe.OPTIONAL_HEADER.DllCharacteristics & TERMINAL_SERVER_AWARE), []


def no_seh(p, _):
    # NO_SEH promises that no code puts a handler on the thread's exception
    # list, whose head is at %fs:0. Look for a write there in all code.
    writes = []
    for section in p.pe.sections:
        if not section.Characteristics & MEM_EXECUTE:
            continue
        name = section.Name.rstrip(b"\0").decode("latin-1")
        for address, _, text in parse_disassembly(run(OBJDUMP, "-d", "-j", name, p.path)):
            # A move (or pop) into %fs:0, or through %fs with a register.
            if re.search(r",%fs:(0x0)?$", text) or re.search(r",%fs:\(", text) or re.match(r"pop[lw]? +%fs:", text):
                writes.append(f"{address:#x}: {text}")
    seen = [f"writes to the exception list: {writes[:5]}"] if writes else []
    return bool(p.pe.OPTIONAL_HEADER.DllCharacteristics & NO_SEH) and not writes, seen


def sections_safe(p, _):
    seen, ok = [], True
    for name, section in zip(p.section_names(), p.pe.sections):
        flags = section.Characteristics
        mode = ("R" if flags & 0x40000000 else "-") + ("W" if flags & MEM_WRITE else "-")
        mode += ("X" if flags & MEM_EXECUTE else "-") + ("S" if flags & MEM_SHARED else "")
        seen.append(f"{name} {mode}")
        if flags & MEM_WRITE and (flags & MEM_EXECUTE or flags & CNT_CODE or flags & MEM_SHARED):
            ok = False
    return ok, ["sections: " + ", ".join(seen)]


def constructors(p):
    """The addresses on the list of constructors the C runtime runs before
    WinMain: little-endian doublewords after the list's leading -1, up to its
    0."""
    found = []
    start = p.symbols.get("___CTOR_LIST__")
    if start is not None:
        rva = start - p.base + 4
        while True:
            entry = p.pe.get_dword_at_rva(rva)
            if entry in (0, None):
                break
            found.append(entry)
            rva += 4
    return found


def stack_guard(p, _):
    # The guard and its failure routine are in the file (linked statically,
    # so no DLL provides them), a constructor stores a value into the guard
    # before WinMain (as the program's own support does; a seed written
    # through a pointer, as libssp's is, would not be seen), and the
    # program's own C++ routines check the guard before they return.
    guard, fail = p.symbols.get("___stack_chk_guard"), p.symbols.get("___stack_chk_fail")
    if guard is None or fail is None:
        return False, ["no ___stack_chk_guard or ___stack_chk_fail in the file"]
    names = {a: n for n, a in p.symbols.items()}
    seeders = [
        names.get(c, hex(c))
        for c in constructors(p)
        if c in names and any(re.search(rf",(0x)?{guard:x}$", text) for _, _, text in p.routine(names[c]))
    ]
    listing = parse_disassembly(run(OBJDUMP, "-d", "-j", ".text", p.path))
    by_address = sorted((a, n) for n, a in p.symbols.items() if a in set(p.text_symbols))
    guarded = set()
    for address, _, text in listing:
        if re.search(rf"\bcall +(0x)?{fail:x}\b", text):
            owner = [n for a, n in by_address if a <= address]
            if owner and owner[-1].startswith("__Z"):
                guarded.add(owner[-1])
    seen = [f"constructors that seed the guard: {' '.join(seeders) or 'none'}"]
    seen.append(f"routines that check the guard: {' '.join(sorted(guarded)) or 'none'}")
    return bool(guarded) and bool(seeders), seen


def fpu_routines(p):
    save, restore = p.symbol("save_fpu_state"), p.symbol("restore_fpu_state")
    if save is None or restore is None:
        return None, None
    return p.routine(save), p.routine(restore)


SEQUENCE_WORDS = re.compile(r"\b(fsave|fnsave|fwait|frstor|fnstenv|fldenv|movs[a-z]*|mov)\b")


def sequence(code):
    """The x87 instructions of a routine in order, "copy" for each move,
    repeats folded: the order of the waits, the store or load and the copy."""
    words = []
    for _, _, text in code:
        for word in SEQUENCE_WORDS.findall(text):
            word = "copy" if word.startswith("mov") else word
            if not words or words[-1] != word:
                words.append(word)
    return " ".join(words)


def no_sse(p, _):
    save, restore = fpu_routines(p)
    if save is None:
        return False, ["state routines not found"]
    sse = re.compile(r"xmm|movaps|movups|movdqa|movdqu|movss|movsd[^l]|ldmxcsr|stmxcsr|fxsave|fxrstor")
    found = [text for _, _, text in save + restore if sse.search(text)]
    return not found, [f"SSE: {found}"] if found else []


def save_in_order(p, _):
    # objdump shows FWAIT followed by FNSAVE as "fsave"; the second FWAIT
    # stands alone after it, before the copy out.
    save, _ = fpu_routines(p)
    if save is None:
        return False, ["save_fpu_state not found"]
    seq = sequence(save)
    prefixed = any(raw[:2] == ["9b", "dd"] and text.startswith("fsave") for _, raw, text in save)
    return bool(re.fullmatch(r"(copy )?fsave fwait copy", seq)) and prefixed, [f"save: {seq}"]


def restore_in_order(p, _):
    # The copy in comes first, then FRSTOR with its FWAIT prefix, and no wait
    # after the load.
    _, restore = fpu_routines(p)
    if restore is None:
        return False, ["restore_fpu_state not found"]
    seq = sequence(restore)
    prefixed = any(raw[:2] == ["9b", "dd"] and text.startswith("frstor") for _, raw, text in restore)
    return bool(re.fullmatch(r"(copy )+frstor( copy)?", seq)) and prefixed, [f"restore: {seq}"]


def startup_control_word():
    with open(os.path.join(ROOT, "src/fpu/fpu_state.h")) as f:
        m = re.search(r"^constexpr unsigned short startup_control_word = (0x[0-9A-Fa-f]+);$", f.read(), re.M)
    return int(m.group(1), 16) if m else None


def startup_sets_control_word(p, _):
    # The start-up routine is on the list of constructors the C runtime runs
    # before WinMain and calls the start-up loader, which stores the control
    # word (0x1332, as src/fpu/fpu_state.h has it) and loads that very store
    # into the unit with FLDCW.
    word = startup_control_word()
    constructor, loader = p.symbol("prepare_fpu"), p.symbol("load_startup_fpu_state")
    if word is None or constructor is None or loader is None:
        return False, ["control word, constructor or loader not found"]
    seen = []
    loader_address = p.symbols[loader]
    calls = any(
        re.match(rf"(call|jmp) +(0x)?{loader_address:x}\b", text) for _, _, text in p.routine(constructor)
    )
    seen.append(f"constructor calls the loader: {calls}")
    code = p.routine(loader)
    stored, loaded = {}, None
    for _, _, text in code:
        m = re.match(r"mov[wl]? +\$(0x[0-9a-f]+),(.+)$", text)
        if m:
            stored[m.group(2)] = int(m.group(1), 16)
            continue
        m = re.match(r"f(n)?ldcw +(.+)$", text)
        if m:
            loaded = stored.get(m.group(2))
            break
        # Any other write to a stored place forgets its value.
        destination = text.rsplit(",", 1)[-1] if "," in text else None
        if destination in stored:
            del stored[destination]
    seen.append(f"fldcw loads {'nothing known' if loaded is None else hex(loaded)}, wanted {word:#06x}")
    in_list = p.symbols[constructor] in constructors(p)
    seen.append(f"constructor on the constructor list: {in_list}")
    return calls and loaded == word and in_list, seen


MANIFEST_NS = "{urn:schemas-microsoft-com:asm.v1}"


def manifest_items(p):
    """(tag, attributes or text) for the elements of interest, namespaces
    dropped; None when there is no well-formed manifest resource 1."""
    data = p.resource(24, 1)
    if data is None:
        return None
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return None

    def local(tag):
        return tag.rsplit("}", 1)[-1]

    items = []
    own_identity = root.find(MANIFEST_NS + "assemblyIdentity")
    for element in root.iter():
        tag = local(element.tag)
        if tag == "assemblyIdentity" and element is not own_identity:
            tag = "dependentAssembly"
        if tag in ("requestedExecutionLevel", "supportedOS", "dependentAssembly"):
            items.append((tag, {local(k): v for k, v in element.attrib.items()}))
        elif tag in ("dpiAware", "dpiAwareness", "activeCodePage", "longPathAware"):
            items.append((tag, (element.text or "").strip()))
    return items


def manifest_check(test):
    def check(p, _):
        items = manifest_items(p)
        if items is None:
            return False, ["no well-formed manifest"]
        return test(items)

    return check


def manifest_is_resource_1(p, _):
    found = []
    for type_entry in getattr(getattr(p.pe, "DIRECTORY_ENTRY_RESOURCE", None), "entries", []):
        for name_entry in type_entry.directory.entries:
            for language in name_entry.directory.entries:
                found.append(f"{type_entry.id}/{name_entry.id}/{language.id}")
    return manifest_items(p) is not None, ["resources (type/name/language): " + " ".join(found)]


def values(items, tag):
    return [v for t, v in items if t == tag]


def runs_as_invoker(items):
    levels = values(items, "requestedExecutionLevel")
    return levels == [{"level": "asInvoker", "uiAccess": "false"}], [f"{levels}"]


WINDOWS_IDS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def supports_vista_to_11(items):
    ids = {v.get("Id") for v in values(items, "supportedOS")}
    return WINDOWS_IDS <= ids, []


def uses_common_controls_6(items):
    wanted = {
        "type": "win32",
        "name": "Microsoft.Windows.Common-Controls",
        "version": "6.0.0.0",
        "processorArchitecture": "*",
        "publicKeyToken": "6595b64144ccf1df",
    }
    found = values(items, "dependentAssembly")
    return any(all(a.get(k) == v for k, v in wanted.items()) for a in found), []


def dpi_aware_per_monitor(items):
    aware = [v.lower() for v in values(items, "dpiAware")]
    return aware == ["true/pm"] and values(items, "dpiAwareness") == ["PerMonitorV2"], []


def utf8_code_page(items):
    return values(items, "activeCodePage") == ["UTF-8"], [f"activeCodePage {values(items, 'activeCodePage')}"]


def long_path_aware(items):
    return values(items, "longPathAware") == ["true"], [f"longPathAware {values(items, 'longPathAware')}"]


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(.*VERSION ([0-9]+\.[0-9]+\.[0-9]+)", f.read(), re.M)
    return m.group(1) if m else None


def has_version_info(p, _):
    version = project_version()
    p.pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if version is None or p.resource(16, 1) is None or not getattr(p.pe, "VS_FIXEDFILEINFO", None):
        return False, ["no version information"]
    fixed = p.pe.VS_FIXEDFILEINFO[0]

    def dotted(high, low):
        return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"

    info = {
        "fixed FileVersion": dotted(fixed.FileVersionMS, fixed.FileVersionLS),
        "fixed ProductVersion": dotted(fixed.ProductVersionMS, fixed.ProductVersionLS),
    }
    tables = [
        t for fi in p.pe.FileInfo for e in fi if e.Key == b"StringFileInfo" for t in e.StringTable
    ]
    if tables:
        info.update({k.decode(): v.decode() for k, v in tables[0].entries.items()})
    wanted = {
        "fixed FileVersion": version + ".0",
        "fixed ProductVersion": version + ".0",
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "Quarnel",
        "OriginalFilename": "quarnel-install.exe",
        "InternalName": "quarnel-install",
    }
    ok = fixed.Signature == 0xFEEF04BD and all(info.get(k) == v for k, v in wanted.items())
    ok = ok and info.get("FileDescription", "").startswith("Quarnel ")
    return ok, [f"version {version}: " + "; ".join(f"{k}={v}" for k, v in info.items())]


def no_debug_sections(p, _):
    names = p.section_names()
    debug = [n for n in names if re.match(r"^\.(debug|zdebug|stab)", n)]
    directory = p.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
    return ".text" in names and not debug and directory.Size == 0, ["sections: " + " ".join(names)]


def no_build_folder(p, args):
    # Neither the checkout's folder nor the one the program was built in
    # appears in it, in bytes or as UTF-16.
    folders = {ROOT, os.path.dirname(os.path.abspath(args.exe))}
    if args.symbols:
        folders.add(os.path.dirname(os.path.abspath(args.symbols)))
    found = sorted(f for f in folders if f.encode() in p.data or f.encode("utf-16-le") in p.data)
    return not found, [f"embedded: {found}"] if found else []


def checksum_correct(p, _):
    stored, computed = p.pe.OPTIONAL_HEADER.CheckSum, p.pe.generate_checksum()
    return stored == computed and stored != 0, [f"checksum {stored:#x}, computed {computed:#x}"]


def timestamp_is(p, args):
    stamp = p.pe.FILE_HEADER.TimeDateStamp
    return stamp == args.timestamp, [f"time stamp {stamp}, wanted {args.timestamp}"]


def no_symbol_table(p, _):
    header = p.pe.FILE_HEADER
    seen = [f"symbol table at {header.PointerToSymbolTable:#x}, {header.NumberOfSymbols} symbols"]
    return header.NumberOfSymbols == 0, seen


def signed(p, _):
    # The certificate table: one WIN_CERTIFICATE (revision 2.0, PKCS#7 signed
    # data) at the end of the file, outside every section, holding
    # Authenticode SignedData whose digest algorithm is SHA-256.
    directory = p.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    offset, size = directory.VirtualAddress, directory.Size
    if offset == 0 or size < 8:
        return False, ["no certificate table"]
    seen = [f"certificate table at {offset:#x}, {size} bytes; file {len(p.data)} bytes"]
    length, revision, kind = struct.unpack_from("<IHH", p.data, offset)
    seen.append(f"WIN_CERTIFICATE length {length}, revision {revision:#x}, type {kind}")
    ok = offset + size == len(p.data) and length <= size and size - length < 8
    ok = ok and revision == 0x0200 and kind == 2 and offset % 8 == 0
    end_of_sections = max(s.PointerToRawData + s.SizeOfRawData for s in p.pe.sections)
    ok = ok and offset >= end_of_sections
    blob = p.data[offset + 8 : offset + length]
    parsed = subprocess.run(
        ["openssl", "asn1parse", "-inform", "DER"], input=blob, capture_output=True
    ).stdout.decode(errors="replace")
    # The object identifiers in order: SignedData, its digest algorithm, the
    # content type (SpcIndirectDataContent), then the algorithm of the file's
    # digest inside it.
    objects = re.findall(r"prim: OBJECT +:(\S+)", parsed)
    authenticode = objects[:1] == ["pkcs7-signedData"] and objects[2:3] == ["1.3.6.1.4.1.311.2.1.4"]
    hashes = [o for o in objects[3:] if re.fullmatch(r"sha\d*|md5", o)]
    sha256 = objects[1:2] == ["sha256"] and hashes[:1] == ["sha256"]
    seen.append(f"PKCS#7 with Authenticode content: {authenticode}; digests: {objects[1:2]} {hashes[:1]}")
    return ok and authenticode and sha256, seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("exe", nargs="?", default=os.path.join(ROOT, "build/win32/quarnel-install.exe"))
    parser.add_argument("--symbols")
    parser.add_argument("--timestamp", type=int)
    parser.add_argument("--stripped", action="store_true")
    parser.add_argument("--signed", action="store_true")
    args = parser.parse_args()

    if not os.path.isfile(args.exe):
        print(f"FAIL {args.exe} does not exist")
        print("0 passed, 1 failed")
        return 1
    try:
        program = Program(args.exe, args.symbols or args.exe)
    except (pefile.PEFormatError, subprocess.CalledProcessError) as error:
        print(f"FAIL {args.exe} cannot be read: {error}")
        print("0 passed, 1 failed")
        return 1
    print(f"  {args.exe}: {len(program.data)} bytes, sha256 {hashlib.sha256(program.data).hexdigest()}")

    checks = [
        ("PE32 format", is_pe32),
        ("machine i386", is_i386),
        ("GUI subsystem", is_gui),
        ("entry point present, in code", has_entry),
        ("imports only the KnownDLLs KERNEL32 and msvcrt", imports_known_dlls_only),
        ("relocatable: DYNAMIC_BASE with relocations", relocatable),
        ("NX_COMPAT", nx_compatible),
        ("NO_SEH, and no code registers an exception handler", no_seh),
        ("TERMINAL_SERVER_AWARE", terminal_server_aware),
        ("no section both writable and executable, no shared writable section", sections_safe),
        ("stack guard on the program's own code, linked statically, seeded before WinMain", stack_guard),
        ("x87 only in the floating-point state routines", no_sse),
        ("save waits, stores with FNSAVE, waits, then copies out", save_in_order),
        ("restore copies in, then waits and loads with FRSTOR", restore_in_order),
        ("start-up loads the control word 0x1332 with FLDCW before WinMain", startup_sets_control_word),
        ("manifest is resource 1 of type RT_MANIFEST", manifest_is_resource_1),
        ("manifest asks to run as invoker, without UI access", manifest_check(runs_as_invoker)),
        ("manifest declares Windows Vista, 7, 8, 8.1 and 10/11", manifest_check(supports_vista_to_11)),
        ("manifest depends on the common controls 6.0.0.0", manifest_check(uses_common_controls_6)),
        ("manifest declares per-monitor (V2) DPI awareness", manifest_check(dpi_aware_per_monitor)),
        ("manifest sets the active code page to UTF-8", manifest_check(utf8_code_page)),
        ("manifest declares long path awareness", manifest_check(long_path_aware)),
        ("version information with the project's version and names", has_version_info),
        ("no debug sections, no debug directory", no_debug_sections),
        ("no folder of the build embedded", no_build_folder),
        ("PE checksum correct", checksum_correct),
    ]
    if args.timestamp is not None:
        checks.append((f"PE time stamp is {args.timestamp}", timestamp_is))
    if args.stripped:
        checks.append(("no symbol table", no_symbol_table))
    if args.signed:
        checks.append(("Authenticode signature (SHA-256) in the certificate table", signed))
    else:
        security = program.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
        ]
        print(f"  certificate table: {'none' if security.Size == 0 else f'{security.Size} bytes'}")

    passed = failed = 0
    for name, check in checks:
        try:
            ok, seen = check(program, args)
        except Exception as error:  # a malformed file fails the check, not the run
            ok, seen = False, [f"error: {type(error).__name__}: {error}"]
        for line in seen:
            print(f"  {line}")
        print(("PASS " if ok else "FAIL ") + name)
        passed, failed = (passed + 1, failed) if ok else (passed, failed + 1)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
