"""Where things are: the checkout, the builds, the artefacts of failed tests."""

import functools
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / "build"
ARTIFACTS = BUILD / "windows-tests"


@functools.cache
def program_message(name):
    """One of the program's message texts (success_message,
    failure_message), read from where the program itself has it."""
    text = (ROOT / "src/install/installer.h").read_text(encoding="utf-8")
    found = re.search(r'^inline constexpr char %s\[\] = "(.*)";$' % re.escape(name), text, re.M)
    if not found:
        raise LookupError(f"{name} not found in src/install/installer.h")
    return found.group(1)


def safe_name(text):
    """A test's id as a folder name."""
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", text).strip("_")[:120] or "test"


