"""What became of a unit after a run, by the files alone: each unit holds a
text of its own, so a copy that is not whole shows."""

import os
from pathlib import Path

from . import checks


def text(name, size=0):
    """The unit's own text, with size random bytes after it."""
    return f"unit {name}\n".encode() + (os.urandom(size) if size else b"")


def full_disk(folder, mounts):
    """Makes folder a 2 MiB tmpfs (mounts.tmpfs) holding an old copy of
    big.dcu in LIB, a new big.dcu of 1.5 MB, whose copy cannot fit beside
    it, and small.dcu, whose copy can. Returns the units' contents (name ->
    bytes) and what must stay as it was (LIB/big.dcu -> its old bytes)."""
    mounts.tmpfs(folder, "2m")
    contents = {"big.dcu": text("big.dcu", 1_500_000), "small.dcu": text("small.dcu")}
    unchanged = {"LIB/big.dcu": b"old\n"}
    checks.put(folder, {**unchanged, **contents})
    return contents, unchanged


def state(folder, name, contents):
    """installed (whole in LIB, gone from the folder), kept (whole where it
    was, not in LIB), or what else became of it, in words."""
    here, there = Path(folder) / name, Path(folder) / "LIB" / name
    whole_here = here.is_file() and here.read_bytes() == contents
    whole_there = there.is_file() and there.read_bytes() == contents
    if whole_there and not here.exists():
        return "installed"
    if whole_here and not there.exists():
        return "kept"
    if whole_here and whole_there:
        return "copied, but its source stayed"
    return f"damaged (in the folder: {'whole' if whole_here else here.exists()}, in LIB: {'whole' if whole_there else there.exists()})"


def states_problems(folder, contents, expected=None):
    """Each unit of contents (name -> its text) is in its expected state
    (name -> state, installed when not given) and no temporary is left. A
    unit kept beside an old copy in LIB counts as kept: the old copy is
    checked on its own."""
    expected = expected or {}
    problems = []
    for name, data in contents.items():
        want = expected.get(name, "installed")
        got = state(folder, name, data)
        source, copy = Path(folder) / name, Path(folder) / "LIB" / name
        if want == "kept" and source.is_file() and source.read_bytes() == data:
            if copy.is_file() and copy.read_bytes() != data:
                got = "kept"
        if got != want:
            problems.append(f"{name!r} {got}, expected {want}")
    return problems + checks.temporaries_problems(folder)
