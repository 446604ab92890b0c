"""Files' attributes as a Windows user sees them: wine's own attrib command,
run in the prefix. It prints a line for each file, its attribute letters in
fixed columns (A archive, S system, H hidden, R read-only, ...) and then its
path, or "<what>: File Not Found":

    A   HR       C:\\cases\\ro\\LIB\\r.dcu

Its output is written to a file, never a pipe: the first program run in a
fresh prefix starts wine's services, which would hold a pipe open."""

import re
from dataclasses import dataclass

_LINE = re.compile(rb"^(?P<letters>[A-Z ]+?) +(?P<path>[A-Za-z]:\\[^\r\n]*?)\r?$", re.M)
_NOT_FOUND = re.compile(rb": File Not Found\r?$", re.M)


@dataclass(frozen=True)
class Attributes:
    path: bytes  # as attrib printed it (names outside its code page show as '?')
    letters: frozenset  # e.g. {"A", "H", "R"}

    @property
    def hidden(self):
        return "H" in self.letters

    @property
    def read_only(self):
        return "R" in self.letters


def parse(output):
    """attrib's lines (bytes) as Attributes; None when it found nothing."""
    if _NOT_FOUND.search(output):
        return None
    return [
        Attributes(m["path"], frozenset(m["letters"].decode().replace(" ", "")))
        for m in _LINE.finditer(output)
    ]


def shown(prefix, windows_path):
    """What attrib shows for windows_path (a file, or a pattern) in prefix:
    a list of Attributes, None when nothing matched, or a problem text when
    attrib did not run."""
    result = prefix.run("cmd", prefix.drive_c, ["/c", "attrib", windows_path], debug="-all", timeout=30)
    if result.exit_code != 0:
        return f"attrib {windows_path}: {result.describe()}: {result.log[-300:]!r}"
    return parse(result.log)
