"""The Windows programs as files (harness/pe_checks.py: read with pefile,
the mingw-w64 nm and objdump), the 32-bit product and the 64-bit build:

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

Controls, each of which must fail its own check with the words that check
says for the fault it plants: the build without the defence against planted
DLLs (USER32 imported), the build without the UTF-8 code page (no
activeCodePage), and copies of the product patched with pefile: a
delay-import directory (on both builds), a writable code section,
DYNAMIC_BASE, NX_COMPAT (64-bit) or NO_SEH cleared, code that registers an
exception handler, a wrong checksum, another time stamp, the checkout's
folder written into it. Where a check can fail another way (relocations
dropped, NO_SEH cleared or a handler registered, no checksum at all, a
manifest that is no XML), a copy with that other fault must not pass for the
control's. A check that breaks on a readable file is an error of the checks,
never a failed check."""

import re
import struct

import pefile
import pytest

from harness import constants, paths, pe_checks, pe_file
from harness.checks import Variant, judge, product


class PatchError(Exception):
    """A patch that cannot be made on this file."""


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
    raise PatchError("no section has room for the patch")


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
    text.Characteristics |= pe_file.MEM_WRITE


def clear_flag(flag):
    def patch(pe):
        pe.OPTIONAL_HEADER.DllCharacteristics &= ~flag

    return patch


def other_time_stamp(pe):
    pe.FILE_HEADER.TimeDateStamp -= 1


def embed_checkout_folder(pe):
    folder = str(paths.ROOT).encode() + b"\0"
    pe.set_bytes_at_rva(slack(pe, len(folder)), folder)


def wrong_checksum(pe):
    pe.OPTIONAL_HEADER.CheckSum ^= 0x10


PATCHES = {
    "delay-import": add_delay_import,
    "delay-import-win64": add_delay_import,
    "writable-code": writable_code,
    "no-dynamic-base": clear_flag(pe_file.DYNAMIC_BASE),
    "no-nx-win64": clear_flag(pe_file.NX_COMPAT),
    "no-seh-flag-cleared": clear_flag(pe_file.NO_SEH),
    "other-time-stamp": other_time_stamp,
    "checkout-folder-embedded": embed_checkout_folder,
    "wrong-checksum": wrong_checksum,
}


def handler_registered(pe):
    """Code that puts a handler on the exception list (a store to %fs:0,
    `mov %eax,%fs:0x0`) after the last routine of .text, past a run of NOPs
    that brings objdump's reading back in step."""
    text = next(s for s in pe.sections if s.Name.startswith(b".text"))
    end = text.Misc_VirtualSize
    code = b"\x90" * (((end + 15) & ~15) + 16 - end) + bytes.fromhex("64a300000000")
    if text.SizeOfRawData - end < len(code):
        raise PatchError(".text has no room for the handler's registration")
    text.Misc_VirtualSize = end + len(code)
    pe.set_bytes_at_rva(text.VirtualAddress + end, code)


def relocations_dropped(pe):
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    entry.VirtualAddress, entry.Size = 0, 0


def no_checksum(pe):
    pe.OPTIONAL_HEADER.CheckSum = 0


def manifest_broken(pe):
    """The manifest's first byte changed, so that it is no XML."""
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.id == pe_file.RT_MANIFEST:
            leaf = type_entry.directory.entries[0].directory.entries[0].data.struct
            pe.set_bytes_at_rva(leaf.OffsetToData, b"x")
            return
    raise PatchError("no manifest to break")


PATCHES.update(
    {
        "handler-registered": handler_registered,
        # Patches that fail a pinned control's check another way; no control
        # of their own (see test_control_is_pinned).
        "relocations-dropped": relocations_dropped,
        "no-checksum": no_checksum,
        "manifest-broken": manifest_broken,
    }
)
UNCHECKSUMMED = {"wrong-checksum", "no-checksum"}


def patched(program, name, folder):
    """A copy of program with PATCHES[name] applied, and what says the patch
    did not take."""
    pe = pefile.PE(str(program))
    try:
        PATCHES[name](pe)
    except PatchError as error:
        return None, [f"the patch {name}: {error}"]
    data = bytes(pe.write())
    pe.close()
    if name not in UNCHECKSUMMED:
        pe = pefile.PE(data=data)
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
        data = bytes(pe.write())
    copy = folder / f"{name}.exe"
    copy.write_bytes(data)
    return copy, ([] if data != program.read_bytes() else [f"the patch {name} changed nothing"])


# Each control is held to the very fault it plants: its check's name and
# the words that check says for that fault alone.
VARIANTS = [
    product("win32"),
    product("win64"),
    constants.UNDEFENDED.faulty(r"^imports only .*; not allowed: user32\.dll \("),
    constants.WITHOUT_UTF8.faulty(r"^manifest sets the active code page to UTF-8: no activeCodePage$"),
    Variant("delay-import", fault=r"^imports only .*; delay-loaded imports \(32 bytes\): version\.dll$"),
    Variant("delay-import-win64", preset="win64", fault=r"^imports only .*; delay-loaded imports \(32 bytes\): version\.dll$"),
    Variant("writable-code", fault=r"^no section both writable and executable.*: sections: \.text RWX,"),
    Variant(
        "no-dynamic-base",
        fault=r"^relocatable: DYNAMIC_BASE with relocations: DLL characteristics 0x[0-9a-f]{4}; "
        r"relocations: [1-9]\d* bytes in [1-9]\d* blocks; DYNAMIC_BASE not set$",
    ),
    Variant("no-nx-win64", preset="win64", fault=r"^NX_COMPAT: DLL characteristics 0x[0-9a-f]{4}; NX_COMPAT not set$"),
    Variant(
        "no-seh-flag-cleared",
        fault=r"^NO_SEH, and no code registers an exception handler: DLL characteristics 0x[0-9a-f]{4}; NO_SEH not set$",
    ),
    Variant(
        "handler-registered",
        fault=r"^NO_SEH, and no code registers an exception handler: DLL characteristics 0x[0-9a-f]{4}; "
        r"writes to the exception list: \['0x[0-9a-f]+: mov %eax,%fs:0x0'\]$",
    ),
    Variant("other-time-stamp", fault=r"^PE time stamp is (\d+): time stamp (?!\1,)\d+, wanted \1$"),
    Variant("checkout-folder-embedded", fault=r"^no folder of the build embedded: embedded: \[.*'" + re.escape(str(paths.ROOT)) + "'"),
    Variant(
        "wrong-checksum",
        fault=r"^PE checksum correct: checksum 0x[0-9a-f]+, computed 0x[0-9a-f]+; the stored checksum is not the computed one$",
    ),
]
CONTROLS = {v.name: v for v in VARIANTS if v.is_control}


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


def results(variant, exe, artifacts):
    """pe_checks' outcomes on exe, read as the variant's build, and their
    failures, kept in the artefacts."""
    expect = pe_checks.Expect(
        kind=variant.preset,
        timestamp=pe_checks.last_commit_time(),
        symbols=symbol_file(exe),
        folders=(str(paths.BUILD / variant.preset),),
    )
    outcomes = pe_checks.results(exe, expect)
    problems = pe_checks.failures(outcomes)
    (artifacts / f"problems-{exe.stem}.txt").write_text("\n".join(problems) + "\n")
    return outcomes, problems


def needed_tools(preset):
    kind = pe_file.KINDS[preset]
    return kind.objdump, kind.nm, "openssl"


@pytest.mark.parametrize("variant", VARIANTS)
def test_pe(variant, program, artifacts, tools):
    tools(*needed_tools(variant.preset))
    ran = []
    exe = program
    if variant.name in PATCHES:
        exe, ran = patched(program, variant.name, artifacts)
    if exe is None:
        judge(variant, [], ran)
        return
    outcomes, problems = results(variant, exe, artifacts)
    # A file that cannot be read says the control did not run as it should.
    ran += [line for o in outcomes if o.name == pe_checks.UNREADABLE for line in o.seen]
    judge(variant, problems, ran)


# A control and a patch that fails the control's check in another way: the
# control's fault must not take the other failure for its own, or the
# control would pass on a file that lacks what it plants.
IMPOSTORS = [
    ("no-dynamic-base", "relocations-dropped", "relocatable: DYNAMIC_BASE with relocations"),
    ("no-seh-flag-cleared", "handler-registered", "NO_SEH, and no code registers an exception handler"),
    ("handler-registered", "no-seh-flag-cleared", "NO_SEH, and no code registers an exception handler"),
    ("wrong-checksum", "no-checksum", "PE checksum correct"),
    ("without-utf8", "manifest-broken", "manifest sets the active code page to UTF-8"),
]


@pytest.mark.parametrize("control,impostor,check", IMPOSTORS, ids=[f"{c}-vs-{i}" for c, i, _ in IMPOSTORS])
def test_control_is_pinned(control, impostor, check, product_exe, artifacts, tools):
    tools(*needed_tools("win32"))
    exe, made = patched(product_exe, impostor, artifacts)
    assert not made, made
    _, problems = results(product(), exe, artifacts)
    failed = [p for p in problems if p.startswith(check + ":")]
    assert failed, f"the patch {impostor} must fail the check {check!r}; its problems: {problems}"
    fault = CONTROLS[control].fault
    taken = [p for p in problems if re.search(fault, p)]
    assert not taken, f"the control {control} takes another fault for its own: /{fault}/ matches {taken}"


def test_a_broken_check_is_an_error_not_a_failure(monkeypatch, product_exe, tools):
    """A rule that raises on a readable file says the checks are wrong: it
    must not pass for a failed check, which a control could take for its
    fault."""
    tools(*needed_tools("win32"))

    def broken(p, _):
        raise KeyError("a symbol the rule expected")

    listed = pe_checks.checks
    monkeypatch.setattr(pe_checks, "checks", lambda expect: listed(expect)[:2] + [("NX_COMPAT", broken)])
    with pytest.raises(pe_checks.CheckError, match=r"the check 'NX_COMPAT' broke on .*KeyError"):
        pe_checks.results(product_exe, pe_checks.Expect())
