"""Static checks of the Windows programs, 32-bit (PE32, i386) and 64-bit
(PE32+, x86-64): which rules a file must pass, and running them.

The file is read by harness/pe_file.py; the rules are
harness/pe_header_rules.py (headers, imports, hardening flags, sections,
debug data, checksum, time stamp, symbol table, signature),
harness/pe_code_rules.py (NO_SEH and the exception list, the stack guard,
the x87 state routines, the start-up control word) and
harness/pe_resource_rules.py (manifest, version information).

results() runs them and says for each whether it passed and what it saw;
problems() is the list the tests assert empty. A file that cannot be read
is one failed outcome; a rule that breaks on a file it can read is an error
of the checks (CheckError), never a failed check: a control must fail a
check for its own fault, not for a crash. tests/windows/check_pe.py is the
command line over them (scripts/release calls it).
"""

import os
import subprocess
from dataclasses import dataclass, field

from . import constants, paths
from . import pe_code_rules as code
from . import pe_header_rules as header
from . import pe_resource_rules as resources
from .pe_file import FORMATS, KINDS, MACHINES, Program, ReadError

ROOT = str(paths.ROOT)


class CheckError(Exception):
    """A rule broke on a readable file: the checks are wrong, not the file."""


@dataclass
class Expect:
    """What the file must be: its kind, and the checks asked for on request.
    symbols: the file holding the symbol table (the released program's .debug
    file); folders: more folders that must not appear in it."""

    kind: str = "win32"
    timestamp: int | None = None
    stripped: bool = False
    signed: bool = False
    symbols: str | None = None
    folders: tuple = ()


@dataclass
class Outcome:
    name: str
    ok: bool
    seen: list = field(default_factory=list)


SIGNATURE = "Authenticode signature (SHA-256) in the certificate table"


def checks(expect):
    """(name, rule) for what expect asks of the file."""
    kind = KINDS[expect.kind]
    listed = [
        (f"{FORMATS[kind.magic]} format", header.right_format),
        (f"machine {MACHINES[kind.machine]}", header.right_machine),
        ("GUI subsystem", header.is_gui),
        ("entry point present, in code", header.has_entry),
        ("imports only the KnownDLLs KERNEL32 and msvcrt, none delay-loaded or bound", header.imports_known_dlls_only),
        ("relocatable: DYNAMIC_BASE with relocations", header.relocatable),
        ("NX_COMPAT", header.nx_compatible),
    ]
    if kind.name == "win32":
        listed.append(("NO_SEH, and no code registers an exception handler", code.no_seh))
    listed += [
        ("TERMINAL_SERVER_AWARE", header.terminal_server_aware),
        ("no section both writable and executable, no shared writable section", header.sections_safe),
        ("stack guard on the program's own code, linked statically, seeded before WinMain", code.stack_guard),
        ("x87 only in the floating-point state routines", code.no_sse),
        ("save waits, stores with FNSAVE, waits, then copies out", code.save_in_order),
        ("restore copies in, then waits and loads with FRSTOR", code.restore_in_order),
        (
            f"start-up loads the control word {constants.STARTUP_CONTROL_WORD:#06x} with FLDCW before WinMain",
            code.startup_sets_control_word,
        ),
        ("manifest is resource 1 of type RT_MANIFEST", resources.manifest_is_resource_1),
        ("manifest asks to run as invoker, without UI access", resources.manifest_check(resources.runs_as_invoker)),
        (
            "manifest declares Windows Vista, 7, 8, 8.1 and 10/11",
            resources.manifest_check(resources.supports_vista_to_11),
        ),
        (
            "manifest depends on the common controls 6.0.0.0",
            resources.manifest_check(resources.uses_common_controls_6),
        ),
        (
            "manifest declares per-monitor (V2) DPI awareness",
            resources.manifest_check(resources.dpi_aware_per_monitor),
        ),
        ("manifest sets the active code page to UTF-8", resources.manifest_check(resources.utf8_code_page)),
        ("manifest declares long path awareness", resources.manifest_check(resources.long_path_aware)),
        ("version information with the project's version and names", resources.has_version_info),
        ("no debug sections, no debug directory", header.no_debug_sections),
        ("no folder of the build embedded", header.no_build_folder),
        ("PE checksum correct", header.checksum_correct),
    ]
    if expect.timestamp is not None:
        listed.append((f"PE time stamp is {expect.timestamp}", header.timestamp_is))
    if expect.stripped:
        listed.append(("no symbol table", header.no_symbol_table))
    if expect.signed:
        listed.append((SIGNATURE, header.signed))
    return listed


def read(path, symbols=None):
    """The Program, or the text saying why the file cannot be read as one."""
    if not os.path.isfile(path):
        return None, f"{path} does not exist"
    try:
        return Program(path, symbols), None
    except ReadError as error:
        return None, str(error)


UNREADABLE = "a readable Windows program"


def results(path, expect):
    """An Outcome per check; one failed Outcome, named UNREADABLE, when the
    file cannot be read. CheckError when a rule breaks."""
    program, error = read(path, expect.symbols)
    if program is None:
        return [Outcome(UNREADABLE, False, [error])]
    out = []
    for name, rule in checks(expect):
        try:
            ok, seen = rule(program, expect)
        except Exception as failure:
            raise CheckError(f"the check {name!r} broke on {path}: {type(failure).__name__}: {failure}") from failure
        out.append(Outcome(name, bool(ok), list(seen)))
    return out


def failures(outcomes):
    """One line per failed check, its name and what it saw."""
    return [f"{o.name}: {'; '.join(o.seen)}" for o in outcomes if not o.ok]


def problems(path, expect):
    """What is wrong with the file."""
    return failures(results(path, expect))


def last_commit_time():
    """The PE time stamp a build of this checkout has: SOURCE_DATE_EPOCH, or
    the last commit's time."""
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given:
        return int(given)
    done = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"], check=True, capture_output=True, text=True)
    return int(done.stdout.strip())
