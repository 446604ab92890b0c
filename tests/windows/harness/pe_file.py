"""A Windows program as a file: its PE headers and resources (pefile,
Debian's python3-pefile, seen by /usr/bin/python3), its symbol table (the
mingw-w64 nm of its kind, harness/symbols.py) and its code (the mingw-w64
objdump of its kind, harness/disassembly.py); the list of constructors the C
runtime runs before WinMain, and the .gnu_debuglink section. What the file
must be is harness/pe_checks.py's.
"""

import struct
import subprocess
from dataclasses import dataclass

import pefile

from . import disassembly, symbols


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
MEM_READ = 0x40000000
MEM_WRITE = 0x80000000
MEM_SHARED = 0x10000000
CNT_CODE = 0x00000020
# Resource types.
RT_VERSION = 16
RT_MANIFEST = 24


class ReadError(Exception):
    """The file, or its symbol file, cannot be read as a Windows program."""


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]


def _run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


class Program:
    """The file, its parsed headers and its symbol table (read from
    symbols_path when given: the released program's separate .debug file)."""

    def __init__(self, path, symbols_path=None):
        self.path = str(path)
        try:
            with open(self.path, "rb") as f:
                self.data = f.read()
            self.pe = pefile.PE(data=self.data)
        except (OSError, pefile.PEFormatError) as error:
            raise ReadError(f"{self.path} cannot be read: {error}") from None
        # The tools follow the file; whether it is the kind wanted is a check.
        self.kind = KINDS["win64" if self.pe.OPTIONAL_HEADER.Magic == 0x20B else "win32"]
        try:
            table = symbols.read(self.kind.nm, symbols_path or path)
        except symbols.SymbolError as error:
            raise ReadError(str(error)) from None
        # A file without a symbol table lists none: the checks that need
        # symbols say so.
        self.symbols = symbols.addresses(table)
        self.text_symbols = sorted(set(symbols.addresses(table, "Tt").values()))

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
        return _run(self.kind.objdump, "-d", *options, self.path)

    def disassemble(self, *options):
        return disassembly.parse(self.objdump(*options))

    def routine(self, name):
        """The Instructions of routine NAME, from its address to the next
        routine's."""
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

    def constructors(self):
        """The addresses on the list of constructors the C runtime runs before
        main or WinMain: pointers after the list's leading -1, up to its 0."""
        return constructors(self.pe, self.symbols)


def constructors(pe, table):
    """The constructor list of pe (parsed by pefile), found by the symbol
    table {name: address}."""
    wide = pe.OPTIONAL_HEADER.Magic == 0x20B
    start = table.get("___CTOR_LIST__", table.get("__CTOR_LIST__"))
    if start is None:
        return []
    size = 8 if wide else 4
    read = pe.get_qword_at_rva if wide else pe.get_dword_at_rva
    rva = start - pe.OPTIONAL_HEADER.ImageBase + size
    found = []
    while True:
        entry = read(rva)
        if entry in (0, None):
            return found
        found.append(entry)
        rva += size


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
