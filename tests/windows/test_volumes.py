"""What holds on volumes of other file systems, for the product under the
32-bit wine and for the host build (build/host/quarnel-install) side by side,
and what becomes of a read-only unit under wine.

How it starts: each volume case makes a fresh, empty volume in an image file
in pytest's temporary folder and mounts it through FUSE, on the working
folder or on its LIB (harness/mounts.py: FAT32 with fusefat, exFAT with
exfat-fuse on a loop device over the image, NTFS with ntfs-3g; it needs
root and /dev/fuse, and scripts/install-deps installs dosfstools, fusefat,
exfatprogs, exfat-fuse and ntfs-3g). The `mounts` fixture unmounts them and
detaches the loop device at the test's end, whether the test passed or not;
a mount that fails fails the case. The product runs on a display, where each
box's text is read whole off the screen (harness/beside.py); the host build
prints its box, whole, on standard output and answers Cancel.

- FAT32 as the working folder: the units are installed, exit 0. fusefat
  keeps no permission bits and refuses fchmod with ENOSYS, which must not
  stop the host's copy.
- FAT32 as LIB, a unit named in CJK in the working folder: fusefat cannot
  hold the name and refuses the rename with EPERM (dropping the temporary as
  it does). The unit stays whole where it was, exit 1, and the failure box
  names it with that refusal (wine's words for access denied, the host's
  strerror(EPERM)), never "not found"; the unit beside it is installed.
- exFAT and NTFS as the working folder, with a unit named with 200 CJK
  characters and ".dcu": 204 characters, legal there, but 604 bytes in
  UTF-8, longer than the find record's 260. It stays whole, exit 1, and
  the box names it as far as the record holds whole characters (259 bytes
  at most), marked as cut with "...", with a reason that says the name is
  too long; the unit beside it is installed, nothing else is in LIB.
- In each product case, wine's attrib shows no installed unit hidden or
  read-only.
- A read-only unit (mode 0444, the read-only attribute under wine) in the
  prefix's own folder: installed, its copy in LIB neither read-only nor
  hidden (attrib), the source left beside it (a read-only file is not
  deleted); the next version, read-only too, installs over it, exit 0; a
  copy in LIB that the user then makes read-only is respected: the version
  after that is refused and reported with wine's words for access denied
  ("Access denied"), exit 1, and nothing changes: the folder holds exactly
  LIB and that version, LIB exactly the units installed before.
"""

import errno
import os
import re
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from harness import attributes, checks, constants, failure_text, paths, units, wine
from harness.constants import FIND_RECORD_NAME_BYTES, LIB

CJK_NAME = "語" * 200 + ".dcu"
JAPANESE_NAME = "日本.dcu"
CUT_MARK = constants.CUT_MARK.encode()


def cut_between_characters(name, limit):
    """The longest start of name (UTF-8) of whole characters in limit bytes."""
    out = b""
    for character in name:
        encoded = character.encode()
        if len(out) + len(encoded) > limit:
            break
        out += encoded
    return out


# The long name as the box shows it: what the find record held of it.
CJK_NAME_SHOWN = cut_between_characters(CJK_NAME, FIND_RECORD_NAME_BYTES) + CUT_MARK

# A reason that would say the file was not there.
NOT_FOUND = re.compile(rb"not found|cannot find|No such file", re.I)
TOO_LONG = re.compile(rb"too long", re.I)
# Wine's words for ERROR_ACCESS_DENIED.
ACCESS_DENIED = re.compile(rb"^Access denied$")
# fusefat's EPERM at the rename: wine reports it as access denied.
REFUSED = {
    "product": ACCESS_DENIED,
    "host": re.compile(b"^" + re.escape(os.strerror(errno.EPERM).encode()) + b"$"),
}


@dataclass(frozen=True)
class Case:
    id: str
    volume: str  # harness.mounts kind
    mounted_on: str  # "folder" (the working folder) or LIB
    units: dict  # name -> size of random bytes after the unit's text
    # name -> (how the box shows it, {side: what its reason must match})
    left_out: dict = field(default_factory=dict)

    @property
    def installed(self):
        return sorted(name for name in self.units if name not in self.left_out)


CASES = [
    Case("fat32_folder", "fat32", "folder", {"a.dcu": 0, "big.dcu": 300_000}),
    Case(
        "fat32_lib_refuses_name",
        "fat32",
        LIB,
        {"a.dcu": 0, JAPANESE_NAME: 0},
        {JAPANESE_NAME: (JAPANESE_NAME.encode(), REFUSED)},
    ),
    Case(
        "exfat_long_name",
        "exfat",
        "folder",
        {"a.dcu": 0, CJK_NAME: 0},
        {CJK_NAME: (CJK_NAME_SHOWN, {"product": TOO_LONG, "host": TOO_LONG})},
    ),
    Case(
        "ntfs_long_name",
        "ntfs",
        "folder",
        {"a.dcu": 0, CJK_NAME: 0},
        {CJK_NAME: (CJK_NAME_SHOWN, {"product": TOO_LONG, "host": TOO_LONG})},
    ),
]


@dataclass
class Outcome:
    exit_code: int | None
    kind: str | None  # the last box's: "success", "failure", "other"; None without one
    text: bytes | None  # its whole text
    problems: list  # what says the run itself did not happen as it should


def run_product(prefix, side, exe):
    """Runs the product in folder, reading its boxes off the screen; a
    failure box is answered Cancel."""

    def run(folder):
        result, seen = side.run(exe, folder, wine.default_answer)
        problems = checks.ran_problems(result)
        text = seen[-1].text if seen else None
        if result.box is not None and result.box.kind == "failure" and seen:
            # A warning with Retry (the default) and Cancel, its relay text
            # the start of what the screen shows.
            problems += failure_text.failure_box_problems(seen[-1], [], [])[0]
        elif text is None and result.box is not None and not result.box.cut:
            text = result.box.text_bytes
        return Outcome(result.exit_code, result.box.kind if result.box else None, text, problems)

    return run


def run_host(program):
    """Runs the host build in folder; its box is a line "[title] text" on
    standard output (a failure's details on the lines after), answered
    Cancel."""

    def run(folder):
        env = {k: v for k, v in os.environ.items() if k != "QUARNEL_ANSWERS"}
        try:
            done = subprocess.run(
                ["quarnel-install"], executable=program, cwd=folder, env=env, capture_output=True, timeout=60
            )
        except subprocess.TimeoutExpired:
            return Outcome(None, None, None, ["the host build did not end within 60 s"])
        title = b"[quarnel-install] "
        if not done.stdout.startswith(title) or not done.stdout.endswith(b"\n"):
            return Outcome(done.returncode, None, None, [f"no box on standard output: {done.stdout[-300:]!r}"])
        text = done.stdout[len(title) : -1]
        kind = "failure" if failure_text.parse(text) is not None else "other"
        if text == constants.SUCCESS_TEXT.encode():
            kind = "success"
        return Outcome(done.returncode, kind, text, [])

    return run


def shorter(text, limit=40):
    """Bytes of a box as text, the middle of a long one left out."""
    shown = text.decode("utf-8", "backslashreplace")
    return repr(shown if len(shown) <= limit else f"{shown[: limit // 2]}[...]{shown[-limit // 2 :]}")


def box_problems(case, side, outcome):
    """The box and the exit code say how the run went; a failure box names
    each unit left out, as the case shows it, with its reason, and no unit
    installed."""
    problems = list(outcome.problems)
    want = ("failure", 1) if case.left_out else ("success", 0)
    if (outcome.kind, outcome.exit_code) != want:
        problems.append(
            f"a {outcome.kind} box and exit code {outcome.exit_code}, expected {want[0]} and {want[1]}: "
            f"{(outcome.text or b'')[:300]!r}"
        )
    if want[0] != "failure" or outcome.kind != "failure":
        return problems
    if outcome.text is None:
        return problems + ["the failure box's text could not be read"]
    report = failure_text.parse(outcome.text)
    for name, (shown, reasons) in case.left_out.items():
        reason = failure_text.reason_for(report, shown)
        if reason is None:
            problems.append(f"the failure box does not name {shorter(shown)} with a reason: {shorter(outcome.text, 400)}")
        elif not reasons[side].search(reason) or NOT_FOUND.search(reason):
            problems.append(f"{shorter(shown)}: the reason is {reason!r}, expected /{reasons[side].pattern!r}/")
    for name in case.installed:
        if failure_text.reason_for(report, name.encode()) is not None:
            problems.append(f"the failure box names {name}, which was installed: {outcome.text!r}")
    return problems


def attributes_problems(prefix, folder, names):
    """wine's attrib shows none of names in folder's LIB hidden or
    read-only."""
    problems = []
    for name in names:
        path = f"{prefix.windows_path(folder)}\\{LIB}\\{name}"
        shown = attributes.shown(prefix, path)
        if isinstance(shown, str) or not shown:
            problems.append(f"attrib {path}: {shown or 'nothing shown'}")
            continue
        for entry in shown:
            if entry.hidden or entry.read_only:
                letters = "".join(sorted(entry.letters))
                problems.append(f"attrib shows {entry.path.decode(errors='replace')} as {letters}: hidden or read-only")
    return problems


@pytest.fixture
def runner(request, wine_prefix, beside, product_exe, build):
    """runner(side) -> run(folder) -> Outcome, and the prefix (None for the
    host)."""

    def get(side):
        if side == "product":
            prefix = wine_prefix()
            return run_product(prefix, beside(prefix), prefix.install(product_exe)), prefix
        return run_host(build("quarnel-install", "host", output="quarnel-install")), None

    return get


@pytest.mark.parametrize("side", ["product", "host"])
@pytest.mark.parametrize("case", CASES, ids=lambda case: case.id)
def test_volume(case, side, runner, mounts, tmp_path):
    run, prefix = runner(side)
    folder = prefix.folder(f"{case.id}") if prefix else tmp_path / "work"
    folder.mkdir(exist_ok=True)
    on = folder if case.mounted_on == "folder" else folder / LIB
    on.mkdir(exist_ok=True)
    mounts.volume(case.volume, tmp_path / f"{case.volume}.img", on)
    contents = {name: units.text(name, size) for name, size in case.units.items()}
    checks.put(folder, contents)

    outcome = run(folder)

    problems = box_problems(case, side, outcome)
    if outcome.exit_code is not None:
        problems += units.states_problems(folder, contents, {name: "kept" for name in case.left_out})
        problems += checks.entries_problems(folder / LIB, case.installed, LIB)
        if prefix is not None:
            problems += attributes_problems(prefix, folder, case.installed)
    assert not problems, "\n".join(["problems:"] + problems)


def test_read_only_unit(runner):
    run, prefix = runner("product")
    folder = prefix.folder("read-only")
    unit, lib_unit = folder / "r.dcu", folder / LIB / "r.dcu"

    def put_version(text):
        if unit.exists():
            unit.chmod(0o644)
        unit.write_bytes(text)
        unit.chmod(0o444)

    checks.put(folder, {"a.dcu": units.text("a.dcu")})
    installs = Case("installs", "", "", {})
    problems = []
    for version in (b"version 1\n", b"version 2\n"):
        put_version(version)
        outcome = run(folder)
        problems += [f"{version!r}: {p}" for p in box_problems(installs, "product", outcome)]
        problems += checks.file_problems(lib_unit, version, f"{LIB}/r.dcu")
        # Not deleted: a read-only file is not, on Windows either.
        problems += checks.file_problems(unit, version, "r.dcu")
        if lib_unit.exists():
            problems += [f"{version!r}: {p}" for p in attributes_problems(prefix, folder, ["r.dcu"])]
    # r.dcu, read-only, stays beside its copy; both were checked above.
    problems += units.states_problems(folder, {"a.dcu": units.text("a.dcu")}, lib_also=["r.dcu"], folder_also=["r.dcu"])

    # The user makes the copy in LIB read-only: the next version is refused,
    # and said so (README: "Access denied" under wine); it stays whole where
    # it was, the read-only copy stays as it was, and nothing else is left.
    if lib_unit.exists():
        lib_unit.chmod(0o444)
    put_version(b"version 3\n")
    outcome = run(folder)
    refused = Case("refused", "", "", {"r.dcu": 0}, {"r.dcu": (b"r.dcu", {"product": ACCESS_DENIED})})
    problems += [f"version 3: {p}" for p in box_problems(refused, "product", outcome)]
    problems += checks.file_problems(lib_unit, b"version 2\n", f"{LIB}/r.dcu")
    after = {"a.dcu": units.text("a.dcu"), "r.dcu": b"version 3\n"}
    problems += [f"version 3: {p}" for p in units.states_problems(folder, after, {"r.dcu": "kept"}, lib_also=["r.dcu"])]
    assert not problems, "\n".join(["problems:"] + problems)
