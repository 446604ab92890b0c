"""Files held by another process, under the 32-bit wine on a display: a
second wine process in the same prefix (tests/windows/file_holder.cpp) opens
a file with no sharing, as a virus scanner, an indexer or a backup tool
does, so that the program meets real sharing violations.

A brief hold, about 1.5 s, begun before the program reaches the file: of a
unit's source, of its old copy in LIB, or of the copy's temporary
(LIB\\.quarnel-<pid>-<n>-<r>.partial, caught the moment it can be opened; a run
in which the holder missed it is judged like any other and the case runs
again, up to six times, until one is caught). The program rides it out: the
unit is installed whole, every other unit too, no temporary is left, the
success box is shown and the exit code is 0, and the whole run takes less
than the hold plus the program's budget for waiting (5 s) plus slack. The
plain-copy variant, which retries nothing, must fail the first two for that
reason (a failure box, exit code 1).

A hold for good: the failure box comes within the budget plus slack, a
warning with Retry (the default) and Cancel; its text, read whole off the
screen (harness/beside.py), names the held unit with a reason and no other
unit, and by then the other units are installed. Then the holder lets go and
Retry (Return) runs the move again: the success box, exit code 0, every unit
installed. In another run Cancel (Escape) ends the program with exit code 1,
the held unit's source whole in the folder and nothing of it in LIB."""

import pytest

from harness import checks, failure_text, units
from harness.checks import Variant, product

HOLD = 1.5  # seconds
BUDGET = 5.0  # the program's time for waiting on held files, per run
SLACK = 3.0  # wine's start, the box, the answer
TEMPORARY_TRIES = 6

# Only held.dcu is held, so a failure box naming it is the plain copy's own fault.
PLAIN_COPY = Variant(
    "plaincopy",
    "quarnel-install-plaincopy",
    fault=r"a failure box \(.*held\.dcu.*\), expected a success box",
)


# what is held: the file (relative to the folder, a pattern for one yet to
# appear), the held unit's size, and whether LIB holds an old copy of it
BRIEF = {
    "source": ("held.dcu", 0, False),
    "old_copy": ("LIB/held.dcu", 0, True),
    # Large enough that the copy takes a while: the holder catches the
    # temporary between the copy's own opens of it.
    "temporary": ("LIB/.quarnel-*.partial", 8 << 20, False),
}


@pytest.mark.parametrize(
    "what,variant",
    [
        ("source", product()),
        ("old_copy", product()),
        ("temporary", product()),
        ("source", PLAIN_COPY),
        ("old_copy", PLAIN_COPY),
    ],
    ids=lambda value: str(value),
)
def test_a_brief_hold_is_ridden_out(what, variant, program, wine_prefix, beside):
    prefix = wine_prefix()
    side = beside(prefix)
    exe = prefix.install(program)
    held, size, old_copy = BRIEF[what]
    problems, ran = [], []
    for attempt in range(1, TEMPORARY_TRIES + 1):
        folder = prefix.folder(f"{what}-{attempt}")
        contents = {"held.dcu": units.text("held", size), "free.dcu": units.text("free")}
        checks.put(folder, {"LIB": None, **contents})
        if old_copy:
            (folder / "LIB/held.dcu").write_bytes(b"old\n")
        holder = side.ready_holder([folder / held], ms=int(HOLD * 1000))

        result = prefix.run(exe, folder)

        problems += [f"run {attempt}: {p}" for p in checks.box_problems(result, kind="success", exit_code=0)]
        if result.exit_code is not None:
            problems += [f"run {attempt}: {p}" for p in units.states_problems(folder, contents)]
        if result.seconds > HOLD + BUDGET + SLACK:
            problems.append(f"run {attempt}: took {result.seconds:.1f} s, more than {HOLD + BUDGET + SLACK:.1f} s")
        ran = checks.ran_problems(result)
        if holder.holding:
            released = holder.wait_released(HOLD + 10)
            if released:
                ran.append(released)
            break
        holder.end()
        if "*" not in held:
            ran.append(f"the holder did not hold {held}")
            break
    else:
        ran.append(f"the holder never caught the temporary in {TEMPORARY_TRIES} runs")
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
