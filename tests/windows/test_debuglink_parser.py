"""Reading a .gnu_debuglink section (harness/pe_file.parse_debuglink), on
the section recorded from a release (data/gnu_debuglink.bin) and on broken
copies of it."""

import pytest

from harness import paths
from harness.pe_file import parse_debuglink

RECORDED = (paths.ROOT / "tests/windows/data/gnu_debuglink.bin").read_bytes()


@pytest.mark.parametrize(
    "data,expected",
    [
        (RECORDED, ("quarnel-install.exe.debug", 0xEA55DE75)),
        # A name whose zero byte ends at a multiple of 4: no padding.
        (b"abc\0" + bytes.fromhex("78563412"), ("abc", 0x12345678)),
        (b"abcd\0\0\0\0" + bytes.fromhex("01000000"), ("abcd", 1)),
        (RECORDED[:-1], None),  # the CRC cut short
        (RECORDED[:25], None),  # no zero byte after the name
        (b"\0\0\0\0" + RECORDED[-4:], None),  # no name
        (RECORDED[:26] + b"x\0" + RECORDED[-4:], None),  # padding that is not zeros
    ],
    ids=["recorded", "no-padding", "padded", "short-crc", "no-end", "no-name", "bad-padding"],
)
def test_parse_debuglink(data, expected):
    assert parse_debuglink(data) == expected
