"""harness/attributes.py on wine's attrib output, recorded: LIB after the
product installed a read-only unit (today's build: hidden and read-only),
beside a hidden dot file, plain units and a name outside the console's code
page; and attrib finding nothing."""

from pathlib import Path

from harness import attributes

DATA = Path(__file__).parent / "data"


def test_letters_and_paths():
    found = attributes.parse((DATA / "attrib-lib.txt").read_bytes())
    assert [(a.path, "".join(sorted(a.letters))) for a in found] == [
        (rb"C:\cases\ro\LIB\.dot", "AH"),
        (rb"C:\cases\ro\LIB\plain.dcu", "A"),
        (rb"C:\cases\ro\LIB\r.dcu", "AHR"),
        (rb"C:\cases\ro\LIB\sp ace.dcu", "A"),
        (rb"C:\cases\ro\LIB\??.dcu", "A"),
    ]
    assert [a.hidden for a in found] == [True, False, True, False, False]
    assert [a.read_only for a in found] == [False, False, True, False, False]


def test_nothing_found():
    assert attributes.parse((DATA / "attrib-not-found.txt").read_bytes()) is None
    assert attributes.parse(b"") == []
