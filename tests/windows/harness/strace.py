"""System-call traces as `strace -f -y -o FILE` writes them.

Each line is one call of one process, led by its pid:

    10264 fsync(13</prefix/drive_c/flush/LIB/.quarnel-32-0-5e1f0c2a9b7d3e84.partial>) = 0
    10266 rename("/prefix/drive_c/flush/LIB/.quarnel-32-0-5e1f0c2a9b7d3e84.partial", "/prefix/dosdevices/c:/flush/LIB/a.dcu") = 0

-y writes the path of each descriptor after it, in angle brackets. A call
that another process interrupts is split in two lines, where it began and
where it returned:

    10264 fsync(13</prefix/drive_c/flush/LIB> <unfinished ...>
    10266 unlink("/prefix/drive_c/flush/a.dcu") = 0
    10264 <... fsync resumed>) = 0

parse() joins such pairs into one Call that keeps both line numbers. A
traced process stays stopped at each call's return until strace has written
it, so a call that began only after another returned comes later in the
trace: `start` and `end` order the calls.

events() reads the calls that change files as Events with full paths
(wine's dosdevices/c: link written through drive_c, *at calls joined to their
folder's -y path)."""

import re
from dataclasses import dataclass, field

_LINE = re.compile(r"^(?:\[pid +)?(?P<pid>\d+)\]? +(?P<text>.*)$")
_UNFINISHED = re.compile(r" *<unfinished \.\.\.>$")
_RESUMED = re.compile(r"^<\.\.\. (?P<name>\w+) resumed>(?P<rest>.*)$")
_CALL = re.compile(r"^(?P<name>\w+)\(")
_DESCRIPTOR = re.compile(r"^(?P<fd>-?\d+|AT_FDCWD)<(?P<path>.*)>$", re.S)
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "v": "\v", "f": "\f", '"': '"', "\\": "\\"}


@dataclass
class Call:
    """One system call: its process, name, arguments as strace wrote them,
    result, and the trace lines (1-based) where it began and returned."""

    pid: int
    name: str
    args: list
    result: str
    start: int
    end: int

    @property
    def value(self):
        """The returned number (the descriptor for a -y result), or None
        (a call that never returned, "?")."""
        found = re.match(r"^(-?\d+|0x[0-9a-f]+)", self.result)
        if not found:
            return None
        return int(found.group(1), 0)

    @property
    def ok(self):
        return self.value is not None and self.value >= 0

    @property
    def result_path(self):
        """The path -y gives after a returned descriptor (open, openat)."""
        found = re.match(r"^\d+<(.*)>", self.result, re.S)
        return found.group(1) if found else None

    def fd_path(self, index):
        """The -y path of the descriptor in argument index, or None."""
        if index >= len(self.args):
            return None
        found = _DESCRIPTOR.match(self.args[index])
        return found.group("path") if found else None

    def string(self, index):
        """Argument index as a quoted string, unescaped; None otherwise."""
        if index >= len(self.args):
            return None
        arg = self.args[index]
        if len(arg) < 2 or arg[0] != '"' or not arg.endswith('"'):
            return None
        return unescape(arg[1:-1])


def unescape(text):
    """Undoes strace's escapes in a quoted string: \\n \\t \\" \\\\, \\xNN and
    octal bytes, read as UTF-8 (host file names)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 >= len(text):
            out += c.encode("utf-8", "surrogateescape")
            i += 1
            continue
        n = text[i + 1]
        if n == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", text[i + 2 : i + 4]):
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        elif n in "01234567":
            digits = re.match(r"[0-7]{1,3}", text[i + 1 :]).group(0)
            out.append(int(digits, 8) & 0xFF)
            i += 1 + len(digits)
        else:
            out += _ESCAPES.get(n, n).encode()
            i += 2
    return out.decode("utf-8", "surrogateescape")


def split_call(text):
    """'name(a, b, c) = result' -> (name, [a, b, c], result); None for
    anything else. Commas inside quotes, brackets, braces and -y's angle
    brackets do not split."""
    found = _CALL.match(text)
    if not found:
        return None
    args = []
    depth = 0
    quoted = False
    current = ""
    i = found.end()
    while i < len(text):
        c = text[i]
        if quoted:
            current += c
            if c == "\\" and i + 1 < len(text):
                current += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c in "([{<":
            depth += 1
            current += c
        elif c in "]}>" or (c == ")" and depth > 0):
            depth -= 1
            current += c
        elif c == ")":
            if current.strip():
                args.append(current.strip())
            rest = text[i + 1 :]
            result = re.match(r"^\s*=\s*(.*)$", rest)
            return found.group("name"), args, (result.group(1) if result else "?")
        elif c == "," and depth == 0:
            args.append(current.strip())
            current = ""
        else:
            current += c
        i += 1
    return None


def parse(text):
    """The calls of a trace, in the order of the lines where they returned.
    Lines that are not calls (signals, exits) and calls left unfinished at
    the end are left out."""
    calls = []
    pending = {}
    for number, line in enumerate(text.splitlines(), 1):
        found = _LINE.match(line)
        if not found:
            continue
        pid = int(found.group("pid"))
        body = found.group("text")
        if body.startswith(("+++", "---")):
            continue
        if _UNFINISHED.search(body):
            pending[pid] = (_UNFINISHED.sub("", body), number)
            continue
        start = number
        resumed = _RESUMED.match(body)
        if resumed:
            if pid not in pending:
                continue
            begun, start = pending.pop(pid)
            body = begun + resumed.group("rest")
        parts = split_call(body)
        if parts is None:
            continue
        name, args, result = parts
        calls.append(Call(pid, name, args, result, start, number))
    return calls


# ------------------------------------------------------------------ events

# What each call that writes file data writes to: the argument holding the
# descriptor.
WRITES = {
    "write": 0,
    "pwrite64": 0,
    "writev": 0,
    "pwritev": 0,
    "pwritev2": 0,
    "ftruncate": 0,
    "ftruncate64": 0,
    "copy_file_range": 2,
    "sendfile": 0,
    "sendfile64": 0,
}
FLUSHES = ("fsync", "fdatasync")
# The calls to trace for events(), as strace's -e trace= list.
TRACED = (
    "execve,clone,clone3,fork,vfork,open,openat,creat,"
    + ",".join(WRITES)
    + ",fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat"
)
_WRITE_FLAGS = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC)\b")


@dataclass
class Event:
    """A call that matters to a file: kind is write, flush, rename, unlink,
    open-for-writing, spawn (value: the child's pid) or execve; path (and
    new_path for a rename) is the full host path."""

    kind: str
    pid: int
    path: str
    start: int
    end: int
    ok: bool
    call: Call = field(repr=False)
    new_path: str | None = None
    value: int | None = None


def normal(path):
    """A host path as one spelling: wine's dosdevices/c: link through
    drive_c, no doubled or trailing slash."""
    path = re.sub(r"/dosdevices/c:(/|$)", r"/drive_c\1", path)
    path = re.sub(r"/{2,}", "/", path)
    return path[:-1] if len(path) > 1 and path.endswith("/") else path


def _at(call, dir_index, name):
    """A path argument of an *at call: as it stands when absolute, else joined
    to the folder descriptor's -y path."""
    if name is None:
        return None
    if name.startswith("/"):
        return normal(name)
    folder = call.fd_path(dir_index)
    return normal(f"{folder}/{name}") if folder else name


def events(calls):
    """The Events of parsed calls, in the same order."""
    out = []
    for c in calls:
        event = dict(pid=c.pid, start=c.start, end=c.end, ok=c.ok, call=c)
        if c.name in WRITES:
            path = c.fd_path(WRITES[c.name])
            if path is not None:
                out.append(Event("write", path=normal(path), **event))
        elif c.name in FLUSHES:
            path = c.fd_path(0)
            if path is not None:
                out.append(Event("flush", path=normal(path), **event))
        elif c.name == "rename":
            out.append(Event("rename", path=normal(c.string(0) or ""), new_path=normal(c.string(1) or ""), **event))
        elif c.name in ("renameat", "renameat2"):
            out.append(Event("rename", path=_at(c, 0, c.string(1)), new_path=_at(c, 2, c.string(3)), **event))
        elif c.name == "unlink":
            out.append(Event("unlink", path=normal(c.string(0) or ""), **event))
        elif c.name == "unlinkat":
            if "AT_REMOVEDIR" not in "".join(c.args[2:]):
                out.append(Event("unlink", path=_at(c, 0, c.string(1)), **event))
        elif c.name in ("open", "openat", "creat"):
            flags = " ".join(c.args[1:]) if c.name != "creat" else "O_CREAT"
            if c.ok and c.result_path and _WRITE_FLAGS.search(flags):
                out.append(Event("open-for-writing", path=normal(c.result_path), **event))
        elif c.name in ("clone", "clone3", "fork", "vfork"):
            if c.ok and c.value:
                out.append(Event("spawn", path="", value=c.value, **event))
        elif c.name == "execve":
            if c.ok:
                out.append(Event("execve", path=c.string(0) or "", **event))
    return out


def read_events(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as trace:
        return events(parse(trace.read()))


def process_names(evs):
    """pid -> the last program it executed, or its parent's name; the first
    process to execute one is the traced program."""
    names = {}
    first = None
    for e in evs:
        if e.kind == "execve":
            names[e.pid] = e.path.rsplit("/", 1)[-1]
            first = e.pid if first is None else first
        elif e.kind == "spawn" and e.value not in names:
            names[e.value] = names.get(e.pid, "?")
    return names, first
