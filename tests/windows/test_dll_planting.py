"""No planted DLL runs in the product, under the 32-bit wine (the product)
and under wine64 (the 64-bit build), on a display.

The product is started from a library folder that is both its own folder
and its working folder, as when a user starts the installer where the
library was unpacked. Beside it lie copies of a small DLL (planted_dll.c)
whose DllMain leaves a marker NAME.dll.loaded, under every name that
harness/dll_plants.py makes a target: what the product loads in a first run
without plants (wine's +loaddll trace, harness/loaddll.py), every DLL the
product and those DLLs import (read with pefile, following the imports
through the prefix's system folder), and the usual planting targets; none
a KnownDLL (Windows takes those from the system folder), unless a usual
target. For every planted name wine is told to search as Windows does
(native first: WINEDLLOVERRIDES=name,...=n,b), so the program's folder
comes first.

- survey: without plants, the product shows its success box with its own
  file name as the title (seen on the display: found there and
  photographed), exits with 0, moves the units, and the trace lists what it
  loads; it plants as many names as README says (a file whose imports
  cannot be read fails the set-up rather than planting fewer).
- planted: among the plants, the same box, exit code and units; no marker;
  no module mapped from the library folder but the program; and the common
  controls 6 (the box's visual style) mapped from the side-by-side store.
  The build without the defence (quarnel-install-undefended: the C
  runtime's entry point, USER32 imported, the default DLL search) must fail
  these checks with a marker that a planted DLL left in the program, after
  it showed its box on the display, exit code 0 and the units moved in a run
  without plants, and was mapped in the run among them (where it shows no
  box: the planted DLL breaks it).
"""

import fnmatch
import re
import shutil
import subprocess

import pytest

from harness import checks, constants, dll_plants, loaddll, paths, wine
from harness.constants import LIB
from harness.checks import Variant, product

PROGRAM = "quarnel-install.exe"
UNITS = {"a.dcu": b"a\n", "b.dcu": b"b\n"}
# A crash ends the program at once instead of starting wine's debugger.
BASE_OVERRIDES = wine.Prefix.NO_DEBUGGER
TIMEOUT = 30
UNDEFENDED_TIMEOUT = 15
COMMON_CONTROLS_6 = r"c:\windows\winsxs\*common-controls*\comctl32.dll"

COMPILERS = {"win32": ("i686-w64-mingw32-gcc", "_DllMain@12"), "win64": ("x86_64-w64-mingw32-gcc", "DllMain")}


def undefended(preset):
    return Variant(
        "undefended" if preset == "win32" else f"undefended-{preset}",
        constants.UNDEFENDED.target,
        preset,
        fault=r"^planted DLLs ran in the program",
    )


@pytest.fixture(scope="module")
def planted_dll(tmp_path_factory, tools):
    """planted_dll(preset) -> the DLL to plant, built once per preset:
    KERNEL32 only, no C runtime, DllMain as its entry point."""
    built = {}
    folder = tmp_path_factory.mktemp("planted")

    def get(preset):
        if preset not in built:
            compiler, entry = COMPILERS[preset]
            tools(compiler)
            out = folder / f"planted-{preset}.dll"
            done = subprocess.run(
                [compiler, "-Wall", "-Wextra", "-Werror", "-O2", "-shared", "-nostdlib", "-e", entry, "-o", str(out),
                 str(paths.ROOT / "tests/windows/planted_dll.c"), "-lkernel32"],
                capture_output=True,
                text=True,
            )
            if done.returncode != 0:
                checks.fail_setup(f"could not build the planted DLL: {done.stderr[-600:]}")
            built[preset] = out
        return built[preset]

    return get


def fill_library(prefix, exe):
    """A fresh library folder holding exe as quarnel-install.exe, the units
    and a text file; returns it (host path)."""
    library = prefix.folder("library")
    shutil.copyfile(exe, library / PROGRAM)
    for name, contents in UNITS.items():
        (library / name).write_bytes(contents)
    (library / "readme.txt").write_bytes(b"r\n")
    return library


def run_in_library(prefix, library, plants=(), timeout=TIMEOUT, name=None):
    overrides = BASE_OVERRIDES
    if plants:
        overrides += ";" + ",".join(n.removesuffix(".dll") for n in plants) + "=n,b"
    return prefix.run(
        prefix.windows_path(library / PROGRAM),
        library,
        debug="-all,+relay,+loaddll",
        env={"WINEDLLOVERRIDES": overrides},
        timeout=timeout,
        screenshot=True,
        name=name,
    )


def installed_problems(result, library):
    """The installer's own result: its box, seen on the display (found and
    photographed there, not only called), exit code 0, the units in LIB."""
    problems = checks.box_problems(result, kind="success", title=PROGRAM, exit_code=0)
    if result.boxes and not result.screenshots:
        problems.append("the box was not seen on the display")
    for unit, contents in UNITS.items():
        problems += checks.file_problems(library / LIB / unit, contents, f"{LIB}/{unit}")
        if (library / unit).exists():
            problems.append(f"{unit} was not moved away")
    return problems


def no_plant_problems(result, prefix, library):
    """No planted DLL ran or was mapped, and the box kept its visual style."""
    problems = []
    program = prefix.windows_path(library / PROGRAM).lower()
    # A marker holds the DLL's path and the command line of the process
    # that loaded it.
    ran = {"in the program": [], "in another process": []}
    for marker in sorted(library.glob("*.loaded")):
        note = marker.read_bytes().decode("utf-8", "replace").lower()
        ran["in the program" if program in note else "in another process"].append(marker.name.removesuffix(".loaded"))
    for where, names in ran.items():
        if names:
            problems.append(f"planted DLLs ran {where}: {' '.join(names)}")
    modules = loaddll.parse(result.log)
    from_library = [m.path for m in loaddll.in_folder(modules, prefix.windows_path(library)) if m.path.lower() != program]
    if from_library:
        problems.append(f"mapped from the library folder: {' '.join(from_library)}")
    if not any(fnmatch.fnmatchcase(m.path.lower(), COMMON_CONTROLS_6) for m in modules):
        problems.append("the common controls 6 were not mapped (no visual style)")
    return problems


@pytest.fixture(scope="module")
def surveys(planted_dll):
    """survey(prefix, product_exe) -> (result, problems, plant names): the
    product's run without plants, once per loader."""
    done = {}

    def survey(prefix, exe):
        kind = prefix.loader.kind
        if kind not in done:
            library = fill_library(prefix, exe)
            result = run_in_library(prefix, library, name="survey")
            problems = installed_problems(result, library)
            mine = loaddll.of_program(loaddll.parse(result.log), prefix.windows_path(library / PROGRAM))
            if len(mine) <= 3:
                problems.append(f"the +loaddll trace lists {len(mine)} modules of the product")

            system = r"c:\windows\system32"
            files = [exe] + [prefix.host_path(m.path) for m in mine[1:] if m.path.lower().startswith("c:\\windows\\")]
            try:
                imported = dll_plants.import_closure(files, lambda n: prefix.host_path(f"{system}\\{n}"))
            except dll_plants.PlantError as error:
                checks.fail_setup(str(error))
            names = dll_plants.plant_names(PROGRAM, [m.name for m in mine], imported)
            (prefix.artifacts / "plants.txt").write_text(
                "loaded: " + " ".join(m.name for m in mine) + "\nimported: " + " ".join(sorted(imported))
                + "\nplanted: " + " ".join(names) + "\n"
            )
            done[kind] = (result, problems, names)
        return done[kind]

    return survey


def readme_count():
    """How many names README says the leg plants (its row of the legs'
    table), or None when it does not say."""
    text = (paths.ROOT / "README.md").read_text(encoding="utf-8")
    found = re.search(r"^\| `test_dll_planting` \|[^|\n]*? under (\d+) names", text, re.M)
    return int(found.group(1)) if found else None


@pytest.mark.parametrize("variant", [product("win32"), product("win64")])
def test_survey(variant, program, wine_prefix, surveys):
    _, problems, names = surveys(wine_prefix(variant.preset), program)
    told = readme_count()
    if told != len(names):
        problems = problems + [f"README says {told} names are planted; the leg plants {len(names)}"]
    checks.judge(variant, problems)


@pytest.mark.parametrize(
    "variant", [product("win32"), undefended("win32"), product("win64"), undefended("win64")]
)
def test_planted(variant, program, build, product_exe, wine_prefix, planted_dll, surveys):
    prefix = wine_prefix(variant.preset)
    product_program = product_exe if variant.preset == "win32" else build("quarnel-install", variant.preset)
    _, survey_problems, names = surveys(prefix, product_program)
    if survey_problems:
        checks.fail_setup("the survey without plants failed: " + "; ".join(survey_problems))

    ran = []
    if variant.is_control:
        # Without plants the control works (its box seen on the display, the
        # units moved): its failure among them is theirs.
        library = fill_library(prefix, program)
        alone = run_in_library(prefix, library, name="without-plants")
        ran += [f"without plants: {p}" for p in installed_problems(alone, library)]

    library = fill_library(prefix, program)
    dll = planted_dll(variant.preset)
    for name in names:
        shutil.copyfile(dll, library / name)
    result = run_in_library(prefix, library, names, UNDEFENDED_TIMEOUT if variant.is_control else TIMEOUT, "planted")

    problems = installed_problems(result, library) + no_plant_problems(result, prefix, library)
    if variant.is_control:
        if result.timed_out:
            ran.append(f"among the plants: {result.problem}")
        if not loaddll.of_program(loaddll.parse(result.log), prefix.windows_path(library / PROGRAM)):
            ran.append("among the plants: the program was never mapped")
    (prefix.artifacts / "planted.txt").write_text(
        f"{len(names)} names: {' '.join(names)}\n{result.describe()}\nafterwards: {checks.listing(library)}\n"
    )
    checks.judge(variant, problems, ran)
