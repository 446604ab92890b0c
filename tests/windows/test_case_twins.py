"""Units whose names differ only in case ("case twins"), in a folder of a
Linux file system, which tells them apart, under the 32-bit wine (and the
64-bit build under wine64 for the first case).

What wine does with case here: it looks each part of a path up by its exact
name first and, only when that is missing, by a scan of the folder that
ignores case. So in the working folder, where x.dcu and X.DCU both exist,
each source is found by its own name; but LIB\\x.dcu reaches LIB/X.DCU when
only that one is there, and a rename over it replaces that file and keeps
its name X.DCU. Without a check of its own the second twin's copy replaces
the first one's, and both sources are deleted: one unit is gone, and the run
claims success.

Within one run (all its passes, Retry included) no copy may replace a file
that the run itself put into LIB:
  - of each group of twins exactly one is installed (whole in LIB, gone from
    the folder), and LIB holds one file under the group's name; every other
    twin stays whole in the folder: no unit's contents are lost;
  - the run reports failure (exit code 1, the failure box), and the box
    names each twin left in the folder with the reason the program gives a
    case twin, followed by the name of the unit installed ("x.dcu: Another
    unit of the same name apart from case was installed as X.DCU"), and
    does not name the installed one as left out;
  - a unit beside them is installed as usual;
  - answered with Retry, the next pass keeps the installed twin too, and
    shows the failure box again.
Across runs, replacing an old copy stays the rule: LIB/X.DCU left by an
earlier run is replaced by the unit x.dcu (the run succeeds when nothing
else stops it). With twins beside an old copy (named as the one twin, then
as the other, in one test), the first twin's copy replaces the old one and
may take its name, the other twin's own name: even under exactly its own
name the other twin must not replace that copy, and the box must name the
unit installed, not the name LIB holds its copy by, which it finds in a
table of the run's copies kept under another unit's name. Which of the two
takes that path depends on the order the folder lists the twins in: at
least one of them must have (LIB holding the installed twin under the other
twin's name), or that table went untested.

No control variant has this fault alone: a build without the check (the
one before it) loses a twin and shows the success box, and fails every
case here but the one that guards the rule across runs; a build without
the table of names names the copy's name in LIB and fails the old-copy
test. The runs without Retry have no display: the box returns at once and
is read from wine's relay trace."""

import os
from dataclasses import dataclass

import pytest

from harness import checks, failure_text, units
from harness.checks import listing, product
from harness.constants import CASE_TWIN_OTHER, CASE_TWIN_REASON, LIB


@dataclass(frozen=True)
class Case:
    name: str
    sources: tuple  # the units in the working folder, each with its own text
    old: tuple = ()  # names in LIB left by an earlier run, each with an old text

    def __str__(self):
        return self.name


CASES = [
    Case("twins", ("x.dcu", "X.DCU", "other.dcu")),
    Case("three_twins_and_a_pair", ("x.dcu", "X.DCU", "x.DCU", "Ab.dcu", "aB.dcu", "other.dcu")),
    Case("old_copy_replaced", ("x.dcu", "other.dcu"), old=("X.DCU",)),
]
# The old copy under the one twin's name, then the other's: in one of the
# two the first twin's copy takes the old copy's name, the second twin's
# own, whatever order the folder lists them in.
OLD_COPY_CASES = [
    Case("old_copy_and_twins", ("x.dcu", "X.DCU"), old=("X.DCU",)),
    Case("old_copy_of_the_other_case_and_twins", ("x.dcu", "X.DCU"), old=("x.dcu",)),
]


def old_text(name):
    return f"old {name} from an earlier run\n".encode()


def groups(case):
    """The sources by name without case: key -> names."""
    found = {}
    for name in case.sources:
        found.setdefault(name.lower(), []).append(name)
    return found


def set_up(folder, case):
    contents = {name: units.text(name) for name in case.sources}
    checks.put(folder, {LIB: None, **contents})
    for name in case.old:
        (folder / LIB / name).write_bytes(old_text(name))
    return contents


def read(path):
    try:
        return path.read_bytes() if path.is_file() and not path.is_symlink() else None
    except OSError:
        return None


def files_problems(folder, case, contents):
    """Each group: one twin installed, the others whole in the folder, one
    file in LIB under the group's name, no old copy left, nothing lost.
    Returns the problems and, per group, (the installed name, the names
    kept)."""
    lib = folder / LIB
    problems = []
    outcome = {}
    lib_names = listing(lib) or []
    for key, names in groups(case).items():
        in_lib = [n for n in lib_names if n.lower() == key]
        held = {n: read(lib / n) for n in in_lib}
        if len(in_lib) != 1:
            problems.append(f"LIB holds {in_lib} under the name {key}, expected one file")
        for name, data in held.items():
            if data is None:
                problems.append(f"LIB/{name} is not a regular file")
            elif data not in [contents[n] for n in names]:
                old = name in case.old and data == old_text(name)
                was = "an old copy left by an earlier run" if old else "no unit's contents"
                problems.append(f"LIB/{name} holds {data[:40]!r}: {was}")
        kept, installed = [], []
        for name in names:
            here = read(folder / name)
            there = contents[name] in held.values()
            if here == contents[name] and not there:
                kept.append(name)
            elif there and not os.path.lexists(folder / name):
                installed.append(name)
            elif not there and here is None:
                problems.append(f"{name} ({contents[name][:20]!r}) is lost: neither in the folder nor in LIB")
            else:
                problems.append(f"{name} is damaged (in the folder: {here!r:.40}, its contents in LIB: {there})")
        if len(installed) != 1:
            problems.append(f"of {names} {installed or 'none'} installed, expected exactly one")
        outcome[key] = (installed[0] if len(installed) == 1 else None, kept)
    return problems, outcome


def box_problems(box, outcome):
    """The failure box names each twin kept with the case twin's reason and
    the installed twin's name after it; the installed one is not named as
    left out."""
    if box is None or box.kind != "failure":
        return []  # the exit code and the box's kind are checked on their own
    report = failure_text.parse(box.text_bytes)
    if report is None:
        return [f"not a failure text: {box.text_bytes!r}"]
    problems = []
    cut = " (the trace cut the text)" if box.cut else ""
    for installed, kept in outcome.values():
        if not kept:
            continue
        for name in kept:
            reason = failure_text.reason_for(report, name.encode())
            if reason is None:
                problems.append(f"the failure box does not name the twin {name} with a reason{cut}: {box.text!r}")
                continue
            if installed is None:
                continue
            # Case matters: x.dcu in the text is not X.DCU. A line the trace
            # cut may end anywhere in the reason.
            want = (CASE_TWIN_REASON + CASE_TWIN_OTHER + installed).encode()
            if reason != want and not (box.cut and reason and want.startswith(reason)):
                problems.append(f"the failure box gives the twin {name} the reason {reason!r}, expected {want!r}{cut}")
        if installed is None:
            continue
        if failure_text.named(report, [installed.encode()]):
            problems.append(f"the failure box names {installed}, which was installed, as left out: {box.text!r}")
    return problems


def run_problems(folder, case, contents, result):
    problems, outcome = files_problems(folder, case, contents)
    if any(len(names) > 1 for names in groups(case).values()):
        problems += checks.box_problems(result, kind="failure", exit_code=1)
        for index, box in enumerate(result.boxes):
            problems += [f"box {index + 1}: {p}" for p in box_problems(box, outcome)]
    else:
        problems += checks.box_problems(result, kind="success", exit_code=0)
    kept = sorted(k for _, names in outcome.values() for k in names)
    problems += checks.entries_problems(folder, [LIB, *kept], "the folder")
    others = [n for n in listing(folder / LIB) or [] if n.lower() not in groups(case)]
    if others:
        problems.append(f"LIB also holds {others}")
    problems += checks.temporaries_problems(folder)
    installed = sorted(i for i, _ in outcome.values() if i)
    print(f"{case}: installed {installed}, kept {kept}, {LIB} holds {listing(folder / LIB)}; {result.describe()}")
    return problems


@pytest.mark.parametrize(
    "case,variant",
    [pytest.param(case, product(), id=f"{case}-product") for case in CASES]
    + [pytest.param(CASES[0], product("win64"), id=f"{CASES[0]}-product-win64")],
)
def test_case_twins(case, variant, program, wine_prefix):
    prefix = wine_prefix(variant.preset, display=False)
    exe = prefix.install(program)
    folder = prefix.folder(case.name)
    contents = set_up(folder, case)
    result = prefix.run(exe, folder)
    checks.judge(variant, run_problems(folder, case, contents, result), checks.ran_problems(result))


def under_another_name(folder, case, contents):
    """The groups whose copy in LIB stands under another name than the twin
    it holds, as "installed as name"."""
    _, outcome = files_problems(folder, case, contents)
    found = []
    for key, (installed, _) in outcome.items():
        in_lib = [n for n in listing(folder / LIB) or [] if n.lower() == key]
        if installed is not None and len(in_lib) == 1 and in_lib[0] != installed:
            found.append(f"{installed} installed as {LIB}/{in_lib[0]}")
    return found


@pytest.mark.parametrize("variant", [product()])
def test_an_old_copy_of_either_twin(variant, program, wine_prefix):
    """The old-copy cases, each as test_case_twins checks a case; and in at
    least one the first twin's copy kept the old copy's name, so that the
    box had to name the unit from the table of copies kept under another
    unit's name."""
    prefix = wine_prefix(variant.preset, display=False)
    exe = prefix.install(program)
    problems, ran, renamed = [], [], []
    for case in OLD_COPY_CASES:
        folder = prefix.folder(case.name)
        contents = set_up(folder, case)
        result = prefix.run(exe, folder)
        problems += [f"{case}: {p}" for p in run_problems(folder, case, contents, result)]
        ran += [f"{case}: {p}" for p in checks.ran_problems(result)]
        renamed += [f"{case}: {what}" for what in under_another_name(folder, case, contents)]
    print(f"copies under another name: {renamed or 'none'}")
    if not renamed:
        problems.append(
            "in no case did the first twin's copy keep the old copy's name: the box's table of the run's "
            "copies kept under another unit's name went untested"
        )
    checks.judge(variant, problems, ran)


@pytest.mark.parametrize("variant", [product()])
def test_retry_keeps_the_installed_twin(variant, program, wine_prefix):
    """The failure box answered with Retry (its default), then Cancel: the
    second pass must not replace the twin the first one installed."""
    prefix = wine_prefix("win32")
    exe = prefix.install(program)
    case = CASES[0]
    folder = prefix.folder("retry")
    contents = set_up(folder, case)
    result = prefix.run(exe, folder, answers=["Return", "Escape"])
    problems = run_problems(folder, case, contents, result)
    if [box.kind for box in result.boxes] != ["failure", "failure"]:
        kinds = [box.kind for box in result.boxes]
        problems.append(f"boxes {kinds}, expected a failure box, Retry, a failure box again")
    checks.judge(variant, problems, checks.ran_problems(result))
