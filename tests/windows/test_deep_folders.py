"""Working folders around MAX_PATH under the 32-bit wine, run without a
display (the box returns at once; wine's relay trace gives it).

For each length (of the folder as the program sees it, C:\\...) a folder of
exactly that length holds units named 5 to 255 characters long, each holding
its own text. The program runs there once and, where it made LIB, a second
time, with the temporary of an ended process planted in LIB and one new unit.
What the runs must show:

- where the program ran: wine starts a program whose folder it cannot take
  in C:\\windows instead (seen by wine's own message, "starting in the
  Windows directory"); some lengths must run in their folder and make LIB
  there, or the leg tests nothing;
- README's table ("Long paths: what holds where", wine 8): up to 256
  characters the program runs in its folder and makes LIB; at 257 and 258 it
  runs there, but LIB's path passes MAX_PATH, so CreateDirectoryA does not
  make it; from 259 on wine runs it in C:\\windows;
- in its folder with LIB made, a unit is installed (whole in LIB, gone from
  the folder) exactly when its path in LIB fits the program's buffer (511
  characters), and is kept whole where it was otherwise; without LIB nothing
  moves; run in C:\\windows, nothing of the folder moves and no LIB is made
  there: the program refuses the Windows folder;
- exit code 0 and the success box exactly when every unit was installed,
  exit 1 and the failure box otherwise (in C:\\windows: 1 and the failure
  box that says to start the installer in the library's folder);
- the folder holds nothing but the units kept and LIB, and LIB nothing but
  the units installed: no temporary (.quarnel-*) or other file is left;
- the second run removes the ended process's temporary (the sweep reaches it
  however deep the folder) and installs the new unit;
- against the plain-copy variant (the system's CopyFileA as the copy), run
  the same way in folders of the same lengths: both ran in the same place,
  and every unit the variant installs the product installs too; the variant
  must install a unit at the first length, or that comparison proves
  nothing.

The plain-copy variant is also the leg's control: it makes no temporary and
so sweeps none, and must leave the ended process's temporary in LIB. (Under
wine 8 its CopyFileA reaches as deep as the product's copy: both install the
same units.)
"""

import shutil
from dataclasses import dataclass

import pytest

from harness import checks, constants, units
from harness.checks import product
from harness.constants import LIB

PLAIN_COPY = constants.PLAIN_COPY.faulty(r"the ended process's temporary \S+ is left")

# Around MAX_PATH, every second length, and the odd ones where README's
# table changes row.
LENGTHS = sorted(set(range(220, 263, 2)) | {257, 259})
# Unit names 5 to 255 characters long (the longest a folder entry takes),
# among them the lengths around a temporary's name (".quarnel-<pid>-<n>.partial").
NAME_LENGTHS = (5, 6, 12, 21, 22, 23, 30, 37, 38, 39, 44, 64, 100, 128, 200, 230, 240, 245, 250, 254, 255)
TARGET_PATH_MAX = constants.LONGEST_UNIT_PATH  # the program's buffer for a unit's path in LIB
IN_LIB = len(f"\\{LIB}\\")
STALE = constants.temporary_name(constants.ENDED_PROCESS, 7)
AGAIN = "again.dcu"
# What wine says when it starts a program in C:\\windows instead of its folder.
WINE_FALLBACK = b"starting in the Windows directory"


def unit_name(length):
    stem = length - len(".dcu")
    return "u" * (stem - len(str(length))) + f"{length}.dcu"


def unit_text(name):
    return f"unit {len(name)} {name[:8]}\n".encode()


def fits(folder_length, name):
    return folder_length + IN_LIB + len(name) <= TARGET_PATH_MAX


def readme_row(length):
    """README's table: (runs in its folder, LIB made)."""
    if length <= 256:
        return True, True
    if length <= 258:
        return True, False
    return False, False


# ------------------------------------------------------------------ runs


@dataclass
class Run:
    length: int
    label: str
    result: object  # process.Result
    in_place: bool
    lib_made: bool
    states: dict  # unit name -> installed, kept, or what else became of it
    temporaries: list
    strays: list  # what the folder or LIB holds beyond the units, LIB and the planted temporary
    lib_in_windows: bool = False  # LIB made in C:\\windows
    second: "Run | None" = None
    stale_left: bool = False

    def installed(self):
        return [name for name, state in self.states.items() if state == "installed"]

    def describe(self):
        counts = f"{len(self.installed())} of {len(self.states)} installed"
        box = self.result.box.kind if self.result.box else "no box"
        return f"{self.length} {self.label}: {where(self.in_place, self.lib_made)}, {counts}, exit {self.result.exit_code}, {box}"


def make_folder(prefix, root, length):
    """C:\\ROOT\\ddd...\\ddd, exactly length characters (parts of at most 200)."""
    path = f"C:\\{root}"
    host = prefix.drive_c / root
    while len(path) < length:
        need = length - len(path) - 1
        part = need if need <= 200 else min(200, need - 2)
        path += "\\" + "d" * part
        host = host / ("d" * part)
    if len(path) != length:
        checks.fail_setup(f"no folder of {length} characters ({path!r})")
    host.mkdir(parents=True)
    return host


def run_in(prefix, exe, folder, length, label, names, stem):
    elsewhere = prefix.drive_c / "windows" / LIB
    if elsewhere.exists():
        checks.fail_setup(f"{elsewhere} exists before the run")
    result = prefix.run(exe, folder, name=stem)
    in_place = WINE_FALLBACK not in result.log
    lib_in_windows = elsewhere.exists()
    temporaries = checks.temporaries(folder)
    if lib_in_windows:
        temporaries += [f"C:\\windows\\{LIB}\\{t}" for t in checks.temporaries(elsewhere)]
        shutil.rmtree(elsewhere)
    states = {name: units.state(folder, name, unit_text(name)) for name in names}
    strays = sorted(set(checks.listing(folder)) - set(names) - {LIB})
    strays += sorted(f"{LIB}/{n}" for n in set(checks.listing(folder / LIB) or ()) - set(names) - {STALE})
    return Run(length, label, result, in_place, (folder / LIB).is_dir(), states, temporaries, strays, lib_in_windows)


def measure(prefix, exe, label, tag):
    """The runs at every length, for one program; its folders are C:\\TAG<length>\\..."""
    windows_exe = prefix.install(exe)
    runs = []
    for length in LENGTHS:
        folder = make_folder(prefix, f"{tag}{length}", length)
        names = [unit_name(n) for n in NAME_LENGTHS]
        for name in names:
            (folder / name).write_bytes(unit_text(name))
        run = run_in(prefix, windows_exe, folder, length, label, names, f"{label}-{length}")
        if run.in_place and run.lib_made:
            (folder / LIB / STALE).write_bytes(b"stale\n")
            (folder / AGAIN).write_bytes(unit_text(AGAIN))
            run.second = run_in(prefix, windows_exe, folder, length, label, names + [AGAIN], f"{label}-{length}-again")
            run.second.stale_left = (folder / LIB / STALE).exists()
        runs.append(run)
        shutil.rmtree(prefix.drive_c / f"{tag}{length}")
    return runs


# ------------------------------------------------------------------ checks


def run_problems(run):
    """One run against the rules; each problem names its length and program."""
    problems = []

    def say(text):
        problems.append(f"{run.length} {run.label}: {text}")

    for name, state in run.states.items():
        if state not in ("installed", "kept"):
            say(f"the unit of {len(name)} characters was {state}")
    installed = run.installed()
    every = len(installed) == len(run.states)
    if run.lib_in_windows:
        say(f"{LIB} made in C:\\windows")
    if not run.in_place:
        if installed or run.lib_made:
            say(f"run in C:\\windows, yet the folder changed (LIB made: {run.lib_made}, installed: {len(installed)})")
        box = run.result.box
        if box is not None and constants.WINDOWS_FOLDER_REFUSAL not in box.text.split("\n"):
            say(f"run in C:\\windows, the box does not say {constants.WINDOWS_FOLDER_REFUSAL!r}: {box.text!r}")
        kind, code = "failure", 1
    else:
        kind, code = ("success", 0) if every else ("failure", 1)
        for name, state in run.states.items():
            path = run.length + IN_LIB + len(name)
            if not run.lib_made:
                if state == "installed":
                    say(f"LIB was not made, yet the unit of {len(name)} characters is installed")
            elif fits(run.length, name) and state != "installed":
                say(f"the unit of {len(name)} characters fits the program's buffer ({path} in LIB) but was not installed")
            elif not fits(run.length, name) and state == "installed":
                say(f"the unit of {len(name)} characters does not fit the program's buffer ({path} in LIB), yet was installed")
    problems += [f"{run.length} {run.label}: {p}" for p in checks.box_problems(run.result, kind=kind, exit_code=code)]
    if run.temporaries:
        say(f"temporaries left: {run.temporaries}")
    if run.strays:
        say(f"left beside the units: {run.strays}")
    if run.second is not None:
        if run.second.stale_left:
            say(f"second run: the ended process's temporary {STALE} is left in LIB")
        if run.second.states.get(AGAIN) != "installed":
            say(f"second run: {AGAIN} was {run.second.states.get(AGAIN)}")
        problems += [p.replace(f"{run.label}:", f"{run.label} (second run):", 1) for p in run_problems(run.second)]
    return problems


def where(in_place, lib_made):
    if not in_place:
        return "in C:\\windows"
    return f"in its folder, LIB {'made' if lib_made else 'not made'}"


def table_problems(runs):
    """README's table, and that the leg tested something at all."""
    problems = []
    for run in runs:
        expected = readme_row(run.length)
        if (run.in_place, run.lib_made) != expected:
            problems.append(
                f"{run.length} {run.label}: README's table says {where(*expected)}; it ran {where(run.in_place, run.lib_made)}"
            )
    tried = [run for run in runs if run.in_place and run.lib_made]
    if not tried:
        problems.append(f"{runs[0].label}: no length ran in its folder and made LIB there, so the rules were not tried")
    elif all(fits(run.length, name) for run in tried for name in run.states):
        problems.append(f"{runs[0].label}: every unit tried fits the program's buffer, so its limit was not tried")
    return problems


def comparison_problems(runs, plain_runs):
    """The product installs every unit the plain copy installs, at each length."""
    problems = []
    if not plain_runs[0].installed():
        problems.append(f"{plain_runs[0].length}: the plain copy installed no unit, so the comparison proves nothing")
    for run, plain in zip(runs, plain_runs):
        if run.in_place != plain.in_place:
            problems.append(f"{run.length}: wine started only one of the product and the plain copy in its folder")
        missing = sorted(set(plain.installed()) - set(run.installed()), key=len)
        if missing:
            problems.append(
                f"{run.length}: units of {[len(n) for n in missing]} characters installed by the plain copy, not by the product"
            )
    return problems


def ran_problems(runs):
    """Each run started, ended and showed its box."""
    problems = []
    for run in runs:
        for each in (run, run.second):
            if each is not None:
                problems += [f"{each.length} {each.label}: {p}" for p in checks.ran_problems(each.result)]
    return problems


@pytest.fixture(scope="module")
def measured():
    """The runs of each program, made once for the module: the product's
    test compares against the plain copy's."""
    return {}


def runs_of(measured, prefix, exe, label, tag):
    if label not in measured:
        measured[label] = measure(prefix, exe, label, tag)
        for run in measured[label]:
            print(run.describe())  # the measured table, shown when the test fails
    return measured[label]


@pytest.mark.parametrize("variant", [PLAIN_COPY, product()])
def test_deep_folders(variant, program, build, wine_prefix, measured):
    prefix = wine_prefix("win32", display=False)
    runs = runs_of(measured, prefix, program, variant.name, "p" if variant.is_control else "q")
    problems = table_problems(runs)
    for run in runs:
        problems += run_problems(run)
    ran = ran_problems(runs)
    if variant.is_control:
        if not runs[0].installed():
            ran.append(f"{runs[0].length}: the plain copy installed no unit at all")
    else:
        plain = runs_of(measured, prefix, build(PLAIN_COPY.target), PLAIN_COPY.name, "p")
        problems += comparison_problems(runs, plain)
    checks.judge(variant, problems, ran)
