"""The x87 unit of a real running process around the message box, under the
32-bit wine and wine64, on a display (the box must be a window for the
probe's hooks to see it).

fpu_probe (fpu_probe.cpp) is linked with the program's own start-up
constructor, show_message and floating-point state routines. It reads the
x87 words at WinMain, pushes three values, calls show_message, reads the
words inside MessageBoxA from thread hooks (which then close the box: no key
is pressed), and after the box reads the words again and pops the values;
it prints each with a verdict (harness/probe_output.py reads them).

- probe: exit code 0; control word 0x1332 at WinMain (0x1372 as it reads
  back, bit 6 being reserved), checked by the probe and again here against
  the words it reports; inside the box, when
  it is activated and in its own message loop, control word 0x037F, tag
  word 0xFFFF and stack top 0; after the box the words from before it and
  the three values, all 80 bits; "all held" and no wrong word.
- Controls, linked with broken routines instead, must each fail for their
  own reason, after a run that started as the probe's does (0x1332 at
  WinMain) and whose exit code matches its last line:
  without_save (the unit is not initialised before the box) and
  save_masks_only (the save masks every exception but leaves the values
  on the register stack): a wrong word inside the box, read by a hook
  while it was up or at a fault inside show_message; a box the hooks
  never saw does not count. without_restore (the caller's state is not
  loaded back): the words after the box wrong, while those inside it were
  right.
"""

import re

import pytest

from harness import checks, probe_output
from harness.checks import Variant
from harness.constants import BOX_CONTROL_WORD, STARTUP_CONTROL_WORD, STARTUP_CONTROL_WORD_READ_BACK
from harness.prefix import Prefix

OVERRIDES = Prefix.NO_DEBUGGER
RESERVED_BIT = 0x0040  # of the control word: reads back as 1
EXIT_CODES = {"all held": 0, "FAILED": 1, "FAILED (fault)": 2}

# What any probe's run must show, or it did not run as a probe does.
RAN = (r"^the run:", r"^no report", r"^the control word at WinMain", r"^the hooks never saw", r"^exit code \S+ with")
INSIDE_WRONG = r"^wrong words inside the box"


def variants(preset):
    suffix = "" if preset == "win32" else f"-{preset}"

    def control(name, fault, also=()):
        return Variant(f"{name}{suffix}", f"fpu_probe_{name}", preset, fault=fault), also

    return [
        (Variant(f"probe{suffix}", "fpu_probe", preset), ()),
        control("without_save", INSIDE_WRONG),
        control("save_masks_only", INSIDE_WRONG),
        # Without the restore the words inside the box are still right.
        control("without_restore", r"^wrong words after the box", (INSIDE_WRONG,)),
    ]


CASES = variants("win32") + variants("win64")


def problems_of(result, report):
    problems = []
    if result.problem:
        problems.append(f"the run: {result.problem}")
    if report.bits is None:
        problems.append(f"no report from the probe: exit code {result.exit_code}, output {result.log[-300:]!r}")
        return problems
    start = report.sightings.get("at WinMain")
    if (
        start is None
        or start.verdict != "ok"
        or (start.control, start.fnstcw) != (STARTUP_CONTROL_WORD_READ_BACK,) * 2
    ):
        problems.append(
            f"the control word at WinMain is not {STARTUP_CONTROL_WORD:#06x} "
            f"({STARTUP_CONTROL_WORD_READ_BACK:#06x} read back): {start.line if start else 'none reported'}"
        )
    if report.end not in EXIT_CODES or result.exit_code != EXIT_CODES[report.end]:
        problems.append(f"exit code {result.exit_code} with the last line {report.end!r}")
    elif result.exit_code != 0:
        problems.append(f"the probe failed: exit code {result.exit_code} ({report.end})")
    fault = report.fault
    if fault is not None and fault.inside:
        at_fault = report.sightings.get("at the fault")
        if at_fault is None or at_fault.verdict != "ok":
            problems.append(f"wrong words inside the box, at a fault {fault.code:#010x} inside show_message: "
                            f"{at_fault.line if at_fault else 'no words reported'}")
    else:
        if fault is not None:
            problems.append(f"a fault {fault.code:#010x} outside show_message")
        for when in probe_output.INSIDE:
            seen = report.sightings.get(when)
            if seen is None or not seen.seen:
                problems.append(f"the hooks never saw the box ({when})")
            elif seen.verdict != "ok" or seen.control & ~RESERVED_BIT != BOX_CONTROL_WORD & ~RESERVED_BIT:
                problems.append(f"wrong words inside the box: {seen.line}")
        after = report.sightings.get("after the box")
        if after is None or after.verdict != "ok":
            problems.append(f"wrong words after the box: {after.line if after else 'none reported'}")
        if report.popped != "ok":
            problems.append(f"wrong values popped after the box ({report.popped})")
    if report.wrong and not problems:
        problems.append(f"a wrong word: {report.wrong}")
    return problems


@pytest.mark.parametrize("variant,also", CASES, ids=[v.name for v, _ in CASES])
def test_fpu_probe(variant, also, program, wine_prefix):
    prefix = wine_prefix(variant.preset, display=True)
    exe = prefix.install(program)
    # Its own hooks close the box: nothing is pressed.
    process = prefix.start(exe, prefix.drive_c, debug="-all", env={"WINEDLLOVERRIDES": OVERRIDES}, name=variant.target)
    result = process.result(60)
    report = probe_output.parse_fpu(result.log)
    problems = problems_of(result, report)
    ran = [p for p in problems if any(re.search(r, p) for r in RAN + also)]
    checks.judge(variant, problems, ran)
