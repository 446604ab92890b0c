"""harness/probe_output.py and harness/guard_seed.py on output and
disassembly recorded from the probes under both wines (data/), and on the
lines that tell a store from a read."""

from pathlib import Path

import pytest

from harness import disassembly, guard_seed, probe_output, symbols

DATA = Path(__file__).parent / "data"


# ------------------------------------------------------------------ guard probe


@pytest.mark.parametrize(
    "name,guard,digits,copied,returned",
    [
        ("guard-seeded-win32.out", 0xC102E300, 8, "0123", True),
        ("guard-seeded-win64.out", 0x36C2ABBE1A8F4D00, 16, "0123", True),
        ("guard-overflow-win32.out", 0x0D54B800, 8, "01234567", False),
        ("guard-unguarded-overflow-win32.out", 0xC9F12E00, 8, "01234567", False),
        ("guard-unguarded-overflow-win64.out", 0xEAC346742F6E3600, 16, "01234567", False),
    ],
)
def test_guard_output(name, guard, digits, copied, returned):
    run = probe_output.parse_guard((DATA / name).read_bytes())
    assert (run.guard, run.digits, run.copied, run.returned) == (guard, digits, copied, returned)


@pytest.mark.parametrize(
    "output,guard,returned",
    [
        (b"", None, False),
        (b"guard 1234\r\n", None, False),  # neither width
        (b"guard bb40e64e\nguard 00000000\nreturned\n", 0xBB40E64E, True),  # the first line counts
        (b"wine: returned\nguard 0000000000000100", 0x100, False),
    ],
)
def test_guard_output_odd(output, guard, returned):
    run = probe_output.parse_guard(output)
    assert (run.guard, run.returned, run.copied) == (guard, returned, None)


# ------------------------------------------------------------------ x87 probe


def fpu(name):
    return probe_output.parse_fpu((DATA / name).read_bytes())


def test_fpu_holds():
    report = fpu("fpu-probe-win32.out")
    assert (report.bits, report.end, report.popped, report.fault, report.wrong) == (32, "all held", "ok", None, [])
    start = report.sightings["at WinMain"]
    assert (start.control, start.status, start.tag, start.fnstcw, start.verdict) == (0x1372, 0, 0xFFFF, 0x1372, "ok")
    inside = report.sightings["box message loop"]
    assert (inside.control, inside.status, inside.tag, inside.verdict) == (0x037F, 0x0020, 0xFFFF, "ok")
    assert report.sightings["before the box"].verdict is None
    assert report.sightings["before the box"].tag == 0x03FF


@pytest.mark.parametrize(
    "name,bits,end,fault,wrong_at,popped",
    [
        ("fpu-without_save-win32.out", 32, "FAILED (fault)", (0xC0000092, True), ["at the fault"], None),
        ("fpu-without_save-win64.out", 64, "FAILED", None, ["box activated", "box message loop"], "ok"),
        ("fpu-save_masks_only-win32.out", 32, "FAILED", None, ["box activated", "box message loop"], "ok"),
        ("fpu-without_restore-win32.out", 32, "FAILED", None, ["after the box"], "WRONG"),
    ],
)
def test_fpu_broken(name, bits, end, fault, wrong_at, popped):
    report = fpu(name)
    assert (report.bits, report.end, report.popped) == (bits, end, popped)
    assert (report.fault.code, report.fault.inside) == fault if fault else report.fault is None
    assert [w for w, s in report.sightings.items() if s.verdict == "WRONG"] == wrong_at
    assert len(report.wrong) == len(wrong_at) + (popped == "WRONG")
    assert report.verdict("at WinMain") == "ok"


def test_fpu_lines_not_in_recordings():
    report = probe_output.parse_fpu(
        "wine: something\r\n"
        "fpu_probe: fault 0xC0000090 at 0000000140001573 outside show_message\r\n"
        "fpu_probe: box activated          not seen -> WRONG, expected a sighting inside MessageBoxA\r\n"
        "fpu_probe: at the fault           control 0x037F status 0x0000 tag bits in use 0x00 -> ok\r\n"
        "fpu_probe: box activated          control 0x037F status 0x0000 tag 0xFFFF -> ok\r\n"
    )
    assert (report.fault.code, report.fault.inside, report.bits, report.end) == (0xC0000090, False, None, None)
    assert not report.sightings["box activated"].seen  # the first sighting of each counts
    at_fault = report.sightings["at the fault"]
    assert (at_fault.tag, at_fault.tag_bits, at_fault.verdict) == (None, 0, "ok")
    assert report.verdict("after the box") is None


# ------------------------------------------------------------------ the seed


def test_initial_guard_from_the_support(tmp_path):
    assert guard_seed.initial_guard() == int(
        guard_seed.SUPPORT.read_text().split("__stack_chk_guard = ")[1].split(";")[0], 16
    )
    source = tmp_path / "guard.cpp"
    source.write_text("extern std::uintptr_t __stack_chk_guard;\nstd::uintptr_t __stack_chk_guard = 0x2F3A6900u;\n")
    assert guard_seed.initial_guard(source) == 0x2F3A6900
    source.write_text("std::uintptr_t __stack_chk_guard;\n")
    with pytest.raises(LookupError):
        guard_seed.initial_guard(source)


@pytest.mark.parametrize(
    "name,cell,stores,reads",
    [
        (
            "guard-seed-win32.dis",
            0x409008,
            [(0x40827D, "__ZN12_GLOBAL__N_116seed_stack_guardEv")],
            [0x4015C2, 0x4015FA, 0x408166],
        ),
        ("guard-seed-win64.dis", 0x140008010, [(0x140007EB1, "_ZN12_GLOBAL__N_116seed_stack_guardEv")], []),
        # On x86-64 the guarded routines read the guard's pointer cell,
        # RIP-relative: reads that a parser must not take for stores.
        ("guard-seed-win64.dis", 0x140009860, [], [0x140001537, 0x140007CF6, 0x140007D70]),
    ],
)
def test_stores_in_recorded_disassembly(name, cell, stores, reads):
    listing = disassembly.parse((DATA / name).read_text())
    assert [(i.address, i.routine) for i in guard_seed.stores(listing, cell)] == stores
    # Every other instruction naming the cell is a read.
    naming = [i for i in listing if f"{cell:x}" in " ".join(i.operands) or i.target == cell]
    assert [i.address for i in naming if not guard_seed.stores_to(i, cell)] == reads
    assert len(naming) == len(stores) + len(reads)


@pytest.mark.parametrize(
    "line,address,store",
    [
        ("  40827d:\tmov    %eax,0x409008", 0x409008, True),
        ("  40827d:\ta3 08 90 40 00       \tmov    %eax,0x409008", 0x409008, True),
        ("  40827d:\tmovl   $0x0,0x409008", 0x409008, True),
        ("  40827d:\txor    %eax,0x409008", 0x409008, True),
        ("  40827d:\tmov    %eax,%ds:0x409008", 0x409008, True),
        ("  4015c2:\tmov    0x409008,%eax", 0x409008, False),
        ("  4015fa:\tsub    0x409008,%eax", 0x409008, False),
        ("  4015fa:\tcmp    %eax,0x409008", 0x409008, False),
        ("  4015fa:\ttest   %eax,0x409008", 0x409008, False),
        ("  4015fa:\tpush   0x409008", 0x409008, False),
        ("  4015fa:\tmov    %eax,0x409008(%ebx)", 0x409008, False),
        ("  4015fa:\tmov    %eax,0x40900c", 0x409008, False),
        ("   140007eb1:\tmov    %rax,0x158(%rip)        # 140008010 <__stack_chk_guard>", 0x140008010, True),
        ("   140007eb1:\tmov    %rax,0x158(%rip)        # 140008018 <x>", 0x140008010, False),
        ("   140001537:\tmov    0x8322(%rip),%rbx        # 140008010 <__stack_chk_guard>", 0x140008010, False),
        ("   140001537:\tcmp    %rbx,0x8322(%rip)        # 140008010 <__stack_chk_guard>", 0x140008010, False),
        ("   140001537:\tmov    0x39cc(%rip),%rbx        # 140005580 <.refptr.__stack_chk_guard>", 0x140005580, False),
        ("  4015fa:\tmov    %eax,0x8(%ebp)", 0x8, False),  # through a register: no address named
        ("   140001537:\tmov    %rax,0x30(%rsp)", 0x30, False),
    ],
)
def test_store_or_read(line, address, store):
    listing = disassembly.parse(line)
    assert len(listing) == 1
    assert guard_seed.stores_to(listing[0], address) == store


def test_symbols_from_nm():
    nm = "00409008 D ___stack_chk_guard\n         U _GetTickCount@0\n004082a0 T ___CTOR_LIST__\n004081e0 t _seed\n"
    table = symbols.parse(nm)
    assert symbols.addresses(table) == {"___stack_chk_guard": 0x409008, "___CTOR_LIST__": 0x4082A0, "_seed": 0x4081E0}
    assert symbols.addresses(table, "Tt") == {"___CTOR_LIST__": 0x4082A0, "_seed": 0x4081E0}
    assert symbols.undefined(table) == {"_GetTickCount@0"}


def test_seeding_by_symbol_bounds():
    # The routines come from the symbol table, so a listing without
    # objdump's headings (a stripped file) is judged the same.
    text = (DATA / "guard-seed-win32.dis").read_text()
    headless = "\n".join(line for line in text.splitlines() if not line[:1].isalnum())
    starts = [0x4015B0, 0x4081E0, 0x408158]
    for listing in (disassembly.parse(text), disassembly.parse(headless)):
        assert guard_seed.seeding(listing, 0x409008, [0x4081E0], starts) == [0x4081E0]
        # Not a constructor, or a read only: no seed.
        assert guard_seed.seeding(listing, 0x409008, [0x4015B0, 0x408158], starts) == []
    assert guard_seed.routine_at(sorted(starts), 0x4015B0 - 1) is None
