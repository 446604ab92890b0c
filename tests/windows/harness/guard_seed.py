"""The stack guard's seed as the file holds it: the value the guard has
before it is seeded (read from the program's own support,
src/platform/windows/stack_guard.cpp), and the constructors that store into
the guard, found in objdump's AT&T disassembly. Both the probe's leg
(test_stack_guard) and the static checks (pe_checks) judge the seed here.

Only a store counts: an instruction that writes its last (destination)
operand, with the guard's address as that operand, either absolute
(`mov %eax,0x409008`) or RIP-relative, whose target objdump gives in its
comment (`mov %rax,0x158(%rip)  # 140008010 <__stack_chk_guard>`). A read
such as `mov 0x409008,%eax` or `cmp %eax,0x409008` is not a seed.
"""

import bisect
import re
import subprocess
from dataclasses import dataclass

import pefile

from . import paths

SUPPORT = paths.ROOT / "src/platform/windows/stack_guard.cpp"

# Instructions that write their last operand (AT&T order); cmp, test, push
# and the like only read theirs.
_STORES = re.compile(
    r"^(mov|movabs|xchg|add|sub|xor|or|and|adc|sbb|inc|dec|neg|not|pop|shl|shr|sar|rol|ror|cmpxchg)[bwlq]?$"
)
_ROUTINE = re.compile(r"^(?P<address>[0-9a-f]+) <(?P<name>[^>]+)>:$")
_INSTRUCTION = re.compile(
    r"^\s*(?P<address>[0-9a-f]+):\s+(?:(?:[0-9a-f]{2} )+\s*)?(?P<mnemonic>[a-z][a-z0-9]*)\s*(?P<operands>[^#]*?)\s*"
    r"(?:#\s*(?P<target>[0-9a-f]+)(?: <[^>]*>)?)?\s*$"
)


def initial_guard(source=SUPPORT):
    """The guard's value before the seed, as the support defines it."""
    text = source.read_text(encoding="utf-8")
    found = re.search(r"__stack_chk_guard\s*=\s*(0[xX][0-9a-fA-F]+|\d+)[uUlL]*\s*;", text)
    if not found:
        raise LookupError(f"no initial value of __stack_chk_guard in {source}")
    return int(found.group(1), 0)


@dataclass(frozen=True)
class Instruction:
    address: int
    routine: str | None  # objdump's heading; a stripped file has none
    mnemonic: str
    operands: str
    target: int | None  # the address objdump's comment gives (RIP-relative operands)

    @property
    def destination(self):
        """The last operand, where AT&T syntax puts what is written."""
        depth, start = 0, 0
        for i, c in enumerate(self.operands):
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif c == "," and depth == 0:
                start = i + 1
        return self.operands[start:].strip()

    def stores_to(self, address):
        if not _STORES.match(self.mnemonic):
            return False
        destination = self.destination
        if destination.endswith("(%rip)"):
            return self.target == address
        absolute = re.fullmatch(r"(?:%[a-z]s:)?(?:0x)?([0-9a-f]+)", destination)
        return absolute is not None and int(absolute.group(1), 16) == address


def parse_disassembly(text):
    """objdump -d output as Instructions, each with the routine it is in."""
    routine = None
    listing = []
    for line in text.splitlines():
        header = _ROUTINE.match(line)
        if header:
            routine = header["name"]
            continue
        found = _INSTRUCTION.match(line)
        if found:
            target = found["target"]
            listing.append(
                Instruction(
                    int(found["address"], 16),
                    routine,
                    found["mnemonic"],
                    found["operands"],
                    int(target, 16) if target else None,
                )
            )
    return listing


def stores_to(listing, address):
    return [i for i in listing if i.stores_to(address)]


def symbols(nm_output, kinds=None):
    """nm's lines as {name: address}; with kinds (such as "Tt"), only the
    symbols of those kinds."""
    found = {}
    for line in nm_output.splitlines():
        parts = line.split()
        if len(parts) == 3 and re.fullmatch(r"[0-9a-fA-F]+", parts[0]) and (kinds is None or parts[1] in kinds):
            found[parts[2]] = int(parts[0], 16)
    return found


def constructors(pe, table):
    """The addresses on the list of constructors the C runtime runs before
    main or WinMain: pointers after the list's leading -1, up to its 0.
    pe: the file parsed by pefile; table: its symbols, {name: address}."""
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


def routine_at(starts, address):
    """The start of the routine holding address: the last of starts (the
    text symbols' addresses, sorted) at or before it; None before them all."""
    at = bisect.bisect_right(starts, address) - 1
    return starts[at] if at >= 0 else None


def seeding(listing, guard, constructors, starts):
    """The constructors, by address, whose code stores into the guard. The
    routines are bounded by the symbol table, not by objdump's headings, so
    that a stripped file read with its symbol file is judged as its build."""
    starts = sorted(set(starts))
    return sorted({routine_at(starts, i.address) for i in stores_to(listing, guard)} & set(constructors))


def seeders(exe, tools):
    """The constructors of exe that store into the guard, by name, and the
    guard's address; tools: the binutils prefix (i686-w64-mingw32-)."""
    nm = _run([f"{tools}nm", str(exe)])
    table = symbols(nm)
    guard = table.get("___stack_chk_guard", table.get("__stack_chk_guard"))
    if guard is None:
        return None, []
    listing = parse_disassembly(_run([f"{tools}objdump", "-d", "--no-show-raw-insn", "-j", ".text", str(exe)]))
    with pefile.PE(str(exe), fast_load=True) as pe:
        found = seeding(listing, guard, constructors(pe, table), symbols(nm, "Tt").values())
    names = {address: name for name, address in table.items()}
    return guard, sorted(names[a] for a in found)


def _run(command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout
