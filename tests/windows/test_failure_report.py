"""What the failure box tells the user, under the 32-bit wine on a display:
its text is read whole off the screen (harness/beside.py; wine's relay trace
cuts it at about 300 characters, and what the trace holds must be the start
of it), and each case ends with Cancel (Escape): exit code 1.

- 30 units held for good by a second process: the box comes within the
  program's budget for waiting (5 s for the whole run, not per unit) plus
  slack, names ten of them, each with a reason, and says that 20 more were
  left out; a unit nobody holds is installed. The box is photographed into
  build/wine-shots/failurebox.png (README shows it beside the success box);
  a picture not made fails the case.
- Names are data: units named `%s%n%1!s!.dcu` and in several scripts (held
  for good), and names holding a tab, a line break, a carriage return, an
  escape and other control characters (which wine refuses as file names)
  are each named with a reason, as themselves or with the control bytes
  escaped, never read as a format or an insert; the Unicode name stands in
  the text byte for byte.
- Failures that cannot pass are not waited for: with LIB read-only (a
  read-only bind mount: root's wine would write through permission bits) and
  on a full disk (a 2 MiB tmpfs), the box comes at once, well within the
  budget, and names the units with their reasons; an old copy in LIB stays
  as it was, the sources stay whole, and what fits is installed.

In every case the folder and LIB hold exactly what they should afterwards:
the units kept, LIB, the units installed and the old copies, and nothing
else (harness/units.py)."""

import shutil

import pytest

from harness import checks, failure_text, paths, units
from harness.checks import product
from harness.constants import AT_ONCE, BUDGET, FAILURE_EXIT, LIB, SLACK, UNITS_NAMED

SHOTS = paths.BUILD / "wine-shots"


def cancelled_box_problems(result, seen, left_out, installed):
    """The first box as seen is the failure box for left_out and installed
    (failure_text.failure_box_problems); Cancel then ended the program with
    exit code 1. Returns the problems and the parsed text (or None)."""
    problems, report = failure_text.failure_box_problems(seen[0] if seen else None, left_out, installed)
    return checks.box_problems(result, kind="failure", exit_code=FAILURE_EXIT) + problems, report


def cancel_while_held(side, exe, folder, names, held):
    """Puts the units named in folder, holds those of held for good, runs
    exe and answers Cancel. Returns the contents, the Result and the boxes
    as seen."""
    contents = {name: units.text(name) for name in names}
    checks.put(folder, contents)
    side.ready_holder([folder / name for name in held], ms=120000, release=True)
    result, seen = side.run(exe, folder, ["Escape"], screenshot=True)
    return contents, result, seen


@pytest.mark.parametrize("variant", [product()])
def test_thirty_held_units_ten_named_and_a_count(variant, program, wine_prefix, beside):
    prefix = wine_prefix()
    side = beside(prefix)
    exe = prefix.install(program)
    folder = prefix.folder("thirty-held")
    held = [f"held{i:02}.dcu" for i in range(30)]

    contents, result, seen = cancel_while_held(side, exe, folder, held + ["free.dcu"], held)

    ran = checks.ran_problems(result)
    problems, report = cancelled_box_problems(result, seen, [], [b"free.dcu"])
    if report is not None:
        named = failure_text.named(report, [name.encode() for name in held])
        if len(named) != UNITS_NAMED:
            problems.append(f"the box names {len(named)} of the 30 held units, expected {UNITS_NAMED}: {seen[0].text!r}")
        if report.more != len(held) - UNITS_NAMED:
            problems.append(f"the box says {report.more} more, expected {len(held) - UNITS_NAMED}: {seen[0].text!r}")
    if seen and seen[0].seconds > BUDGET + SLACK:
        problems.append(f"the failure box came after {seen[0].seconds:.1f} s, more than {BUDGET + SLACK:.1f} s")
    if result.exit_code is not None:
        problems += units.states_problems(folder, contents, {name: "kept" for name in held})
    if not result.screenshots:
        problems.append("the failure box was not photographed")
    elif not problems:
        SHOTS.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(result.screenshots[0], SHOTS / "failurebox.png")
    checks.judge(variant, problems, ran)


# Wine refuses these as file names (ERROR_INVALID_NAME), so each is left out.
CONTROL_NAMES = ["tab\there.dcu", "line\nbreak.dcu", "cr\rret.dcu", "esc\x1b[31m.dcu", "\x01ctl\x1f.dcu"]
# Held for good, so each is left out.
HELD_NAMES = ["%s%n%1!s!.dcu", "日本語-Ελληνικά-Ünï-😀.dcu"]


@pytest.mark.parametrize("variant", [product()])
def test_names_are_data(variant, program, wine_prefix, beside):
    prefix = wine_prefix()
    side = beside(prefix)
    exe = prefix.install(program)
    folder = prefix.folder("names")

    contents, result, seen = cancel_while_held(side, exe, folder, CONTROL_NAMES + HELD_NAMES + ["free.dcu"], HELD_NAMES)

    ran = checks.ran_problems(result)
    left_out = [name.encode() for name in CONTROL_NAMES + HELD_NAMES]
    problems, report = cancelled_box_problems(result, seen, left_out, [b"free.dcu"])
    if report is not None:
        for name in HELD_NAMES:
            if name.encode() not in report.details:
                problems.append(f"{name!r} does not stand in the text byte for byte: {seen[0].text!r}")
    if result.exit_code is not None:
        problems += units.states_problems(folder, contents, {name: "kept" for name in CONTROL_NAMES + HELD_NAMES})
    checks.judge(variant, problems, ran)


# Each set-up returns the units (name -> text), their expected states, and
# the old copies in LIB (name -> contents), which must stay as they were.
def read_only_lib(folder, mounts, tmp_path):
    """LIB shows a folder holding an old copy of a.dcu, read-only."""
    source = tmp_path / "read-only-lib"
    source.mkdir()
    (source / "a.dcu").write_bytes(b"old\n")
    (folder / LIB).mkdir()
    mounts.read_only(source, folder / LIB)
    contents = {name: units.text(name) for name in ("a.dcu", "b.dcu")}
    checks.put(folder, contents)
    return contents, {"a.dcu": "kept", "b.dcu": "kept"}, {"a.dcu": b"old\n"}


def full_disk(folder, mounts, tmp_path):
    """The full disk of units.full_disk: big.dcu cannot be copied, small.dcu
    can."""
    contents, old_copies = units.full_disk(folder, mounts)
    return contents, {"big.dcu": "kept", "small.dcu": "installed"}, old_copies


@pytest.mark.parametrize("variant", [product()])
@pytest.mark.parametrize("setup", [read_only_lib, full_disk], ids=lambda f: f.__name__)
def test_failures_that_cannot_pass_are_not_waited_for(setup, variant, program, wine_prefix, beside, mounts, tmp_path):
    prefix = wine_prefix()
    side = beside(prefix)
    exe = prefix.install(program)
    folder = prefix.folder(setup.__name__)
    contents, expected, old_copies = setup(folder, mounts, tmp_path)

    result, seen = side.run(exe, folder, ["Escape"])

    ran = checks.ran_problems(result)
    left_out = [name.encode() for name, state in expected.items() if state == "kept"]
    installed = [name.encode() for name, state in expected.items() if state == "installed"]
    problems, _ = cancelled_box_problems(result, seen, left_out, installed)
    if seen and seen[0].seconds > AT_ONCE:
        problems.append(f"the failure box came after {seen[0].seconds:.1f} s, not at once (within {AT_ONCE} s)")
    if result.exit_code is not None:
        problems += units.states_problems(folder, contents, expected, lib_also=old_copies)
        for name, data in old_copies.items():
            problems += checks.file_problems(folder / LIB / name, data, f"{LIB}/{name}")
    checks.judge(variant, problems, ran)
