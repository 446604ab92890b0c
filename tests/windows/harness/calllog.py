"""The call-fault variant's log (tests/windows/call_faults.cpp), and what a
run's calls say about its units.

One line per call made through the Windows side's call table:

    NAME<TAB>N<TAB>ok|failed<TAB>ERROR<TAB>made|injected[<TAB>PATH...]

N counts the calls of NAME from 1; ERROR is the last error after a failed
call, else 0; injected marks the failure the plan asked for. PATH fields are
UTF-8: the paths the call was given, a found name after a search's pattern,
and for a call on a handle the path the handle was opened with ("process
PID" for OpenProcess's). A last field "args: KEY=VALUE ..." gives a call's
other arguments (CreateFileW's access, share, disposition and flags;
SetFileInformationByHandle's class and what it sets).

A plan (QUARNEL_FAIL) is NAME#N=ERROR[,NAME#N=ERROR...].
"""

import re
from dataclasses import dataclass, field

_TEMPORARY = re.compile(r"\.quarnel-(\d+)-(\d+)-[0-9a-f]{16}\.partial")
_ARGS = "args: "
CREATE_NEW = 1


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
    args: dict = field(default_factory=dict)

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
        paths, args = fields[5:], {}
        if paths and paths[-1].startswith(_ARGS):
            args = dict(item.partition("=")[::2] for item in paths.pop()[len(_ARGS):].split())
        calls.append(
            Call(
                name=fields[0],
                occurrence=int(fields[1]),
                ok=fields[2] == "ok",
                error=int(fields[3]),
                injected=fields[4] == "injected",
                paths=tuple(paths),
                args=args,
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


def creates(call):
    """The call creates a file (CreateFileW with CREATE_NEW) and succeeded."""
    return call.name == "CreateFileW" and call.ok and call.args.get("disposition") == str(CREATE_NEW)


def info_class(call):
    """SetFileInformationByHandle's class ("FileRenameInfo", ...), else None."""
    return call.args.get("class") if call.name == "SetFileInformationByHandle" else None


def run_temporaries(calls):
    """The temporaries the run made itself, by their full paths, mapped to
    the source each was copied from: a temporary is created (CreateFileW
    with CREATE_NEW) after its copy looked at its source
    (GetFileAttributesExW)."""
    temporaries, source = {}, None
    for c in calls:
        if c.name == "GetFileAttributesExW" and c.paths:
            source = c.paths[0]
        elif creates(c) and c.paths and temporary_pid(c.paths[0]) is not None and source is not None:
            temporaries[c.paths[0]] = source
    return temporaries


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
    clean-up of it fail: a planned failure of SetFileInformationByHandle on
    it (its removal, FileDispositionInfo, or the sweep's clearing of its
    read-only attribute, FileBasicInfo), not followed by a removal or a
    rename of it that succeeded."""
    failed = False
    for call in calls:
        if not call.paths or base_name(call.paths[0]) != name or info_class(call) is None:
            continue
        if call.injected and info_class(call) in ("FileDispositionInfo", "FileBasicInfo"):
            failed = True
        elif call.ok and info_class(call) in ("FileDispositionInfo", "FileRenameInfo"):
            failed = False
    return failed


def cleanup_calls(calls):
    """The calls that clean up after the run's first planned failure: the
    removals of one of the run's own temporaries (FileDispositionInfo),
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
        if info_class(call) == "FileDispositionInfo" and on_temporary(call, temporaries):
            found.append(call)
    return found


def copied_again(calls, after, unit):
    """After calls[after], a whole copy of unit reached its place: a
    temporary made for the unit (CreateFileW with CREATE_NEW after the look
    at the unit's source), whose writes all succeeded and that was then
    flushed, was renamed onto the unit's name (SetFileInformationByHandle,
    FileRenameInfo) by a call that succeeded after calls[after]. So a copy
    that is tried again after a failure, whole or from the step that failed
    (a rename retried while another process held the file), is told from one
    that went on past it."""
    temporary, source, flushed = None, None, False
    for index, call in enumerate(calls):
        if call.name == "GetFileAttributesExW" and call.paths:
            source = call.paths[0]
        elif creates(call) and call.paths and temporary_pid(call.paths[0]) is not None:
            made_for_unit = source is not None and base_name(source) == unit
            temporary, flushed = (call.paths[0], False) if made_for_unit else (None, False)
        elif temporary is None or not call.paths or call.paths[0] != temporary:
            continue
        elif call.name == "WriteFile" and not call.ok:
            temporary = None
        elif call.name == "FlushFileBuffers":
            flushed = flushed or call.ok
        elif info_class(call) == "FileRenameInfo":
            moved = call.ok and flushed and len(call.paths) >= 2 and base_name(call.paths[1]) == unit
            if moved and index > after:
                return True
            if moved:
                temporary = None
        elif info_class(call) == "FileDispositionInfo" and call.ok:
            temporary = None
    return False


def placed_before(calls, index, unit):
    """Before calls[index], a temporary was renamed onto unit's name
    (SetFileInformationByHandle, FileRenameInfo, succeeded): the unit's copy
    was in place, and what failed was the check before its source goes or
    what came after."""
    return any(
        info_class(c) == "FileRenameInfo" and c.ok and len(c.paths) >= 2 and base_name(c.paths[1]) == unit
        for c in calls[:index]
    )
