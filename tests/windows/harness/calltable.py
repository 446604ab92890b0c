"""The Windows side's call table as its header declares it
(src/platform/windows/system_calls.h), and the symbols an object file leaves
undefined (nm -u), by which a call made past the table shows."""

import re

from . import paths, symbols

HEADER = paths.ROOT / "src/platform/windows/system_calls.h"

_STRUCT = re.compile(r"struct\s+system_call_table\s*\{(?P<body>.*?)\};", re.S)
_ENTRY = re.compile(r"decltype\(\s*&\s*::\s*(?P<function>\w+)\s*\)\s*(?P<entry>\w+)\s*;")


class TableError(ValueError):
    pass


def entries(text):
    """The table's entries, in order: the names of the system functions."""
    body = _STRUCT.search(re.sub(r"//[^\n]*", "", text))
    if body is None:
        raise TableError("no struct system_call_table")
    found = []
    for statement in filter(str.strip, body["body"].split(";")):
        entry = _ENTRY.fullmatch(statement.strip() + ";")
        if entry is None:
            raise TableError(f"an entry that is not decltype(&::NAME) NAME: {statement.strip()!r}")
        if entry["function"] != entry["entry"]:
            raise TableError(f"entry {entry['entry']} holds another function, {entry['function']}")
        found.append(entry["entry"])
    if not found:
        raise TableError("the table has no entry")
    return found


def header_entries():
    return entries(HEADER.read_text(encoding="utf-8"))


def undefined_symbols(nm_output):
    """The undefined symbols of `nm -u` output (one object, or an archive's
    members: their union)."""
    return symbols.undefined(symbols.parse(nm_output))


def defined_symbols(nm_output):
    """The external symbols `nm -g --defined-only` lists."""
    return symbols.defined(symbols.parse(nm_output))


def nm(tool, *arguments):
    try:
        return symbols.nm(tool, *arguments)
    except symbols.SymbolError as error:
        raise TableError(str(error)) from None
