"""relay.parse on traces recorded from the Unicode-name leg's runs (trimmed,
in tests/windows/data/relay/): a box's title comes back as the exact bytes the
program passed, multi-byte characters of code page 932 and UTF-8 among them,
with the window procedures' Call/Ret lines between the box's call and its
return taken for neither."""

from pathlib import Path

import pytest

from harness import relay

DATA = Path(__file__).parent / "data" / "relay"

# trace, title bytes, kind, answer
CASES = [
    # Shift JIS: a lead byte followed by an ASCII-looking trail byte
    # ("\x83C", "\x96{") must stay two bytes.
    ("win32-cp932-title.log", "aインストーラー日本語のプログラ".encode("cp932"), "success", 0xFFFFFFFF),
    ("win32-utf8-title.log", ("a" + "😀" * 7).encode("utf-8"), "success", 0xFFFFFFFF),
    ("win32-failure-without-utf8.log", b"quarnel-install-without-utf8.exe", "failure", 0xFFFFFFFF),
]


@pytest.mark.parametrize("trace,title,kind,answer", CASES, ids=[c[0] for c in CASES])
def test_recorded_box(trace, title, kind, answer):
    boxes = relay.parse((DATA / trace).read_bytes())
    assert len(boxes) == 1
    box = boxes[0]
    assert box.title_bytes == title
    assert box.kind == kind
    assert box.answer == answer
    assert box.buttons == ("OK",)


def test_box_without_its_return():
    """A run that ends inside the box (killed, or the trace cut short) leaves
    the box's answer unknown, and a window procedure's return is not taken
    for it."""
    lines = (DATA / "win32-cp932-title.log").read_bytes().splitlines(True)
    cut = b"".join(line for line in lines if b"Ret  user32.MessageBoxA" not in line)
    boxes = relay.parse(cut)
    assert [b.title_bytes for b in boxes] == ["aインストーラー日本語のプログラ".encode("cp932")]
    assert boxes[0].answer is None
