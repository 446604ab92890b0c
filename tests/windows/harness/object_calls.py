"""What each object of a Windows build calls, by the symbols it leaves
undefined (the mingw-w64 nm and c++filt, i386 names), judged against rows
that say, per object, what it may call.

An object is named by its source's path under src/ (`platform/windows/
platform.cpp`), or by its file's name when it has no source there (the
resource object, `quarnel-install.rc`). A symbol is named plainly: a system
function without its import prefix and stdcall suffix (`__imp__DeleteFileW@4`
is `DeleteFileW`), a C symbol without the leading underscore (`_strlen` is
`strlen`), a C++ function by its qualified name without its parameters
(`__Z12show_messagePKc` is `show_message`). A row is a set of fnmatch
patterns over those names.
"""

import fnmatch
import re
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

from . import symbols

NM = "i686-w64-mingw32-nm"
CXXFILT = "i686-w64-mingw32-c++filt"


class ObjectsError(Exception):
    """The build's objects cannot be found or read."""


@dataclass(frozen=True)
class ObjectFile:
    name: str  # src/-relative source path, or the file's own name
    path: Path
    calls: frozenset  # plain names of what it leaves undefined
    defines: frozenset  # plain names of the external symbols it defines
    routines: frozenset  # plain names of the code it holds, local routines too


def object_name(path):
    """An object file's name: its source's path under src/, or its own."""
    text = Path(path).as_posix()
    if "/src/" in text:
        text = text.rsplit("/src/", 1)[1]
    else:
        text = Path(text).name
    return re.sub(r"\.(obj|o|res)$", "", text)


def linked_objects(build_dir, target):
    """The object files CMake links into target (its objects list in the
    build's CMakeFiles; the Makefile generator writes one per program)."""
    listing = Path(build_dir) / "CMakeFiles" / f"{target}.dir" / "objects1"
    if not listing.is_file():
        raise ObjectsError(f"no list of {target}'s objects: {listing}")
    found = [Path(build_dir) / p for p in shlex.split(listing.read_text())]
    missing = [str(p) for p in found if not p.is_file()]
    if missing or not found:
        raise ObjectsError(f"{target}'s objects missing: {missing or 'none listed'}")
    return found


def _plain_names(names):
    """{symbol: plain name}, C++ names demangled in one c++filt run."""
    plain = {}
    mangled = sorted(n for n in names if n.startswith("__Z"))
    if mangled:
        done = subprocess.run([CXXFILT], input="\n".join(mangled) + "\n", capture_output=True, text=True)
        lines = done.stdout.splitlines()
        if done.returncode != 0 or len(lines) != len(mangled):
            raise ObjectsError(f"{CXXFILT} failed: {done.stderr.strip()}")
        plain.update((m, without_parameters(d)) for m, d in zip(mangled, lines))
    for name in names:
        if name in plain:
            continue
        imported = re.fullmatch(r"__imp_+(\w+?)(@\d+)?", name)
        if imported:
            plain[name] = imported.group(1)
        elif re.fullmatch(r"_\w+@\d+", name):
            plain[name] = name[1:].rsplit("@", 1)[0]
        elif name.startswith("_"):
            plain[name] = name[1:]
        else:
            plain[name] = name
    return plain


def without_parameters(demangled):
    """A demangled C++ name without its parameter list (and the stdcall
    suffix c++filt leaves after it)."""
    demangled = re.sub(r"@\d+$", "", demangled)
    if not demangled.endswith(")"):
        return demangled
    depth = 0
    for i in range(len(demangled) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(demangled[i], 0)
        if depth == 0:
            return demangled[:i]
    return demangled


def read_objects(paths_):
    """An ObjectFile per path."""
    listed = []
    for path in paths_:
        try:
            table = symbols.read(NM, path)
        except symbols.SymbolError as error:
            raise ObjectsError(str(error)) from None
        external = {s.name for s in table if s.kind.isupper() and not s.undefined and s.address is not None}
        # Section symbols (".text") name no routine.
        code = {s.name for s in table if s.code and not s.name.startswith(".")}
        listed.append((path, symbols.undefined(table), external, code))
    plain = _plain_names(set().union(*(u | d | c for _, u, d, c in listed)) if listed else set())
    return [
        ObjectFile(object_name(p), Path(p), *(frozenset(plain[n] for n in names) for names in (u, d, c)))
        for p, u, d, c in listed
    ]


def allowed(name, patterns):
    return any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns)


def calls_problems(objects, rows, shared=()):
    """What each object calls that neither its row nor shared allows, and
    each object that has no row. A name some object defines is ours; any
    other is the system's or the C runtime's."""
    definers = {}
    for o in objects:
        for name in o.defines:
            definers.setdefault(name, o.name)
    problems = []
    for o in sorted(objects, key=lambda o: o.name):
        if o.name not in rows:
            problems.append(f"{o.name}: an object with no row of what it may call")
            continue
        for name in sorted(o.calls):
            if allowed(name, rows[o.name]) or allowed(name, shared):
                continue
            where = f"ours, in {definers[name]}" if name in definers else "outside our objects"
            problems.append(f"{o.name} calls {name} ({where}), which its row does not allow")
    return problems


def stale_rows(objects, rows):
    """Rows of objects the build no longer has."""
    names = {o.name for o in objects}
    return [f"{name}: a row for an object the program does not have" for name in sorted(set(rows) - names)]
