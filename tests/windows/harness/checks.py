"""Checks return lists of problems: a product test asserts the list is empty;
a negative control (a variant with a known fault) asserts that its own
problem is among them and that the variant otherwise ran. judge() is the
one place that decides."""

import re
from pathlib import Path

from . import constants
from .errors import SetupError
from .folders import listing, put  # noqa: F401 (put: the legs take it from here)
from .variants import Variant, product  # noqa: F401 (the legs take them from here)


def judge(variant, problems, ran=()):
    """The verdict of one test on one variant.

    problems: what the checks found wrong.
    ran: what says the run itself did not happen as it should for this
    variant (it did not start, showed no box, exited otherwise than the
    variant should). A control must have run (ran empty) and must show its
    own fault; the product must have no problem at all."""
    problems = list(problems)
    ran = list(ran)
    if not variant.is_control:
        assert not (ran + problems), "\n".join(["problems:"] + ran + problems)
        return
    assert not ran, "\n".join([f"the control {variant} did not run as it should:"] + ran)
    assert any(re.search(variant.fault, p) for p in problems), "\n".join(
        [f"the control {variant} must show /{variant.fault}/; its problems were:"] + (problems or ["(none)"])
    )


# ------------------------------------------------------------------ folders


def temporaries(folder):
    """Every temporary of the copy (.quarnel-*, whatever follows) anywhere
    under folder."""
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob(constants.TEMPORARY_PREFIX + "*"))


def temporaries_problems(folder):
    """No temporary may be left anywhere under folder. Only a name the copy
    makes is found so: a leg lists the folder and LIB exactly as well
    (entries_problems), so that a leftover of any other name shows."""
    left = temporaries(folder)
    return [f"temporaries left: {left}"] if left else []


def file_problems(path, contents, where=""):
    """path is a regular file holding exactly contents (bytes)."""
    path = Path(path)
    name = where or path.name
    if path.is_symlink() or not path.is_file():
        return [f"missing file {name}"]
    got = path.read_bytes()
    if got != contents:
        return [f"{name} holds {len(got)} bytes {got[:40]!r}, expected {len(contents)} bytes {contents[:40]!r}"]
    return []


def entries_problems(folder, names, where=""):
    got = listing(folder)
    want = sorted(names)
    if got != want:
        return [f"{where or Path(folder).name} holds {got}, expected {want}"]
    return []


def box_problems(result, kind=None, title=None, exit_code=None, buttons=None, icon=None, style=None):
    """The run's last box and exit code are as expected; style is
    MessageBoxA's whole uType (the buttons, the icon, the default button and
    every other flag)."""
    problems = []
    if result.problem:
        problems.append(f"the run: {result.problem}")
    box = result.box
    if any(expected is not None for expected in (kind, title, buttons, icon, style)):
        if box is None:
            problems.append("no message box")
        else:
            if kind is not None and box.kind != kind:
                problems.append(f"{box.a_kind} ({box.text!r}), expected a {kind} box")
            if title is not None and box.title != title:
                problems.append(f"box title {box.title!r}, expected {title!r}")
            if buttons is not None and tuple(box.buttons) != tuple(buttons):
                problems.append(f"box buttons {box.buttons}, expected {tuple(buttons)}")
            if icon is not None and box.icon != icon:
                problems.append(f"box icon {box.icon}, expected {icon}")
            if style is not None and box.type != style:
                problems.append(f"box style {box.type:#06x}, expected {style:#06x}")
    if exit_code is not None and result.exit_code != exit_code:
        problems.append(f"exit code {result.exit_code}, expected {exit_code}")
    return problems


def ran_problems(result, exit_codes=(0, 1)):
    """What says a run did not happen at all: it did not end, showed no box,
    or ended with an exit code a run of the program never has."""
    problems = []
    if result.problem:
        problems.append(f"the run: {result.problem}")
    if not result.boxes:
        problems.append(f"no message box (exit code {result.exit_code})")
    if result.exit_code not in exit_codes:
        problems.append(f"exit code {result.exit_code}")
    return problems


def fail_setup(message):
    """Ends the test as a failed set-up (the machine, not the program)."""
    raise SetupError(message)
