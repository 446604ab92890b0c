"""Every system call of the Windows side failing, under the 32-bit wine.

The call-fault variant (quarnel-install-callfaults.exe) is the program with a
stand-in in every entry of the Windows side's call table
(tests/windows/call_faults.cpp): it logs each call, with the paths it was
given or the path its handle was opened on (harness/calllog.py), and makes
the calls a plan names fail with the error given, as the system would.

For each library folder (harness/call_sweep.py says which) a clean run logs
the calls; then each logged call fails in turn, once per error the system
gives for it (ERRORS), each run on a fresh copy of the folder and followed
by a run of the product; then each pair in which the second failure hits the
clean-up of the first (removing the temporary through its handle).
After every run:
- no unit is lost: each is whole in the folder or whole in LIB, and nothing
  but a whole unit stands under a unit's name;
- no temporary of the run is left unless a planned failure hit its own
  removal (the next run removes it); a temporary of an ended process may
  stay only unchanged, one of a running process always stays unchanged;
- an old copy in LIB is intact unless replaced whole; a read-only one is
  never replaced and stays read-only;
- exit 0 and the success box only when every unit is whole in LIB; exit 1
  and the failure box only when one is not, or one was kept that could go;
- a failed call that concerns a unit's copy (its paths, its temporary, or
  a handle opened on them, but for closing a handle only read from) leaves
  that unit whole in the folder, and the run reports failure: exit 1 and
  the failure box; unless the log shows the unit copied again whole after
  it (into a temporary, flushed, moved onto its name).
The product's run after it installs every unit it can, reports failure only
for what it cannot take, and leaves no temporary of its own; it sweeps the
ended process's temporary.

Coverage: after the sweep every entry of the call table (read from
system_calls.h) must have failed at least once, but those on the list of
calls that never fail (NEVER_FAIL); a logged call that is neither in ERRORS
nor on that list fails the leg, and so does a name on either list that the
table does not have. That nothing calls the system past the table is
test_call_table's."""

import pytest

from harness import calltable, checks, constants
from harness.call_sweep import FOLDERS, Sweeper, SweepError, calls_of, publish


# The errors each call fails with: what the system gives for it when a disk
# is full, access is denied, another process holds the file, a path is too
# long, a name cannot be converted, a handle is refused, a file system cannot
# tell a file's identity. No call that asks whether a file exists is told
# that an existing one is missing: that would be another file system, not a
# call that fails.
ERRORS = {
    "CreateFileW": (32, 5),
    "ReadFile": (33, 5),  # ERROR_LOCK_VIOLATION
    "WriteFile": (112,),  # ERROR_DISK_FULL (a part written)
    # FileBasicInfo, FileRenameInfo, FileDispositionInfo
    "SetFileInformationByHandle": (5, 32),
    "GetFileInformationByHandleEx": (1,),
    "NtQueryInformationFile": (1,),  # a file system that cannot tell a file's number
    "NtQueryObject": (1,),  # a file system that cannot tell a file's name
    "ProcessPrng": (8,),  # ERROR_NOT_ENOUGH_MEMORY
    "GetFileAttributesW": (5,),
    "GetFileAttributesExW": (32,),
    "FindFirstFileW": (5,),
    "FindNextFileW": (5,),
    "FindClose": (6,),  # ERROR_INVALID_HANDLE
    "OpenProcess": (5,),
    "WaitForSingleObject": (6,),
    "CloseHandle": (6,),
    "GetFileInformationByHandle": (1,),  # ERROR_INVALID_FUNCTION
    "FlushFileBuffers": (112, 5),
    "GetFullPathNameW": (206,),  # ERROR_FILENAME_EXCED_RANGE
    "MultiByteToWideChar": (1113,),  # ERROR_NO_UNICODE_TRANSLATION
    "GetTokenInformation": (127,),  # ERROR_PROC_NOT_FOUND: a Windows without it in kernelbase.dll
    "SetProcessMitigationPolicy": (87,),  # ERROR_INVALID_PARAMETER: a Windows without the policy
}
# Table entries the system never fails: they have no failure to report
# (the clock, the pause between tries, the last error itself).
NEVER_FAIL = {"AreFileApisANSI", "GetCurrentProcessId", "GetLastError", "GetTickCount64", "SetLastError", "Sleep"}
# The error a clean-up call fails with in a pair.
CLEANUP_ERROR = {"SetFileInformationByHandle": 5}


@pytest.fixture(scope="module")
def _sweeper(tmp_path_factory):
    return Sweeper(tmp_path_factory.mktemp("call-failures"), ERRORS, CLEANUP_ERROR)


@pytest.fixture
def sweeper(_sweeper, wine_prefix, product_exe, build):
    prefix = wine_prefix("win32", display=False)
    try:
        _sweeper.set_up(prefix, build(constants.CALL_FAULTS.target), product_exe, build("quarnel-live-process"))
    except SweepError as error:
        checks.fail_setup(str(error))
    return _sweeper


# The main folder's sweep is the longest of the suite: it runs on a worker of
# its own, beside the others', and hands what it logged and failed to the
# coverage check through a file.
SWEEPS = [
    pytest.param(folder, marks=pytest.mark.xdist_group("test_call_failures-main")) if folder == "main" else folder
    for folder in FOLDERS
]


@pytest.mark.parametrize("folder", SWEEPS)
def test_each_call_failing(sweeper, folder):
    outcome = sweeper.sweep(folder)
    publish(folder, outcome)
    print(f"{folder}: {outcome.runs} runs, {outcome.seconds:.1f} s")
    checks.judge(checks.product(), outcome.problems)


def test_every_table_entry_is_failed(sweeper):
    entries = calltable.header_entries()
    calls = [calls_of(sweeper, folder, wait=240) for folder in FOLDERS]
    logged = set().union(*(c[0] for c in calls))
    failed = set().union(*(c[1] for c in calls))
    checks.judge(checks.product(), coverage_problems(entries, logged, failed))


def coverage_problems(entries, logged, failed):
    problems = []
    for entry in entries:
        if entry in NEVER_FAIL:
            continue
        if entry not in ERRORS:
            problems.append(f"{entry}: a table entry with no error to fail it with")
        elif entry not in failed:
            problems.append(f"{entry} was never failed: the sweep does not reach it")
    for name in sorted(logged - set(ERRORS) - NEVER_FAIL):
        problems.append(f"{name}: logged, but neither failed nor among the calls that never fail")
    for name in sorted((set(ERRORS) | NEVER_FAIL) - set(entries)):
        problems.append(f"{name}: listed here, but not in the table")
    return problems
