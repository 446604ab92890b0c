"""The program's stack guard in a running process, under the 32-bit wine and
wine64, without a display.

stack_guard_probe (stack_guard_probe.cpp) is compiled like the program's own
code (-fstack-protector-strong) and linked with its guard support
(src/platform/windows/stack_guard.cpp); it prints the guard's value, then
copies into an 8-byte buffer of a guarded routine.

- seeded: in the file, a constructor (on the list the C runtime runs before
  main) stores into the guard: a store, not a read (harness/guard_seed.py);
  three runs print three different guard values, of the guard's full width,
  none the value the support gives the guard before the seed (read from
  stack_guard.cpp), each with a zero low byte. The probe linked with a
  stand-in that never seeds (stack_guard_probe_unseeded) must fail for
  that: the initial value in its runs.
- overflow: 40 bytes written into the 8-byte buffer end the process with
  status 0xC0000409 (exit code 9 under wine, which keeps the low byte)
  before the routine returns. The probe compiled without the guard
  (stack_guard_probe_unguarded) must fail for that: the overflow, which
  ran, is not ended with 0xC0000409.
"""

import re

import pytest

from harness import checks, guard_seed, pe_file, probe_output
from harness.prefix import Prefix
from harness.checks import Variant

OVERRIDES = Prefix.NO_DEBUGGER
WIDTH = {"win32": 8, "win64": 16}  # hex digits of the guard
GUARD_STATUS_LOW_BYTE = 0xC0000409 & 0xFF
RUNS = 3


def probe(preset):
    return Variant("probe" if preset == "win32" else f"probe-{preset}", "stack_guard_probe", preset)


def unseeded(preset):
    name = "unseeded" if preset == "win32" else f"unseeded-{preset}"
    return Variant(name, "stack_guard_probe_unseeded", preset, fault=r"holds its initial value")


def unguarded(preset):
    name = "unguarded" if preset == "win32" else f"unguarded-{preset}"
    return Variant(name, "stack_guard_probe_unguarded", preset, fault=r"^the overflow was not ended with 0xC0000409")


def split(problems, must_hold):
    """The problems, and those among them that a control must not show
    either (they say it did not run as the variant should)."""
    return problems, [p for p in problems if any(re.search(r, p) for r in must_hold)]


def run_probe(prefix, exe, *args):
    result = prefix.run(exe, prefix.drive_c, args, debug="-all", env={"WINEDLLOVERRIDES": OVERRIDES}, timeout=60)
    return result, probe_output.parse_guard(result.log)


# Problems that say a run did not happen as any probe's should.
RUN_FAILED = (r"^run \d+: (the run|exit code|no guard)", r"^the overflow did not run", r"^the run:")


@pytest.mark.parametrize("variant", [probe("win32"), unseeded("win32"), probe("win64"), unseeded("win64")])
def test_seeded(variant, program, wine_prefix, tools):
    prefix = wine_prefix(variant.preset, display=False)
    exe = prefix.install(program)
    initial = guard_seed.initial_guard()
    problems = []

    kind = pe_file.KINDS[variant.preset]
    tools(kind.nm, kind.objdump)
    guard, seeders = guard_seed.seeders(pe_file.Program(program))
    if guard is None:
        problems.append("the run: no __stack_chk_guard in the file")
    elif not seeders:
        problems.append("no constructor stores into the guard")

    guards = []
    for i in range(1, RUNS + 1):
        result, run = run_probe(prefix, exe)
        if result.problem:
            problems.append(f"run {i}: the run: {result.problem}")
        if result.exit_code != 0 or run.guard is None:
            problems.append(f"run {i}: exit code {result.exit_code}, output {result.log[-200:]!r}")
            continue
        if run.digits != WIDTH[variant.preset]:
            problems.append(f"run {i}: no guard of {WIDTH[variant.preset]} digits, {run.digits} printed")
        guards.append(run.guard)
        if run.guard == initial:
            problems.append(f"run {i}: the guard holds its initial value {initial:#x}")
        if run.guard & 0xFF:
            problems.append(f"run {i}: low byte of {run.guard:#x} not zero")
    if len(set(guards)) != len(guards):
        problems.append(f"the guards repeat: {' '.join(hex(g) for g in guards)}")
    checks.judge(variant, *split(problems, RUN_FAILED))


@pytest.mark.parametrize("variant", [probe("win32"), unguarded("win32"), probe("win64"), unguarded("win64")])
def test_overflow(variant, program, wine_prefix):
    prefix = wine_prefix(variant.preset, display=False)
    exe = prefix.install(program)
    result, run = run_probe(prefix, exe, "overflow")
    problems = []
    if result.problem:
        problems.append(f"the run: {result.problem}")
    if run.copied is None:
        problems.append(f"the overflow did not run: exit code {result.exit_code}, output {result.log[-200:]!r}")
    if result.exit_code != GUARD_STATUS_LOW_BYTE:
        problems.append(
            f"the overflow was not ended with 0xC0000409: exit code {result.exit_code}, "
            f"not {GUARD_STATUS_LOW_BYTE}; output {result.log[-200:]!r}"
        )
    if run.returned:
        problems.append("the overflowed routine returned")
    checks.judge(variant, *split(problems, RUN_FAILED))
