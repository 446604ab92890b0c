"""harness/loaddll.py on +loaddll logs recorded under both wines (trimmed):
a survey of the product, whose log also holds wine's own start-up
processes, and the undefended build among planted DLLs."""

from pathlib import Path

import pytest

from harness import loaddll

DATA = Path(__file__).parent / "data"
PROGRAM = r"C:\cases\library\quarnel-install.exe"


def modules(name, crlf=False):
    log = (DATA / name).read_bytes()
    return loaddll.parse(log.replace(b"\n", b"\r\n") if crlf else log)


@pytest.mark.parametrize("crlf", [False, True], ids=["lf", "crlf"])
def test_survey_win32(crlf):
    found = modules("loaddll-survey-win32.log", crlf)
    mine = loaddll.of_program(found, PROGRAM)
    assert mine[0] == loaddll.Module(PROGRAM, 0x400000, "native", 0x24)
    assert [m.name for m in mine] == (
        "quarnel-install.exe kernelbase.dll kernel32.dll msvcrt.dll zlib1.dll ucrtbase.dll sechost.dll advapi32.dll "
        "win32u.dll gdi32.dll version.dll user32.dll imm32.dll uxtheme.dll winex11.drv msimg32.dll rpcrt4.dll "
        "combase.dll ole32.dll comctl32.dll"
    ).split()
    # wine's own processes in the same log are not the program's
    assert "wineboot.exe" in [m.name for m in found]
    assert "wineboot.exe" not in [m.name for m in mine]
    assert all(m.kind == "builtin" for m in mine[1:])
    assert mine[-1].path.startswith("C:\\windows\\winsxs\\x86_microsoft.windows.common-controls_")
    assert mine[-1].folder.endswith("_none_deadbeef")
    assert loaddll.in_folder(found, r"C:\cases\library") == [mine[0]]


def test_survey_win64_bases_above_4gib():
    found = modules("loaddll-survey-win64.log")
    mine = loaddll.of_program(found, PROGRAM.upper())  # paths compare without case
    assert [(m.name, m.base) for m in mine] == [
        ("quarnel-install.exe", 0x140000000),
        ("kernelbase.dll", 0x7B000000),
        ("kernel32.dll", 0x7B600000),
        ("msvcrt.dll", 0x228280000),
        ("comctl32.dll", 0x2FB3C0000),
    ]
    assert len(found) == len(mine) + 2


def test_undefended_among_plants():
    found = modules("loaddll-undefended-win32.log")
    planted = loaddll.in_folder(found, "c:\\CASES\\library\\")
    assert [(m.name, m.kind) for m in planted] == [
        ("quarnel-install.exe", "native"),
        ("ucrtbase.dll", "native"),
        ("zlib1.dll", "native"),
        ("win32u.dll", "native"),
        ("version.dll", "native"),
    ]
    # a name as the importer spelled it is still found by its file name
    assert "advapi32.dll" in [m.name for m in found]
    assert loaddll.of_program(found, r"C:\elsewhere\quarnel-install.exe") == []


def test_lines_that_are_not_loads():
    log = (
        b'0024:Call PE DLL (proc=7B62DCE0,module=7B600000 L"kernel32.dll",reason=PROCESS_ATTACH,res=0066FD24)\n'
        b'0024:trace:loaddll:build_module Loaded L"C:\\\\a \\"b\\".dll" at 10000000: native\n'
        b'0024:trace:loaddll:free_modref Unloaded module L"C:\\\\windows\\\\system32\\\\x.dll" : builtin\n'
        b'junk trace:loaddll:build_module Loaded L"C:\\\\y.dll" at 1: builtin\n'
    )
    assert loaddll.parse(log) == [loaddll.Module('C:\\a \\"b\\".dll', 0x10000000, "native", 0x24)]
