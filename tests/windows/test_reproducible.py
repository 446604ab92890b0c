"""Reproducible builds: the product (preset win32) and the 64-bit build
(preset win64), each built from two copies of the checkout in folders of
different names and depths, at least a second apart, under different
conditions:

    first copy:  TZ=Etc/GMT-14, umask 022, the C.UTF-8 locale
    second copy: TZ=Etc/GMT+12, umask 077, tr_TR.UTF-8 (harness/locales.py)

The two programs of a preset must be the same bytes, carry the last commit's
time as their PE time stamp, and hold neither folder (nor the work folder
above them), in bytes or as UTF-16. A third build of each preset with
SOURCE_DATE_EPOCH set must carry that time instead.

Each copy is a clone of the checkout at its commit with the checkout's
tracked files as they are now laid over it, so uncommitted changes are built
too; each configures its preset afresh and builds only the product."""

import os
import shutil
import subprocess
import time

import pytest

from harness import build, locales, paths, pe_checks, pe_file, pe_header_rules
from harness.checks import fail_setup, judge, product

# Half a day on each side of UTC: the two builds' local dates differ.
CONDITIONS = {
    "first": {"TZ": "Etc/GMT-14", "umask": 0o022, "locale": "C.UTF-8", "folder": "one/quarnel"},
    "second": {
        "TZ": "Etc/GMT+12",
        "umask": 0o077,
        "locale": "tr_TR.UTF-8",
        "folder": "the-second-folder/somewhere/else/q",
    },
}
PRESETS = ("win32", "win64")


def git(*args, cwd=paths.ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def locale_env(name):
    """The environment selecting locale name. tr_TR.UTF-8 is compiled for
    the suite: the machine's own list may not have it. Its dotted and
    dotless i make it the usual trap for case-insensitive text."""
    if name == "C.UTF-8":  # built into glibc
        return {"LANG": name, "LC_ALL": name}
    try:
        return locales.compiled(name)
    except locales.LocaleError as error:
        fail_setup(str(error))


def copy_checkout(destination, commit):
    destination.parent.mkdir(parents=True, exist_ok=True)
    git("clone", "-q", "--shared", "--no-checkout", str(paths.ROOT), str(destination))
    git("checkout", "-q", "--detach", commit, cwd=destination)
    for name in git("ls-files", "-z").split("\0"):
        source = paths.ROOT / name
        if name and source.is_file():
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, destination / name)


class Builds:
    """The copies and their builds, made once per module, as the tests ask
    for them; the log of each build is kept in the work folder."""

    def __init__(self, work):
        self.work = work
        self.commit = git("rev-parse", "HEAD")
        self.commit_time = int(git("log", "-1", "--format=%ct"))
        self.copies = {}
        self.done = {}
        self.last_end = {}

    def source(self, which):
        if which not in self.copies:
            folder = self.work / CONDITIONS[which]["folder"]
            try:
                copy_checkout(folder, self.commit)
            except subprocess.CalledProcessError as error:
                fail_setup(f"could not copy the checkout: {error.stderr}")
            self.copies[which] = folder
        return self.copies[which]

    def build(self, which, preset, epoch=None):
        """The product of preset built in copy `which`; with epoch, in a
        build folder of its own with SOURCE_DATE_EPOCH set."""
        key = (which, preset, epoch)
        if key in self.done:
            return self.done[key]
        condition = CONDITIONS[which]
        source = self.source(which)
        binary = source / "build" / (preset if epoch is None else f"{preset}-epoch")
        shutil.rmtree(binary, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if k not in ("SOURCE_DATE_EPOCH", "LANGUAGE") and not k.startswith("LC_")}
        env.update(locale_env(condition["locale"]), TZ=condition["TZ"])
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = str(epoch)
        # At least a second after the other copy's build of the preset ended.
        other = self.last_end.get(preset)
        while other is not None and time.time() < other + 1.2:
            time.sleep(0.2)
        log_path = self.work / f"build-{which}-{preset}{'-epoch' if epoch else ''}.log"
        with open(log_path, "w") as log:
            for command in (
                ["cmake", "--preset", preset, "-B", str(binary)],
                ["cmake", "--build", str(binary), "--target", "quarnel-install", "-j2"],
            ):
                if not build.run(command, log, cwd=source, env=env, umask=condition["umask"]):
                    tail = build.tail(log_path, 20)
                    pytest.fail(f"the {which} copy's {preset} build failed; log {log_path}:\n{tail}", pytrace=False)
        self.last_end[preset] = time.time()
        exe = binary / "quarnel-install.exe"
        if not exe.is_file():
            pytest.fail(f"the {which} copy's {preset} build made no {exe}", pytrace=False)
        self.done[key] = exe
        return exe


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    work = tmp_path_factory.mktemp("reproducible")
    yield Builds(work)
    shutil.rmtree(work, ignore_errors=True)


def file_problems(builds, exe, timestamp):
    """pe_checks' time stamp and build-folder checks on one build; the
    folders are the work folder and every copy (and the checkout's)."""
    folders = tuple(map(str, [builds.work, *builds.copies.values()]))
    expect = pe_checks.Expect(timestamp=timestamp, folders=folders)
    program = pe_file.Program(exe)
    found = []
    for check in (pe_header_rules.timestamp_is, pe_header_rules.no_build_folder):
        ok, seen = check(program, expect)
        if not ok:
            found.append(f"{exe}: {'; '.join(seen)}")
    return found


@pytest.mark.parametrize("variant", [product(p) for p in PRESETS])
def test_two_copies_same_bytes(variant, builds, artifacts):
    first = builds.build("first", variant.preset)
    second = builds.build("second", variant.preset)
    a, b = first.read_bytes(), second.read_bytes()
    problems = []
    if a != b:
        differ = [i for i in range(min(len(a), len(b))) if a[i] != b[i]]
        problems.append(
            f"the builds differ: {len(a)} and {len(b)} bytes, {len(differ)} bytes differ, first at {differ[:8]}"
        )
        shutil.copyfile(first, artifacts / f"first-{variant.preset}.exe")
        shutil.copyfile(second, artifacts / f"second-{variant.preset}.exe")
    for exe in (first, second):
        problems += file_problems(builds, exe, builds.commit_time)
    judge(variant, problems)


@pytest.mark.parametrize("variant", [product(p) for p in PRESETS])
def test_source_date_epoch(variant, builds):
    # A year before the last commit, so that neither default could give it.
    epoch = builds.commit_time - 86400 * 365
    exe = builds.build("first", variant.preset, epoch)
    judge(variant, file_problems(builds, exe, epoch))
