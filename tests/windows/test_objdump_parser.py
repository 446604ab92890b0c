"""The reading of objdump's disassembly (harness/disassembly.py), on
excerpts recorded from the 32-bit and the 64-bit product
(data/objdump-*.txt): instructions with their bytes (also those that wrap
onto a second line), the operands of AT&T syntax; and the static checks'
reading of it (harness/pe_code_rules.py): the order of the state routines'
instructions and the control word the start-up loads. What writes the stack
guard is harness/guard_seed.py's, tested in test_probe_parsers."""

import re

import pytest

from harness import paths
from harness.disassembly import Instruction, parse, split
from harness.pe_code_rules import loaded_control_word, sequence

DATA = paths.ROOT / "tests/windows/data"


def excerpt(kind):
    return parse((DATA / f"objdump-{kind}.txt").read_text())


def routine(code, first, last):
    return [i for i in code if first <= i.address <= last]


@pytest.mark.parametrize(
    "kind,address,raw,text",
    [
        # A wrapped instruction keeps the bytes of its second line.
        ("i386", 0x401015, "66 81 3d 00 00 40 00 4d 5a", "cmpw $0x5a4d,0x400000"),
        ("i386", 0x40101E, "c7 05 5c 79 45 00 01 00 00 00", "movl $0x1,0x45795c"),
        ("i386", 0x401B95, "9b dd 35 80 76 40 00", "fsave 0x407680"),
        ("x86-64", 0x140001001, "66 66 2e 0f 1f 84 00 00 00 00 00", "data16 cs nopw 0x0(%rax,%rax,1)"),
        ("x86-64", 0x1400038F1, "48 89 05 18 07 00 00", "mov %rax,0x718(%rip) # 140004010 <__stack_chk_guard>"),
    ],
)
def test_instructions(kind, address, raw, text):
    code = excerpt(kind)
    found = [(i.address, i.raw, i.text) for i in code if i.address == address]
    assert found == [(address, tuple(raw.split()), text)]
    # Headers, section titles and byte-only lines are not instructions.
    assert all(re.fullmatch(r"[a-z]", i.text[0]) for i in code)


@pytest.mark.parametrize(
    "text,mnemonic,ops,resolved",
    [
        ("rep movsl %ds:(%esi),%es:(%edi)", "rep", ["movsl %ds:(%esi)", "%es:(%edi)"], None),
        ("data16 cs nopw 0x0(%rax,%rax,1)", "data16", ["cs nopw 0x0(%rax,%rax,1)"], None),
        ("movw $0x1332,-0x2(%ebp)", "movw", ["$0x1332", "-0x2(%ebp)"], None),
        ("mov %rax,0x718(%rip) # 140004010 <__stack_chk_guard>", "mov", ["%rax", "0x718(%rip)"], 0x140004010),
        ("ret", "ret", [], None),
    ],
)
def test_operands(text, mnemonic, ops, resolved):
    assert split(text) == (mnemonic, ops, resolved)
    instruction = Instruction(0x401000, text)
    assert (instruction.mnemonic, list(instruction.operands), instruction.target) == (mnemonic, ops, resolved)


@pytest.mark.parametrize(
    "kind,first,last,order",
    [
        ("i386", 0x401B90, 0x401BAF, "copy fsave fwait copy"),
        ("x86-64", 0x140001AC0, 0x140001AE0, "copy fsave fwait copy"),
    ],
)
def test_save_sequence(kind, first, last, order):
    assert sequence(routine(excerpt(kind), first, last)) == order


@pytest.mark.parametrize("kind,first,last", [("i386", 0x401BCF, 0x401BE1), ("x86-64", 0x140001AFE, 0x140001B13)])
def test_startup_control_word(kind, first, last):
    code = routine(excerpt(kind), first, last)
    assert loaded_control_word(code) == 0x1332
    store = next(i for i in code if "$0x1332" in i.text)
    where = store.destination
    # Another write to the place before FLDCW: the loaded word is not known.
    overwritten = list(code)
    overwritten.insert(code.index(store) + 1, Instruction(store.address + 1, f"mov %eax,{where}"))
    assert loaded_control_word(overwritten) is None
    # No store at all before it.
    assert loaded_control_word([i for i in code if i is not store]) is None
    # The store of another word.
    other = [Instruction(i.address, i.text.replace("$0x1332", "$0x37f"), i.raw) for i in code]
    assert loaded_control_word(other) == 0x37F
