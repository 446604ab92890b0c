"""Unit names and program names outside the ANSI code page, under the 32-bit
wine (which honours the manifest's UTF-8 active code page), run without a
display (wine's relay trace gives the box's title and text as the program
passed them, in bytes). Wine runs under C.UTF-8, so that it reads the host's
file names, written in UTF-8, as they are.

- The product installs, whole, units named in Latin, Cyrillic, Greek, CJK,
  Hangul, with characters outside the Basic Multilingual Plane, with
  combining marks, and one of 84 characters in 244 bytes; it exits 0 with
  the success box, LIB holds exactly those units, the folder nothing else,
  and no temporary (.quarnel-*) is left.
- Control: the variant built without the UTF-8 code page (as on Windows
  before 10 1903) runs under code page 1252: it must install the two names
  1252 carries, keep every other unit whole where it was (such a name
  reaches it as question marks, naming no file), leave nothing else in LIB
  or the folder and no temporary, and report failure (exit 1, failure box); its fault is
  the units it keeps.
- Started under a name of multi-byte characters, the box's title is the
  command line after its last backslash (wine quotes the program's path, so
  the closing quote is cut off), at most 32 bytes, cut between whole
  characters: in UTF-8 for the product (2-, 3- and 4-byte characters after
  a 1-byte one, and a name that fits whole), and in code page 932 (Shift
  JIS, 2-byte characters after a 1-byte one) for the variant under a
  Japanese locale (ja_JP.UTF-8, compiled by localedef when the system lacks
  it; wine takes its code page from the locale). Each of these runs exits 0
  with the success box.
"""

import sys

import pytest

from harness import checks, locales, units
from harness.checks import product
from harness.constants import LIB, TITLE_BYTES, WITHOUT_UTF8
# The names are written to the host in UTF-8, as wine under C.UTF-8 reads them.
UNITS = (
    "plain.dcu",  # ASCII
    "café.dcu",  # Latin, also in code page 1252
    "Модуль.dcu",  # Cyrillic
    "Μονάδα.dcu",  # Greek
    "日本.dcu",  # CJK
    "한국어.dcu",  # Hangul
    "𝔘𝔫𝔦𝔱😀.dcu",  # outside the Basic Multilingual Plane (4 bytes each)
    "e\u0301te\u0301.dcu",  # "été" with combining acute accents
    "語" * 80 + ".dcu",  # 84 characters, 244 bytes
)
IN_1252 = ("plain.dcu", "café.dcu")


def unit_text(name):
    return f"unit {name}\n".encode()


def fill(folder):
    if sys.getfilesystemencoding().lower() not in ("utf-8", "utf8"):
        checks.fail_setup(f"the test's file names need UTF-8, not {sys.getfilesystemencoding()}")
    for name in UNITS:
        (folder / name).write_bytes(unit_text(name))


def names_problems(folder, result):
    """The product's outcome: every unit installed whole, nothing else left."""
    problems = checks.box_problems(result, kind="success", exit_code=0)
    for name in UNITS:
        state = units.state(folder, name, unit_text(name))
        if state != "installed":
            problems.append(f"{name}: {state}, not installed")
    problems += checks.entries_problems(folder / LIB, UNITS, LIB)
    problems += checks.entries_problems(folder, [LIB], "the folder")
    problems += checks.temporaries_problems(folder)
    return problems


def without_utf8_ran(folder, result):
    """What the variant without the UTF-8 code page must do: the names 1252
    carries installed, every other unit kept whole in place, failure
    reported, nothing else in LIB."""
    problems = checks.box_problems(result, kind="failure", exit_code=1)
    for name in UNITS:
        state = units.state(folder, name, unit_text(name))
        want = "installed" if name in IN_1252 else "kept"
        if state != want:
            problems.append(f"{name}: {state}, expected {want}")
    problems += checks.entries_problems(folder / LIB, IN_1252, LIB)
    problems += checks.entries_problems(folder, [LIB, *(n for n in UNITS if n not in IN_1252)], "the folder")
    problems += checks.temporaries_problems(folder)
    return problems


@pytest.mark.parametrize(
    "variant", [product(), WITHOUT_UTF8.faulty(r"\.dcu: kept, not installed")]
)
def test_names_in_every_script(variant, program, wine_prefix):
    prefix = wine_prefix("win32", display=False)
    exe = prefix.install(program)
    folder = prefix.folder(f"names-{variant.name}")
    fill(folder)
    result = prefix.run(exe, folder)
    ran = checks.ran_problems(result)
    if variant.is_control:
        ran += without_utf8_ran(folder, result)
    checks.judge(variant, names_problems(folder, result), ran)


def expected_title(name, codec):
    """The command line's tail, name and wine's closing quote, cut at the
    title's bound in bytes between whole characters of codec, without the
    quote."""
    out = b""
    for character in name + '"':
        encoded = character.encode(codec)
        if len(out) + len(encoded) > TITLE_BYTES:
            break
        out += encoded
    return out.removesuffix(b'"')


# The variant has no fault to find here: without the manifest's setting it
# takes the locale's code page, which is what this case needs.
IN_CODE_PAGE_932 = WITHOUT_UTF8

# id, the program, the name it is started under, the code page of its
# titles, the host locale (None: C.UTF-8)
TITLES = [
    ("3_bytes", product(), "aインストーラー日本語のプログラム.exe", "utf-8", None),
    ("4_bytes", product(), "a😀😀😀😀😀😀😀😀.exe", "utf-8", None),
    ("2_bytes", product(), "aУстановщикбиблиотеки.exe", "utf-8", None),
    ("fits_whole", product(), "日本語.exe", "utf-8", None),
    ("double_byte_code_page", IN_CODE_PAGE_932, "aインストーラー日本語のプログラム.exe", "cp932", "ja_JP.UTF-8"),
]


@pytest.mark.parametrize("variant,name,codec,locale", [c[1:] for c in TITLES], ids=[c[0] for c in TITLES])
def test_title_cut_between_whole_characters(variant, program, wine_prefix, name, codec, locale):
    prefix = wine_prefix("win32", display=False)
    env = None
    if locale:
        try:
            env = locales.compiled(locale)
        except locales.LocaleError as error:
            checks.fail_setup(str(error))
    exe = prefix.install(program, name)
    folder = prefix.folder(f"title-{len(name)}-{codec}")
    result = prefix.run(exe, folder, env=env)

    want = expected_title(name, codec)
    problems = checks.box_problems(result, kind="success", exit_code=0)
    if result.box is not None and result.box.title_bytes != want:
        shown = result.box.title_bytes.decode(codec, "backslashreplace")
        problems.append(
            f"title {shown!r} ({len(result.box.title_bytes)} bytes: {result.box.title_bytes.hex(' ')}), "
            f"expected {want.decode(codec)!r} ({len(want)} bytes)"
        )
    checks.judge(variant, problems, checks.ran_problems(result))
