"""The call-fault sweep: the call-fault variant (tests/windows/call_faults.cpp,
its log read by harness/calllog.py) run on a library folder once clean and
then once per logged call failing with each error the leg gives for it,
then once per pair in which a second failure hits the clean-up of the first;
after each run the product runs on what it left. What each run left is
checked here and returned as problems; which errors to use and what the
sweep must reach are the leg's (test_call_failures.py).

The folders: "main" holds a new unit, one replacing an older copy in LIB, a
read-only one, and in LIB a temporary of an ended process and one of a
running process (quarnel-live-process.exe, kept running for the module; its
Windows process number names the temporary), so that the sweep asks a live
process and waits on it; "read_only_in_lib" a unit whose copy in LIB is
read-only, beside one that can be moved; "lib_leads_back" LIB a link back to
the folder (the copy would be the source itself); "deep" a folder of 240
characters, where a temporary's path passes MAX_PATH.

A sweep run by another worker of the same session leaves what it logged and
failed in a file (publish), where the coverage check finds it (calls_of).
"""

import filecmp
import json
import os
import subprocess
import time
from dataclasses import dataclass, field

from . import calllog, paths, wine
from .constants import ENDED_PROCESS, LIB, TEMPORARY_PREFIX, temporary_name

FOLDERS = ["main", "read_only_in_lib", "lib_leads_back", "deep"]
STALE = temporary_name(ENDED_PROCESS, 0)
DEEP_LENGTH = 240
DEEP_NAME = "d" * (DEEP_LENGTH - len("C:\\deep\\"))


class SweepError(Exception):
    """The sweep could not be set up (the live process gave no number)."""


def is_read_only(path):
    return (path.lstat().st_mode & 0o222) == 0


def same(a, b):
    return a.is_file() and b.is_file() and not b.is_symlink() and filecmp.cmp(a, b, shallow=False)


def make_templates(where, live_temporary):
    """The library folders, made once and copied (modes and links kept) for
    every run."""
    main = where / "main"
    (main / LIB).mkdir(parents=True)
    (main / "new.dcu").write_text("a new unit\n")
    (main / "replacing.dcu").write_bytes(os.urandom(20000))
    (main / LIB / "replacing.dcu").write_text("the older copy\n")
    (main / "read_only.dcu").write_text("a read-only unit\n")
    (main / "read_only.dcu").chmod(0o444)
    (main / LIB / STALE).write_text("a temporary of an ended process\n")
    (main / LIB / live_temporary).write_text("a temporary of a running process\n")

    kept = where / "read_only_in_lib"
    (kept / LIB).mkdir(parents=True)
    (kept / "kept.dcu").write_text("the new copy\n")
    (kept / LIB / "kept.dcu").write_text("the read-only old copy\n")
    (kept / LIB / "kept.dcu").chmod(0o444)
    (kept / "movable.dcu").write_text("a unit that can be moved\n")

    back = where / "lib_leads_back"
    back.mkdir()
    (back / "only.dcu").write_text("the only copy\n")
    (back / LIB).symlink_to(".")

    deep = where / "deep"
    (deep / LIB).mkdir(parents=True)
    (deep / "deep.dcu").write_bytes(os.urandom(5000))
    (deep / LIB / "deep.dcu").write_text("the older copy\n")
    (deep / "read_only.dcu").write_text("a read-only unit\n")
    (deep / "read_only.dcu").chmod(0o444)


@dataclass
class Outcome:
    """One folder's sweep: what went wrong, which calls were logged and
    which were failed on purpose."""

    problems: list = field(default_factory=list)
    logged: set = field(default_factory=set)
    failed: set = field(default_factory=set)
    runs: int = 0
    seconds: float = 0.0


class Sweeper:
    """The module's sweeps, run once per folder on the module's prefix,
    with the live process started once for all of them."""

    def __init__(self, where, errors, cleanup_errors):
        """errors: {call name: the errors it fails with, the first the one
        pairs start from}; cleanup_errors: {clean-up call name: the error
        it fails with in a pair}."""
        self.where = where
        self.errors = errors
        self.cleanup_errors = cleanup_errors
        self.outcomes = {}
        self.prefix = self.variant = self.product = self.templates = None
        self.live_temporary = None

    def set_up(self, prefix, variant_exe, product_exe, live_exe):
        self.prefix = prefix
        self.variant = prefix.install(variant_exe)
        self.product = prefix.install(product_exe)
        if self.live_temporary is None:
            live = prefix.install(live_exe)
            process = prefix.start(live, prefix.drive_c, debug="-all", name="live-process")
            prefix.background.append(process)
            deadline = time.monotonic() + 30
            number = ""
            while time.monotonic() < deadline and process.alive():
                number = process.log_path.read_text(errors="replace").strip()
                if number:
                    break
                time.sleep(0.05)
            if not number.isdigit():
                raise SweepError(f"the live process gave no process number: {number!r}")
            self.live_temporary = temporary_name(number, 0)
            self.templates = self.where / "templates"
            make_templates(self.templates, self.live_temporary)

    # -- runs

    def run_dir(self, folder):
        if folder == "deep":
            return self.prefix.drive_c / "deep" / DEEP_NAME
        return self.prefix.drive_c / "run"

    def fresh(self, folder):
        run = self.run_dir(folder)
        run.parent.mkdir(parents=True, exist_ok=True)
        if run.is_symlink():
            run.unlink()
        wine.remove_tree(run)
        subprocess.run(["cp", "-a", str(self.templates / folder), str(run)], check=True)

    def run(self, folder, program, plan=""):
        env = {"QUARNEL_FAIL": plan} if plan else {}
        result = self.prefix.run(program, self.run_dir(folder), env=env, call_log=program == self.variant, timeout=60)
        calls = []
        if program == self.variant:
            try:
                calls = calllog.parse(result.call_log or b"")
            except calllog.LogError as error:
                result.problem = f"call log: {error}"
        return result, calls

    # -- checks

    def units(self, folder):
        template = self.templates / folder
        return sorted(n for n in os.listdir(template) if n.endswith(".dcu") and (template / n).is_file())

    def folder_problems(self, folder, result, calls, next_run=False, refused=False):
        template = self.templates / folder
        run = self.run_dir(folder)
        lib = run / LIB
        lib_is_link = lib.is_symlink()
        problems = []
        if result.problem:
            problems.append(f"the run: {result.problem}")
        in_work, in_lib = set(), set()
        for name in sorted(os.listdir(run)):
            path = run / name
            if name == LIB:
                continue
            if name.endswith(".dcu") and (template / name).is_file():
                if not same(template / name, path):
                    problems.append(f"{name} in the folder is not whole")
                in_work.add(name)
            elif name.startswith(TEMPORARY_PREFIX) and lib_is_link and not next_run and calllog.removal_failed(calls, name):
                pass  # its removal failed; the next run removes it
            else:
                problems.append(f"{name} left in the folder")
        if not lib_is_link:
            if not lib.is_dir():
                problems.append(f"no {LIB} folder")
            for name in sorted(os.listdir(lib)) if lib.is_dir() else []:
                path = lib / name
                old = template / LIB / name
                if name in (STALE, self.live_temporary) and old.is_file():
                    if not same(old, path):
                        problems.append(f"the temporary {LIB}\\{name} of another process changed")
                elif (template / name).is_file() and same(template / name, path):
                    in_lib.add(name)
                    if old.is_file() and is_read_only(old):
                        problems.append(f"the read-only {LIB}\\{name} was replaced")
                elif old.is_file():
                    if not same(old, path):
                        problems.append(f"{LIB}\\{name} is neither its old nor its new copy")
                    elif is_read_only(old) and not is_read_only(path):
                        problems.append(f"{LIB}\\{name} is no longer read-only")
                elif name.startswith(TEMPORARY_PREFIX) and not next_run and calllog.removal_failed(calls, name):
                    pass  # its removal failed; the next run removes it
                elif name.startswith(TEMPORARY_PREFIX):
                    problems.append(f"temporary {LIB}\\{name} left")
                else:
                    problems.append(f"{LIB}\\{name} is unexpected or not whole")
            live = template / LIB / self.live_temporary
            if live.is_file() and not (lib / self.live_temporary).exists():
                problems.append(f"the temporary {LIB}\\{self.live_temporary} of a running process was removed")
        all_in_lib, deletable_kept = True, False
        for name in self.units(folder):
            if name not in in_work and name not in in_lib:
                problems.append(f"{name} was lost")
            all_in_lib = all_in_lib and name in in_lib
            deletable_kept = deletable_kept or (name in in_work and not is_read_only(template / name))
        kind = result.box.kind if result.box else "none"
        if result.exit_code == 0:
            if not all_in_lib:
                problems.append(f"exit 0, but a unit is not in {LIB}")
            if kind != "success":
                problems.append(f"exit 0, but box {kind}")
        elif result.exit_code == 1:
            if all_in_lib and not deletable_kept and not refused:
                problems.append("exit 1, but every unit is installed")
            if kind != "failure":
                problems.append(f"exit 1, but box {kind}")
        else:
            problems.append(f"exit code {result.exit_code}")
        return problems

    def promise_problems(self, folder, result, calls):
        """A failed call that concerns a unit's copy leaves the unit not
        safely in LIB: it must stay whole in the folder, and the run must
        say failure, unless a new copy of it was then made whole (a copy tried
        again). Closing a handle that was only read from (the identity
        check's) changes nothing about the copy."""
        units = self.units(folder)
        temporaries = calllog.run_temporaries(calls)
        template, run = self.templates / folder, self.run_dir(folder)
        kind = result.box.kind if result.box else "none"
        problems = []
        for index, call in enumerate(calls):
            if not call.injected:
                continue
            unit = calllog.unit_of(call, units, temporaries)
            if unit is None or (call.name == "CloseHandle" and not calllog.on_temporary(call, temporaries)):
                continue
            if calllog.copied_again(calls, index, unit):
                continue  # tried again, and that copy went through whole
            if not same(template / unit, run / unit):
                problems.append(f"after {call}, {unit} is not whole in the folder")
            if result.exit_code != 1:
                problems.append(f"after {call}, exit code {result.exit_code}, expected 1")
            if kind != "failure":
                problems.append(f"after {call}, a {kind} box, expected a failure box")
        return problems

    def next_run_problems(self, folder):
        """The product's run after a failing one."""
        template, run = self.templates / folder, self.run_dir(folder)
        expect, copies, refused = 0, False, False
        for name in self.units(folder):
            if (template / LIB / name).is_file() and is_read_only(template / LIB / name):
                expect = 1
            elif (run / name).is_file():
                copies = True
        if folder == "lib_leads_back":
            expect = 1
        result, _ = self.run(folder, self.product)
        problems = [] if result.exit_code == expect else [f"the next run: exit {result.exit_code}, expected {expect}"]
        problems += [f"the next run: {p}" for p in self.folder_problems(folder, result, [], next_run=True, refused=refused)]
        if folder != "lib_leads_back":
            for name in self.units(folder):
                old = template / LIB / name
                if old.is_file() and is_read_only(old):
                    continue
                if not same(template / name, run / LIB / name):
                    problems.append(f"the next run leaves {name} out of LIB")
            if copies and (run / LIB / STALE).exists():
                problems.append("the next run leaves the stale temporary")
        return problems

    # -- the sweep

    def case(self, folder, plan, outcome):
        """One run with plan failing, then the product's; returns the
        cleanup pairs that start from it."""
        self.fresh(folder)
        result, calls = self.run(folder, self.variant, plan)
        outcome.runs += 2
        outcome.logged.update(c.name for c in calls)
        outcome.failed.update(c.name for c in calllog.injected(calls))
        failures = calllog.plan_failures(plan)
        problems = []
        if len(calllog.injected(calls)) != len(failures):
            problems.append("not every planned call was made")
        # A failure after a read-only unit's copy was in place (the check
        # before its source goes) keeps the source, which stays anyway, and
        # is reported.
        kept_read_only = any(
            c.injected
            and (u := calllog.unit_of(c, self.units(folder), calllog.run_temporaries(calls))) is not None
            and is_read_only(self.templates / folder / u)
            and calllog.placed_before(calls, i, u)
            for i, c in enumerate(calls)
        )
        problems += self.folder_problems(folder, result, calls, refused=kept_read_only)
        problems += self.promise_problems(folder, result, calls)
        pairs = []
        # Pairs start from each call failing with its first error: the others
        # take the same way out.
        first_name = failures[0][0].partition("#")[0]
        if len(failures) == 1 and failures[0][1] == self.errors[first_name][0]:
            for second in calllog.cleanup_calls(calls):
                pairs.append(calllog.plan(failures[0], (second.key, self.cleanup_errors[second.name])))
        problems += self.next_run_problems(folder)
        outcome.problems += [f"{folder}: {plan}: {p}" for p in problems]
        return pairs

    def sweep(self, folder):
        if folder in self.outcomes:
            return self.outcomes[folder]
        outcome = Outcome()
        started = time.monotonic()
        self.fresh(folder)
        result, clean = self.run(folder, self.variant)
        outcome.runs += 1
        outcome.logged.update(c.name for c in clean)
        expect = 0 if folder in ("main", "deep") else 1
        problems = [] if result.exit_code == expect else [f"exit {result.exit_code}, expected {expect}"]
        problems += self.folder_problems(folder, result, clean)
        if folder == "main" and (self.run_dir(folder) / LIB / STALE).exists():
            problems.append("the stale temporary was not swept")
        if not clean:
            problems.append("no call logged")
        outcome.problems += [f"{folder}: clean run: {p}" for p in problems]
        pairs = []
        for call in clean:
            for error in self.errors.get(call.name, ()):
                pairs += self.case(folder, calllog.plan((call.key, error)), outcome)
        for plan in pairs:
            self.case(folder, plan, outcome)
        outcome.seconds = time.monotonic() - started
        self.outcomes[folder] = outcome
        return outcome


def shared_outcome(folder):
    """The file where a sweep run by another worker of this session leaves
    what it logged and failed; None outside a parallel run."""
    run = os.environ.get("PYTEST_XDIST_TESTRUNUID")
    return paths.ARTIFACTS / ".shared" / run / f"calls-{folder}.json" if run else None


def publish(folder, outcome):
    where = shared_outcome(folder)
    if where is not None:
        where.parent.mkdir(parents=True, exist_ok=True)
        data = {"logged": sorted(outcome.logged), "failed": sorted(outcome.failed)}
        where.with_suffix(".tmp").write_text(json.dumps(data))
        where.with_suffix(".tmp").rename(where)


def calls_of(sweeper, folder, wait):
    """What the folder's sweep logged and failed: from this worker's own
    sweep, from another worker's (waiting for it up to wait seconds), or
    from a sweep made here when neither comes."""
    if folder not in sweeper.outcomes and (where := shared_outcome(folder)) is not None:
        deadline = time.monotonic() + wait
        while not where.exists() and time.monotonic() < deadline:
            time.sleep(1)
        if where.exists():
            data = json.loads(where.read_text())
            return set(data["logged"]), set(data["failed"])
    outcome = sweeper.sweep(folder)
    return outcome.logged, outcome.failed
