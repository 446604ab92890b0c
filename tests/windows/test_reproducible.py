"""Reproducible builds: the product (preset win32) and the 64-bit build
(preset win64), each built from two copies of the checkout in folders of
different names and depths, at least a second apart, under different
conditions:

    first copy:  TZ=Etc/GMT-14, umask 022, the C.UTF-8 locale
    second copy: TZ=Etc/GMT+12, umask 077, tr_TR.UTF-8 (made with localedef)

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

import pefile
import pytest

from harness import paths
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
LOCALES = paths.BUILD / "test-locales"


def git(*args, cwd=paths.ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True).stdout.strip()


def make_locale(name):
    """tr_TR.UTF-8 in a folder of our own (LOCPATH), from the locales
    package's sources: the machine's own list may not have it. Its dotted
    and dotless i make it the usual trap for case-insensitive text."""
    if name == "C.UTF-8":
        return {}
    folder = LOCALES / name
    if not (folder / "LC_CTYPE").exists():
        LOCALES.mkdir(parents=True, exist_ok=True)
        language, charmap = name.split(".")
        done = subprocess.run(
            ["localedef", "-i", language, "-f", charmap, str(folder)], capture_output=True, text=True
        )
        if not (folder / "LC_CTYPE").exists():
            fail_setup(f"localedef could not make {name} (apt-get install locales): {done.stderr[-300:]}")
    env = {"LOCPATH": str(LOCALES)}
    # The locale must take: glibc says so on standard error when it does not.
    probe = subprocess.run(
        ["locale"], env={**os.environ, **env, "LC_ALL": name}, capture_output=True, text=True
    )
    if probe.stderr.strip() or f'LC_CTYPE="{name}"' not in probe.stdout:
        fail_setup(f"the locale {name} does not take: {probe.stderr.strip()}")
    return env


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
        env.update(make_locale(condition["locale"]), TZ=condition["TZ"], LANG=condition["locale"], LC_ALL=condition["locale"])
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
                log.write(f"$ {' '.join(command)}\n")
                log.flush()
                done = subprocess.run(
                    command, cwd=source, env=env, stdout=log, stderr=subprocess.STDOUT, umask=condition["umask"]
                )
                if done.returncode != 0:
                    tail = "".join(log_path.read_text(errors="replace").splitlines(True)[-20:])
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


def time_stamp(exe):
    pe = pefile.PE(str(exe), fast_load=True)
    stamp = pe.FILE_HEADER.TimeDateStamp
    pe.close()
    return stamp


def folder_problems(exe, folders):
    data = exe.read_bytes()
    return [
        f"{exe.name} of {exe.parent} holds the folder {folder}"
        for folder in map(str, folders)
        if folder.encode() in data or folder.encode("utf-16-le") in data
    ]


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
        stamp = time_stamp(exe)
        if stamp != builds.commit_time:
            problems.append(f"{exe}: time stamp {stamp}, the last commit's time is {builds.commit_time}")
        problems += folder_problems(exe, [builds.work, *builds.copies.values()])
    judge(variant, problems)


@pytest.mark.parametrize("variant", [product(p) for p in PRESETS])
def test_source_date_epoch(variant, builds):
    # A year before the last commit, so that neither default could give it.
    epoch = builds.commit_time - 86400 * 365
    exe = builds.build("first", variant.preset, epoch)
    stamp = time_stamp(exe)
    problems = [] if stamp == epoch else [f"time stamp {stamp}, SOURCE_DATE_EPOCH={epoch}"]
    judge(variant, problems + folder_problems(exe, [builds.work, *builds.copies.values()]))
