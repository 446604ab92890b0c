"""Fixtures of the Windows legs. A leg is a test module; what it needs comes
from here:

- program: the build of a Variant (the product, or a control with a known
  fault), made by the suite (harness/build.py) so that a failed build fails
  the test instead of leaving an old executable to pass it; --program EXE
  puts another build of the product (a release's signed file) in the
  product's place.
- wine_prefix(kind, display=...): a prefix of the module's own, its
  wineserver, and optionally an Xvfb display, made once per module and
  stopped at its end; its runs write their logs, traces and screenshots into
  the test's artefacts folder.
- artifacts: build/windows-tests/<test>/, kept when the test fails.
- beside(prefix): the programs run beside the product in its prefix (a file
  holder, a box reader; harness/beside.py), built first.
- mounts: folders the system refuses to write, and FUSE volumes of other
  file systems (harness/mounts.py), undone at the test's end.
- tools(*names): the tools a test needs besides wine (harness/tools.py); a
  missing one fails the set-up.
"""

import os
import shutil
from pathlib import Path

import pytest

from harness import build as builds
from harness import checks, paths
from harness import tools as harness_tools
from harness.beside import Beside
from harness.display import Display
from harness.errors import SetupError
from harness.loaders import loader
from harness.mounts import MountError, Mounts
from harness.prefix import Prefix
from harness.variants import Variant


def pytest_addoption(parser):
    parser.addoption(
        "--program",
        metavar="EXE",
        help="the product to check (default: build/win32/quarnel-install.exe, built first)",
    )
    parser.addoption("--keep-artifacts", action="store_true", help="keep the artefacts of passing tests too")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A SetupError (harness/errors.py: the machine, not the program) fails
    the test as a set-up with its message alone."""
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.quarnel_failed = True
        if call.excinfo is not None and call.excinfo.errisinstance(SetupError):
            report.longrepr = f"set-up: {call.excinfo.value}"


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """A module's tests stay on one worker (they share what the module
    makes once: a release, builds, measurements), unless the module says
    SPREAD = True: its tests are independent, and long enough that spreading
    them over the workers shortens the run. A test marked with a group of its
    own keeps it."""
    for item in items:
        if not getattr(item.module, "SPREAD", False) and item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(item.module.__name__))


def pytest_make_parametrize_id(config, val, argname):
    if isinstance(val, Variant):
        return val.name
    return None


@pytest.fixture(scope="session")
def tools():
    """tools(*names) -> their paths; a tool missing fails the test's set-up
    (harness/tools.py names the package to install)."""
    return harness_tools.need_tools


@pytest.fixture(scope="session")
def build():
    """build(target, preset="win32", output=None) -> the program's path (or
    output's, for a target that is no program); fails the test when the
    build fails."""

    def make(target, preset="win32", output=None):
        try:
            return builds.build(target, preset, output=output)
        except builds.BuildError as error:
            checks.fail_setup(str(error))

    return make


@pytest.fixture(scope="session")
def product_exe(request, build):
    given = request.config.getoption("--program")
    if given:
        # A relative path is the caller's: scripts/test-windows runs pytest
        # from this folder.
        path = Path(os.environ.get("QUARNEL_CALLER_DIR", os.getcwd())) / given
        if not path.is_file():
            pytest.fail(f"--program {given}: no such file", pytrace=False)
        return path.resolve()
    return build("quarnel-install", "win32")


@pytest.fixture
def program(request, build, product_exe):
    """The executable of the test's Variant (parameter `variant`)."""
    variant = request.getfixturevalue("variant")
    if variant.target is None:
        return product_exe if variant.preset == "win32" else build("quarnel-install", variant.preset)
    return build(variant.target, variant.preset)


@pytest.fixture
def artifacts(request):
    folder = paths.ARTIFACTS / paths.safe_name(request.node.nodeid.replace("/", "."))
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    yield folder
    if not getattr(request.node, "quarnel_failed", False) and not request.config.getoption("--keep-artifacts"):
        shutil.rmtree(folder, ignore_errors=True)


class _Prefixes:
    """The module's prefixes, one per loader and display setting, and its
    display."""

    def __init__(self, folder):
        self.folder = folder
        self.display = None
        self.prefixes = {}

    def get(self, kind, display):
        key = (kind, display)
        if key not in self.prefixes:
            if display and self.display is None:
                self.display = Display(self.folder / "xvfb")
            where = self.folder / f"{kind}-{'display' if display else 'headless'}"
            self.prefixes[key] = Prefix(loader(kind), where, self.display if display else None)
        return self.prefixes[key]

    def close(self):
        for prefix in self.prefixes.values():
            prefix.remove()
        if self.display is not None:
            self.display.stop()


@pytest.fixture(scope="module")
def _module_prefixes(tmp_path_factory, request):
    holder = _Prefixes(tmp_path_factory.mktemp(paths.safe_name(request.module.__name__)))
    yield holder
    holder.close()


@pytest.fixture
def wine_prefix(_module_prefixes, artifacts):
    """wine_prefix(kind="win32", display=True) -> a harness.prefix.Prefix."""

    def get(kind="win32", display=True):
        prefix = _module_prefixes.get(kind, display)
        prefix.artifacts = artifacts
        return prefix

    return get


@pytest.fixture
def beside(build):
    """beside(prefix) -> harness.beside.Beside; holders still running end
    with the test."""
    made = []

    def get(prefix):
        made.append(Beside(prefix, build("file_holder"), build("box_text")))
        return made[-1]

    yield get
    for side in made:
        side.end()


class _FailingMounts(Mounts):
    def _mount(self, *args):
        try:
            super()._mount(*args)
        except MountError as error:
            checks.fail_setup(str(error))

    def read_only(self, source, folder):
        try:
            super().read_only(source, folder)
        except MountError as error:
            checks.fail_setup(str(error))

    def volume(self, kind, image, folder, **options):
        try:
            super().volume(kind, image, folder, **options)
        except MountError as error:
            checks.fail_setup(str(error))


@pytest.fixture
def mounts():
    """harness.mounts.Mounts: a mount that fails fails the test."""
    made = _FailingMounts()
    yield made
    problems = made.undo()
    if problems:
        pytest.fail("; ".join(problems), pytrace=False)
