"""The tests' own constants, each written once.

What the program promises (its texts, the x87 words, the pattern and the
folder, the temporary's name, the title's bound, the boxes' styles, the
buffers behind README's limits, the waits for held files) and the texts of
its own the failure box shows come from tests/contract.json, which the
C++ tests read too (as test_contract.h); never from the program's sources,
so that a build that breaks a promise fails the tests that check it. Then
what the legs share: the variants they build, the temporary's name, the
slack a run under wine is given."""

import json
import re

from . import paths
from .variants import Variant


def _contract():
    """tests/contract.json, a "0x..." text read as the number it is."""
    values = json.loads((paths.ROOT / "tests" / "contract.json").read_text(encoding="utf-8"))
    return {
        key: int(value, 16) if isinstance(value, str) and re.fullmatch(r"0x[0-9A-F]+", value) else value
        for key, value in values.items()
        if not key.startswith("about")
    }


CONTRACT = _contract()

# ------------------------------------------------------------------ the promises

SUCCESS_TEXT = CONTRACT["success_text"]
FAILURE_TEXT = CONTRACT["failure_text"]  # the failure box's first line
UNITS_NAMED = CONTRACT["units_named"]  # then "and N more."
UNIT_PATTERN = CONTRACT["unit_pattern"]
LIB = CONTRACT["target_folder"]
TITLE_BYTES = CONTRACT["title_bytes"]
EMPTY_TITLE = CONTRACT["empty_title"]
SUCCESS_BOX_STYLE = CONTRACT["success_box_style"]  # MB_OK, no icon
FAILURE_BOX_STYLE = CONTRACT["failure_box_style"]  # a warning, Retry (the default) and Cancel
SUCCESS_EXIT = CONTRACT["success_exit_code"]
FAILURE_EXIT = CONTRACT["failure_exit_code"]
STARTUP_CONTROL_WORD = CONTRACT["startup_control"]
STARTUP_CONTROL_WORD_READ_BACK = CONTRACT["startup_control_read_back"]  # bit 6 reads back as 1
BOX_CONTROL_WORD = CONTRACT["box_control"]  # inside MessageBoxA
WORKING_FOLDER_REQUEST = CONTRACT["working_folder_request"]
LONGEST_WORKING_FOLDER = CONTRACT["longest_working_folder"]
LONGEST_UNIT_PATH = CONTRACT["longest_unit_path"]  # a unit's path in LIB
FIND_RECORD_NAME_BYTES = CONTRACT["find_record_name_bytes"]  # the search's record: 260 bytes, less the zero
FIRST_WAIT = CONTRACT["first_wait_ms"] / 1000
LONGEST_WAIT = CONTRACT["longest_wait_ms"] / 1000
BUDGET = CONTRACT["wait_budget_ms"] / 1000  # the waits for held files, per pass of the move

# ------------------------------------------------------------------ the failure box's own texts

# The problems of the whole run, each followed by ": " and the system's
# reason (but the Windows folder's, which has none).
WORKING_FOLDER_UNREADABLE = CONTRACT["problem_working_folder_unreadable"]
WORKING_FOLDER_TOO_LONG = CONTRACT["problem_working_folder_too_long"]  # N: the longest working folder
WINDOWS_FOLDER_REFUSAL = CONTRACT["problem_windows_folder"]
LIB_NOT_MADE = CONTRACT["problem_target_folder"]
WORKING_FOLDER_NOT_REENTERED = CONTRACT["problem_working_folder_not_reentered"]
SEARCH_NOT_STARTED = CONTRACT["problem_search_not_started"]
SEARCH_BROKE_OFF = CONTRACT["problem_search_broke_off"]
# The reasons the program gives itself for a unit it left out.
CASE_TWIN_REASON = CONTRACT["reason_case_twin"]
CASE_TWIN_OTHER = CONTRACT["case_twin_other"]  # between the reason and the installed unit's name
COPY_NOT_IN_PLACE_REASON = CONTRACT["reason_copy_not_in_place"]
CUT_MARK = CONTRACT["cut_mark"]  # after a name cut to what the find record held
UNITS_NOT_NAMED = CONTRACT["units_not_named"]  # N: how many


def with_number(text, number):
    """One of the texts above with its N given."""
    return text.replace("N", str(number), 1)

# ------------------------------------------------------------------ the legs' own

# What a run under wine takes beyond the program's own waits: wine's start,
# the box, its answer.
SLACK = 3.0
# A box after no wait at all: wine's start and the copies.
AT_ONCE = 3.0

# A process number nobody has: a multiple of 4, as wine's are, far above any
# wine gives. The temporaries the legs plant for an ended process carry it.
ENDED_PROCESS = 4194300

# The copy's temporary in the folder it copies into:
# LIB/.quarnel-<pid>-<n>-<r>.partial, the process number and the copy's
# counter in decimal, and 16 hexadecimal digits from the system's random
# source, so that nobody can plant something under the next name.
_HEAD, _TAIL = CONTRACT["temporary_head"], CONTRACT["temporary_tail"]
RANDOM_DIGITS = CONTRACT["temporary_random_digits"]
TEMPORARY_GLOB = f"{_HEAD}*{_TAIL}"
TEMPORARY = re.compile(
    re.escape(_HEAD) + rf"(?P<pid>\d+)-(?P<n>\d+)-(?P<r>[0-9a-f]{{{RANDOM_DIGITS}}})" + re.escape(_TAIL)
)
# What the legs look for when they ask whether anything of a temporary is
# left: any name of the copy's own prefix, whatever follows it.
TEMPORARY_PREFIX = _HEAD
# A random part for names the legs plant.
SAMPLE_RANDOM = ("0123456789abcdef" * 4)[:RANDOM_DIGITS]


def is_temporary(name):
    """Whether name (a file name, no folder) is one of the copy's temporaries."""
    return TEMPORARY.fullmatch(name) is not None


def temporary_pid(name):
    """The process number in a temporary's name (a path may lead to it), or
    None when the name is no temporary."""
    found = TEMPORARY.fullmatch(re.split(r"[\\/]", name)[-1])
    return int(found["pid"]) if found else None


def temporary_name(pid, n, r=SAMPLE_RANDOM):
    """A temporary's name; pid, n and r as they are to stand in it (a leg
    may give a malformed one on purpose)."""
    return f"{_HEAD}{pid}-{n}-{r}{_TAIL}"


def old_temporary_name(pid, n):
    """A name of the form temporaries had before they took a random part: no
    temporary of the copy's any more, so nothing it may touch."""
    return f"{_HEAD}{pid}-{n}{_TAIL}"


# ------------------------------------------------------------------ the builds

# The controls, each the program with one known fault; a leg gives each the
# fault it must find there (Variant.faulty).
PLAIN_COPY = Variant("plain-copy", "quarnel-install-plaincopy")  # CopyFileA straight into the unit's name
CALL_FAULTS = Variant("call-faults", "quarnel-install-callfaults")  # the call table's calls logged, failed on request
UNDEFENDED = Variant("undefended", "quarnel-install-undefended")  # no defence against planted DLLs
WITHOUT_UTF8 = Variant("without-utf8", "quarnel-install-without-utf8")  # the manifest without the UTF-8 code page
