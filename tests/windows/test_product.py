"""The product end to end, under the 32-bit wine (the product itself) and
the 64-bit build under wine64, on a display: for each case a folder is made
in the prefix, the program runs there, its box is read (title, text, buttons
as the program passed them) and answered, and then the exit code and every
file are checked: contents byte for byte, the folder and LIB listed exactly
in every case, no temporary (.quarnel-*) left anywhere. The box's whole style
is checked: MB_OK and nothing else for success, a warning with Retry (the
default) and Cancel for failure. Every box is photographed, and the run
fails when a picture was not made or a box was not seen on the screen and
answered (harness/boxes.py).

The first case's box is photographed over the installed folder in wine's
explorer, into build/wine-shots/ (README shows it)."""

import os
import shutil
import time

import pytest

from harness import checks, paths
from harness.checks import entries_problems, file_problems, product, put
from harness.constants import FAILURE_BOX_STYLE, FAILURE_EXIT, LIB, SUCCESS_BOX_STYLE, SUCCESS_EXIT

# Each case is independent and runs on a prefix of its worker's own.
SPREAD = True

SHOTS = paths.BUILD / "wine-shots"


# Each case: files before the run (None makes a folder), then what must hold
# after it. Every file holds its own text, so that a wrong copy shows.
def case_moves_matches(folder):
    put(folder, {"A.DCU": b"a\n", "b.dcu": b"b\n", "Mixed.Dcu": b"m\n", "readme.txt": b"r\n", "sub/inner.dcu": b"i\n"})
    return lambda: (
        file_problems(folder / LIB / "A.DCU", b"a\n")
        + file_problems(folder / LIB / "b.dcu", b"b\n")
        + file_problems(folder / LIB / "Mixed.Dcu", b"m\n")
        + entries_problems(folder / LIB, ["A.DCU", "b.dcu", "Mixed.Dcu"])
        + entries_problems(folder, [LIB, "readme.txt", "sub"], "the folder")
        + file_problems(folder / "readme.txt", b"r\n")
        + file_problems(folder / "sub/inner.dcu", b"i\n", "sub/inner.dcu")
        + entries_problems(folder / "sub", ["inner.dcu"])
    )


def case_replaces_existing(folder):
    put(folder, {f"{LIB}/unit.dcu": b"old\n", f"{LIB}/other.txt": b"other\n", "unit.dcu": b"new\n"})
    os.utime(folder / LIB / "unit.dcu", (978307200, 978307200))  # 2001
    return lambda: (
        file_problems(folder / LIB / "unit.dcu", b"new\n", f"{LIB}/unit.dcu")
        + file_problems(folder / LIB / "other.txt", b"other\n")
        + entries_problems(folder / LIB, ["unit.dcu", "other.txt"])
        + entries_problems(folder, [LIB], "the folder")
    )


def case_read_only_source(folder):
    # Wine maps "no write bit" to the read-only attribute and refuses to
    # delete such a file even as root: it is copied and stays.
    put(folder, {"ro.dcu": b"ro\n", "rw.dcu": b"rw\n"})
    (folder / "ro.dcu").chmod(0o444)
    return lambda: (
        file_problems(folder / LIB / "ro.dcu", b"ro\n", f"{LIB}/ro.dcu")
        + file_problems(folder / "ro.dcu", b"ro\n")
        + file_problems(folder / LIB / "rw.dcu", b"rw\n", f"{LIB}/rw.dcu")
        + entries_problems(folder / LIB, ["ro.dcu", "rw.dcu"])
        + entries_problems(folder, [LIB, "ro.dcu"], "the folder")
    )


def case_title_from_argument(folder):
    put(folder, {"unit.dcu": b"d\n", "readme.txt": b"r\n"})
    return lambda: (
        file_problems(folder / LIB / "unit.dcu", b"d\n", f"{LIB}/unit.dcu")
        + entries_problems(folder / LIB, ["unit.dcu"])
        + entries_problems(folder, [LIB, "readme.txt"], "the folder")
        + file_problems(folder / "readme.txt", b"r\n")
    )


def case_lib_is_file(folder):
    # LIB is a file: the folder's listing is the whole layout.
    put(folder, {LIB: b"not a folder\n", "x.dcu": b"x\n", "Y.DCU": b"y\n"})
    return lambda: (
        file_problems(folder / LIB, b"not a folder\n")
        + file_problems(folder / "x.dcu", b"x\n")
        + file_problems(folder / "Y.DCU", b"y\n")
        + entries_problems(folder, [LIB, "x.dcu", "Y.DCU"], "the folder")
    )


def case_folder_named_like_match(folder):
    put(folder, {"dir.dcu/inside.txt": b"inside\n", "real.dcu": b"f\n"})
    return lambda: (
        ([] if (folder / "dir.dcu").is_dir() else ["dir.dcu is no longer a folder"])
        + file_problems(folder / "dir.dcu/inside.txt", b"inside\n", "dir.dcu/inside.txt")
        + entries_problems(folder / "dir.dcu", ["inside.txt"], "dir.dcu")
        + file_problems(folder / LIB / "real.dcu", b"f\n", f"{LIB}/real.dcu")
        + entries_problems(folder / LIB, ["real.dcu"])
        + entries_problems(folder, [LIB, "dir.dcu"], "the folder")
    )


# name, set-up, arguments, title (None: the program's file name), box kind, exit code
CASES = [
    ("moves_matches", case_moves_matches, (), None, "success", SUCCESS_EXIT),
    ("replaces_existing", case_replaces_existing, (), None, "success", SUCCESS_EXIT),
    ("read_only_source", case_read_only_source, (), None, "success", SUCCESS_EXIT),
    ("title_from_argument", case_title_from_argument, ("C:\\data\\file.txt",), "file.txt", "success", SUCCESS_EXIT),
    ("lib_is_file", case_lib_is_file, (), None, "failure", FAILURE_EXIT),
    ("folder_named_like_match", case_folder_named_like_match, (), None, "success", SUCCESS_EXIT),
]


def show_folder_behind(prefix, folder):
    """Opens the folder in wine's explorer and raises the box above it, for
    the picture in README."""

    def before_answer(window, box, index):
        explorer = prefix.start("explorer.exe", folder.parent, (prefix.windows_path(folder),), name="explorer")
        prefix.background.append(explorer)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = prefix.display.xdotool("search", "--onlyvisible", "--name", folder.name)
            if found and any(w != window for w in found.split()):
                break
            time.sleep(0.3)
        time.sleep(1)  # let explorer fill its list
        prefix.display.xdotool("windowraise", window)
        prefix.display.xdotool("windowfocus", "--sync", window)

    return before_answer


@pytest.mark.parametrize("variant", [product("win32"), product("win64")])
@pytest.mark.parametrize("name,setup,args,title,kind,exit_code", CASES, ids=[c[0] for c in CASES])
def test_product(variant, program, wine_prefix, name, setup, args, title, kind, exit_code):
    prefix = wine_prefix(variant.preset)
    exe = prefix.install(program)
    folder = prefix.folder(name)
    check_files = setup(folder)
    picture = name == "moves_matches"
    result = prefix.run(
        exe,
        folder,
        args,
        screenshot=True,
        before_answer=show_folder_behind(prefix, folder) if picture else None,
    )

    success = kind == "success"
    problems = checks.box_problems(
        result,
        kind=kind,
        title=title or program.name,
        exit_code=exit_code,
        buttons=("OK",) if success else ("Retry", "Cancel"),
        icon=None if success else "warning",
        style=SUCCESS_BOX_STYLE if success else FAILURE_BOX_STYLE,
    )
    if result.exit_code is not None:
        problems += check_files()
    problems += checks.temporaries_problems(folder)
    # What the user saw, for README.
    if picture:
        if not result.screenshots:
            problems.append("the box was not photographed")
        else:
            SHOTS.mkdir(parents=True, exist_ok=True)
            stem = "messagebox" if variant.preset == "win32" else "win64-messagebox"
            shutil.copyfile(result.screenshots[0], SHOTS / f"{stem}.png")
    checks.judge(variant, problems)
