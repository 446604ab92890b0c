"""Message boxes as wine's relay trace logs them.

With RelayInclude set to user32.MessageBoxA (see Prefix.create), a program
started with WINEDEBUG=+relay logs each call of MessageBoxA, and only that:

    0024:Call user32.MessageBoxA(00000000,00405000 "text",0061fd9f "title",00000030) ret=00401234
    0024:Ret  user32.MessageBoxA() retval=00000001 ret=00401234

Wine escapes the strings' bytes (\\n, \\t, \\", \\\\, \\xNN); parse() undoes
that, so a box's title and text are the bytes the program passed, up to
the 300 characters of a string wine writes (Box.cut says when it cut one). This
works with or without a display: without one the call returns at once
(wine 8 returns -1 then).
"""

import re
from dataclasses import dataclass, field

from . import constants

# uType: the buttons and the icon (winuser.h).
BUTTONS = {
    0x0: ("OK",),
    0x1: ("OK", "Cancel"),
    0x2: ("Abort", "Retry", "Ignore"),
    0x3: ("Yes", "No", "Cancel"),
    0x4: ("Yes", "No"),
    0x5: ("Retry", "Cancel"),
    0x6: ("Cancel", "Try Again", "Continue"),
}
ICONS = {0x00: None, 0x10: "error", 0x20: "question", 0x30: "warning", 0x40: "information"}
ANSWERS = {1: "OK", 2: "Cancel", 3: "Abort", 4: "Retry", 5: "Ignore", 6: "Yes", 7: "No"}

# Wine writes at most 300 characters of a string, then the closing quote
# and "...".
_CALL = re.compile(
    rb"Call user32\.MessageBoxA\((?P<owner>[0-9a-fA-F]+),"
    rb"[0-9a-fA-F]+ \"(?P<text>(?:[^\"\\]|\\.)*)\"(?P<text_cut>\.\.\.)?,"
    rb"[0-9a-fA-F]+ \"(?P<title>(?:[^\"\\]|\\.)*)\"(?P<title_cut>\.\.\.)?,"
    rb"(?P<type>[0-9a-fA-F]+)\)"
)
_RET = re.compile(rb"Ret  user32\.MessageBoxA\(\) retval=(?P<value>[0-9a-fA-F]+)")
_ESCAPES = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("0"): b"\0"}


def unescape(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == ord("\\") and i + 1 < len(raw):
            n = raw[i + 1]
            if n == ord("x") and re.fullmatch(rb"[0-9a-fA-F]{2}", raw[i + 2 : i + 4]):
                out.append(int(raw[i + 2 : i + 4], 16))
                i += 4
                continue
            out += _ESCAPES.get(n, bytes([n]))
            i += 2
            continue
        out.append(c)
        i += 1
    return bytes(out)


@dataclass
class Box:
    """One MessageBoxA call: what the program passed, and what it got back
    (None when the trace ends before the call returned)."""

    title_bytes: bytes
    text_bytes: bytes
    type: int
    owner: int = 0
    answer: int | None = None
    raw: bytes = field(default=b"", repr=False)
    cut: bool = False  # the trace holds only the first 300 characters of the text or title

    @property
    def title(self):
        return self.title_bytes.decode("utf-8", "replace")

    @property
    def text(self):
        return self.text_bytes.decode("utf-8", "replace")

    @property
    def buttons(self):
        return BUTTONS.get(self.type & 0xF, ("?",))

    @property
    def icon(self):
        return ICONS.get(self.type & 0xF0, "?")

    @property
    def default_button(self):
        return (self.type >> 8) & 0xF  # 0: the first

    @property
    def kind(self):
        """success, failure, or other: the program's two messages, by their
        text (a failure report begins with the failure message)."""
        if self.text == constants.SUCCESS_TEXT:
            return "success"
        if self.text.startswith(constants.FAILURE_TEXT):
            return "failure"
        return "other"

    @property
    def a_kind(self):
        """The kind with its article: "a success box", "a failure box", or
        "a box of neither kind"."""
        return "a box of neither kind" if self.kind == "other" else f"a {self.kind} box"

    def describe(self):
        return f"{self.kind} box [{self.title}] {self.text!r} type {self.type:#x}"


def parse(log_bytes):
    """Every MessageBoxA call in a relay log, in order, with its answer."""
    boxes = []
    for line in log_bytes.splitlines():
        call = _CALL.search(line)
        if call:
            boxes.append(
                Box(
                    title_bytes=unescape(call["title"]),
                    text_bytes=unescape(call["text"]),
                    type=int(call["type"], 16),
                    owner=int(call["owner"], 16),
                    raw=line,
                    cut=bool(call["text_cut"] or call["title_cut"]),
                )
            )
            continue
        ret = _RET.search(line)
        if ret and boxes and boxes[-1].answer is None:
            boxes[-1].answer = int(ret["value"], 16)
    return boxes
