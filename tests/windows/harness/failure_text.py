"""The failure box's text, read for what it tells the user: the failure
message on its first line, then the problems of the whole run and the units
left out, each with the system's reason, and how many more there were.

    Quarnel installation failed: some files could not be moved to LIB.

    LIB could not be made or entered: Directory name invalid
    b.dcu: Sharing violation
    and 20 more.

Only the structure is relied on, not the wording: a unit is named when a
detail line starts with its name (as itself, or with its control bytes,
0x7F and backslashes written \\xNN) followed by a separator and a reason of at
least one word; "N more" anywhere in the details is the count of the rest.
Texts are bytes in the program's code page (UTF-8 under its manifest).
failure_box_problems() checks a failure box as seen on the screen against
the units a run left out and installed.
"""

import re
from dataclasses import dataclass

from . import constants

_MORE = re.compile(rb"\b(\d+)\s+more\b")
_WORD = re.compile(rb"[A-Za-z\x80-\xff]{2,}")


@dataclass
class FailureText:
    header: bytes  # the first line
    details: bytes  # everything after it
    more: int | None  # "and N more": the units left out but not named

    @property
    def lines(self):
        return [line for line in self.details.split(b"\n") if line.strip()]


def parse(text):
    """A failure box's text (bytes), or None when it is not one: its first
    line must be the program's failure message."""
    header, _, details = text.partition(b"\n")
    if header != constants.FAILURE_TEXT.encode():
        return None
    counts = _MORE.findall(details)
    return FailureText(header, details, int(counts[-1]) if len(counts) == 1 else None)


def shown_forms(name):
    """How a name (bytes) may stand in the text: as itself, or escaped."""
    if not re.search(rb"[\x00-\x1f\x7f\\]", name):
        return [name]

    def escaped(hex_format):
        return re.sub(rb"[\x00-\x1f\x7f\\]", lambda m: b"\\x" + (hex_format % m.group()[0]).encode(), name)

    return [name, escaped("%02X"), escaped("%02x")]


def reason_for(report, name):
    """The reason given for the unit name (bytes), or None when no detail
    line names it with one."""
    for form in shown_forms(name):
        pattern = rb"(?:^|\n)" + re.escape(form) + rb"[ \t]*[:\-][ \t]*(?P<reason>[^\n]*)"
        for found in re.finditer(pattern, report.details):
            if _WORD.search(found["reason"]):
                return found["reason"]
    return None


def named(report, names):
    """The names (bytes) of names that the text names with a reason."""
    return [name for name in names if reason_for(report, name) is not None]


def failure_box_problems(seen, left_out, installed):
    """The box as seen on the screen (beside.Seen, or None) is the failure
    box, a warning with Retry (the default) and Cancel, whose text names each
    of left_out (bytes) with a reason and none of installed; the relay's text
    is the start of the screen's. Returns the problems and the parsed text
    (None when there is none)."""
    if seen is None or seen.box is None:
        return ["no box was seen on the screen"], None
    box, text, problems = seen.box, seen.text, []
    if box.kind != "failure":
        return [f"{box.a_kind} ({box.text!r}), expected a failure box"], None
    if (box.buttons, box.icon, box.default_button) != (("Retry", "Cancel"), "warning", 0):
        problems.append(
            f"a box with {box.buttons}, icon {box.icon}, default button {box.default_button + 1}; "
            "expected a warning with Retry (the default) and Cancel"
        )
    if text is None:
        return problems + ["the failure box's text could not be read off the screen"], None
    if not text.startswith(box.text_bytes) or (not box.cut and text != box.text_bytes):
        problems.append(f"the screen shows {text!r}, the program passed {box.text_bytes!r}")
    report = parse(text)
    if report is None:
        return problems + [f"not a failure text: {text!r}"], None
    for name in left_out:
        if reason_for(report, name) is None:
            problems.append(f"the failure box does not name {name!r} with a reason: {text!r}")
    for name in named(report, installed):
        problems.append(f"the failure box names {name!r}, which was installed")
    return problems, report
