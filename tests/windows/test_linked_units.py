"""Units that are themselves symbolic links, under the 32-bit wine and the
64-bit build under wine64: the installer must never touch a file that a
unit's link leads to.

Under wine 8 a file's symbolic link looks like the file itself (no reparse
point), opens as its target even with FILE_FLAG_OPEN_REPARSE_POINT, and
DeleteFileA on it deletes the target and leaves the link dangling. The copy
reads the target's bytes, as it should (a unit that is a link is installed
with what it leads to); the flow's delete of the source would then delete
the file the link leads to: outside the library's folder, or another file
inside it.

The folder holds, beside a plain unit:
  - ro-link.dcu, a link to a read-only (0444) file outside the folder;
  - rw-link.dcu, a link to a writable file outside the folder;
  - in-link.dcu, a link to notes.txt in the folder (no unit: *.txt);
  - same-path.dcu, a link to a writable file on another drive (D:, mapped
    for the test) at the very path the link has on C:, \\cases\\linked\\;
    only the volume tells it from the folder's own entry.
After the run: the success box and exit code 0 (a unit whose name leads
elsewhere counts as installed, its source kept, as a read-only source does);
every outside file as it was (contents, mode, link count); notes.txt as it
was; each link still in the folder, the same link; LIB holding exactly the
five units as regular files with the bytes their names led to; the plain
unit gone from the folder; the folder holding exactly LIB, notes.txt and the
four links; no temporary left.

No control variant has this fault: the build before the check fails with
"outside-linked/writable.bin was removed" and "cases/linked/notes.txt was
removed" (the read-only file outside survives it only because wine refuses to
delete a read-only target). The runs have no display: the box returns at once
and is read from wine's relay trace."""

import os
import stat

import pytest

from harness import checks, units, wine
from harness.checks import listing, product
from harness.constants import LIB

OUTSIDE_FILES = {"read-only.bin": (b"outside, read-only\n", 0o444), "writable.bin": (b"outside, writable\n", 0o644)}
# The links in the working folder: name -> where they lead (relative to the
# outside folder, "./" for a file in the working folder itself, "D:" for the
# file of the link's own path on drive D:).
LINKS = {
    "ro-link.dcu": "read-only.bin",
    "rw-link.dcu": "writable.bin",
    "in-link.dcu": "./notes.txt",
    "same-path.dcu": "D:",
}
OTHER_DRIVE = b"a file on D: at the unit's own path\n"
NOTES = b"the user's notes, no unit\n"


def file_state(path):
    """What the run must not change of a file: mode, link count, contents."""
    info = os.lstat(path)
    return (stat.filemode(info.st_mode), info.st_nlink, open(path, "rb").read())


def set_up(folder, outside, drive_c, drive_d):
    checks.put(folder, {LIB: None, "plain.dcu": units.text("plain.dcu"), "notes.txt": NOTES})
    outside.mkdir(parents=True)
    for name, (data, mode) in OUTSIDE_FILES.items():
        (outside / name).write_bytes(data)
        (outside / name).chmod(mode)
    led_to = {}
    for link, target in LINKS.items():
        if target == "D:":
            path = drive_d / folder.relative_to(drive_c) / link
            checks.put(path.parent, {link: OTHER_DRIVE})
        elif target.startswith("./"):
            path = folder / target[2:]
        else:
            path = outside / target
        os.symlink(path, folder / link)
        led_to[link] = path
    return led_to


@pytest.fixture
def drive_d():
    """drive_d(prefix) -> a fresh folder that the prefix maps as drive D:,
    unmapped at the test's end."""
    mapped = []

    def get(prefix):
        root = prefix.drive_c.parent / "drive_d"
        wine.remove_tree(root)
        root.mkdir()
        letter = prefix.drive_c.parent / "dosdevices" / "d:"
        if os.path.lexists(letter):
            os.unlink(letter)
        os.symlink(root, letter)
        mapped.append((letter, root))
        return root

    yield get
    for letter, root in mapped:
        os.unlink(letter)
        wine.remove_tree(root)


@pytest.mark.parametrize("variant", [product(), product("win64")])
def test_linked_units(variant, program, wine_prefix, drive_d):
    prefix = wine_prefix(variant.preset, display=False)
    exe = prefix.install(program)
    folder = prefix.folder("linked")
    outside = prefix.drive_c / "outside-linked"
    wine.remove_tree(outside)
    led_to = set_up(folder, outside, prefix.drive_c, drive_d(prefix))
    before = {path: file_state(path) for path in led_to.values()}
    expected = {link: before[path][2] for link, path in led_to.items()}
    expected["plain.dcu"] = units.text("plain.dcu")

    result = prefix.run(exe, folder)

    problems = checks.box_problems(result, kind="success", exit_code=0)
    for path, state in before.items():
        where = os.path.relpath(path, prefix.drive_c.parent)
        if not os.path.lexists(path):
            problems.append(f"{where} was removed (it was {state[:2]})")
        elif file_state(path) != state:
            problems.append(f"{where} changed: {state!r:.80} -> {file_state(path)!r:.80}")
    for link, path in led_to.items():
        if not os.path.islink(folder / link) or os.readlink(folder / link) != str(path):
            problems.append(f"{link} is no longer the link to {path.name} it was")
    for name, data in expected.items():
        problems += checks.file_problems(folder / LIB / name, data, f"{LIB}/{name}")
    problems += checks.entries_problems(folder / LIB, expected, LIB)
    problems += checks.entries_problems(folder, [LIB, "notes.txt", *LINKS], "the folder")
    problems += checks.temporaries_problems(folder)
    print(f"{LIB}: {listing(folder / LIB)}; the folder: {listing(folder)}; {result.describe()}")
    checks.judge(variant, problems, checks.ran_problems(result))
