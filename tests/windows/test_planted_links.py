"""Names that look like stale temporaries, planted in LIB by someone else,
under the 32-bit wine and the 64-bit build under wine64: the sweep must act
on nothing but its own temporaries, and never through a link.

Each name carries the number of a process that does not exist
(constants.ENDED_PROCESS), in both forms a temporary's name has had:
.quarnel-<pid>-<n>.partial (the form without the random part, which earlier
builds made and swept) and .quarnel-<pid>-<n>-<16 hex digits>.partial (the
form the sweep acts on now). Under each name, pointing outside the
library's folder:
  - a symbolic link to a read-only (0444) file, and one to a writable file;
  - a hard link to a read-only file (the file has two names);
  - a symbolic link to a folder holding a file;
  - a symbolic link to nothing (its target does not exist).
Under wine 8 a file's symbolic link looks like the file itself, and deleting
it deletes the target: a sweep that trusts what wine shows deletes the
outside file, and one that clears the read-only attribute of a hard link
before deleting it makes the outside file writable.

Beside them, a regular temporary of the same process in the form the sweep
acts on, one file with one link: a stale temporary, which the sweep must
remove, so that the run shows that the sweep ran over these very names.

After the run every outside file and folder is as it was (contents, mode,
link count, and whether it exists; a folder's entries); every planted name
is still there and exactly what was planted (the same link, the same file);
the stale temporary is gone; the unit beside them is installed whole, with
the success box and exit code 0; the folder holds exactly LIB, and LIB
exactly the unit and the planted names.

The plain-copy variant, which does not sweep at all, is the control: it must
leave the stale temporary. No control variant has the other faults: the
build before these checks, which deletes the link's target and makes the
hard link's file writable, fails through the old form's names; one whose
sweep skips the final-path check or the link count, through the new form's.
The runs have no display: the box returns at once and is read from wine's
relay trace."""

import os
import stat

import pytest

from harness import checks, constants, units, wine
from harness.checks import product
from harness.constants import ENDED_PROCESS, LIB, old_temporary_name, temporary_name

PLAIN_COPY = constants.PLAIN_COPY.faulty(r"the stale temporary \S+ of the ended process is left")

# What is planted: a kind, and where the name points (relative to the
# outside folder) or, for a hard link, the file it shares.
KINDS = [
    ("symlink_to_read_only_file", "read-only.txt"),
    ("symlink_to_writable_file", "writable.txt"),
    ("hard_link_to_read_only_file", "hard.txt"),
    ("symlink_to_folder", "folder"),
    ("dangling_symlink", "nothing-here"),
]
FORMS = {"old": old_temporary_name, "new": temporary_name}


def planted_name(form, number):
    return FORMS[form](ENDED_PROCESS, number)


# A temporary of the ended process as the copy makes it: a regular file with
# one link, which the sweep removes. Its number follows the planted names'.
STALE = temporary_name(ENDED_PROCESS, len(FORMS) * len(KINDS))


def outside_state(outside):
    """Everything under the outside folder, as it stands: path -> (mode,
    link count, contents or a folder's entries or a link's target)."""
    state = {}
    for root, folders, files in os.walk(outside):
        for name in folders + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                what = ("folder", tuple(sorted(os.listdir(path))))
            else:
                what = ("file", open(path, "rb").read())
            state[os.path.relpath(path, outside)] = (stat.filemode(info.st_mode), info.st_nlink, what)
    return state


def planted_state(path):
    info = os.lstat(path)
    target = os.readlink(path) if stat.S_ISLNK(info.st_mode) else None
    return (info.st_dev, info.st_ino, stat.filemode(info.st_mode), target)


def plant(folder, outside):
    """The outside files, a set for each form of name so that what happens
    to one tells which name did it, and the names in LIB; returns name -> its
    state."""
    lib = folder / LIB
    planted = {}
    number = 0
    for form in FORMS:
        checks.put(outside / form, {"read-only.txt": b"read-only\n", "writable.txt": b"writable\n"})
        checks.put(outside / form, {"hard.txt": b"hard\n", "folder/inside.txt": b"inside\n"})
        (outside / form / "read-only.txt").chmod(0o444)
        (outside / form / "hard.txt").chmod(0o444)
        for kind, target in KINDS:
            name = planted_name(form, number)
            number += 1
            if kind.startswith("hard_link"):
                os.link(outside / form / target, lib / name)
            else:
                os.symlink(outside / form / target, lib / name)
            planted[name] = planted_state(lib / name)
    return planted


@pytest.mark.parametrize("variant", [product(), product("win64"), PLAIN_COPY])
def test_planted_links(variant, program, wine_prefix):
    prefix = wine_prefix(variant.preset, display=False)
    exe = prefix.install(program)
    folder = prefix.folder("planted")
    outside = prefix.drive_c / "outside"
    wine.remove_tree(outside)
    unit = units.text("unit.dcu")
    checks.put(folder, {LIB: None, "unit.dcu": unit, f"{LIB}/{STALE}": b"a temporary of an ended process\n"})
    planted = plant(folder, outside)
    before = outside_state(outside)

    result = prefix.run(exe, folder)

    problems = checks.box_problems(result, kind="success", exit_code=0)
    after = outside_state(outside)
    for path in sorted(set(before) | set(after)):
        if path not in after:
            problems.append(f"outside/{path} was removed (it was {before[path][:2]})")
        elif path not in before:
            problems.append(f"outside/{path} was made: {after[path]!r:.80}")
        elif before[path] != after[path]:
            problems.append(f"outside/{path} changed: {before[path]!r:.80} -> {after[path]!r:.80}")
    lib = folder / LIB
    for name, state in planted.items():
        if os.path.lexists(lib / name) and planted_state(lib / name) != state:
            problems.append(f"{LIB}/{name} is no longer what was planted: {planted_state(lib / name)}, planted {state}")
    if os.path.lexists(lib / STALE):
        problems.append(f"the stale temporary {LIB}/{STALE} of the ended process is left: the sweep did not run")
    problems += checks.file_problems(lib / "unit.dcu", unit, f"{LIB}/unit.dcu")
    if os.path.lexists(folder / "unit.dcu"):
        problems.append("unit.dcu is still in the folder")
    problems += checks.entries_problems(folder, [LIB], "the folder")
    problems += checks.entries_problems(lib, ["unit.dcu", *planted], LIB)
    print(f"{LIB} after the run: {sorted(os.listdir(lib))}; {result.describe()}")
    checks.judge(variant, problems, checks.ran_problems(result))
