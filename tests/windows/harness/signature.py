"""What `osslsigncode verify -in EXE -CAfile CA.pem` says of a signature
(osslsigncode 2.x): whether it accepted it, and when not, why. A refusal
counts only for its reason: the file's digest no longer matching the one
signed ("Calculated message digest : ... MISMATCH!!!"), or the signer's
certificate chain not trusted with the file itself intact (the digests
agree, and the chain's verification names an error). Any other failure (no
signature found, no CA file, the tool breaking) is neither."""

import re
import subprocess
from dataclasses import dataclass

ACCEPTED = "accepted"
DIGEST_MISMATCH = "the file's digest is not the one signed"
UNTRUSTED = "the signer's certificate is not trusted by the CA file"
OTHER = "refused for another reason"

_DIGEST = re.compile(r"^(Current|Calculated) message digest\s*:\s*([0-9A-Fa-f]+)\b(.*)$", re.M)
_CHAIN_ERROR = re.compile(r"^\s*Error: (.+)$", re.M)


@dataclass(frozen=True)
class Verdict:
    reason: str  # one of ACCEPTED, DIGEST_MISMATCH, UNTRUSTED, OTHER
    detail: str  # the words of the output that decided it

    @property
    def accepted(self):
        return self.reason == ACCEPTED

    def __str__(self):
        return f"{self.reason} ({self.detail})" if self.detail else self.reason


def parse(output, exit_code):
    """The Verdict of osslsigncode verify's output (standard output and
    error) and exit code."""
    digests = {}
    mismatch = False
    for kind, value, rest in _DIGEST.findall(output):
        digests.setdefault(kind, value.upper())
        mismatch = mismatch or "MISMATCH" in rest
    both = len(digests) == 2
    same = both and digests["Current"] == digests["Calculated"] and not mismatch
    verified = re.search(r"^Signature verification: (\w+)", output, re.M)
    verified = verified.group(1) if verified else None
    if exit_code == 0 and verified == "ok" and same:
        return Verdict(ACCEPTED, "")
    if both and not same:
        return Verdict(DIGEST_MISMATCH, f"signed {digests['Current']}, file {digests['Calculated']}")
    chain = _CHAIN_ERROR.search(output)
    if same and verified == "failed" and chain:
        return Verdict(UNTRUSTED, chain.group(1).strip())
    tail = " / ".join(line.strip() for line in output.strip().splitlines()[-3:])
    return Verdict(OTHER, f"exit {exit_code}: {tail}")


def verify(exe, ca_file):
    """(Verdict, the output) of osslsigncode verify on exe against ca_file."""
    done = subprocess.run(
        ["osslsigncode", "verify", "-in", str(exe), "-CAfile", str(ca_file)], capture_output=True, text=True
    )
    output = done.stdout + done.stderr
    return parse(output, done.returncode), output
