"""The stack guard's seed as the file holds it: the value the guard has
before it is seeded (read from the program's own support,
src/platform/windows/stack_guard.cpp), and the constructors that store into
the guard, found in objdump's AT&T disassembly (harness/disassembly.py). Both the probe's leg
(test_stack_guard) and the static checks (pe_checks) judge the seed here.

Only a store counts: an instruction that writes its last (destination)
operand, with the guard's address as that operand, either absolute
(`mov %eax,0x409008`) or RIP-relative, whose target objdump gives in its
comment (`mov %rax,0x158(%rip)  # 140008010 <__stack_chk_guard>`). A read
such as `mov 0x409008,%eax` or `cmp %eax,0x409008` is not a seed.
"""

import bisect
import re

from . import paths

SUPPORT = paths.ROOT / "src/platform/windows/stack_guard.cpp"

# Instructions that write their last (destination) operand; cmp, test, push
# and the like only read theirs.
_STORES = re.compile(
    r"^(mov|movabs|xchg|add|sub|xor|or|and|adc|sbb|inc|dec|neg|not|pop|shl|shr|sar|rol|ror|cmpxchg)[bwlq]?$"
)


def initial_guard(source=SUPPORT):
    """The guard's value before the seed, as the support defines it."""
    text = source.read_text(encoding="utf-8")
    found = re.search(r"__stack_chk_guard\s*=\s*(0[xX][0-9a-fA-F]+|\d+)[uUlL]*\s*;", text)
    if not found:
        raise LookupError(f"no initial value of __stack_chk_guard in {source}")
    return int(found.group(1), 0)


def stores_to(instruction, address):
    """Whether a disassembly.Instruction writes the place at address."""
    if not _STORES.match(instruction.mnemonic):
        return False
    destination = instruction.destination
    if destination.endswith("(%rip)"):
        return instruction.target == address
    absolute = re.fullmatch(r"(?:%[a-z]s:)?(?:0x)?([0-9a-f]+)", destination)
    return absolute is not None and int(absolute.group(1), 16) == address


def stores(listing, address):
    """The instructions of listing that write the place at address."""
    return [i for i in listing if stores_to(i, address)]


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
    return sorted({routine_at(starts, i.address) for i in stores(listing, guard)} & set(constructors))


def seeders(program):
    """The constructors of program (a pe_file.Program) that store into the
    guard, by name, and the guard's address (None when it has no guard)."""
    guard = program.c_symbol("__stack_chk_guard")
    if guard is None:
        return None, []
    listing = program.disassemble("--no-show-raw-insn", "-j", ".text")
    found = seeding(listing, guard, program.constructors(), program.text_symbols)
    names = {address: name for name, address in program.symbols.items()}
    return guard, sorted(names[a] for a in found)
