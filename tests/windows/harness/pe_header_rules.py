"""The static checks' rules on a program's headers and the file as a whole
(harness/pe_file.py): format, machine, GUI subsystem, entry point; imports
only the KnownDLLs KERNEL32 and msvcrt, none bound, none delay-loaded (a
delay-loaded DLL is looked for when first called, by the loader's default
search, which may take it from the program's folder); DYNAMIC_BASE with
relocations, NX_COMPAT, TERMINAL_SERVER_AWARE; no section both writable and
executable, no shared writable section; no debug data, no folder of the
build in the file, a correct checksum; on request the PE time stamp, no
symbol table, an Authenticode signature in the certificate table.

Each rule takes the pe_file.Program and the pe_checks.Expect and returns
(passed, [what it saw]); a line of what it saw that names a fault says so in
its own words, so that a control can be held to the fault it plants.
"""

import os
import re
import struct
import subprocess

from . import paths
from .pe_file import (
    CNT_CODE,
    DYNAMIC_BASE,
    FORMATS,
    KINDS,
    MACHINES,
    MEM_EXECUTE,
    MEM_READ,
    MEM_SHARED,
    MEM_WRITE,
    NX_COMPAT,
    RELOCS_STRIPPED,
    TERMINAL_SERVER_AWARE,
    directory,
)

# The DLLs the program imports statically: KnownDLLs, which Windows always
# takes from the system folder, and which it loads before any of the
# program's code runs. Every other DLL is loaded later, from the system
# folder only. (The toolchain's stack guard support would add ADVAPI32 here;
# the program brings its own.)
KNOWN_DLLS = {"kernel32.dll", "msvcrt.dll"}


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
    seen = [f"DLL characteristics {flags:#06x}", f"relocations: {relocs.Size} bytes in {blocks} blocks"]
    faults = []
    if not flags & DYNAMIC_BASE:
        faults.append("DYNAMIC_BASE not set")
    if relocs.Size == 0 or blocks == 0:
        faults.append("no relocations")
    if p.pe.FILE_HEADER.Characteristics & RELOCS_STRIPPED:
        faults.append("relocations stripped (RELOCS_STRIPPED)")
    return not faults, seen + faults


def flag_set(name, bit):
    """A rule: the DLL characteristics hold bit."""

    def check(p, _):
        flags = p.pe.OPTIONAL_HEADER.DllCharacteristics
        seen = [f"DLL characteristics {flags:#06x}"]
        return bool(flags & bit), seen if flags & bit else seen + [f"{name} not set"]

    return check


nx_compatible = flag_set("NX_COMPAT", NX_COMPAT)
terminal_server_aware = flag_set("TERMINAL_SERVER_AWARE", TERMINAL_SERVER_AWARE)


def sections_safe(p, _):
    seen, ok = [], True
    for name, section in zip(p.section_names(), p.pe.sections):
        flags = section.Characteristics
        mode = ("R" if flags & MEM_READ else "-") + ("W" if flags & MEM_WRITE else "-")
        mode += ("X" if flags & MEM_EXECUTE else "-") + ("S" if flags & MEM_SHARED else "")
        seen.append(f"{name} {mode}")
        if flags & MEM_WRITE and (flags & MEM_EXECUTE or flags & CNT_CODE or flags & MEM_SHARED):
            ok = False
    return ok, ["sections: " + ", ".join(seen)]


def no_debug_sections(p, _):
    names = p.section_names()
    debug = [n for n in names if re.match(r"^\.(debug|zdebug|stab)", n)]
    entry = directory(p.pe, "IMAGE_DIRECTORY_ENTRY_DEBUG")
    seen = ["sections: " + " ".join(names), f"debug directory: {entry.Size} bytes"]
    return ".text" in names and not debug and entry.Size == 0, seen


def no_build_folder(p, expect):
    # Neither the checkout's folder nor the one the program was built in
    # appears in it, in bytes or as UTF-16.
    folders = {str(paths.ROOT), os.path.dirname(os.path.abspath(p.path)), *map(str, expect.folders)}
    if expect.symbols:
        folders.add(os.path.dirname(os.path.abspath(expect.symbols)))
    found = sorted(f for f in folders if f.encode() in p.data or f.encode("utf-16-le") in p.data)
    return not found, [f"embedded: {found}"] if found else []


def checksum_correct(p, _):
    stored, computed = p.pe.OPTIONAL_HEADER.CheckSum, p.pe.generate_checksum()
    seen = [f"checksum {stored:#x}, computed {computed:#x}"]
    if stored == 0:
        seen.append("no checksum")
    elif stored != computed:
        seen.append("the stored checksum is not the computed one")
    return stored == computed and stored != 0, seen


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
    if offset + size > len(p.data):
        return False, seen + ["the certificate table runs past the end of the file"]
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
