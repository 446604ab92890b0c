"""The call-fault variant's log (tests/windows/call_faults.cpp), and what a
run's calls say about its units.

One line per call made through the Windows side's call table:

    NAME<TAB>N<TAB>ok|failed<TAB>ERROR<TAB>made|injected[<TAB>PATH...]

N counts the calls of NAME from 1; ERROR is the last error after a failed
call, else 0; injected marks the failure the plan asked for. PATH fields are
UTF-8: the paths the call was given, a found name after a search's pattern,
and for a call on a handle the path the handle was opened with ("process
PID" for OpenProcess's).

A plan (QUARNEL_FAIL) is NAME#N=ERROR[,NAME#N=ERROR...].
"""

from dataclasses import dataclass, field

from . import constants

_TEMPORARY = constants.TEMPORARY


class LogError(ValueError):
    """A line that is not a call as the variant logs it."""


@dataclass(frozen=True)
class Call:
    name: str
    occurrence: int
    ok: bool
    error: int
    injected: bool
    paths: tuple = field(default=())

    @property
    def key(self):
        """NAME#N, as a plan names the call."""
        return f"{self.name}#{self.occurrence}"

    def __str__(self):
        where = " ".join(self.paths)
        outcome = "ok" if self.ok else f"failed {self.error}" + (" (planned)" if self.injected else "")
        return f"{self.key} {outcome}" + (f" on {where}" if where else "")


def parse(data):
    """The calls of a log (bytes), in order. A cut last line (a run that was
    ended while it wrote) is dropped; any other malformed line raises
    LogError."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    elif lines:
        lines.pop()  # no newline: cut off
    calls = []
    for number, raw in enumerate(lines, 1):
        fields = raw.decode("utf-8", "replace").rstrip("\r").split("\t")
        if len(fields) < 5 or not fields[1].isdigit() or not fields[3].isdigit():
            raise LogError(f"line {number}: {raw[:120]!r}")
        if fields[2] not in ("ok", "failed") or fields[4] not in ("made", "injected"):
            raise LogError(f"line {number}: {raw[:120]!r}")
        calls.append(
            Call(
                name=fields[0],
                occurrence=int(fields[1]),
                ok=fields[2] == "ok",
                error=int(fields[3]),
                injected=fields[4] == "injected",
                paths=tuple(fields[5:]),
            )
        )
    return calls


def plan(*failures):
    """QUARNEL_FAIL for (call key, error) pairs."""
    return ",".join(f"{key}={error}" for key, error in failures)


def plan_failures(text):
    """The (NAME#N, ERROR) pairs of a plan."""
    pairs = []
    for item in filter(None, text.split(",")):
        key, _, error = item.partition("=")
        pairs.append((key, int(error)))
    return pairs


def injected(calls):
    return [c for c in calls if c.injected]


def base_name(path):
    return path.rstrip("\\").rsplit("\\", 1)[-1]


def temporary_pid(name):
    """The process number in a temporary's name, or None when the name is
    not one of the copy's temporaries."""
    found = _TEMPORARY.fullmatch(base_name(name))
    return int(found[1]) if found else None


def run_temporaries(calls):
    """The temporaries the run made itself: CopyFileW's destination, by its
    full path, mapped to the source it was copied from."""
    return {c.paths[1]: c.paths[0] for c in calls if c.name == "CopyFileW" and len(c.paths) >= 2}


def unit_of(call, units, temporaries):
    """The unit (a file name among units) the call works on, or None: a
    path naming the unit (its source, its place in LIB, or the ANSI name the
    flow passed), or the run's temporary copied from it (temporaries:
    run_temporaries). A call on a handle is told by the path the handle was
    opened on."""
    for path in call.paths:
        source = temporaries.get(path)
        name = base_name(source if source is not None else path)
        if name in units:
            return name
    return None


def on_temporary(call, temporaries):
    """The call names one of the run's own temporaries."""
    return any(path in temporaries for path in call.paths)


def removal_failed(calls, name):
    """A temporary (by its file name) may stay only when the plan made the
    clean-up of it fail: a planned failure of DeleteFileW or
    SetFileAttributesW on it, and the last call naming it a DeleteFileW
    that failed."""
    planned = False
    last = None
    for call in calls:
        if not any(base_name(p) == name for p in call.paths):
            continue
        last = call
        if call.injected and call.name in ("DeleteFileW", "SetFileAttributesW"):
            planned = True
    return planned and last is not None and last.name == "DeleteFileW" and not last.ok


def cleanup_calls(calls):
    """The calls that clean up after the run's first planned failure: those
    that remove one of the run's own temporaries or set its attributes,
    after that failure and before the next copy starts (GetFileAttributesExW
    of its source)."""
    temporaries = run_temporaries(calls)
    found = []
    seen = False
    for call in calls:
        if not seen:
            seen = call.injected
            continue
        if call.name == "GetFileAttributesExW":
            break
        if call.name in ("DeleteFileW", "SetFileAttributesW") and on_temporary(call, temporaries):
            found.append(call)
    return found


def copied_again(calls, after, unit):
    """After calls[after], a whole copy of unit reached its place: a
    temporary that a successful CopyFileW of the unit wrote, and that was
    then flushed, was moved onto the unit's name by a MoveFileExW that
    succeeded after calls[after]. So a copy that is tried again after a
    failure, whole or from the step that failed (a flush or a move retried
    while another process held the file), is told from one that went on
    past it."""
    temporary = None
    flushed = False
    for index, call in enumerate(calls):
        if call.name == "CopyFileW" and len(call.paths) >= 2 and base_name(call.paths[0]) == unit:
            temporary, flushed = (call.paths[1], False) if call.ok else (None, False)
        elif temporary is None or temporary not in call.paths:
            continue
        elif call.name == "FlushFileBuffers":
            flushed = flushed or call.ok
        elif call.name == "MoveFileExW" and call.paths[0] == temporary:
            moved = call.ok and flushed and len(call.paths) >= 2 and base_name(call.paths[1]) == unit
            if moved and index > after:
                return True
            if moved:
                temporary = None
        elif call.name == "DeleteFileW" and call.ok:
            temporary = None
    return False
