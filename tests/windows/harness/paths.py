"""Where things are: the checkout, the builds, the artefacts of failed tests."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / "build"
ARTIFACTS = BUILD / "windows-tests"


def safe_name(text):
    """A test's id as a folder name."""
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", text).strip("_")[:120] or "test"


