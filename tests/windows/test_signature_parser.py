"""osslsigncode verify's verdict (harness/signature.py), on its output
recorded from a release (data/osslsigncode/): a signature accepted against
its own certificate; refused against another one (the file intact, the
chain untrusted); refused after one byte of the file changed (the digests
differ); and refusals for neither reason (no signature, no CA file)."""

import pytest

from harness import paths, signature

DATA = paths.ROOT / "tests/windows/data/osslsigncode"


@pytest.mark.parametrize(
    "name,exit_code,reason,detail",
    [
        ("accepted", 0, signature.ACCEPTED, ""),
        ("other-certificate", 1, signature.UNTRUSTED, "self-signed certificate"),
        (
            "byte-changed",
            1,
            signature.DIGEST_MISMATCH,
            "signed 5B1A062FE209F0AE5DE48FDD1C389ED926097646B09A48D84E8D507CC8927011, "
            "file 90F1E226CEAFBA8AADC70E3F6ED8B7C24B2F95D58E6D8589FAB270EC57833592",
        ),
        ("unsigned", 1, signature.OTHER, "exit 1: Calculated PE checksum: 0001676F / Warning: invalid PE checksum / Failed"),
        ("no-ca-file", 255, signature.OTHER, None),
    ],
)
def test_recorded_verdicts(name, exit_code, reason, detail):
    verdict = signature.parse((DATA / f"{name}.txt").read_text(), exit_code)
    assert verdict.reason == reason
    if detail is not None:
        assert verdict.detail == detail
    assert verdict.accepted == (reason == signature.ACCEPTED)


def test_an_accepting_text_with_a_failing_exit_is_not_accepted():
    text = (DATA / "accepted.txt").read_text()
    assert signature.parse(text, 1).reason == signature.OTHER
    # Nor a chain error alone, with digests that differ: the file changed.
    changed = text.replace("Calculated message digest : 5B1A", "Calculated message digest : 6B1A")
    assert signature.parse(changed, 0).reason == signature.DIGEST_MISMATCH


def test_an_untrusted_chain_needs_the_file_intact():
    text = (DATA / "other-certificate.txt").read_text()
    # Without the digests the file's state is unknown: no reason given.
    without = "\n".join(line for line in text.splitlines() if "message digest" not in line)
    assert signature.parse(without, 1).reason == signature.OTHER
