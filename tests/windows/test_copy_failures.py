"""The copies the product must refuse, under the 32-bit wine: a read-only
file of the unit's name in LIB (Windows refuses to replace it; wine running
as root would), a folder of the unit's name in LIB, LIB a link back to the
working folder (the copy would be the source itself), and a full disk (a
2 MiB tmpfs mounted on the folder; mounting needs root, and a mount that
fails fails the case). Each refused copy leaves the source whole where it
was and the old destination as it was, the folder and LIB holding exactly
what they should (no temporary, .quarnel-* or of any other name, is left),
and the run reports failure: exit code 1 and the failure box. A unit beside
each that can be moved is moved: whole in LIB, gone from the folder.

The plain-copy variant (quarnel-install-plaincopy.exe, CopyFileA straight
into the unit's name) is the control: it must fail the read-only case (the
read-only file in LIB replaced) and the full disk (the old copy in LIB
destroyed), and pass the folder and the link back as CopyFileA refuses
those too, which shows it ran. The runs have no display: the box returns at
once, and is read from wine's relay trace."""

import os

import pytest

from harness import checks, constants, units
from harness.checks import entries_problems, file_problems, product, put
from harness.constants import LIB

PLAIN_COPY = constants.PLAIN_COPY


def moved(folder, name, contents):
    """name whole in LIB and gone from the folder."""
    problems = file_problems(folder / LIB / name, contents, f"{LIB}/{name}")
    if os.path.lexists(folder / name):
        problems.append(f"{name} is still in the folder")
    return problems


def listed(folder, in_folder, in_lib):
    """The folder and LIB hold exactly these names: nothing is left beside
    them, a temporary or a file of any other name."""
    return entries_problems(folder, in_folder, "the folder") + entries_problems(folder / LIB, in_lib, LIB)


# Each case makes its files and returns the check of the folder after the run.
def read_only_destination(folder, mounts):
    put(folder, {f"{LIB}/unit.dcu": b"old\n", "unit.dcu": b"new\n", "other.dcu": b"other\n"})
    (folder / LIB / "unit.dcu").chmod(0o444)
    return lambda: (
        file_problems(folder / LIB / "unit.dcu", b"old\n", f"{LIB}/unit.dcu")
        + file_problems(folder / "unit.dcu", b"new\n")
        + moved(folder, "other.dcu", b"other\n")
        + listed(folder, [LIB, "unit.dcu"], ["unit.dcu", "other.dcu"])
    )


def folder_as_destination(folder, mounts):
    put(folder, {f"{LIB}/unit.dcu/inside.txt": b"inside\n", "unit.dcu": b"new\n", "other.dcu": b"other\n"})
    return lambda: (
        file_problems(folder / LIB / "unit.dcu/inside.txt", b"inside\n", f"{LIB}/unit.dcu/inside.txt")
        + entries_problems(folder / LIB / "unit.dcu", ["inside.txt"], f"{LIB}/unit.dcu")
        + file_problems(folder / "unit.dcu", b"new\n")
        + moved(folder, "other.dcu", b"other\n")
        + listed(folder, [LIB, "unit.dcu"], ["unit.dcu", "other.dcu"])
    )


def target_is_the_source(folder, mounts):
    put(folder, {"unit.dcu": b"only\n"})
    (folder / LIB).symlink_to(".")
    # LIB is the folder itself: both list the same two names.
    return lambda: file_problems(folder / "unit.dcu", b"only\n") + listed(
        folder, [LIB, "unit.dcu"], [LIB, "unit.dcu"]
    )


def full_disk(folder, mounts):
    contents, old_copies = units.full_disk(folder, mounts)
    return lambda: (
        file_problems(folder / LIB / "big.dcu", old_copies["big.dcu"], f"{LIB}/big.dcu")
        + file_problems(folder / "big.dcu", contents["big.dcu"])
        + moved(folder, "small.dcu", contents["small.dcu"])
        + listed(folder, [LIB, "big.dcu"], ["big.dcu", "small.dcu"])
    )


PLAIN_PASSES = PLAIN_COPY  # refuses this one as CopyFileA does: must pass
CASES = [
    pytest.param(read_only_destination, product(), id="read_only_destination-product"),
    pytest.param(
        read_only_destination,
        PLAIN_COPY.faulty(rf"^{LIB}/unit\.dcu holds .* expected \d+ bytes b'old"),
        id="read_only_destination-plain-copy",
    ),
    pytest.param(folder_as_destination, product(), id="folder_as_destination-product"),
    pytest.param(folder_as_destination, PLAIN_PASSES, id="folder_as_destination-plain-copy"),
    pytest.param(target_is_the_source, product(), id="target_is_the_source-product"),
    pytest.param(target_is_the_source, PLAIN_PASSES, id="target_is_the_source-plain-copy"),
    pytest.param(full_disk, product(), id="full_disk-product"),
    pytest.param(
        full_disk,
        PLAIN_COPY.faulty(rf"^{LIB}/big\.dcu holds .* expected \d+ bytes b'old"),
        id="full_disk-plain-copy",
    ),
]


@pytest.mark.parametrize("case,variant", CASES)
def test_refused_copy(case, variant, program, wine_prefix, mounts):
    prefix = wine_prefix("win32", display=False)
    exe = prefix.install(program)
    folder = prefix.folder(case.__name__)
    check_files = case(folder, mounts)
    result = prefix.run(exe, folder)
    problems = checks.box_problems(result, kind="failure", exit_code=1)
    if result.exit_code is not None:
        problems += check_files()
    problems += checks.temporaries_problems(folder)
    checks.judge(variant, problems, checks.ran_problems(result))
