"""Static checks of the Windows programs, 32-bit (PE32, i386) and 64-bit
(PE32+, x86-64).

The file is read with pefile (Debian's python3-pefile, seen by
/usr/bin/python3) and disassembled with the mingw-w64 objdump of its kind:

- format, machine, subsystem, entry point;
- imports: only the KnownDLLs KERNEL32 and msvcrt, none bound, none
  delay-loaded (a delay-loaded DLL is looked for when first called, by the
  loader's default search, which may take it from the program's folder);
- hardening: relocatable (DYNAMIC_BASE with relocations), NX_COMPAT,
  TERMINAL_SERVER_AWARE, on 32-bit x86 NO_SEH with no handler registered (the
  handler list exists only there), no section both writable and executable,
  no shared writable section, the stack guard in the program's own code,
  seeded before WinMain;
- the floating-point state routines are x87 code in the required order, and
  the start-up loads the control word 0x1332 before WinMain;
- the embedded manifest and the version information;
- no debug sections, no folder of the build in the file, a correct checksum;
- on request: the PE time stamp, no symbol table (the released file), an
  Authenticode signature in the certificate table.

results() runs them and says for each whether it passed and what it saw;
problems() is the list the tests assert empty. tests/windows/check_pe.py is
the command line over them (scripts/release calls it).
"""

import os
import re
import struct
import subprocess
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

import pefile

from . import constants, guard_seed, paths

ROOT = str(paths.ROOT)


@dataclass(frozen=True)
class Kind:
    """What a Windows program of one preset is, and the tools that read it."""

    name: str
    magic: int
    machine: int
    tools: str  # the mingw-w64 prefix of objdump and nm
    underscore: str  # C symbols' prefix: "_" on i386, none on x86-64

    @property
    def objdump(self):
        return self.tools + "objdump"

    @property
    def nm(self):
        return self.tools + "nm"


KINDS = {
    "win32": Kind("win32", 0x10B, 0x14C, "i686-w64-mingw32-", "_"),
    "win64": Kind("win64", 0x20B, 0x8664, "x86_64-w64-mingw32-", ""),
}
FORMATS = {0x10B: "PE32", 0x20B: "PE32+"}
MACHINES = {0x14C: "i386", 0x8664: "x86-64"}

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


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]


@dataclass
class Expect:
    """What the file must be: its kind, and the checks asked for on request.
    symbols: the file holding the symbol table (the released program's .debug
    file); folders: more folders that must not appear in it."""

    kind: str = "win32"
    timestamp: int | None = None
    stripped: bool = False
    signed: bool = False
    symbols: str | None = None
    folders: tuple = ()


@dataclass
class Outcome:
    name: str
    ok: bool
    seen: list = field(default_factory=list)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class Program:
    """The file, its parsed headers and its symbol table."""

    def __init__(self, path, symbols_path=None):
        self.path = str(path)
        with open(self.path, "rb") as f:
            self.data = f.read()
        self.pe = pefile.PE(data=self.data)
        magic = self.pe.OPTIONAL_HEADER.Magic
        # The tools follow the file; whether it is the kind wanted is a check.
        self.kind = KINDS["win64" if magic == 0x20B else "win32"]
        # Address -> name and name -> address, from nm.
        self.symbols = {}
        self.text_symbols = []
        try:
            listing = run(self.kind.nm, str(symbols_path or path))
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

    def c_symbol(self, name):
        """The address of a C (unmangled) symbol."""
        return self.symbols.get(self.kind.underscore + name)

    def symbol(self, pattern):
        """The first symbol whose name contains pattern (mangled names)."""
        for name in sorted(self.symbols):
            if pattern in name:
                return name
        return None

    def objdump(self, *options):
        """objdump -d's listing, as text."""
        return run(self.kind.objdump, "-d", *options, self.path)

    def disassemble(self, *options):
        return parse_disassembly(self.objdump(*options))

    def routine(self, name):
        """The disassembly of routine NAME: (address, raw bytes, instruction)
        per instruction, from its address to the next routine's."""
        start = self.symbols[name]
        later = [a for a in self.text_symbols if a > start]
        stop = later[0] if later else start + 256
        return self.disassemble(f"--start-address={start:#x}", f"--stop-address={stop:#x}")

    def section_names(self):
        return section_names(self.pe, self.data)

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


def section_names(pe, data):
    """Section names, long ones ("/N") read from the string table."""
    names = []
    header = pe.FILE_HEADER
    table = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode("latin-1")
        if name.startswith("/") and name[1:].isdigit() and header.PointerToSymbolTable:
            start = table + int(name[1:])
            name = data[start : data.index(b"\0", start)].decode("latin-1")
        names.append(name)
    return names


# ---------------------------------------------------------------- objdump


def parse_disassembly(listing):
    """objdump -d lines as (address, bytes, instruction); a long instruction's
    bytes continue on lines without an instruction. Spaces in the
    instruction are folded to one, so "mov %eax,0x10(%rip) # 140004010
    <name>" keeps the address objdump resolved after "#"."""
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


def operands(text):
    """The mnemonic and the operands of an AT&T instruction (commas inside
    parentheses kept), and the address objdump resolved in its comment."""
    body, _, comment = text.partition(" # ")
    mnemonic, _, rest = body.partition(" ")
    parts, depth, current = [], 0, ""
    for c in rest:
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        depth += c == "("
        depth -= c == ")"
        current += c
    if current:
        parts.append(current)
    resolved = re.match(r"(?:0x)?([0-9a-f]+)\b", comment.strip())
    return mnemonic, [p.strip() for p in parts], int(resolved.group(1), 16) if resolved else None


# ---------------------------------------------------------------- the checks
# Each takes the program and what is expected and returns (passed, [lines of
# what it saw]).


def right_format(p, expect):
    want = KINDS[expect.kind]
    magic = p.pe.OPTIONAL_HEADER.Magic
    return magic == want.magic, [f"{FORMATS.get(magic, hex(magic))}, wanted {FORMATS[want.magic]}"]


def right_machine(p, expect):
    want = KINDS[expect.kind]
    machine = p.pe.FILE_HEADER.Machine
    return machine == want.machine, [f"machine {MACHINES.get(machine, hex(machine))}, wanted {MACHINES[want.machine]}"]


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
    ok = set(imports) == KNOWN_DLLS
    for dll in sorted(set(imports) - KNOWN_DLLS):
        seen.append(f"not allowed: {dll} (" + " ".join(sorted(imports[dll])) + ")")
    delay = directory(p.pe, "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT")
    if delay.VirtualAddress or delay.Size:
        delayed = [e.dll.decode(errors="replace") for e in getattr(p.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
        seen.append(f"delay-loaded imports ({delay.Size} bytes): {' '.join(delayed) or 'unreadable'}")
        ok = False
    bound = directory(p.pe, "IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT")
    if bound.VirtualAddress or bound.Size:
        seen.append(f"bound imports ({bound.Size} bytes)")
        ok = False
    return ok, seen


def relocatable(p, _):
    flags = p.pe.OPTIONAL_HEADER.DllCharacteristics
    relocs = directory(p.pe, "IMAGE_DIRECTORY_ENTRY_BASERELOC")
    blocks = len(getattr(p.pe, "DIRECTORY_ENTRY_BASERELOC", []))
    seen = [f"DLL characteristics {flags:#06x}; relocations: {relocs.Size} bytes in {blocks} blocks"]
    ok = bool(flags & DYNAMIC_BASE) and relocs.Size > 0 and blocks > 0
    return ok and not p.pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED, seen


def nx_compatible(p, _):
    flags = p.pe.OPTIONAL_HEADER.DllCharacteristics
    return bool(flags & NX_COMPAT), [f"DLL characteristics {flags:#06x}"]


def terminal_server_aware(p, _):
    flags = p.pe.OPTIONAL_HEADER.DllCharacteristics
    return bool(flags & TERMINAL_SERVER_AWARE), [f"DLL characteristics {flags:#06x}"]


def no_seh(p, _):
    # NO_SEH promises that no code puts a handler on the thread's exception
    # list, whose head is at %fs:0. Look for a write there in all code.
    writes = []
    for section in p.pe.sections:
        if not section.Characteristics & MEM_EXECUTE:
            continue
        name = section.Name.rstrip(b"\0").decode("latin-1")
        for address, _, text in p.disassemble("-j", name):
            # A move (or pop) into %fs:0, or through %fs with a register.
            if re.search(r",%fs:(0x0)?$", text) or re.search(r",%fs:\(", text) or re.match(r"pop[lw]? +%fs:", text):
                writes.append(f"{address:#x}: {text}")
    flags = p.pe.OPTIONAL_HEADER.DllCharacteristics
    seen = [f"DLL characteristics {flags:#06x}"]
    if writes:
        seen.append(f"writes to the exception list: {writes[:5]}")
    return bool(flags & NO_SEH) and not writes, seen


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


def stack_guard(p, _):
    # The guard and its failure routine are in the file (linked statically,
    # so no DLL provides them), a constructor stores a value into the guard
    # before WinMain (as the program's own support does; a seed written
    # through a pointer, as libssp's is, would not be seen), and the
    # program's own C++ routines check the guard before they return. What
    # counts as a seed is guard_seed's rule, the one the probe's leg uses.
    guard, fail = p.c_symbol("__stack_chk_guard"), p.c_symbol("__stack_chk_fail")
    if guard is None or fail is None:
        return False, ["no __stack_chk_guard or __stack_chk_fail in the file"]
    names = {a: n for n, a in p.symbols.items()}
    listing = guard_seed.parse_disassembly(p.objdump("--no-show-raw-insn", "-j", ".text"))
    seeders = [names[c] for c in guard_seed.seeding(listing, guard, constructors(p), p.text_symbols)]
    by_address = sorted((a, n) for n, a in p.symbols.items() if a in set(p.text_symbols))
    guarded = set()
    mangled = p.kind.underscore + "_Z"
    for i in listing:
        if i.mnemonic == "call" and re.match(rf"(0x)?{fail:x}\b", i.operands):
            owner = [n for a, n in by_address if a <= i.address]
            if owner and owner[-1].startswith(mangled):
                guarded.add(owner[-1])
    seen = [f"constructors that seed the guard: {' '.join(seeders) or 'none'}"]
    seen.append(f"routines that check the guard: {' '.join(sorted(guarded)) or 'none'}")
    return bool(guarded) and bool(seeders), seen


def constructors(p):
    """The addresses on the list of constructors the C runtime runs before
    WinMain."""
    return guard_seed.constructors(p.pe, p.symbols)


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


def _in_order(code, label, op, pattern):
    """Whether the routine's sequence matches pattern and its op carries the
    FWAIT prefix (9b, then op's dd)."""
    if code is None:
        return False, [f"{label}_fpu_state not found"]
    seq = sequence(code)
    prefixed = any(raw[:2] == ["9b", "dd"] and text.startswith(op) for _, raw, text in code)
    return bool(re.fullmatch(pattern, seq)) and prefixed, [f"{label}: {seq}"]


def save_in_order(p, _):
    # objdump shows FWAIT followed by FNSAVE as "fsave"; the second FWAIT
    # stands alone after it, before the copy out.
    return _in_order(fpu_routines(p)[0], "save", "fsave", r"(copy )?fsave fwait copy")


def restore_in_order(p, _):
    # The copy in comes first, then FRSTOR with its FWAIT prefix, and no wait
    # after the load.
    return _in_order(fpu_routines(p)[1], "restore", "frstor", r"(copy )+frstor( copy)?")


def loaded_control_word(code):
    """The word the first FLDCW of a routine loads, when the routine stored
    a constant at that very place before it (and did not write there
    again); None otherwise."""
    stored = {}
    for _, _, text in code:
        mnemonic, ops, _ = operands(text)
        if re.fullmatch(r"mov[wl]?", mnemonic) and len(ops) == 2 and re.fullmatch(r"\$0x[0-9a-f]+", ops[0]):
            stored[ops[1]] = int(ops[0][1:], 16)
            continue
        if re.fullmatch(r"fn?ldcw", mnemonic) and ops:
            return stored.get(ops[0])
        # Any other write to a stored place forgets its value.
        if len(ops) >= 2 and ops[-1] in stored:
            del stored[ops[-1]]
    return None


def startup_sets_control_word(p, _):
    # The start-up routine is on the list of constructors the C runtime runs
    # before WinMain and calls the start-up loader, which stores the control
    # word the program promises (0x1332) and loads that very store into the
    # unit with FLDCW.
    word = constants.STARTUP_CONTROL_WORD
    constructor, loader = p.symbol("prepare_fpu"), p.symbol("load_startup_fpu_state")
    if constructor is None or loader is None:
        return False, ["constructor or loader not found"]
    seen = []
    loader_address = p.symbols[loader]
    calls = any(
        re.match(rf"(call|jmp) +(0x)?{loader_address:x}\b", text) for _, _, text in p.routine(constructor)
    )
    seen.append(f"constructor calls the loader: {calls}")
    loaded = loaded_control_word(p.routine(loader))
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
    return WINDOWS_IDS <= ids, [f"missing: {sorted(WINDOWS_IDS - ids)}"] if WINDOWS_IDS - ids else []


def uses_common_controls_6(items):
    wanted = {
        "type": "win32",
        "name": "Microsoft.Windows.Common-Controls",
        "version": "6.0.0.0",
        "processorArchitecture": "*",
        "publicKeyToken": "6595b64144ccf1df",
    }
    found = values(items, "dependentAssembly")
    return any(all(a.get(k) == v for k, v in wanted.items()) for a in found), [f"{found}"]


def dpi_aware_per_monitor(items):
    aware = [v.lower() for v in values(items, "dpiAware")]
    seen = [f"dpiAware {aware}, dpiAwareness {values(items, 'dpiAwareness')}"]
    return aware == ["true/pm"] and values(items, "dpiAwareness") == ["PerMonitorV2"], seen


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
    tables = [t for fi in p.pe.FileInfo for e in fi if e.Key == b"StringFileInfo" for t in e.StringTable]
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
    entry = directory(p.pe, "IMAGE_DIRECTORY_ENTRY_DEBUG")
    seen = ["sections: " + " ".join(names), f"debug directory: {entry.Size} bytes"]
    return ".text" in names and not debug and entry.Size == 0, seen


def no_build_folder(p, expect):
    # Neither the checkout's folder nor the one the program was built in
    # appears in it, in bytes or as UTF-16.
    folders = {ROOT, os.path.dirname(os.path.abspath(p.path)), *map(str, expect.folders)}
    if expect.symbols:
        folders.add(os.path.dirname(os.path.abspath(expect.symbols)))
    found = sorted(f for f in folders if f.encode() in p.data or f.encode("utf-16-le") in p.data)
    return not found, [f"embedded: {found}"] if found else []


def checksum_correct(p, _):
    stored, computed = p.pe.OPTIONAL_HEADER.CheckSum, p.pe.generate_checksum()
    return stored == computed and stored != 0, [f"checksum {stored:#x}, computed {computed:#x}"]


def timestamp_is(p, expect):
    stamp = p.pe.FILE_HEADER.TimeDateStamp
    return stamp == expect.timestamp, [f"time stamp {stamp}, wanted {expect.timestamp}"]


def no_symbol_table(p, _):
    header = p.pe.FILE_HEADER
    seen = [f"symbol table at {header.PointerToSymbolTable:#x}, {header.NumberOfSymbols} symbols"]
    return header.NumberOfSymbols == 0, seen


def signed(p, _):
    # The certificate table: one WIN_CERTIFICATE (revision 2.0, PKCS#7 signed
    # data) at the end of the file, outside every section, holding
    # Authenticode SignedData whose digest algorithm is SHA-256.
    table = directory(p.pe, "IMAGE_DIRECTORY_ENTRY_SECURITY")
    offset, size = table.VirtualAddress, table.Size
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
    parsed = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=blob, capture_output=True)
    listing = parsed.stdout.decode(errors="replace")
    # The object identifiers in order: SignedData, its digest algorithm, the
    # content type (SpcIndirectDataContent), then the algorithm of the file's
    # digest inside it.
    objects = re.findall(r"prim: OBJECT +:(\S+)", listing)
    authenticode = objects[:1] == ["pkcs7-signedData"] and objects[2:3] == ["1.3.6.1.4.1.311.2.1.4"]
    hashes = [o for o in objects[3:] if re.fullmatch(r"sha\d*|md5", o)]
    sha256 = objects[1:2] == ["sha256"] and hashes[:1] == ["sha256"]
    seen.append(f"PKCS#7 with Authenticode content: {authenticode}; digests: {objects[1:2]} {hashes[:1]}")
    return ok and authenticode and sha256, seen


# ---------------------------------------------------------------- running them

SIGNATURE = "Authenticode signature (SHA-256) in the certificate table"


def checks(expect):
    """(name, check) for what expect asks of the file."""
    kind = KINDS[expect.kind]
    listed = [
        (f"{FORMATS[kind.magic]} format", right_format),
        (f"machine {MACHINES[kind.machine]}", right_machine),
        ("GUI subsystem", is_gui),
        ("entry point present, in code", has_entry),
        ("imports only the KnownDLLs KERNEL32 and msvcrt, none delay-loaded or bound", imports_known_dlls_only),
        ("relocatable: DYNAMIC_BASE with relocations", relocatable),
        ("NX_COMPAT", nx_compatible),
    ]
    if kind.name == "win32":
        listed.append(("NO_SEH, and no code registers an exception handler", no_seh))
    listed += [
        ("TERMINAL_SERVER_AWARE", terminal_server_aware),
        ("no section both writable and executable, no shared writable section", sections_safe),
        ("stack guard on the program's own code, linked statically, seeded before WinMain", stack_guard),
        ("x87 only in the floating-point state routines", no_sse),
        ("save waits, stores with FNSAVE, waits, then copies out", save_in_order),
        ("restore copies in, then waits and loads with FRSTOR", restore_in_order),
        (
            f"start-up loads the control word {constants.STARTUP_CONTROL_WORD:#06x} with FLDCW before WinMain",
            startup_sets_control_word,
        ),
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
    if expect.timestamp is not None:
        listed.append((f"PE time stamp is {expect.timestamp}", timestamp_is))
    if expect.stripped:
        listed.append(("no symbol table", no_symbol_table))
    if expect.signed:
        listed.append((SIGNATURE, signed))
    return listed


def read(path, symbols=None):
    """The Program, or the text saying why the file cannot be read as one."""
    if not os.path.isfile(path):
        return None, f"{path} does not exist"
    try:
        return Program(path, symbols), None
    except (OSError, pefile.PEFormatError, subprocess.CalledProcessError) as error:
        return None, f"{path} cannot be read: {error}"


UNREADABLE = "a readable Windows program"


def results(path, expect):
    """An Outcome per check; one failed Outcome, named UNREADABLE, when the
    file cannot be read."""
    program, error = read(path, expect.symbols)
    if program is None:
        return [Outcome(UNREADABLE, False, [error])]
    out = []
    for name, check in checks(expect):
        try:
            ok, seen = check(program, expect)
        except Exception as failure:  # a malformed file fails the check, not the run
            ok, seen = False, [f"error: {type(failure).__name__}: {failure}"]
        out.append(Outcome(name, bool(ok), list(seen)))
    return out


def failures(outcomes):
    """One line per failed check, its name and what it saw."""
    return [f"{o.name}: {'; '.join(o.seen)}" for o in outcomes if not o.ok]


def problems(path, expect):
    """What is wrong with the file."""
    return failures(results(path, expect))


def last_commit_time():
    """The PE time stamp a build of this checkout has: SOURCE_DATE_EPOCH, or
    the last commit's time."""
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given:
        return int(given)
    return int(run("git", "-C", ROOT, "log", "-1", "--format=%ct").strip())


# ---------------------------------------------------------------- the debug link


def parse_debuglink(data):
    """(file name, CRC-32) from the contents of a .gnu_debuglink section: the
    name, a zero byte, zeros up to a multiple of 4, then the CRC of the
    symbol file, little-endian; None when it does not hold that."""
    end = data.find(b"\0")
    if end <= 0:
        return None
    at = (end + 4) & ~3
    if len(data) < at + 4 or any(data[end:at]):
        return None
    return data[:end].decode("latin-1"), struct.unpack_from("<I", data, at)[0]


def debuglink(path):
    """The program's debug link, (file name, CRC-32), or None when it has
    none (section names longer than 8 bytes are in the string table)."""
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data)
    for name, section in zip(section_names(pe, data), pe.sections):
        if name == ".gnu_debuglink":
            return parse_debuglink(section.get_data()[: section.Misc_VirtualSize or None])
    return None
