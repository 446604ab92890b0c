"""How the copy makes its temporary, read from the call-fault variant's log
(harness/calllog.py) under the 32-bit wine, with no display.

Wine cannot show the fault itself (it makes a new file with O_EXCL, so a
link under the name is never written through), so the leg reads the calls:
for every unit, exactly one CreateFileW makes its temporary, in LIB, under
a name of the form .quarnel-<pid>-<n>-<r>.partial (r 16 hexadecimal digits,
never used twice, drawn from ProcessPrng 64 at a time), with CREATE_NEW and
FILE_FLAG_OPEN_REPARSE_POINT, so that anything already under the name, a
link too, makes it fail; with DELETE and write access, sharing nothing but
reading, so that no other process can rename, replace or remove it while it
is held. Nothing opens the temporary by its path after that: it is written,
given its time and attributes, flushed and renamed onto the unit's name
through that handle (SetFileInformationByHandle, FileRenameInfo). The
attributes it is given are never read-only nor hidden. The unit's source is
opened as it is, without FILE_FLAG_OPEN_REPARSE_POINT, so that a unit that
is a link is installed with its target's bytes.

Then the creation of the first temporary fails as a name already taken does
(ERROR_FILE_EXISTS, as CREATE_NEW gives over a dangling link): the copy
takes the next name, and every unit is installed."""


import pytest

from harness import calllog, checks, constants
from harness.constants import LIB
from harness.checks import file_problems, put

CREATE_NEW = 1
OPEN_EXISTING = 3
FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000
DELETE = 0x00010000
GENERIC_WRITE = 0x40000000
FILE_SHARE_READ = 0x1
FILE_ATTRIBUTE_READONLY = 0x1
FILE_ATTRIBUTE_HIDDEN = 0x2
ERROR_FILE_EXISTS = 80
ERROR_ACCESS_DENIED = 5
FILE_READ_ATTRIBUTES = 0x80

NAME = constants.TEMPORARY
IN_LIB = f"\\{LIB}\\"
UNITS = {"a.dcu": b"unit a\n", "b.dcu": bytes(range(256)) * 300, "ro.dcu": b"read-only unit\n"}
READ_ONLY = "ro.dcu"  # a read-only source: it stays beside its copy


def number(call, key):
    return int(call.args.get(key, "-1"), 0)


def creation_problems(calls, units):
    """What the log shows wrong about how the temporaries were made and
    used; the temporaries made, by path, mapped to their creating call."""
    problems = []
    made = {}
    for index, call in enumerate(calls):
        if call.name != "CreateFileW" or not call.paths or not NAME.fullmatch(calllog.base_name(call.paths[0])):
            continue
        path = call.paths[0]
        if path in made:
            problems.append(f"{call}: the temporary opened again by its path")
            continue
        if call.args.get("disposition") != str(CREATE_NEW):
            problems.append(f"{call}: a temporary opened with disposition {call.args.get('disposition')}, not CREATE_NEW")
        made[path] = index
        flags, access, share = number(call, "flags"), number(call, "access"), number(call, "share")
        if not flags & FILE_FLAG_OPEN_REPARSE_POINT:
            problems.append(f"{call}: made without FILE_FLAG_OPEN_REPARSE_POINT, so a link there would be followed")
        if flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN):
            problems.append(f"{call}: made read-only or hidden (flags {flags:#x})")
        if access & (DELETE | GENERIC_WRITE) != DELETE | GENERIC_WRITE:
            problems.append(f"{call}: access {access:#x} cannot write and rename it through its handle")
        if share != FILE_SHARE_READ:
            problems.append(f"{call}: shares {share:#x}: others could write, rename or remove it meanwhile")
        if IN_LIB not in path:
            problems.append(f"{call}: a temporary outside {LIB}")
    if len({NAME.fullmatch(calllog.base_name(p))["r"] for p in made}) != len(made):
        problems.append("a random part was used for two names")
    # The random parts are drawn from the system's source 64 at a time, before
    # the first name.
    draws = [i for i, c in enumerate(calls) if c.name == "ProcessPrng" and c.ok]
    if made and (not draws or draws[0] > min(made.values()) or len(draws) * 64 < len(made)):
        problems.append(f"{len(draws)} draws from ProcessPrng for {len(made)} names, or none before the first")

    renamed = {}
    for call in calls:
        if call.paths and call.paths[0] in made:
            if call.name in ("CreateFileW", "GetFileAttributesW", "GetFileAttributesExW", "FindFirstFileW"):
                if made[call.paths[0]] != calls.index(call):
                    problems.append(f"{call}: the temporary looked up by its path")
            kind = calllog.info_class(call)
            if kind == "FileRenameInfo" and call.ok:
                renamed[call.paths[0]] = calllog.base_name(call.paths[1])
            if kind == "FileBasicInfo" and number(call, "attributes") & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN):
                problems.append(f"{call}: the copy made read-only or hidden")
    if sorted(renamed.values()) != sorted(units):
        problems.append(f"the temporaries renamed onto {sorted(renamed.values())}, not each unit once")

    for unit in units:
        opened = [
            c
            for c in calls
            if c.name == "CreateFileW" and c.paths and calllog.base_name(c.paths[0]) == unit and IN_LIB not in c.paths[0]
            and number(c, "access") & 0x80000000
        ]
        if not opened:
            problems.append(f"{unit}: its source never opened to be read")
        for c in opened:
            if number(c, "flags") & FILE_FLAG_OPEN_REPARSE_POINT:
                problems.append(f"{c}: the source opened without following a link")
    return problems, made


def installed_problems(folder, result):
    """Every unit installed whole, the success box; the folder holds exactly
    LIB and the read-only source (which is not deleted), LIB exactly the
    units."""
    problems = checks.box_problems(result, kind="success", exit_code=0)
    for name, contents in UNITS.items():
        problems += file_problems(folder / LIB / name, contents, f"{LIB}/{name}")
    problems += file_problems(folder / READ_ONLY, UNITS[READ_ONLY], READ_ONLY)
    problems += checks.entries_problems(folder, [LIB, READ_ONLY], "the folder")
    problems += checks.entries_problems(folder / LIB, sorted(UNITS), LIB)
    return problems


@pytest.fixture
def callfaults(wine_prefix, build):
    prefix = wine_prefix("win32", display=False)
    return prefix, prefix.install(build(constants.CALL_FAULTS.target))


def library(prefix, name):
    folder = prefix.folder(name)
    put(folder, UNITS)
    (folder / READ_ONLY).chmod(0o444)
    return folder


def test_each_temporary_is_made_new_never_through_a_link_and_used_by_its_handle(callfaults):
    prefix, exe = callfaults
    folder = library(prefix, "made")
    result = prefix.run(exe, folder, call_log=True, timeout=60)
    calls = calllog.parse(result.call_log or b"")
    problems, made = creation_problems(calls, UNITS)
    if len(made) != len(UNITS):
        problems.append(f"{len(made)} temporaries made for {len(UNITS)} units")
    problems += installed_problems(folder, result)
    # The read-only source stays beside its copy, which is not read-only.
    if (folder / LIB / READ_ONLY).exists() and (folder / LIB / READ_ONLY).stat().st_mode & 0o222 == 0:
        problems.append(f"{LIB}/{READ_ONLY} is read-only")
    checks.judge(checks.product(), problems, [] if calls else ["no call logged"])


def test_a_name_already_taken_is_passed_over(callfaults):
    prefix, exe = callfaults
    clean = calllog.parse(prefix.run(exe, library(prefix, "clean"), call_log=True, timeout=60).call_log or b"")
    first = next((c for c in clean if calllog.creates(c) and NAME.fullmatch(calllog.base_name(c.paths[0]))), None)
    if first is None:
        checks.fail_setup("the clean run made no temporary")
    folder = library(prefix, "taken")
    result = prefix.run(
        exe, folder, call_log=True, env={"QUARNEL_FAIL": calllog.plan((first.key, ERROR_FILE_EXISTS))}, timeout=60
    )
    calls = calllog.parse(result.call_log or b"")
    problems, made = creation_problems(calls, UNITS)
    refused = [c for c in calls if c.injected]
    if [c.key for c in refused] != [first.key]:
        problems.append(f"the planned failure of {first.key} was not made")
    elif len(made) != len(UNITS) + 1:
        problems.append(f"{len(made)} names tried for {len(UNITS)} units and one taken")
    problems += installed_problems(folder, result)
    checks.judge(checks.product(), problems, [] if calls else ["no call logged"])


def opens_lib_to_write(call):
    return (
        call.name == "CreateFileW"
        and call.paths
        and calllog.base_name(call.paths[0]) == LIB
        and number(call, "access") & GENERIC_WRITE
        and call.args.get("disposition") == str(OPEN_EXISTING)
    )


def test_a_lib_that_cannot_be_opened_for_writing_is_written_into_all_the_same(callfaults):
    """A folder that lets a user add files but not open it for writing
    (no right to change its attributes, say) refuses the open that the flush
    after a rename needs: LIB is then opened to be looked at only, no flush
    is asked of it, and every unit is installed."""
    prefix, exe = callfaults
    clean = calllog.parse(prefix.run(exe, library(prefix, "clean"), call_log=True, timeout=60).call_log or b"")
    opens = [c for c in clean if opens_lib_to_write(c)]
    if not opens:
        checks.fail_setup(f"the clean run never opened {LIB} to write")
    # Each refused open is followed by one more CreateFileW: the open to look.
    plan = [(f"CreateFileW#{c.occurrence + i}", ERROR_ACCESS_DENIED) for i, c in enumerate(opens)]
    folder = library(prefix, "not-writable")
    result = prefix.run(exe, folder, call_log=True, env={"QUARNEL_FAIL": calllog.plan(*plan)}, timeout=60)
    calls = calllog.parse(result.call_log or b"")
    problems = []
    refused = [c for c in calls if c.injected]
    if [c.key for c in refused] != [key for key, _ in plan] or not all(opens_lib_to_write(c) for c in refused):
        problems.append(f"the planned refusals {plan} were not made as planned: {[str(c) for c in refused]}")
    for call in refused:
        after = calls[calls.index(call) + 1 :]
        again = next((c for c in after if c.name == "CreateFileW"), None)
        if again is None or calllog.base_name(again.paths[0]) != LIB or not again.ok:
            problems.append(f"{call}: {LIB} not opened again after it, but {again}")
        elif number(again, "access") & ~FILE_READ_ATTRIBUTES:
            problems.append(f"{again}: opened again with access {number(again, 'access'):#x}, more than to look")
    flushed = [c for c in calls if c.name == "FlushFileBuffers" and c.paths and calllog.base_name(c.paths[0]) == LIB]
    if flushed:
        problems.append(f"{LIB}, opened to look only, was asked to flush: {flushed[0]}")
    problems += installed_problems(folder, result)
    checks.judge(checks.product(), problems, [] if calls else ["no call logged"])
