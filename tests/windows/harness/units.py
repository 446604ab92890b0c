"""What became of a unit after a run, by the files alone: each unit holds a
text of its own, so a copy that is not whole shows."""

import os
from pathlib import Path

from . import checks
from .constants import LIB


def text(name, size=0):
    """The unit's own text, with size random bytes after it."""
    return f"unit {name}\n".encode() + (os.urandom(size) if size else b"")


def full_disk(folder, mounts):
    """Makes folder a 2 MiB tmpfs (mounts.tmpfs) holding an old copy of
    big.dcu in LIB, a new big.dcu of 1.5 MB, whose copy cannot fit beside
    it, and small.dcu, whose copy can. Returns the units' contents (name ->
    bytes) and the old copies in LIB, which must stay as they were (name ->
    bytes)."""
    mounts.tmpfs(folder, "2m")
    contents = {"big.dcu": text("big.dcu", 1_500_000), "small.dcu": text("small.dcu")}
    old_copies = {"big.dcu": b"old\n"}
    checks.put(folder, {**{f"{LIB}/{name}": data for name, data in old_copies.items()}, **contents})
    return contents, old_copies


def state(folder, name, contents):
    """installed (whole in LIB, gone from the folder), kept (whole where it
    was, not in LIB), or what else became of it, in words."""
    here, there = Path(folder) / name, Path(folder) / LIB / name
    whole_here = here.is_file() and here.read_bytes() == contents
    whole_there = there.is_file() and there.read_bytes() == contents
    if whole_there and not here.exists():
        return "installed"
    if whole_here and not there.exists():
        return "kept"
    if whole_here and whole_there:
        return "copied, but its source stayed"
    return f"damaged (in the folder: {'whole' if whole_here else here.exists()}, in LIB: {'whole' if whole_there else there.exists()})"


def states_problems(folder, contents, expected=None, lib_also=(), folder_also=(), lib_made=True):
    """Each unit of contents (name -> its text) is in its expected state
    (name -> state, installed when not given), and nothing else is left: the
    folder holds exactly LIB, the units kept and folder_also, LIB exactly
    the units installed and lib_also (old copies and other files the case
    put there), and no temporary is left anywhere. With lib_made false there
    must be no LIB at all. A unit kept beside an old copy in LIB counts as
    kept: the old copy is checked on its own."""
    expected = expected or {}
    problems = []
    for name, data in contents.items():
        want = expected.get(name, "installed")
        got = state(folder, name, data)
        source, copy = Path(folder) / name, Path(folder) / LIB / name
        if want == "kept" and source.is_file() and source.read_bytes() == data:
            if copy.is_file() and copy.read_bytes() != data:
                got = "kept"
        if got != want:
            problems.append(f"{name!r} {got}, expected {want}")
    kept = {name for name in contents if expected.get(name, "installed") == "kept"}
    installed = {name for name in contents if expected.get(name, "installed") == "installed"}
    if lib_made:
        problems += checks.entries_problems(folder, {LIB, *kept, *folder_also}, "the folder")
        problems += checks.entries_problems(Path(folder) / LIB, {*installed, *lib_also}, LIB)
    else:
        problems += checks.entries_problems(folder, {*kept, *folder_also}, "the folder")
    return problems + checks.temporaries_problems(folder)
