"""The relay-trace parser (harness/relay.py) on traces recorded from the
product under both wines, and on lines that exercise wine's escapes."""

from pathlib import Path

import pytest

from harness import relay

DATA = Path(__file__).parent / "data" / "relay"


def test_a_success_box_under_the_32_bit_wine():
    (box,) = relay.parse((DATA / "win32-success.log").read_bytes())
    assert (box.title, box.kind, box.buttons, box.icon, box.answer) == ("file.txt", "success", ("OK",), None, 1)


def test_a_failure_box_under_wine64_with_its_64_bit_pointers():
    (box,) = relay.parse((DATA / "win64-failure.log").read_bytes())
    assert (box.title, box.kind, box.type) == ("quarnel-install.exe", "failure", 0)


def test_escaped_bytes_come_back_as_the_program_passed_them():
    # Recorded with the argument C:\d\q"x<BEL>é<TAB>z: wine quotes it with \",
    # so the title starts after that backslash.
    (box,) = relay.parse((DATA / "win32-escaped.log").read_bytes())
    assert box.title_bytes == b'"x\x07\xc3\xa9\tz'
    assert box.answer == 0xFFFFFFFF  # no display: the box was never shown


@pytest.mark.parametrize(
    "type_,buttons,icon,default",
    [
        (0x00, ("OK",), None, 0),
        (0x35, ("Retry", "Cancel"), "warning", 0),
        (0x135, ("Retry", "Cancel"), "warning", 1),
        (0x10, ("OK",), "error", 0),
    ],
)
def test_the_type_names_buttons_icon_and_default(type_, buttons, icon, default):
    line = b'0024:Call user32.MessageBoxA(00000000,00405420 "t",0065fd9f "c",%08x) ret=00401aeb' % type_
    (box,) = relay.parse(line)
    assert (box.buttons, box.icon, box.default_button) == (buttons, icon, default)


def test_several_boxes_each_with_its_own_answer_and_a_last_one_unanswered():
    log = b"\n".join(
        [
            b'0024:Call user32.MessageBoxA(00000000,00405420 "a \\"quoted\\" \\\\ text",0065fd9f "t",00000035) ret=1',
            b"0024:Ret  user32.MessageBoxA() retval=00000004 ret=1",
            b'0024:Call user32.MessageBoxA(00000000,00405420 "b",0065fd9f "t",00000035) ret=1',
        ]
    )
    first, second = relay.parse(log)
    assert (first.text_bytes, first.answer, relay.ANSWERS[first.answer]) == (b'a "quoted" \\ text', 4, "Retry")
    assert (second.text, second.answer) == ("b", None)


def test_lines_that_are_not_a_call_are_ignored():
    log = b'0110:trace:relay:load_list L"RelayInclude" = L"user32.MessageBoxA"\nwine: something else\n'
    assert relay.parse(log) == []


def test_a_text_wine_cut_at_300_characters_is_still_a_box_and_says_so():
    # Recorded from the build without the UTF-8 code page: a failure box
    # naming units, Retry and Cancel with a warning icon, and no display.
    (box,) = relay.parse((DATA / "win32-failure-cut.log").read_bytes())
    assert (box.kind, box.buttons, box.icon, box.cut) == ("failure", ("Retry", "Cancel"), "warning", True)
    assert box.title == "quarnel-install-without-utf8.exe"
    assert b"\n\ne\xb4te\xb4.dcu: File not found\n" in box.text_bytes
