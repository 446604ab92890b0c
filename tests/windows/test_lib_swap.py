"""LIB swapped by another process during a run, under the 32-bit wine: the
program may fail and report, but it never loses a unit.

A swapper (this module run as a script, a process of its own) keeps
exchanging LIB with a symbolic link to the working folder (LIB.link -> .),
and back, with one atomic rename (renameat2 with RENAME_EXCHANGE) each way,
as fast as it can, holding each state for a random short time (none, or
0.2 to 4 ms, from the seed) so that the program's steps meet the swaps at
every phase. LIB is at every moment either the real folder or the link:
the program never finds it missing (and never makes one of its own), and
the swapper always knows how to put it back.

Each round is a fresh folder of 250 units, each with its own contents. The
swapper starts, the program runs to its end, the swapper stops and puts LIB
back. Then:
  - every unit is whole (byte for byte) in the folder or in LIB, and no file
    under a unit's name (in the folder or in LIB) is anything but the whole
    unit;
  - the folder and LIB hold nothing but units, temporaries (of their exact
    form) and LIB;
  - the run ended with exit code 0 and the success box, every unit then in
    LIB and none left in the folder, or with exit code 1 and the failure box.
A second run on the same folder, without the swapper, must then install
every unit (exit code 0, the success box, every unit whole in LIB, the
folder holding LIB alone) and leave no temporary anywhere under the folder:
the temporaries a swap stranded are allowed only where a later run clears
them. The rounds count only if the swaps met the runs: the swapper swapped
often, and at least one run reported a failure.

The plain-copy variant (CopyFileA straight into the unit's name, then the
source deleted) is the control: with LIB the link, the destination is the
unit's own file, which CopyFileA empties before copying nothing into it,
and the emptied source is then deleted. It must lose a unit in one of its
rounds (it runs them until the first that does, at most six). SWAP_SEED (default from the clock;
printed) repeats the contents and the swapper's holds; SWAP_ROUNDS (default
3) sets the product's rounds."""

import ctypes
import os
import random
import re
import signal
import subprocess
import sys
import time

import pytest

from harness import checks, constants, units
from harness.checks import listing, product
from harness.constants import LIB, is_temporary

PLAIN_COPY = constants.PLAIN_COPY.faulty(r"\S+\.dcu is lost")
UNITS = 250
SEED = int(os.environ.get("SWAP_SEED") or int(time.time()) % 100000)
ROUNDS = int(os.environ.get("SWAP_ROUNDS", 3))
CONTROL_ROUNDS = 6
MIN_SWAPS = 50  # fewer during a run, and the round proves nothing
LINK = f"{LIB}.link"
HOLDS = [0, 0, 0, 0.0002, 0.0005, 0.001, 0.002, 0.004]


# ------------------------------------------------------------------ the swapper (this file as a script)

RENAME_EXCHANGE = 2
AT_FDCWD = -100


def exchange(libc, a, b):
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        number = ctypes.get_errno()
        raise OSError(number, f"renameat2({a!r}, {b!r}): {os.strerror(number)}")


def swap(folder, seed):
    """Runs in the swapper's process: swaps until SIGTERM, then leaves LIB
    the real folder, removes the link, and prints how often it swapped."""
    libc = ctypes.CDLL(None, use_errno=True)
    rng = random.Random(seed)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    os.chdir(folder)
    os.symlink(".", LINK)
    swapped = False
    swaps = 0
    print("ready", flush=True)
    try:
        while not stop:
            exchange(libc, LIB.encode(), LINK.encode())
            swapped = not swapped
            swaps += 1
            hold = rng.choice(HOLDS)
            if hold:
                time.sleep(hold)
    finally:
        if swapped:
            exchange(libc, LIB.encode(), LINK.encode())
        os.unlink(LINK)
        print(f"swaps {swaps}", flush=True)


class Swapper:
    """The swapper's process, seen from the test."""

    def __init__(self, folder, seed):
        self.folder = folder
        self.process = subprocess.Popen(
            [sys.executable, __file__, str(folder), str(seed)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.ready = self.process.stdout.readline().strip() == "ready"

    def stop(self):
        """Stops it; returns (swaps, problems). LIB is the real folder again
        afterwards, whatever became of the swapper."""
        problems = []
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            out, err = self.process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            problems.append("the swapper did not stop within 20 s")
        found = re.search(r"swaps (\d+)", out)
        if self.process.returncode != 0 or not found:
            problems.append(f"the swapper failed (exit code {self.process.returncode}): {err.strip()[-300:]}")
        lib, link = self.folder / LIB, self.folder / LINK
        if lib.is_symlink() and link.is_dir() and not link.is_symlink():
            exchange(ctypes.CDLL(None, use_errno=True), bytes(lib), bytes(link))
        if link.is_symlink():
            link.unlink()
        return (int(found.group(1)) if found else 0), problems


# ------------------------------------------------------------------ the checks


def read(path):
    try:
        return path.read_bytes() if path.is_file() and not path.is_symlink() else None
    except OSError:
        return None


def state_problems(folder, contents):
    """Every unit whole in the folder or in LIB, nothing else under its
    name, nothing in either but units, temporaries and LIB."""
    problems = []
    for name, data in contents.items():
        here, there = read(folder / name), read(folder / LIB / name)
        for where, got in (("", here), (f"{LIB}/", there)):
            if got is not None and got != data:
                problems.append(f"{where}{name} is not whole ({len(got)} bytes of {len(data)})")
        if data not in (here, there):
            problems.append(f"{name} is lost: whole neither in the folder nor in LIB")
    for where, allowed in ((folder, {LIB}), (folder / LIB, set())):
        for name in listing(where) or []:
            if name not in contents and name not in allowed and not is_temporary(name):
                problems.append(f"{where.relative_to(folder.parent)} holds {name!r}")
    if not (folder / LIB).is_dir() or (folder / LIB).is_symlink():
        problems.append("LIB is not a folder after the swapper stopped")
    return problems


def claim_problems(folder, contents, result):
    """The exit code and the box agree, and a success holds: every unit in
    LIB, none left in the folder."""
    if result.exit_code == 1:
        return checks.box_problems(result, kind="failure")
    problems = checks.box_problems(result, kind="success", exit_code=0)
    left = [name for name in contents if os.path.lexists(folder / name)]
    if left:
        problems.append(f"the run claims success, but {len(left)} units are still in the folder ({left[:3]})")
    return problems


def swap_round(prefix, exe, name, rng, seed):
    """One run under the swapper; returns (problems, ran, the result)."""
    folder = prefix.folder(name)
    names = [f"u{i:03d}.dcu" for i in range(UNITS)]
    contents = {name: units.text(name) + rng.randbytes(rng.randrange(1, 2048)) for name in names}
    checks.put(folder, {LIB: None, **contents})
    swapper = Swapper(folder, seed)
    ran = [] if swapper.ready else ["the swapper did not start"]
    result = prefix.run(exe, folder, name=name) if swapper.ready else None
    swaps, stopped = swapper.stop()
    ran += stopped
    if result is None:
        return [], ran, None, folder, contents
    ran += checks.ran_problems(result)
    if swaps < MIN_SWAPS:
        ran.append(f"the swapper swapped only {swaps} times during the run")
    problems = state_problems(folder, contents) + claim_problems(folder, contents, result)
    left = sum(os.path.lexists(folder / n) for n in contents)
    print(
        f"{name}: {swaps} swaps; {result.describe()[:120]}; {left} units left in the folder, "
        f"{len(checks.temporaries(folder))} temporaries"
    )
    return problems, ran, result, folder, contents


@pytest.mark.parametrize("variant", [product(), PLAIN_COPY])
def test_lib_swapped_during_runs(variant, program, wine_prefix):
    print(f"seed {SEED} (SWAP_SEED={SEED} repeats the contents and the swapper's holds)")
    rng = random.Random(SEED)
    prefix = wine_prefix("win32", display=False)
    exe = prefix.install(program)
    problems, ran = [], []
    failures = 0
    rounds = CONTROL_ROUNDS if variant.is_control else ROUNDS
    for round_ in range(1, rounds + 1):
        name = f"round{round_}"
        found, not_ran, result, folder, contents = swap_round(prefix, exe, name, rng, rng.randrange(1 << 30))
        problems += [f"{name}: {p}" for p in found]
        ran += [f"{name}: {p}" for p in not_ran]
        if result is None or not_ran:
            break
        failures += result.exit_code == 1
        if variant.is_control:
            if found:
                break  # it has shown what it is run for
            continue
        # A unit lost is told once, above; the others must now be installed.
        whole = {n: c for n, c in contents.items() if c in (read(folder / n), read(folder / LIB / n))}
        again = prefix.run(exe, folder, name=f"{name}-again")
        after = checks.box_problems(again, kind="success", exit_code=0) + units.states_problems(folder, whole)
        after += checks.entries_problems(folder, [LIB], "the folder")
        problems += [f"{name}, run again without the swapper: {p}" for p in after]
    if not variant.is_control and not ran and failures == 0:
        ran.append("no run under the swapper reported a failure: the swaps did not meet the copies")
    checks.judge(variant, [f"seed {SEED}: {p}" for p in problems], ran)


if __name__ == "__main__":
    swap(sys.argv[1], int(sys.argv[2]))
