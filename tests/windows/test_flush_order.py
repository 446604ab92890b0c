"""Flush before removal, under the 32-bit wine, from a system-call trace.

The program runs once, without a display (its box then returns at once),
under `strace -f -y` started from a fresh wineserver: under wine the
program's own process writes and flushes its files while the wineserver
renames and removes them on its requests, so both must be in one trace. The
folder holds eight small units, an empty one, two of 2 and 3 MiB, a read-only
one, and an older unit03.dcu already in LIB.

For every unit the trace must show, each step over before the next began
(harness/flush_order.py; writes are write, pwrite64, writev, pwritev(2),
copy_file_range, sendfile and ftruncate): the last write to its temporary
LIB/.quarnel-<pid>-<n>-<r>.partial, a flush of that temporary, its rename to
LIB/<unit>, a flush of LIB, the removal of its source. A non-empty unit's
temporary must have been written, and nothing under a unit's name in LIB is
opened for writing or written. The read-only unit is flushed and renamed the
same way, its source stays and its copy is not read-only (an installed copy
never is, so that the next version replaces it).
Afterwards every unit is whole in LIB and nothing else is there; the run
exits with 0 and shows the success box.

The plain-copy variant (CopyFileA straight into the unit's name, no flush)
must fail for its own reason: it runs to its end (exit code 0, success box,
every unit whole in LIB), yet for every unit it removed the trace shows no
flush of its copy before the removal."""

import os

import pytest

from harness import checks, flush_order, strace, wine
from harness.checks import Variant, product

PLAIN_COPY = Variant(
    "plain-copy",
    "quarnel-install-plaincopy",
    fault=r"sources removed with no flush of their copies before: (\d+) of \1 removed units",
)
READ_ONLY = "ReadOnly.dcu"


def units():
    """name -> contents."""
    made = {f"unit{i:02d}.dcu": os.urandom(i * 3000 + 17) for i in range(1, 9)}
    made["EMPTY.DCU"] = b""
    made["LARGE1.DCU"] = os.urandom(3 * 1024 * 1024)
    made["LARGE2.DCU"] = os.urandom(2 * 1024 * 1024 + 5)
    made[READ_ONLY] = os.urandom(4321)
    return made


def afterwards_problems(folder, reference, keeps_read_only=False):
    problems = []
    for name, contents in reference.items():
        problems += checks.file_problems(folder / "LIB" / name, contents, f"LIB/{name}")
        if name != READ_ONLY and (folder / name).exists():
            problems.append(f"{name} still in the folder")
    if not (folder / READ_ONLY).exists():
        problems.append("the read-only source was removed")
    # The plain CopyFileA keeps the read-only attribute; the product never
    # makes its copy read-only.
    copy = folder / "LIB" / READ_ONLY
    if copy.exists() and bool(copy.stat().st_mode & 0o222) == keeps_read_only:
        problems.append(f"LIB/{READ_ONLY} has mode {copy.stat().st_mode & 0o777:o}")
    return problems + checks.entries_problems(folder / "LIB", reference, "LIB")


@pytest.mark.parametrize("variant", [product(), PLAIN_COPY])
def test_flush_order(variant, program, wine_prefix):
    prefix = wine_prefix("win32", display=False)
    exe = prefix.install(program)
    folder = prefix.folder("flush").resolve()
    reference = units()
    (folder / "LIB").mkdir()
    for name, contents in reference.items():
        (folder / name).write_bytes(contents)
    (folder / READ_ONLY).chmod(0o444)
    (folder / "LIB/unit03.dcu").write_bytes(b"an older unit03\n")

    # --seccomp-bpf stops the processes only at the traced calls.
    options = ["-f", "--seccomp-bpf", "-y", "-qq", "-s", "0", "-e", "trace=" + strace.TRACED]
    try:
        result = prefix.run(exe, folder, strace=options)
    except wine.SetupError as error:
        checks.fail_setup(str(error))
    ran = checks.box_problems(result, kind="success", exit_code=0) + afterwards_problems(
        folder, reference, keeps_read_only=variant.is_control
    )
    if result.trace is None or not result.trace.exists():
        checks.fail_setup("strace wrote no trace")

    events = strace.read_events(result.trace)
    plan = [flush_order.Unit(n, removed=n != READ_ONLY, empty=not c) for n, c in reference.items()]
    problems, steps = flush_order.problems(events, folder, plan)
    for name, step in steps.items():
        print(f"{name}: {step}")
    names, first = strace.process_names(events)
    for pid in sorted({e.pid for e in events if e.kind in ("flush", "rename", "unlink") and e.path.startswith(str(folder))}):
        counts = {}
        for e in events:
            if e.pid == pid and e.kind in ("flush", "rename", "unlink") and e.path.startswith(str(folder)):
                counts[e.kind] = counts.get(e.kind, 0) + 1
        role = ", the program" if pid == first else ""
        print(f"pid {pid} ({names.get(pid, '?')}{role}): {counts}")
    checks.judge(variant, problems, ran)
