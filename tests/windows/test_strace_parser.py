"""The strace reader (harness/strace.py) and the flush-order check
(harness/flush_order.py) on traces recorded from real runs under the 32-bit
wine (tests/windows/data/, trimmed to the lines about the case's folder and
the first processes), and on hand-edited versions of them.

The recorded folder: a.dcu (70000 bytes, an older LIB/a.dcu in place),
EMPTY.DCU, and the read-only ro.dcu (copied, its source stays)."""

from pathlib import Path

import pytest

from harness import flush_order, strace
from harness.flush_order import Unit

DATA = Path(__file__).parent / "data"
FOLDER = "/tmp/q/prefix-win32/drive_c/cases/flush"
UNITS = [Unit("a.dcu"), Unit("EMPTY.DCU", empty=True), Unit("ro.dcu", removed=False)]


def recorded(name):
    return (DATA / name).read_text()


def check(text, units=UNITS):
    return flush_order.problems(strace.events(strace.parse(text)), FOLDER, units)


# ------------------------------------------------------------------ lines


def test_call_line_with_descriptor_paths():
    (call,) = strace.parse('12763 fsync(13</tmp/q/LIB/.quarnel-32-0-5e1f0c2a9b7d3e84.partial>) = 0\n')
    assert (call.pid, call.name, call.value, call.ok, call.start, call.end) == (12763, "fsync", 0, True, 1, 1)
    assert call.fd_path(0) == "/tmp/q/LIB/.quarnel-32-0-5e1f0c2a9b7d3e84.partial"


def test_unfinished_and_resumed_are_one_call_from_its_first_line_to_its_last():
    calls = strace.parse(recorded("flush_order_product.strace"))
    clone = next(c for c in calls if c.name == "clone" and c.pid == 12763)
    assert (clone.start, clone.end, clone.value) == (4, 6, 12767)
    assert clone.args[-1] == "child_tidptr=0xf7f335e8"
    server = next(c for c in calls if c.name == "execve" and c.pid == 12767)
    assert (server.start, server.end, server.string(0)) == (5, 7, "/usr/lib/wine/wineserver")
    # Calls keep the order of the lines where they returned.
    assert [c.end for c in calls] == sorted(c.end for c in calls)


@pytest.mark.parametrize(
    "line,name,args,result",
    [
        ('1 rename("a, b", "c\\"d") = 0', "rename", ['"a, b"', '"c\\"d"'], "0"),
        ("[pid  7] unlink(\"x\") = -1 ENOENT (No such file or directory)", "unlink", ['"x"'], "-1 ENOENT (No such file or directory)"),
        ("2 writev(5</a, b>, [{iov_base=\"\"..., iov_len=3}], 1) = 3", "writev", ["5</a, b>", '[{iov_base=""..., iov_len=3}]', "1"], "3"),
        ("3 exit_group(0) = ?", "exit_group", ["0"], "?"),
    ],
)
def test_arguments_split_only_at_top_level(line, name, args, result):
    (call,) = strace.parse(line)
    assert (call.name, call.args, call.result) == (name, args, result)


def test_lines_that_are_no_calls_and_calls_never_resumed_are_left_out():
    text = (
        "5 --- SIGKILL {si_signo=SIGKILL} ---\n"
        "5 +++ killed by SIGKILL +++\n"
        '6 unlink("/x") <unfinished ...>\n'
        "7 <... fsync resumed>) = 0\n"
        '8 fsync(3</y>) = 0\n'
    )
    assert [(c.pid, c.name) for c in strace.parse(text)] == [(8, "fsync")]


@pytest.mark.parametrize(
    "escaped,text",
    [
        ("plain", "plain"),
        ('a\\"b\\\\c\\n', 'a"b\\c\n'),
        ("\\303\\244.dcu", "ä.dcu"),
        ("\\xe6\\x97\\xa5.dcu", "日.dcu"),
    ],
)
def test_unescape(escaped, text):
    assert strace.unescape(escaped) == text


# ------------------------------------------------------------------ events

W = "/p/drive_c/f/LIB/.quarnel-4-0.partial"


@pytest.mark.parametrize(
    "line,kind,path",
    [
        (f"1 write(5<{W}>, \"\"..., 10) = 10", "write", W),
        (f"1 pwrite64(5<{W}>, \"\"..., 10, 0) = 10", "write", W),
        (f"1 writev(5<{W}>, [...], 2) = 10", "write", W),
        (f"1 pwritev(5<{W}>, [...], 2, 0) = 10", "write", W),
        (f"1 copy_file_range(3</p/drive_c/f/a.dcu>, NULL, 5<{W}>, NULL, 100, 0) = 100", "write", W),
        (f"1 sendfile(5<{W}>, 3</p/drive_c/f/a.dcu>, NULL, 100) = 100", "write", W),
        (f"1 ftruncate(5<{W}>, 0) = 0", "write", W),
        ("1 fdatasync(5</p/drive_c/f/LIB>) = 0", "flush", "/p/drive_c/f/LIB"),
        ('1 unlink("/p/dosdevices/c:/f/a.dcu") = 0', "unlink", "/p/drive_c/f/a.dcu"),
        ('1 unlinkat(7</p/drive_c/f>, "a.dcu", 0) = 0', "unlink", "/p/drive_c/f/a.dcu"),
        (f'1 openat(AT_FDCWD</s>, "x", O_WRONLY|O_CREAT, 0666) = 5<{W}>', "open-for-writing", W),
        ('1 creat("/p/f/x", 0666) = 5</p/f/x>', "open-for-writing", "/p/f/x"),
    ],
)
def test_events_of_calls(line, kind, path):
    (event,) = strace.events(strace.parse(line))
    assert (event.kind, event.path) == (kind, path)


@pytest.mark.parametrize(
    "line",
    [
        '1 openat(AT_FDCWD</s>, "/p/f/a.dcu", O_RDONLY|O_NONBLOCK) = 5</p/f/a.dcu>',  # read only
        '1 openat(AT_FDCWD</s>, "/p/f/LIB/", O_RDWR|O_NONBLOCK) = -1 EISDIR (Is a directory)',  # failed
        '1 unlinkat(7</p/f>, "LIB", AT_REMOVEDIR) = 0',  # a folder
        "1 read(5</p/f/a.dcu>, \"\"..., 10) = 10",
    ],
)
def test_calls_that_change_no_file_make_no_event(line):
    assert strace.events(strace.parse(line)) == []


def test_renameat_joins_each_name_to_its_folder():
    line = '1 renameat2(7</p/dosdevices/c:/f/LIB>, ".quarnel-4-0.partial", AT_FDCWD</s>, "/p/f/LIB/a.dcu", RENAME_NOREPLACE) = 0'
    (event,) = strace.events(strace.parse(line))
    assert (event.kind, event.path, event.new_path) == ("rename", "/p/drive_c/f/LIB/.quarnel-4-0.partial", "/p/f/LIB/a.dcu")


def test_processes_are_named_by_their_programs():
    names, first = strace.process_names(strace.events(strace.parse(recorded("flush_order_product.strace"))))
    assert first == 12763
    assert (names[12763], names[12767], names[12769]) == ("wine", "wineserver64", "wineserver64")


# ------------------------------------------------------------------ the check


def test_recorded_product_run_passes_every_unit():
    problems, steps = check(recorded("flush_order_product.strace"))
    assert problems == []
    assert set(steps) == {"a.dcu", "EMPTY.DCU", "ro.dcu"}
    assert steps["a.dcu"].startswith("last write by pid 12763 (line 20), fsync by pid 12763")
    assert "unlink of the source by pid 12769" in steps["a.dcu"]


def test_recorded_plain_copy_run_fails_every_removed_unit():
    problems, steps = check(recorded("flush_order_plaincopy.strace"))
    for name in ("a.dcu", "EMPTY.DCU"):
        assert f"{name}: no flush of its copy before its source was removed" in problems
    # The server opens and truncates the unit's own name, the program writes it.
    assert "a.dcu: LIB/a.dcu opened for writing under its own name (pid 15758, line 20)" in problems
    assert "a.dcu: LIB/a.dcu written under its own name (pid 15758, line 21)" in problems
    assert "sources removed with no flush of their copies before: 2 of 2 removed units" in problems
    assert steps == {}


def test_rename_over_after_the_removal_began_is_rejected():
    problems, _ = check(recorded("flush_order_rename_after_unlink.strace"))
    assert "a.dcu: no rename into LIB/a.dcu over before its source was removed" in problems
    assert "a.dcu: no flush of its copy before its source was removed" in problems
    assert not any(p.startswith(("EMPTY.DCU", "ro.dcu")) for p in problems)


def _drop(pattern):
    def edit(lines):
        return [line for line in lines if pattern not in line]

    return edit


TEMP_A = "14</tmp/q/prefix-win32/drive_c/cases/flush/LIB/.quarnel-32-0-5e1f0c2a9b7d3e84.partial>"


def _write_after_flush(call):
    """The last write to a.dcu's temporary made by call (its text, TEMP_A the
    descriptor) and moved after the temporary's flush."""

    def edit(lines):
        w = next(i for i, line in enumerate(lines) if f"write({TEMP_A}" in line and "4464" in line)
        lines.pop(w)
        f = next(i for i, line in enumerate(lines) if "fsync(" in line and ".quarnel-32-0-5e1f0c2a9b7d3e84.partial" in line)
        return lines[: f + 1] + ["12763 " + call.replace("TEMP_A", TEMP_A)] + lines[f + 1 :]

    return edit


def _lib_flush_of_a_dropped(lines):
    first = next(i for i, line in enumerate(lines) if line.endswith("cases/flush/LIB>) = 0"))
    return lines[:first] + lines[first + 1 :]


# What is done to the recorded run, and a problem the check must report.
WRITTEN_AFTER = "a.dcu: its temporary .quarnel-32-0-5e1f0c2a9b7d3e84.partial was written"
BROKEN = [
    ("temporary_not_flushed", _drop("fsync(13</tmp/q/prefix-win32/drive_c/cases/flush/LIB/.quarnel-32-0-5e1f0c2a9b7d3e84.partial>"),
     "a.dcu: its temporary .quarnel-32-0-5e1f0c2a9b7d3e84.partial was not flushed before the rename"),
    ("write_after_flush", _write_after_flush('write(TEMP_A, ""..., 4464) = 4464'),
     "a.dcu: its temporary .quarnel-32-0-5e1f0c2a9b7d3e84.partial was written (line 22) after its last flush (line 21)"),
    ("pwrite64_after_flush", _write_after_flush('pwrite64(TEMP_A, ""..., 4464, 65536) = 4464'), WRITTEN_AFTER),
    ("writev_after_flush", _write_after_flush("writev(TEMP_A, [...], 2) = 4464"), WRITTEN_AFTER),
    ("pwritev2_after_flush", _write_after_flush("pwritev2(TEMP_A, [...], 2, 65536, 0) = 4464"), WRITTEN_AFTER),
    ("copy_file_range_after_flush", _write_after_flush("copy_file_range(3</tmp/q/src>, NULL, TEMP_A, NULL, 4464, 0) = 4464"), WRITTEN_AFTER),
    ("sendfile_after_flush", _write_after_flush("sendfile(TEMP_A, 3</tmp/q/src>, NULL, 4464) = 4464"), WRITTEN_AFTER),
    ("lib_not_flushed", _lib_flush_of_a_dropped, "a.dcu: LIB was not flushed after the rename and before the source was removed"),
    ("source_kept", _drop('unlink("/tmp/q/prefix-win32/drive_c/cases/flush/a.dcu")'), "a.dcu: its source was never removed"),
    ("no_write_traced", _drop("write(14</tmp/q/prefix-win32/drive_c/cases/flush/LIB/.quarnel-32-0-5e1f0c2a9b7d3e84.partial>"),
     "a.dcu: no write to its temporary .quarnel-32-0-5e1f0c2a9b7d3e84.partial was traced"),
]


@pytest.mark.parametrize("edit,problem", [b[1:] for b in BROKEN], ids=[b[0] for b in BROKEN])
def test_broken_orders_are_reported(edit, problem):
    lines = edit(recorded("flush_order_product.strace").splitlines())
    problems, steps = check("\n".join(lines) + "\n")
    assert any(p.startswith(problem) for p in problems), problems
    assert "a.dcu" not in steps


def test_read_only_unit_must_keep_its_source_and_others_must_not():
    units = [Unit("a.dcu", removed=False), Unit("EMPTY.DCU", empty=True), Unit("ro.dcu")]
    problems, _ = check(recorded("flush_order_product.strace"), units)
    assert problems == ["a.dcu: its read-only source was removed", "ro.dcu: its source was never removed"]


def test_empty_unit_needs_no_write_but_others_do():
    units = [Unit("a.dcu"), Unit("EMPTY.DCU", empty=False), Unit("ro.dcu", removed=False)]
    problems, _ = check(recorded("flush_order_product.strace"), units)
    assert problems == ["EMPTY.DCU: no write to its temporary .quarnel-32-1-5e1f0c2a9b7d3e84.partial was traced"]
