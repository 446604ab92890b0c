"""The Windows programs as files, read with pefile and the mingw-w64 objdump
(harness/pe_checks.py), the 32-bit product and the 64-bit build:

- PE32 i386 (PE32+ x86-64 for the 64-bit build), GUI, an entry point in code;
- static imports only the KnownDLLs KERNEL32 and msvcrt, none bound and none
  delay-loaded;
- DYNAMIC_BASE with relocations, NX_COMPAT, TERMINAL_SERVER_AWARE; on 32-bit
  x86 NO_SEH with no write to the handler list at %fs:0; no section both
  writable and executable, none shared and writable;
- the stack guard linked in, seeded by a constructor before WinMain and
  checked by the program's own routines;
- the floating-point state routines are x87 code in the required order, and
  the start-up constructor loads with FLDCW the very word it stored, 0x1332;
- the manifest (asInvoker, Windows Vista to 11, common controls 6, DPI
  awareness, UTF-8 code page, long paths) and the version information;
- no debug sections or debug directory, neither the checkout's nor the
  build's folder in the file, a correct checksum, the PE time stamp of the
  last commit (or SOURCE_DATE_EPOCH).

--program EXE checks another build in the 32-bit product's place (a
released file without symbols is read with EXE.debug beside it).

Controls, each of which must fail its own check: the build without the
defence against planted DLLs (USER32 imported), the build without the UTF-8
code page, and copies of the product patched with pefile: a delay-import
directory (on both builds), a writable code section, DYNAMIC_BASE, NX_COMPAT
(64-bit) or NO_SEH cleared, a wrong checksum, another time stamp, the
checkout's folder written into it."""

import struct

import pefile
import pytest

from harness import paths, pe_checks
from harness.checks import Variant, judge, product
from harness.wine import SetupError, need_tool


def tools(kind):
    try:
        for tool in (pe_checks.KINDS[kind].objdump, pe_checks.KINDS[kind].nm, "openssl"):
            need_tool(tool, "binutils-mingw-w64 / openssl")
    except SetupError as error:
        pytest.fail(f"set-up: {error}", pytrace=False)


# ------------------------------------------------------------------ patches
# Each takes the parsed copy and changes one thing; the checksum is then
# made right again unless the patch is about it.


def slack(pe, size):
    """An RVA with size free bytes at the end of a section's raw data (past
    what it uses), the section grown over them."""
    for section in sorted(pe.sections, key=lambda s: s.SizeOfRawData - s.Misc_VirtualSize, reverse=True):
        start = (section.Misc_VirtualSize + 7) & ~7
        if section.SizeOfRawData - start >= size:
            section.Misc_VirtualSize = start + size
            return section.VirtualAddress + start
    pytest.fail("set-up: no section has room for the patch", pytrace=False)


def add_delay_import(pe):
    """A delay-import directory naming version.dll!GetFileVersionInfoA, as
    the linker writes one for a delay-loaded DLL: its descriptor and the
    closing empty one, the name table, the address table, the module handle,
    the function's hint and name, the DLL's name."""
    pointer = 8 if pe.OPTIONAL_HEADER.Magic == 0x20B else 4
    thunk = "<Q" if pointer == 8 else "<I"
    function = b"\0\0GetFileVersionInfoA\0\0"
    rva = slack(pe, 64 + 5 * pointer + len(function) + 12)
    names = rva + 64
    addresses = names + 2 * pointer
    handle = addresses + 2 * pointer
    hint_name = handle + pointer
    dll = hint_name + len(function)
    data = struct.pack("<8I", 1, dll, handle, addresses, names, 0, 0, 0) + bytes(32)
    data += (struct.pack(thunk, hint_name) + bytes(pointer)) * 2 + bytes(pointer)
    data += function + b"version.dll\0"
    pe.set_bytes_at_rva(rva, data)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]]
    entry.VirtualAddress, entry.Size = rva, 32


def writable_code(pe):
    text = next(s for s in pe.sections if s.Name.startswith(b".text"))
    text.Characteristics |= pe_checks.MEM_WRITE


def clear_flag(flag):
    def patch(pe):
        pe.OPTIONAL_HEADER.DllCharacteristics &= ~flag

    return patch


def other_time_stamp(pe):
    pe.FILE_HEADER.TimeDateStamp -= 1


def embed_checkout_folder(pe):
    folder = pe_checks.ROOT.encode() + b"\0"
    pe.set_bytes_at_rva(slack(pe, len(folder)), folder)


def wrong_checksum(pe):
    pe.OPTIONAL_HEADER.CheckSum ^= 0x10


PATCHES = {
    "delay-import": add_delay_import,
    "delay-import-win64": add_delay_import,
    "writable-code": writable_code,
    "no-dynamic-base": clear_flag(pe_checks.DYNAMIC_BASE),
    "no-nx-win64": clear_flag(pe_checks.NX_COMPAT),
    "no-seh-flag-cleared": clear_flag(pe_checks.NO_SEH),
    "other-time-stamp": other_time_stamp,
    "checkout-folder-embedded": embed_checkout_folder,
    "wrong-checksum": wrong_checksum,
}


def patched(program, name, folder):
    """A copy of program with PATCHES[name] applied, and what says the patch
    did not take."""
    pe = pefile.PE(str(program))
    PATCHES[name](pe)
    data = bytes(pe.write())
    pe.close()
    if name != "wrong-checksum":
        pe = pefile.PE(data=data)
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
        data = bytes(pe.write())
    copy = folder / f"{name}.exe"
    copy.write_bytes(data)
    return copy, ([] if data != program.read_bytes() else [f"the patch {name} changed nothing"])


VARIANTS = [
    product("win32"),
    product("win64"),
    Variant("undefended", "quarnel-install-undefended", fault=r"^imports only .*not allowed: user32\.dll"),
    Variant("without-utf8", "quarnel-install-without-utf8", fault=r"^manifest sets the active code page to UTF-8"),
    Variant("delay-import", fault=r"^imports only .*delay-loaded imports \(32 bytes\): version\.dll"),
    Variant("delay-import-win64", preset="win64", fault=r"^imports only .*delay-loaded imports .*version\.dll"),
    Variant("writable-code", fault=r"^no section both writable and executable.*\.text RWX"),
    Variant("no-dynamic-base", fault=r"^relocatable: DYNAMIC_BASE"),
    Variant("no-nx-win64", preset="win64", fault=r"^NX_COMPAT"),
    Variant("no-seh-flag-cleared", fault=r"^NO_SEH"),
    Variant("other-time-stamp", fault=r"^PE time stamp is \d+: time stamp \d+, wanted"),
    Variant("checkout-folder-embedded", fault=r"^no folder of the build embedded: embedded: \["),
    Variant("wrong-checksum", fault=r"^PE checksum correct"),
]


def symbol_file(exe):
    """The symbol file beside a released program that has no symbol table
    of its own, else None."""
    beside = exe.with_name(exe.name + ".debug")
    if not beside.is_file():
        return None
    try:
        with pefile.PE(str(exe), fast_load=True) as pe:
            return str(beside) if pe.FILE_HEADER.NumberOfSymbols == 0 else None
    except pefile.PEFormatError:
        return None  # the checks report the unreadable file


@pytest.mark.parametrize("variant", VARIANTS)
def test_pe(variant, program, artifacts):
    tools(variant.preset)
    ran = []
    exe = program
    if variant.name in PATCHES:
        exe, ran = patched(program, variant.name, artifacts)
    expect = pe_checks.Expect(
        kind=variant.preset,
        timestamp=pe_checks.last_commit_time(),
        symbols=symbol_file(exe),
        folders=(str(paths.BUILD / variant.preset),),
    )
    outcomes = pe_checks.results(exe, expect)
    # A file that cannot be read says the control did not run as it should.
    ran += [line for o in outcomes if o.name == pe_checks.UNREADABLE for line in o.seen]
    problems = pe_checks.failures(outcomes)
    (artifacts / "problems.txt").write_text("\n".join(problems) + "\n")
    judge(variant, problems, ran)
