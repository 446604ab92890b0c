"""The call-log parser (harness/calllog.py) on logs recorded from the
call-fault variant under the 32-bit wine, one unit replacing an older copy
in LIB beside a temporary of an ended process (4000000) and one of a
running process (32): a clean run, the temporary's first write failing with
a full disk, and then also the removal of its temporary. And the table's parser
(harness/calltable.py) on the real header and on nm's output for the
control build with one call past the table."""

from pathlib import Path

import pytest

from harness import calllog, calltable, constants

DATA = Path(__file__).parent / "data"


def log(name):
    return calllog.parse((DATA / "calllog" / f"{name}.log").read_bytes())


TEMPORARY = "\\\\?\\C:\\cases\\run\\LIB\\.quarnel-1948-0-4e9f6ce60cb3ec1d.partial"


def test_a_clean_run_is_read_call_by_call():
    calls = log("replace-clean")
    assert len(calls) == 55
    first, wait = calls[0], calls[12]
    assert (first.name, first.occurrence, first.ok, first.error, first.injected, first.paths) == (
        "AreFileApisANSI",
        1,
        True,
        0,
        False,
        (),
    )
    assert (wait.key, wait.paths) == ("WaitForSingleObject#1", ("process 32",))
    ended = next(c for c in calls if c.key == "OpenProcess#2")
    assert (ended.ok, ended.error, ended.paths) == (False, 87, ("process 4000000",))
    search = calls[9]
    assert search.paths == (
        "\\\\?\\C:\\cases\\run\\LIB\\.quarnel-*.partial",
        ".quarnel-32-0-0123456789abcdef.partial",
    )
    assert not calllog.injected(calls)


def test_other_arguments_are_read_apart_from_the_paths():
    calls = {c.key: c for c in log("replace-clean")}
    made = calls["CreateFileW#6"]
    assert made.paths == (TEMPORARY,)
    assert made.args == {"access": "0xc0010000", "share": "0x1", "disposition": "1", "flags": "0x00200020"}
    assert calllog.creates(made) and not calllog.creates(calls["CreateFileW#5"])
    rename = calls["SetFileInformationByHandle#3"]
    assert rename.paths == (TEMPORARY, "\\\\?\\C:\\cases\\run\\LIB\\new.dcu")
    assert calllog.info_class(rename) == "FileRenameInfo" and rename.args["replace"] == "1"
    assert calllog.info_class(calls["ReadFile#1"]) is None


def test_handle_calls_carry_the_path_they_were_opened_on():
    calls = log("replace-clean")
    flushes = [c for c in calls if c.name == "FlushFileBuffers"]
    assert [c.paths for c in flushes] == [(TEMPORARY,), ("\\\\?\\C:\\cases\\run\\LIB\\",)]
    assert calllog.run_temporaries(calls) == {TEMPORARY: "\\\\?\\C:\\cases\\run\\new.dcu"}


def test_calls_are_told_by_the_unit_they_concern():
    calls = log("replace-clean")
    temporaries = calllog.run_temporaries(calls)
    units = ["new.dcu"]
    concern = {c.key: calllog.unit_of(c, units, temporaries) for c in calls}
    # The flow's ANSI name, the source, LIB's copy, the temporary and handles
    # opened on them concern the unit.
    for key in ("MultiByteToWideChar#1", "GetFullPathNameW#2", "GetFileAttributesW#1", "CreateFileW#5", "ReadFile#1"):
        assert concern[key] == "new.dcu", key
    for key in ("WriteFile#1", "FlushFileBuffers#1", "CloseHandle#6", "SetFileInformationByHandle#3", "CreateFileW#7"):
        assert concern[key] == "new.dcu", key
    # The sweep, the other processes' temporaries and LIB's own handle do not.
    for key in ("CreateFileW#1", "FindFirstFileW#1", "OpenProcess#1", "CloseHandle#1", "SetFileInformationByHandle#1"):
        assert concern[key] is None, key
    for key in ("GetFileInformationByHandleEx#1", "FlushFileBuffers#2", "CloseHandle#2"):
        assert concern[key] is None, key
    on_temporary = {c.key for c in calls if calllog.on_temporary(c, temporaries)}
    assert on_temporary == {
        "CreateFileW#6",
        "WriteFile#1",
        "SetFileInformationByHandle#2",
        "FlushFileBuffers#1",
        "GetFileInformationByHandleEx#5",
        "NtQueryInformationFile#3",
        "SetFileInformationByHandle#3",
        "CloseHandle#6",
    }


def test_a_failed_copy_and_its_clean_up():
    calls = log("copy-disk-full")
    (failed,) = calllog.injected(calls)
    assert (failed.key, failed.ok, failed.error) == ("WriteFile#1", False, 112)
    assert [c.key for c in calllog.cleanup_calls(calls)] == ["SetFileInformationByHandle#2"]
    # Its clean-up succeeded: the temporary may not stay.
    assert not calllog.removal_failed(calls, ".quarnel-1976-0-f4756d9d31f2b6d5.partial")


def test_a_temporary_may_stay_only_when_its_planned_removal_failed():
    calls = log("removal-failed")
    assert [c.key for c in calllog.injected(calls)] == ["WriteFile#1", "SetFileInformationByHandle#2"]
    assert calllog.removal_failed(calls, ".quarnel-1984-0-b90b913fa7313d49.partial")
    # The ended process's temporary was removed by calls that did not fail.
    assert not calllog.removal_failed(calls, ".quarnel-4000000-0-0123456789abcdef.partial")
    assert not calllog.removal_failed(log("replace-clean"), ".quarnel-4000000-0-0123456789abcdef.partial")


def test_a_planned_failure_before_a_removal_that_worked_leaves_nothing_to_keep():
    # The removal fails as planned; a later one of the same temporary works.
    data = (DATA / "calllog" / "removal-failed.log").read_bytes()
    line = next(x for x in data.split(b"\n") if x.startswith(b"SetFileInformationByHandle\t2\t"))
    again = line.replace(b"\t2\tfailed\t5\tinjected", b"\t3\tok\t0\tmade")
    calls = calllog.parse(data + again + b"\n")
    assert [c.key for c in calllog.injected(calls)] == ["WriteFile#1", "SetFileInformationByHandle#2"]
    assert not calllog.removal_failed(calls, ".quarnel-1984-0-b90b913fa7313d49.partial")


@pytest.mark.parametrize(
    "data,count",
    [
        (b"", 0),
        (b"CloseHandle\t1\tok\t0\tmade\n", 1),
        (b"CloseHandle\t1\tok\t0\tmade\nDeleteFileW\t1\tok\t0\tma", 1),  # cut by a kill
        (b"CloseHandle\t1\tok\t0\tmade\r\n", 1),
    ],
)
def test_lines_and_a_cut_last_line(data, count):
    assert len(calllog.parse(data)) == count


@pytest.mark.parametrize(
    "line",
    [
        b"CloseHandle\t1\tok\t0\n",
        b"CloseHandle\tx\tok\t0\tmade\n",
        b"CloseHandle\t1\tmaybe\t0\tmade\n",
        b"CloseHandle\t1\tok\t0\tdone\n",
    ],
)
def test_malformed_lines_are_refused(line):
    with pytest.raises(calllog.LogError):
        calllog.parse(line)


def test_plans_are_written_and_read_back():
    text = calllog.plan(("CopyFileW#1", 112), ("DeleteFileW#2", 5))
    assert text == "CopyFileW#1=112,DeleteFileW#2=5"
    assert calllog.plan_failures(text) == [("CopyFileW#1", 112), ("DeleteFileW#2", 5)]
    assert calllog.temporary_pid(f"\\\\?\\C:\\{constants.LIB}\\{constants.temporary_name(272, 0)}") == 272
    assert calllog.temporary_pid(constants.temporary_name("x", 0)) is None
    # The form before the random part is no temporary of the copy's.
    assert calllog.temporary_pid(constants.old_temporary_name(272, 0)) is None


def test_the_table_header_is_read_entry_by_entry():
    names = calltable.header_entries()
    assert names[0] == "AreFileApisANSI" and "WaitForSingleObject" in names
    assert len(names) == len(set(names))
    text = "// x\nstruct system_call_table {\n    decltype(&::Sleep) Sleep; // why\n    decltype(&::GetTickCount64) GetTickCount64;\n};"
    assert calltable.entries(text) == ["Sleep", "GetTickCount64"]


@pytest.mark.parametrize(
    "text",
    [
        "struct other {};",
        "struct system_call_table {\n    decltype(&::Sleep) Wait;\n};",
        "struct system_call_table {\n    void (*Sleep)(DWORD);\n};",
    ],
)
def test_a_table_that_cannot_be_read_is_refused(text):
    with pytest.raises(calltable.TableError):
        calltable.entries(text)


def test_undefined_symbols_of_an_archive():
    symbols = calltable.undefined_symbols((DATA / "calltable" / "directcall-nm-u.txt").read_text())
    assert "__imp__DeleteFileW@4" in symbols and "_system_calls" in symbols
    assert "platform.cpp.obj:" not in symbols
    assert calltable.defined_symbols("00000000 T _copy_file_durably\n00000004 B _system_calls\n") == {
        "_copy_file_durably",
        "_system_calls",
    }


def test_a_copy_made_whole_after_a_failure_is_told_from_one_that_went_on():
    clean = log("replace-clean")
    assert calllog.copied_again(clean, 0, "new.dcu")
    assert not calllog.copied_again(clean, 0, "other.dcu")
    # After the last successful rename nothing is copied again.
    rename = next(i for i, c in enumerate(clean) if calllog.info_class(c) == "FileRenameInfo")
    assert not calllog.copied_again(clean, rename, "new.dcu")
    failed = log("copy-disk-full")
    at = next(i for i, c in enumerate(failed) if c.injected)
    assert not calllog.copied_again(failed, at, "new.dcu")
    # A copy whose flush failed and was renamed anyway is not made whole.
    unflushed = (DATA / "calllog" / "replace-clean.log").read_bytes()
    unflushed = unflushed.replace(b"FlushFileBuffers\t1\tok\t0\tmade", b"FlushFileBuffers\t1\tfailed\t5\tinjected")
    assert not calllog.copied_again(calllog.parse(unflushed), 0, "new.dcu")
    # A rename held up by another process and tried again goes through
    # whole: the failed rename is followed by one that succeeds, of the same
    # flushed temporary.
    lines = (DATA / "calllog" / "replace-clean.log").read_bytes().split(b"\n")
    move = next(i for i, line in enumerate(lines) if line.startswith(b"SetFileInformationByHandle\t3\t"))
    held = lines[move].replace(b"\t3\tok\t0\tmade", b"\t3\tfailed\t32\tinjected")
    retried = lines[move].replace(b"\t3\t", b"\t4\t")
    calls = calllog.parse(b"\n".join(lines[:move] + [held, retried] + lines[move + 1 :]))
    at = next(i for i, c in enumerate(calls) if c.injected)
    assert calllog.copied_again(calls, at, "new.dcu")
    # Held for good: no rename after the failure.
    calls = calllog.parse(b"\n".join(lines[:move] + [held] + lines[move + 1 :]))
    at = next(i for i, c in enumerate(calls) if c.injected)
    assert not calllog.copied_again(calls, at, "new.dcu")
