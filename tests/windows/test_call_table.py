"""Every system call of the Windows side's copy goes through the call table,
so that the call-fault leg can fail it: each object of the 32-bit product
may call only what its row in CALLS names (harness/object_calls.py reads what
each object leaves undefined, with nm, and names it plainly).

- platform.cpp, the side's copy, calls the system only through the table
  (`system_calls`), and must use it; durable_copy.cpp, what both sides
  decide, only the side's steps (`side_*`); system_calls.cpp holds no code
  of its own and refers to the system's function of every entry of the
  table (read from system_calls.h), and to nothing else, so that each entry
  is the system's own function;
- every other object only the system functions and our own routines on its
  row: the flow's ANSI calls, the box, the title's characters, the error's
  words, the start-up and its DLL loading, the stack guard's seed;
- any object: the C library's string and memory routines, the compiler's
  64-bit division and the stack guard (SHARED);
- an object of the program without a row fails, and so does a row for an
  object the program no longer has.

The table's entries for functions that not every Windows has, or that live
in a DLL the program does not import (LATE), hold instead our functions of
late_calls.cpp that look them up when first called; that object may look
functions up and load the system folder's DLLs, nothing else.

Controls, each of which must fail for the call it plants: platform.cpp with
one call made straight to the system (direct_call.h), and platform.cpp
flushing through a helper that characters.cpp gains, which flushes straight
through the system (helper_call/): the helper's call from platform.cpp and
the system call in characters.cpp are each a fault.

A new system call of the copy is an entry of the table (system_calls.h,
system_calls.cpp, call_faults.cpp) and needs no row here. A new direct call,
or a new call of our own between objects, goes on the calling object's row;
a new object needs a row of its own."""

import pytest

from harness import calltable, checks, object_calls, paths
from harness.checks import Variant

# What each object of the product may call, by plain name (fnmatch patterns).
CALLS = {
    # The side's copy: the system only through the table. A case twin's name
    # as LIB holds it is turned into the box's code page by a routine of the
    # box's words (ansi_text.h): text for the box, no step of the copy.
    "platform/windows/platform.cpp": {"system_calls", "to_ansi_text"},
    # The table itself: the system's functions its entries name, or for the
    # late entries our functions that look them up (added below).
    "platform/windows/system_calls.cpp": set(),
    # The late entries: found in a DLL every process has loaded, or loaded
    # from the system folder.
    "platform/windows/late_calls.cpp": {
        "GetModuleHandleA",
        "GetProcAddress",
        "GetSystemDirectoryW",
        "LoadLibraryExW",
        "SetLastError",
        "lstrcpyW",
        "lstrlenW",
    },
    # Before WinMain, the guard against planted links when elevated: through
    # the table.
    "platform/windows/redirection_guard.cpp": {"system_calls"},
    # Whether the working folder is the Windows folder: the flow's question,
    # asked of the system directly, as the flow's own calls are.
    "platform/windows/windows_folder.cpp": {
        "AreFileApisANSI",
        "CompareStringOrdinal",
        "GetFullPathNameW",
        "GetSystemWindowsDirectoryW",
        "GetWindowsDirectoryW",
        "MultiByteToWideChar",
    },
    # What both sides decide about the copy: the side's steps only.
    "platform/durable_copy.cpp": {"side_*"},
    # The flow: its ANSI calls go to the system directly, by design.
    "install/installer.cpp": {
        "ask_to_retry",
        "build_failure_text",
        "case_twin_name",
        "clear_record",
        "copy_file_durably",
        "copy_still_in_place",
        "in_windows_folder",
        "note_cut_name",
        "note_left_out",
        "note_problem",
        "show_message",
        "start_retry_budget",
        "wait_before_retry",
        "CreateDirectoryA",
        "DeleteFileA",
        "FindClose",
        "FindFirstFileA",
        "FindNextFileA",
        "GetCurrentDirectoryA",
        "GetLastError",
        "SetCurrentDirectoryA",
    },
    "install/failure_report.cpp": {"ansi_character_length", "describe_error"},
    "platform/error_words.cpp": {"ansi_character_length"},
    "platform/windows/describe_error.cpp": {"put_error_words", "FormatMessageW", "WideCharToMultiByte"},
    "messages/show_message.cpp": {
        "ansi_character_length",
        "restore_fpu_state",
        "save_fpu_state",
        "GetCommandLineA",
        "MessageBoxA",
    },
    "platform/windows/characters.cpp": {"GetACP", "IsDBCSLeadByteEx", "MultiByteToWideChar"},
    "fpu/fpu_state_x87.cpp": set(),
    "platform/windows/startup.cpp": {"load_startup_fpu_state"},
    "platform/windows/system_dlls.cpp": {
        "WinMainCRTStartup",
        "GetModuleHandleA",
        "GetProcAddress",
        "GetSystemDirectoryA",
        "LoadLibraryExA",
        "SetDllDirectoryA",
        "lstrcpyA",
        "lstrlenA",
    },
    "platform/windows/stack_guard.cpp": {
        "GetCurrentProcess",
        "GetCurrentProcessId",
        "GetCurrentThreadId",
        "GetSystemTimeAsFileTime",
        "GetTickCount",
        "QueryPerformanceCounter",
        "TerminateProcess",
    },
    "quarnel-install.rc": set(),
}
# What any object may call: the C library's string and memory routines
# (msvcrt; none of them touches a file), the compiler's 64-bit division, the
# stack guard.
SHARED = {
    "mem[a-z]*",
    "str[a-z]*",
    "wcs[a-z]*",
    "__udivdi3",
    "__udivmoddi4",
    "__umoddi3",
    "__divdi3",
    "__moddi3",
    "__stack_chk_fail",
    "__stack_chk_guard",
}
TABLE_USER = "platform/windows/platform.cpp"
TABLE = "platform/windows/system_calls.cpp"
# The entries that hold our function of late_calls.cpp rather than the
# system's own.
LATE = {
    "GetTokenInformation": "get_token_information",
    "NtQueryInformationFile": "query_information_file",
    "NtQueryObject": "query_object",
    "ProcessPrng": "system_random",
    "SetProcessMitigationPolicy": "set_process_mitigation_policy",
}


def rows():
    table = {name: set(patterns) for name, patterns in CALLS.items()}
    table[TABLE] |= {LATE.get(entry, entry) for entry in calltable.header_entries()}
    return table


def control(name, target, fault):
    return Variant(name, target, fault=fault)


VARIANTS = [
    checks.product(),
    control(
        "direct-call",
        "quarnel-platform-directcall",
        r"^platform/windows/platform\.cpp calls FlushFileBuffers \(outside our objects\), which its row does not allow$",
    ),
    # One build, two faults: the copy's call to the helper, and the helper's
    # own call past the table.
    control(
        "helper-call-platform",
        "quarnel-platform-helpercall",
        r"^platform/windows/platform\.cpp calls flush_file_directly "
        r"\(ours, in platform/windows/characters\.cpp\), which its row does not allow$",
    ),
    control(
        "helper-call-characters",
        "quarnel-platform-helpercall",
        r"^platform/windows/characters\.cpp calls FlushFileBuffers \(outside our objects\), which its row does not allow$",
    ),
]
# A control library's folder under build/win32, where its archive and its
# objects' folder (CMakeFiles/TARGET.dir) are.
CONTROL_FOLDERS = {
    "quarnel-platform-directcall": "tests/windows",
    "quarnel-platform-helpercall": "tests/windows/helper_call",
}


def objects_of(variant, build):
    """The object files of the variant's build: the product's as linked, or
    a control library's."""
    if not variant.is_control:
        build("quarnel-install")
        return object_calls.linked_objects(paths.BUILD / "win32", "quarnel-install")
    folder = CONTROL_FOLDERS[variant.target]
    build(variant.target, output=f"{folder}/lib{variant.target}.a")
    found = sorted((paths.BUILD / "win32" / folder / "CMakeFiles" / f"{variant.target}.dir").rglob("*.obj"))
    if not found:
        raise object_calls.ObjectsError(f"no objects of {variant.target}")
    return found


@pytest.mark.parametrize("variant", VARIANTS)
def test_each_object_calls_only_what_its_row_allows(variant, build, tools):
    tools(object_calls.NM, object_calls.CXXFILT)
    try:
        objects = object_calls.read_objects(objects_of(variant, build))
    except object_calls.ObjectsError as error:
        checks.fail_setup(str(error))
    table = rows()
    problems = object_calls.calls_problems(objects, table, SHARED)
    ran = []
    if not variant.is_control:
        problems += object_calls.stale_rows(objects, table)
    users = [o for o in objects if o.name == TABLE_USER]
    if not users:
        ran.append(f"no object of {TABLE_USER}")
    elif "system_calls" not in users[0].calls:
        problems.append(f"{TABLE_USER} does not use the table")
    if not variant.is_control:
        problems += table_problems(objects)
    checks.judge(variant, problems, ran)


def table_problems(objects):
    """The table's object holds the system's function in every entry: it
    refers to each entry's function and holds no routine of its own."""
    table = [o for o in objects if o.name == TABLE]
    if not table:
        return [f"no object of {TABLE}"]
    problems = [f"{TABLE} holds code of its own: {name}" for name in sorted(table[0].routines)]
    for entry in calltable.header_entries():
        if LATE.get(entry, entry) not in table[0].calls:
            problems.append(f"{TABLE} does not put the system's {entry} in its entry")
    return problems
