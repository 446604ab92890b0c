"""The failure box's text as the wine legs read it (harness/failure_text.py),
on a text read off the screen from a real run (box_text.exe: LIB a file, 22
units, among them names with control characters and `%s%n%1!s!.dcu`), and
wine's relay trace of the same box, which wine cut (harness/relay.py)."""

from pathlib import Path

import pytest

from harness import failure_text, relay
from harness.constants import FAILURE_TEXT, LIB, SUCCESS_TEXT

DATA = Path(__file__).parent / "data"
RECORDED = (DATA / "failure_text" / "win32-lib-is-a-file.txt").read_bytes()
HEADER = FAILURE_TEXT.encode()


def test_the_recorded_text_counts_the_units_it_does_not_name():
    report = failure_text.parse(RECORDED)
    assert report.header == HEADER
    assert report.more == 12
    assert len(report.lines) == 12  # the whole run's problem, ten units, the count


@pytest.mark.parametrize(
    "name,reason",
    [
        (b"%s%n%1!s!.dcu", b"Path not found"),  # as itself
        (b"\x01ctl\x1f.dcu", b"Invalid name"),  # written \x01ctl\x1F.dcu
        (b"line\nbreak.dcu", b"Invalid name"),  # written line\x0Abreak.dcu
        (b"del\x7f.dcu", b"Path not found"),
        (b"unit02-" + b"x" * 60 + b".dcu", b"Path not found"),
        (b"unit03-" + b"x" * 60 + b".dcu", None),  # among the 12 more
        (LIB.encode(), None),  # a problem of the whole run, no unit
        (b"ctl.dcu", None),  # a name's end is not the name
    ],
)
def test_units_named_in_the_recorded_text_with_their_reasons(name, reason):
    assert failure_text.reason_for(failure_text.parse(RECORDED), name) == reason


@pytest.mark.parametrize(
    "details,name,named",
    [
        (b"a.dcu: Sharing violation", b"a.dcu", True),
        (b"a.dcu:", b"a.dcu", False),  # no reason
        (b"a.dcu: 5", b"a.dcu", False),  # no word
        (b"aa.dcu: Sharing violation", b"a.dcu", False),
        (b"b.dcu: a.dcu: Sharing violation", b"a.dcu", False),
        (b"x\\x09y.dcu: Invalid name", b"x\ty.dcu", True),
        (b"x\\x09y.dcu - Invalid name", b"x\ty.dcu", True),
        (b"x\ty.dcu: Invalid name", b"x\ty.dcu", True),  # as itself
        (b"x\\ty.dcu: Invalid name", b"x\ty.dcu", False),  # neither
        ("日本.dcu: Sharing violation".encode(), "日本.dcu".encode(), True),
        ("日本.dcu: Sharing violation".encode("cp932"), "日本.dcu".encode(), False),
    ],
)
def test_a_unit_is_named_by_a_line_that_starts_with_it_and_gives_a_reason(details, name, named):
    report = failure_text.parse(HEADER + b"\n\n" + details)
    assert (failure_text.reason_for(report, name) is not None) == named


@pytest.mark.parametrize(
    "details,more",
    [(b"a.dcu: x y\nand 20 more.", 20), (b"a.dcu: x y", None), (b"and 1 more.\nand 2 more.", None)],
)
def test_the_count_of_the_rest_is_read_once(details, more):
    assert failure_text.parse(HEADER + b"\n\n" + details).more == more


@pytest.mark.parametrize("text", [SUCCESS_TEXT.encode(), HEADER + b" and more", b""])
def test_other_texts_are_not_failure_texts(text):
    assert failure_text.parse(text) is None


def test_a_cut_relay_trace_gives_the_start_of_the_text_on_the_screen():
    (box,) = relay.parse((DATA / "relay" / "win32-failure-cut-names.log").read_bytes())
    assert (box.kind, box.cut, box.title) == ("failure", True, "quarnel-install.exe")
    assert (box.buttons, box.icon) == (("Retry", "Cancel"), "warning")
    assert len(box.text_bytes) < len(RECORDED) and RECORDED.startswith(box.text_bytes)
