"""Random kills under the 32-bit wine: nothing is lost or left half-written
under a unit's name, whenever the program dies.

One folder holds 20 small units and 4 of 4 to 8 MiB, each with its own
contents kept as reference, and for each an old version with other contents.
A first run on the fresh folder (no LIB), its box answered, must move every
unit whole, exit with 0 and show the success box; its span, from the first
change of the folder or LIB to the last unit gone, sets the kill moments.

Then each round puts every unit back into the folder and leaves under each
unit's name in LIB either nothing or the old version, at random (so that
copies to new names and over old ones both happen): no unit is whole in LIB
when the round starts, so a unit whose source went before its copy was whole
shows as lost. The round starts the program, waits until it changes LIB or
the folder, kills its Windows process with SIGKILL a random moment later,
and checks:
  - every unit is whole (byte for byte) in the folder or in LIB;
  - every file under a unit's name in LIB is the whole unit or its untouched
    old version, never a part or a mixture;
  - LIB holds nothing but units and temporaries (.quarnel-<pid>-<n>-<r>.partial),
    and the folder nothing but units and LIB.
The rounds only count if at least a third of the kills landed while units
were being moved (the program still running, units left in the folder, and a
source gone or a new temporary in LIB) and some inside a copy (a new
temporary, or a part of a unit).

Two runs at once: the first is stopped (SIGSTOP) while a temporary of its own
is in LIB; a second one runs to its end meanwhile, must exit with 0 and the
success box, keep that temporary (same file) and leave every unit whole in
LIB; the first, let go, ends with a box that matches its exit code (0 and
success, or 1 and failure: matches it listed may be gone), and afterwards no
unit is left in the folder and no temporary in LIB.

The last run, after three more kills (their temporaries made read-only, as a
read-only unit's are), decoys named almost like temporaries, and planted
temporaries for every process number from 4 to 4096 (wine's are multiples of
4), must exit with 0 and the success box, leave every unit whole in LIB,
remove the temporaries of ended processes (its own number's too) and keep
those of the prefix's running processes (winedbg lists them before and
after; a winedbg that fails, or lists no running process whose temporary
was planted, fails the test, since the sparing of a live process's
temporary would then go unchecked) and the decoys untouched.

The plain-copy variant (CopyFileA straight into the unit's name) runs the
first run and the rounds, until the first round that fails, and must fail
for its own reason: its first run moves every unit and shows its success
box, and a kill leaves a part of a unit under the unit's name in LIB.

KILL_SEED (default from the clock; printed) repeats the contents, sizes and
kill moments; KILL_ROUNDS (default 30) and KILL_CONTROL_ROUNDS (the most for
the plain-copy variant, default 40) set the rounds."""

import contextlib
import os
import random
import re
import signal
import subprocess
import time

import psutil
import pytest

from harness import checks, constants, processes
from harness.checks import product
from harness.constants import LIB, is_temporary, temporary_name

PLAIN_COPY = constants.PLAIN_COPY.faulty(rf"{LIB}/\S+ is not whole")
MiB = 1024 * 1024


# One seed for the module's tests.
SEED = int(os.environ.get("KILL_SEED") or int(time.time()) % 100000)
ROUNDS = int(os.environ.get("KILL_ROUNDS", 30))
CONTROL_ROUNDS = int(os.environ.get("KILL_CONTROL_ROUNDS", 40))


class Units:
    """The folder of units, their references and old versions."""

    def __init__(self, folder, rng):
        self.rng = rng
        self.folder = folder
        self.lib = folder / LIB
        self.ref = {}
        self.old = {}
        for i in range(1, 21):
            name = f"unit{i:02d}.dcu"
            self.ref[name] = rng.randbytes(rng.randrange(48) * 1024 + rng.randrange(1024) + 1)
            self.old[name] = rng.randbytes(rng.randrange(48) * 1024 + rng.randrange(1024) + 1)
        for i in range(1, 5):
            name = f"LARGE{i}.DCU"
            self.ref[name] = rng.randbytes((4 + rng.randrange(5)) * MiB - rng.randrange(32768))
            self.old[name] = rng.randbytes((1 + rng.randrange(8)) * MiB - rng.randrange(32768))
        self.stamp = 0

    @staticmethod
    def _read(path):
        try:
            return path.read_bytes()
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return None

    def refill(self):
        for name, contents in self.ref.items():
            if self._read(self.folder / name) != contents:
                (self.folder / name).write_bytes(contents)

    def fresh_round(self, rng):
        """Every unit in the folder, and under its name in LIB nothing or its
        old version; returns (absent, olds, problems of the set-up)."""
        self.refill()
        self.lib.mkdir(exist_ok=True)
        absent = olds = 0
        for name in self.ref:
            if rng.randrange(2):
                (self.lib / name).unlink(missing_ok=True)
                absent += 1
            else:
                (self.lib / name).write_bytes(self.old[name])
                olds += 1
        whole = [f"{LIB}/{n} is whole before the round" for n, c in self.ref.items() if self._read(self.lib / n) == c]
        return absent, olds, whole

    def temporaries(self):
        if not self.lib.is_dir():
            return set()
        return {n for n in os.listdir(self.lib) if is_temporary(n)}

    def left(self):
        return sum((self.folder / n).exists() for n in self.ref)

    def mark_unchanged(self):
        """The folder's and LIB's times set into the past, so that the
        program's first change shows."""
        self.stamp = time.time_ns() - 10 * 10**9
        for path in (self.folder, self.lib):
            if path.is_dir():
                os.utime(path, ns=(self.stamp, self.stamp))

    def changed(self):
        return any(p.is_dir() and p.stat().st_mtime_ns > self.stamp for p in (self.folder, self.lib))

    def state_problems(self):
        """What a kill must never leave."""
        problems = []
        for name, contents in self.ref.items():
            whole = False
            here = self._read(self.folder / name)
            if here is not None:
                whole = here == contents
                if not whole:
                    problems.append(f"{name} in the folder differs from its reference")
            there = self._read(self.lib / name)
            if there == contents:
                whole = True
            elif there is not None and there != self.old[name]:
                problems.append(
                    f"{LIB}/{name} is not whole ({len(there)} bytes; the unit has {len(contents)}, "
                    f"its old version {len(self.old[name])})"
                )
            if not whole:
                problems.append(f"{name} is lost: whole neither in the folder nor in LIB")
        if self.lib.is_dir():
            for name in sorted(os.listdir(self.lib)):
                if name not in self.ref and not (is_temporary(name) and (self.lib / name).is_file()):
                    problems.append(f"{LIB} holds {name!r}, neither a unit nor a temporary")
        for name in sorted(os.listdir(self.folder)):
            if name not in self.ref and name != LIB:
                problems.append(f"the folder holds {name!r}")
        return problems


def wait_for_change(units, process, seconds=30):
    """True once the program changed the folder or LIB; False if it ended
    first or nothing changed in time."""
    deadline = time.monotonic() + seconds
    while not units.changed():
        if not process.alive() or time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def kill_windows_process(process, program):
    """SIGKILL to the run's Windows process; whether it was still running."""
    target = processes.windows_process(process, program)
    running = False
    if target is not None:
        try:
            running = target.status() != psutil.STATUS_ZOMBIE
            target.send_signal(signal.SIGKILL)
        except psutil.NoSuchProcess:
            running = False
    process.kill()
    process.wait(30)
    time.sleep(0.2)  # the wineserver closes the killed process's handles
    return running


def started(seed):
    print(f"seed {seed} (KILL_SEED={seed} repeats the contents, sizes and kill moments)")
    return random.Random(seed)


# ------------------------------------------------------------------ rounds


def first_run(prefix, exe, units):
    """The run on a fresh folder, its box answered; returns (problems, the
    span over which kills spread in seconds)."""
    units.refill()
    units.mark_unchanged()
    process = prefix.start(exe, units.folder, name="first-run")
    t0 = time.monotonic()
    if not wait_for_change(units, process):
        process.kill()
        process.wait(30)
        checks.fail_setup(f"the first run changed nothing within 30 s: {process.result(0).describe()}")
    t1 = time.monotonic()
    while units.left() and process.alive() and time.monotonic() - t1 < 60:
        time.sleep(0.005)
    t2 = time.monotonic()
    result = process.result(10, process.answer_boxes())
    print(f"first run: first change after {(t1 - t0) * 1000:.0f} ms, every unit gone {(t2 - t1) * 1000:.0f} ms later")
    problems = checks.box_problems(result, kind="success", exit_code=0) + units.state_problems()
    if units.left():
        problems.append(f"{units.left()} units left in the folder")
    return [f"first run: {p}" for p in problems], t2 - t1 + 0.02


def library(program, wine_prefix, name):
    """The program in a prefix of the module's, and a folder of units drawn
    from the seed."""
    prefix = wine_prefix("win32")
    return prefix, prefix.install(program), Units(prefix.folder(name), started(SEED))


@pytest.mark.parametrize("variant", [product(), PLAIN_COPY])
def test_kill_rounds(variant, program, wine_prefix):
    seed, rounds = SEED, ROUNDS
    prefix, exe, units = library(program, wine_prefix, "units")
    rng = units.rng
    ran, window = first_run(prefix, exe, units)
    if variant.is_control:
        rounds = CONTROL_ROUNDS

    problems = []
    mid_move = in_copy = done = 0
    for round_ in range(1, rounds + 1):
        done = round_
        absent, olds, setup = units.fresh_round(rng)
        if setup:
            problems.append(f"round {round_}: set-up: {'; '.join(setup)}")
            continue
        before = units.temporaries()
        units.mark_unchanged()
        delay = rng.randrange(int(window * 1e6)) / 1e6
        process = prefix.start(exe, units.folder, name=f"round{round_:02d}")
        if not wait_for_change(units, process):
            process.kill()
            process.wait(30)
            problems.append(f"round {round_}: the program changed nothing before it ended or within 30 s")
            continue
        time.sleep(delay)
        running = kill_windows_process(process, exe)
        found = units.state_problems()
        left = units.left()
        new_temporaries = len(units.temporaries() - before)
        if left == 0:  # killed after the last move: later kills spread over a shorter span
            window = window * 3 / 4 + 0.005
        moving = running and left > 0 and (left < len(units.ref) or new_temporaries > 0)
        mid_move += moving
        in_copy += new_temporaries > 0 or any("is not whole" in p for p in found)
        what = (
            f"LIB with {olds} old versions, {absent} units absent; killed {delay * 1000:.0f} ms after the first change "
            f"(running: {running}, units moving: {moving}); {left} units left, {new_temporaries} new temporaries"
        )
        print(f"round {round_}: {what}")
        problems += [f"round {round_}: {p} [{what}]" for p in found]
        if found and variant.is_control:
            break  # it has shown what it is run for
    print(f"{mid_move} of {done} kills landed while units were moved; {in_copy} inside a copy")
    if not (mid_move * 3 >= done and in_copy > 0):
        problems.append(
            f"too few kills landed while units were moved ({mid_move} of {done}, {in_copy} inside a copy): "
            "the rounds prove little"
        )
    checks.judge(variant, [f"seed {seed}: {p}" for p in problems], ran)


# ------------------------------------------------------------------ two runs at once


@pytest.mark.parametrize("variant", [product()])
def test_two_runs_at_once(variant, program, wine_prefix):
    prefix, exe, units = library(program, wine_prefix, "two-runs")
    units.refill()
    units.lib.mkdir()
    before = units.temporaries()
    first = prefix.start(exe, units.folder, name="first")
    held = target = None
    deadline = time.monotonic() + 30
    while first.alive() and time.monotonic() < deadline and units.left():
        new = sorted(units.temporaries() - before)
        if not new:
            time.sleep(0.001)
            continue
        target = processes.windows_process(first, exe)
        if target is None:
            time.sleep(0.001)
            continue
        try:
            target.suspend()
        except psutil.NoSuchProcess:
            break
        time.sleep(0.1)  # requests already sent to the wineserver complete
        if (units.lib / new[0]).exists():
            held = new[0]
            break
        with contextlib.suppress(psutil.NoSuchProcess):
            target.resume()
    if held is None:
        first.kill()
        first.wait(30)
        pytest.fail("no temporary of the first run was seen in LIB while it ran", pytrace=False)

    problems = []
    inode = (units.lib / held).stat().st_ino
    try:
        second = prefix.run(exe, units.folder, name="second")
        problems += [f"second run: {p}" for p in checks.box_problems(second, kind="success", exit_code=0)]
        kept = units.lib / held
        if not kept.exists() or kept.stat().st_ino != inode:
            problems.append(f"the second run removed {held}, the temporary of the running first run")
        for name, contents in units.ref.items():
            if units._read(units.lib / name) != contents:
                problems.append(f"after the second run LIB/{name} is not whole")
    finally:
        with contextlib.suppress(psutil.NoSuchProcess):
            target.resume()
    result = first.result(10, first.answer_boxes())
    print(f"the first run, let go: {result.describe()}")
    kind = result.box.kind if result.box else None
    if (result.exit_code, kind) not in ((0, "success"), (1, "failure")) or result.problem:
        problems.append(f"first run, let go: {result.describe()}")
    problems += units.state_problems()
    if units.left():
        problems.append(f"{units.left()} units were left in the folder")
    problems += [f"LIB still holds the temporary {t}" for t in sorted(units.temporaries())]
    checks.judge(variant, problems)


# ------------------------------------------------------------------ the last run


def windows_processes(prefix):
    """The process numbers winedbg lists in the prefix; a winedbg that fails
    or lists none fails the set-up."""
    command = [prefix.loader.wine, "winedbg", "--command", "info proc"]
    try:
        done = subprocess.run(command, env=prefix.env(debug="-all"), capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        checks.fail_setup("winedbg did not list the processes within 60 s")
    found = {int(h, 16) for h in re.findall(r"^[ =]*([0-9a-f]{8}) ", done.stdout, re.M)}
    if done.returncode != 0 or not found:
        checks.fail_setup(
            f"winedbg listed no process (exit code {done.returncode}): {done.stdout[-300:]!r} {done.stderr[-300:]!r}"
        )
    return found


# Names that are not exactly a temporary's; the form before the random part
# among them.
DECOYS = [
    constants.old_temporary_name("", 1),  # no process number
    constants.old_temporary_name(7, 1) + ".keep",
    constants.old_temporary_name(9, 2)[1:],  # the head without its first character
    constants.old_temporary_name(8, 1),
]
DECOY_FOLDER = temporary_name(5, 0)


@pytest.mark.parametrize("variant", [product()])
def test_last_run_clears_temporaries_of_ended_processes(variant, program, wine_prefix):
    prefix, exe, units = library(program, wine_prefix, "last-run")
    # Three kills, more (up to eight) until one has left a temporary.
    for kill in range(8):
        if kill >= 3 and units.temporaries():
            break
        units.refill()
        units.mark_unchanged()
        process = prefix.start(exe, units.folder, name=f"killed{kill + 1}")
        wait_for_change(units, process)
        time.sleep(units.rng.randrange(1, 10) / 100)
        kill_windows_process(process, exe)
    stale = sorted(units.temporaries())
    for name in stale:  # as a read-only unit's temporary is; the sweep must still remove it
        (units.lib / name).chmod(0o444)
    (units.lib / DECOY_FOLDER).mkdir()
    for name in DECOYS:
        (units.lib / name).write_text(f"decoy {name}")
    running_before = windows_processes(prefix)
    planted = set()
    for pid in range(4, 4097, 4):
        name = temporary_name(pid, 77)
        if not (units.lib / name).exists():
            (units.lib / name).write_text("planted")
        planted.add(pid)
    units.refill()

    result = prefix.run(exe, units.folder, name="last", debug="-all,+relay,+pid")
    problems = checks.box_problems(result, kind="success", exit_code=0)
    for name, contents in units.ref.items():
        if units._read(units.lib / name) != contents:
            problems.append(f"{LIB}/{name} not whole or missing")
    running_after = windows_processes(prefix)
    kept = running_before & running_after
    maybe = running_before ^ running_after
    print(f"temporaries left by kills: {stale}")
    print(f"processes running before and after the last run: {sorted(kept)}; before or after only: {sorted(maybe)}")
    if not kept & planted:
        problems.append(
            f"no process ran before and after the last run among those whose temporaries were planted "
            f"(running before {sorted(running_before)}, after {sorted(running_after)}): the sweep's sparing of a "
            "running process's temporary went unchecked"
        )
    for pid in sorted(kept & planted):
        if not (units.lib / temporary_name(pid, 77)).exists():
            problems.append(f"the temporary of running process {pid} was removed")
    # Those of processes that ran only before or only after may stay or go.
    want = set(units.ref) | set(DECOYS) | {DECOY_FOLDER}
    want |= {temporary_name(p, 77) for p in (kept | maybe) & planted if (units.lib / temporary_name(p, 77)).exists()}
    got = set(os.listdir(units.lib))
    extra = sorted(got - want)
    if extra:
        problems.append(f"LIB also holds {extra[:5]}" + (f" and {len(extra) - 5} more" if len(extra) > 5 else ""))
    if want - got:
        problems.append(f"LIB lacks {sorted(want - got)}")
    for name in DECOYS:
        if units._read(units.lib / name) != f"decoy {name}".encode():
            problems.append(f"decoy {name} changed")
    rest = sorted(set(os.listdir(units.folder)) - {LIB})
    if rest:
        problems.append(f"the folder still holds {rest}")
    # The run's own process number, from the traced box's line: a planted
    # temporary of its number must have gone too.
    found = re.search(rb"^([0-9a-f]{4,}):[0-9a-f]+:Call user32\.MessageBoxA", result.log, re.M)
    own = int(found.group(1), 16) if found else 0
    print(f"the last run's process number: {own}")
    if own not in planted:
        problems.append(f"the last run's process number ({own}) is not among the planted ones")
    if not stale:
        problems.append("the kills before left no temporary for the last run to remove")
    checks.judge(variant, problems)
