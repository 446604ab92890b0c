"""A file's symbols as the mingw-w64 nm lists them: the one reading of nm's
output, for the static checks (routines by name), the stack guard's seed
(the guard's address, the routines' starts) and the call-table check (what
an object leaves undefined, what it defines).

nm prints one symbol a line, `ADDRESS KIND NAME`, or `KIND NAME` for a
symbol without an address (undefined, `U`; weak, `w`); given several files
it heads each file's lines with `FILE:`. A line of another shape is an
error, never skipped: a listing read wrong must not shrink in silence.
"""

import re
import subprocess
from dataclasses import dataclass


class SymbolError(Exception):
    """nm failed, or printed a line that is not a symbol."""


@dataclass(frozen=True)
class Symbol:
    name: str
    kind: str  # nm's letter: T/t code, D/d data, B/b bss, R/r read-only, U undefined, ...
    address: int | None  # None for a symbol without one (undefined)
    file: str | None = None  # the file's heading, when nm listed several

    @property
    def undefined(self):
        return self.kind == "U"

    @property
    def code(self):
        return self.kind in "Tt"


_SYMBOL = re.compile(r"^\s*(?:(?P<address>[0-9a-fA-F]+)\s+)?(?P<kind>[A-Za-z?-])\s+(?P<name>\S+)$")
_HEADING = re.compile(r"^(?P<file>\S.*):$")


def parse(listing):
    """nm's output as Symbols, in its order."""
    found = []
    heading = None
    for number, line in enumerate(listing.splitlines(), 1):
        if not line.strip():
            continue
        symbol = _SYMBOL.match(line)
        if symbol:
            address = symbol["address"]
            found.append(Symbol(symbol["name"], symbol["kind"], int(address, 16) if address else None, heading))
            continue
        title = _HEADING.match(line)
        if title:
            heading = title["file"]
            continue
        raise SymbolError(f"line {number} of nm's output is no symbol: {line!r}")
    return found


def addresses(symbols, kinds=None):
    """{name: address} of the symbols that have one; with kinds (such as
    "Tt"), only those of these kinds. A name listed twice keeps its first
    address."""
    table = {}
    for s in symbols:
        if s.address is not None and (kinds is None or s.kind in kinds):
            table.setdefault(s.name, s.address)
    return table


def undefined(symbols):
    return {s.name for s in symbols if s.undefined}


def defined(symbols):
    return {s.name for s in symbols if not s.undefined and s.address is not None}


def nm(tool, *arguments):
    """tool's output on arguments (files and options); SymbolError when it
    fails."""
    done = subprocess.run([tool, *map(str, arguments)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SymbolError(f"{tool} {' '.join(map(str, arguments))}: {done.stderr.strip()}")
    return done.stdout


def read(tool, *arguments):
    """The Symbols tool lists for arguments."""
    return parse(nm(tool, *arguments))
