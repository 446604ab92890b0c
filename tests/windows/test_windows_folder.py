"""Started in the Windows folder or inside it, under the 32-bit wine, the
product makes and moves nothing there and says where to start it.

A launcher that gives no working folder may start a program in C:\\Windows
or C:\\Windows\\System32; wine does so by itself for a folder longer than it
can enter (test_deep_folders.py). A unit is put in each folder of the case
(of the test's own prefix), and the product started there: by wine, in the
folder as it is on disk, or by launcher.exe --in FOLDER, which names the
folder in another case (wine keeps the spelling it is given). What the runs
must show:

- in C:\\windows, C:\\windows\\system32 and C:\\WINDOWS\\SYSTEM32: no LIB made
  there, the unit left whole where it was, no temporary, exit 1 and the
  failure box with the line that says to start the installer in the
  library's folder;
- in C:\\windowsold, whose name only begins with the Windows folder's: not
  inside it, so the unit is installed as anywhere else (exit 0, the success
  box).

The runs have no display: the box returns at once and is read from wine's
relay trace."""

from dataclasses import dataclass

import pytest

from harness import checks, units
from harness.constants import LIB, WINDOWS_FOLDER_REFUSAL

UNIT = "quarnel-unit.dcu"


@dataclass(frozen=True)
class Case:
    name: str
    folder: str  # under drive_c, as on disk
    given: str | None  # the folder as launcher.exe names it; None: wine starts the program there
    inside: bool

    def __str__(self):
        return self.name


CASES = [
    Case("windows", "windows", None, True),
    Case("system32", "windows/system32", None, True),
    Case("other-case", "windows/system32", "C:\\WINDOWS\\SYSTEM32", True),
    Case("windowsold", "windowsold", None, False),
]


def refused_problems(folder, result, before):
    problems = checks.box_problems(result, kind="failure", exit_code=1)
    if result.box is not None and WINDOWS_FOLDER_REFUSAL not in result.box.text.split("\n"):
        problems.append(f"the failure box does not say {WINDOWS_FOLDER_REFUSAL!r}: {result.box.text!r}")
    if (folder / LIB).exists():
        problems.append(f"{LIB} made in {folder.name}")
    problems += units.states_problems(
        folder, {UNIT: units.text(UNIT)}, {UNIT: "kept"}, folder_also=before, lib_made=False
    )
    return problems


@pytest.mark.parametrize("case", CASES, ids=str)
def test_windows_folder(case, product_exe, build, wine_prefix):
    prefix = wine_prefix("win32", display=False)
    exe = prefix.install(product_exe)
    folder = prefix.drive_c / case.folder
    folder.mkdir(parents=True, exist_ok=True)
    if (folder / LIB).exists() or (folder / UNIT).exists():
        checks.fail_setup(f"{folder} holds LIB or {UNIT} before the run")
    before = checks.listing(folder)  # what the folder holds of its own
    (folder / UNIT).write_bytes(units.text(UNIT))
    try:
        if case.given is None:
            result = prefix.run(exe, folder)
        else:
            result = prefix.run(prefix.install(build("launcher")), folder, args=["--in", case.given, exe])
        if case.inside:
            problems = refused_problems(folder, result, before)
        else:
            problems = checks.box_problems(result, kind="success", exit_code=0)
            problems += units.states_problems(folder, {UNIT: units.text(UNIT)}, folder_also=before)
    finally:
        (folder / UNIT).unlink(missing_ok=True)
        (folder / LIB / UNIT).unlink(missing_ok=True)
        if (folder / LIB).is_dir() and not any((folder / LIB).iterdir()):
            (folder / LIB).rmdir()
    checks.judge(checks.product(), problems, checks.ran_problems(result))
