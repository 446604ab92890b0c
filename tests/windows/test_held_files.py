"""Files held by another process, under the 32-bit wine on a display: a
second wine process in the same prefix (tests/windows/file_holder.cpp) opens
a file with no sharing, as a virus scanner, an indexer or a backup tool
does, so that the program meets real sharing violations.

A brief hold of a unit's source or of its old copy in LIB. These cases run
the call-fault variant (the program's own sources, logging every call of
its Windows side; no failure is planned), so that the run itself shows that
the program met the hold: a call on the held file failed with a sharing or
lock violation (or access denied, which Windows gives for a held file), the
program then waited (Sleep) and later made the same call on the file with
success. The holder lets go only once the log shows the hold met, and not
before it has held for 1.5 s, so the hold overlaps the run however slowly
wine starts; a run that never meets the hold fails. The program rides the
hold out: the unit is installed whole, every other unit too, the folder and
LIB hold nothing else, the success box is shown and the exit code is 0, and
the whole run takes less than the hold plus the program's budget for
waiting (5 s) plus slack.

The control is the same logging build with its clock run ahead
(QUARNEL_CLOCK_STEP, tests/windows/call_faults.cpp) by the whole budget at
every reading, so that the budget is spent at the first wait: it meets the
hold, waits once, tries once more and gives up, as a build that does not
wait for held files gives up at once. It is run and released exactly as the
product is, and must fail both cases for that reason: it met the hold and
never made that step again with success.

The copy's temporary (LIB\\.quarnel-<pid>-<n>-<r>.partial) cannot be held:
the program keeps it open for writing, sharing only reading, from the moment
it makes it until it has renamed it, so another process's unshared open of
it is refused. The holder looks for it from before the program starts and
tries to open it the moment it appears: it must have found it and been
refused (the hold met the temporary in that very run), never have held it,
and the run installs everything with the success box, as fast as a run
that meets no hold.

A hold for good: the failure box comes within the budget plus slack, a
warning with Retry (the default) and Cancel; its text, read whole off the
screen (harness/beside.py), names the held unit with a reason and no other
unit, and by then the other units are installed. Then the holder lets go and
Retry (Return) runs the move again: the success box, exit code 0, every unit
installed. In another run Cancel (Escape) ends the program with exit code 1,
the held unit's source whole in the folder and nothing of it in LIB."""

import threading
import time

import pytest

from harness import calllog, checks, constants, failure_text, units
from harness.checks import Variant, product
from harness.constants import AT_ONCE, BUDGET, LIB, SLACK

HOLD = 1.5  # seconds, at the least

# The program logging its calls: the brief cases' own build, which must show
# no problem at all.
LOGGED = constants.CALL_FAULTS
# The same build whose clock runs ahead by the whole budget at every reading
# (QUARNEL_CLOCK_STEP): the budget is spent at the first wait.
BUDGET_SPENT = Variant("call-faults-budget-spent", LOGGED.target).faulty(
    r"the program met the hold \(.*held\.dcu.*\) and never made that step again with success"
)
ENVIRONMENT = {BUDGET_SPENT.name: {"QUARNEL_CLOCK_STEP": str(round(BUDGET * 1000))}}

# What a call that meets a held file fails with.
HELD_ERRORS = {5: "access denied", 32: "sharing violation", 33: "lock violation"}


# what is held: the file (relative to the folder, a pattern for one yet to
# appear), the held unit's size, and whether LIB holds an old copy of it
BRIEF = {
    "source": ("held.dcu", 0, False),
    "old_copy": (f"{LIB}/held.dcu", 0, True),
}


def held_test(held):
    """Whether a file name (no folder) is the held file's."""
    name = held.rsplit("/", 1)[-1]
    return lambda path_name: path_name.lower() == name.lower()


def on_held(call, is_held):
    return any(is_held(calllog.base_name(path)) for path in call.paths)


def meeting(calls, is_held):
    """The index of the first call that met the hold: a call on the held
    file that failed, unplanned, as a held file makes it fail; or None."""
    for index, call in enumerate(calls):
        if not call.ok and not call.injected and call.error in HELD_ERRORS and on_held(call, is_held):
            return index
    return None


def meeting_problems(calls, is_held, held):
    """The program met the hold, waited, and made the step it met it in
    again with success."""
    index = meeting(calls, is_held)
    if index is None:
        return [f"the program never met the hold on {held}: no call on it failed with a sharing or lock violation"]
    met, after = calls[index], calls[index + 1 :]
    print(f"met the hold: {met}")
    problems = []
    if not any(call.name == "Sleep" for call in after):
        problems.append(f"the program met the hold ({met}) and did not wait for it")
    if not any(call.ok and call.name == met.name and on_held(call, is_held) for call in after):
        problems.append(f"the program met the hold ({met}) and never made that step again with success")
    return problems


class Release:
    """Lets the holder go once the program's call log shows the hold met,
    and not before the holder has held for HOLD seconds; runs beside the
    answering of the boxes, until the program ends."""

    def __init__(self, process, holder, is_held):
        self.process, self.holder, self.is_held = process, holder, is_held
        self.met = False
        self.problem = None
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _calls(self):
        try:
            return calllog.parse(self.process.call_log.read_bytes())
        except (OSError, calllog.LogError):
            return []

    def _watch(self):
        holding_since = None
        while self.process.alive():
            if holding_since is None and self.holder.holding:
                holding_since = time.monotonic()
            if holding_since is not None and not self.met:
                self.met = meeting(self._calls(), self.is_held) is not None
            if self.met and time.monotonic() >= holding_since + HOLD:
                self.problem = self.holder.release()
                return
            time.sleep(0.02)

    def wait(self):
        self._thread.join(30)


def run_logged(prefix, exe, folder, holder, is_held, env=None):
    """Runs the logging build in folder (env: more of its environment),
    releasing the holder as Release says; the Result and the problem of the
    release, if any."""
    process = prefix.start(exe, folder, call_log=True, env=env)
    release = Release(process, holder, is_held)
    problem = process.answer_boxes()
    result = process.result(10 if problem is None else 0, problem)
    release.wait()
    return result, release.problem


@pytest.mark.parametrize(
    "what,variant",
    [
        ("source", LOGGED),
        ("old_copy", LOGGED),
        ("source", BUDGET_SPENT),
        ("old_copy", BUDGET_SPENT),
    ],
    ids=lambda value: str(value),
)
def test_a_brief_hold_is_ridden_out(what, variant, program, wine_prefix, beside):
    prefix = wine_prefix()
    side = beside(prefix)
    exe = prefix.install(program)
    held, size, old_copy = BRIEF[what]
    is_held = held_test(held)
    folder = prefix.folder(what)
    contents = {"held.dcu": units.text("held", size), "free.dcu": units.text("free")}
    checks.put(folder, {LIB: None, **contents})
    if old_copy:
        (folder / LIB / "held.dcu").write_bytes(b"old\n")
    holder = side.ready_holder([folder / held], ms=120000, release=True)
    result, released = run_logged(prefix, exe, folder, holder, is_held, ENVIRONMENT.get(variant.name))

    problems = checks.box_problems(result, kind="success", exit_code=0)
    if result.exit_code is not None:
        problems += units.states_problems(folder, contents)
    if result.seconds > HOLD + BUDGET + SLACK:
        problems.append(f"took {result.seconds:.1f} s, more than {HOLD + BUDGET + SLACK:.1f} s")
    ran = checks.ran_problems(result) + ([released] if released else [])
    if not holder.holding:
        ran.append(f"the holder did not hold {held}")
    holder.end()
    problems += meeting_problems(calllog.parse(result.call_log or b""), is_held, held)
    checks.judge(variant, problems, ran)


@pytest.mark.parametrize("variant", [product()])
def test_the_temporary_cannot_be_held(variant, program, wine_prefix, beside):
    prefix = wine_prefix()
    side = beside(prefix)
    exe = prefix.install(program)
    folder = prefix.folder("temporary")
    # Large enough that the temporary stands a while.
    contents = {"held.dcu": units.text("held", 8 << 20), "free.dcu": units.text("free")}
    checks.put(folder, {LIB: None, **contents})
    holder = side.ready_holder([folder / LIB / constants.TEMPORARY_GLOB], ms=120000, release=True)
    result = prefix.run(exe, folder)
    words = holder.words()
    holder.end()

    problems = checks.box_problems(result, kind="success", exit_code=0)
    if result.exit_code is not None:
        problems += units.states_problems(folder, contents)
    if "held" in words:
        problems.append(f"another process held the copy's temporary: the holder said {' '.join(words)}")
    if result.seconds > AT_ONCE + SLACK:
        problems.append(f"took {result.seconds:.1f} s, more than a run that meets no hold ({AT_ONCE + SLACK:.1f} s)")
    ran = checks.ran_problems(result)
    if "refused" not in words:
        ran.append(f"the holder never met the temporary while it stood: it said {' '.join(words)}")
    checks.judge(variant, problems, ran)


@pytest.mark.parametrize("variant", [product()])
@pytest.mark.parametrize("answer", ["retry", "cancel"])
def test_a_unit_held_for_good(answer, variant, program, wine_prefix, beside):
    prefix = wine_prefix()
    side = beside(prefix)
    exe = prefix.install(program)
    folder = prefix.folder(f"held-for-good-{answer}")
    contents = {name: units.text(name) for name in ("held.dcu", "b.dcu", "c.dcu")}
    checks.put(folder, contents)
    holder = side.ready_holder([folder / "held.dcu"], ms=120000, release=True)

    problems, ran = [], []
    at_first_box = []

    def on_box(seen):
        if seen.index == 0:
            at_first_box.extend(units.states_problems(folder, contents, {"held.dcu": "kept"}))
            if answer == "retry":
                released = holder.release()
                if released:
                    ran.append(released)

    result, seen = side.run(exe, folder, ["Return", "Return"] if answer == "retry" else ["Escape"], on_box)

    ran += checks.ran_problems(result)
    first = seen[0] if seen else None
    problems += failure_text.failure_box_problems(first, [b"held.dcu"], [b"b.dcu", b"c.dcu"])[0]
    if first is not None and first.box is not None:
        if first.seconds > BUDGET + SLACK:
            problems.append(f"the failure box came after {first.seconds:.1f} s, more than {BUDGET + SLACK:.1f} s")
        problems += [f"at the failure box: {p}" for p in at_first_box]
    if answer == "retry":
        problems += checks.box_problems(result, kind="success", exit_code=0)
        if len(result.boxes) != 2:
            problems.append(f"{len(result.boxes)} boxes, expected the failure box and then the success box")
        if result.exit_code is not None:
            problems += units.states_problems(folder, contents)
    else:
        problems += checks.box_problems(result, kind="failure", exit_code=1)
        if len(result.boxes) != 1:
            problems.append(f"{len(result.boxes)} boxes after Cancel, expected the failure box alone")
        if result.exit_code is not None:
            problems += units.states_problems(folder, contents, {"held.dcu": "kept"})
    checks.judge(variant, problems, ran)
