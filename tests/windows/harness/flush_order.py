"""The order in which a unit's copy reaches stable storage, read from a
system-call trace's events (strace.events).

For every unit the trace must show, each step over before the next began:
  1. the last write to a temporary LIB/.quarnel-<pid>-<n>-<r>.partial,
  2. a flush (fsync or fdatasync returning 0) of that temporary,
  3. the rename of that temporary to LIB/<unit>,
  4. a flush of the folder LIB,
  5. the removal (unlink) of the unit's source.
A non-empty unit's temporary must have been written (so that the writes are
seen at all), and nothing under a unit's name in LIB is opened for writing or
written. A unit whose source goes with no flush of its copy (under its own
name, or of a temporary renamed to it) before is named as such."""

import re
from dataclasses import dataclass

# The random part is optional: the recorded traces in data/ come from builds
# before it.
_TEMPORARY = re.compile(r"^\.quarnel-\d+-\d+(-[0-9a-f]{16})?\.partial$")


@dataclass
class Unit:
    name: str
    removed: bool = True  # its source is to go (a read-only one stays)
    empty: bool = False


# The problem of a unit whose source went before any flush of its copy;
# counted over all units as well.
NO_FLUSH_BEFORE_REMOVAL = "no flush of its copy before its source was removed"

def _flush(e):
    return e.kind == "flush" and e.ok


def unit_problems(evs, folder, unit):
    """(problems, steps): what is wrong with one unit's steps, and a line
    naming them when nothing is."""
    folder = str(folder)
    lib = f"{folder}/LIB"
    src = f"{folder}/{unit.name}"
    dst = f"{lib}/{unit.name}"
    name = f"LIB/{unit.name}"
    problems = []

    for e in evs:
        if e.kind == "open-for-writing" and e.path == dst:
            problems.append(f"{name} opened for writing under its own name (pid {e.pid}, line {e.end})")
            break
    for e in evs:
        if e.kind == "write" and e.path == dst:
            problems.append(f"{name} written under its own name (pid {e.pid}, line {e.end})")
            break

    unlink = next((e for e in evs if e.kind == "unlink" and e.path == src and e.ok), None)
    if unit.removed and unlink is None:
        return problems + ["its source was never removed"], None
    if not unit.removed and unlink is not None:
        return problems + ["its read-only source was removed"], None
    limit = unlink.start if unlink else float("inf")

    renames = [e for e in evs if e.kind == "rename" and e.ok and e.new_path == dst]
    if unlink is not None:
        flushed = any(
            _flush(f) and f.end < limit and (f.path == dst or any(r.path == f.path and r.end < limit for r in renames))
            for f in evs
        )
        if not flushed:
            problems.append(NO_FLUSH_BEFORE_REMOVAL)

    # The last rename into place that was over before the removal began.
    over = [r for r in renames if r.end < limit]
    if not over:
        where = " over before its source was removed" if unlink else ""
        return problems + [f"no rename into {name}{where}"], None
    rename = over[-1]
    temporary = rename.path
    if not (temporary.startswith(lib + "/") and _TEMPORARY.match(temporary[len(lib) + 1 :])):
        return problems + [f"renamed into place from {temporary}, not from a temporary in LIB"], None
    short = temporary[len(lib) + 1 :]

    # The last write to the temporary begun before the rename.
    writes = [e for e in evs if e.kind == "write" and e.path == temporary and e.start < rename.start]
    last_write = max(writes, key=lambda e: e.end) if writes else None
    if last_write is None and not unit.empty:
        return problems + [f"no write to its temporary {short} was traced"], None
    after = last_write.end if last_write else 0

    flushes = [f for f in evs if _flush(f) and f.path == temporary and f.end < rename.start]
    flush = next((f for f in reversed(flushes) if f.start > after), None)
    if flush is None:
        if flushes:
            problems.append(
                f"its temporary {short} was written (line {last_write.end}) after its last flush (line {flushes[-1].end})"
            )
        else:
            problems.append(f"its temporary {short} was not flushed before the rename")
        return problems, None

    folder_flush = next((f for f in evs if _flush(f) and f.path == lib and f.start > rename.end and f.end < limit), None)
    if folder_flush is None:
        where = " and before the source was removed" if unlink else ""
        return problems + [f"LIB was not flushed after the rename{where}"], None
    if problems:
        return problems, None

    steps = []
    if last_write:
        steps.append(f"last write by pid {last_write.pid} (line {last_write.end})")
    steps.append(f"{flush.call.name} by pid {flush.pid} (lines {flush.start}-{flush.end})")
    steps.append(f"rename by pid {rename.pid} (lines {rename.start}-{rename.end})")
    steps.append(f"{folder_flush.call.name} of LIB by pid {folder_flush.pid} (lines {folder_flush.start}-{folder_flush.end})")
    if unlink:
        steps.append(f"{unlink.call.name} of the source by pid {unlink.pid} (line {unlink.start})")
    return [], ", ".join(steps)


def problems(evs, folder, units):
    """(problems, steps) of every unit: each problem led by the unit's name,
    and a last one counting the sources that went with no flush of their
    copies before; steps: the unit's steps when it had no problem."""
    found = []
    steps = {}
    unflushed = 0
    for unit in units:
        mine, step = unit_problems(evs, folder, unit)
        found += [f"{unit.name}: {p}" for p in mine]
        unflushed += NO_FLUSH_BEFORE_REMOVAL in mine
        if step:
            steps[unit.name] = step
    if unflushed:
        removed = sum(u.removed for u in units)
        found.append(f"sources removed with no flush of their copies before: {unflushed} of {removed} removed units")
    return found, steps
