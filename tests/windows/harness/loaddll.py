"""Modules as wine's +loaddll channel logs them.

With WINEDEBUG=+loaddll wine logs each module a process maps, from the
thread that maps it, with every backslash doubled:

    0024:trace:loaddll:build_module Loaded L"C:\\\\windows\\\\system32\\\\user32.dll" at 68880000: builtin

A log often holds other processes too (the first run in a prefix starts
wine's services beside the program); the modules of one program are those
its own threads mapped, the first of them its executable.
"""

import re
from dataclasses import dataclass
from pathlib import PureWindowsPath

_LOADED = re.compile(
    rb"^(?P<thread>[0-9a-fA-F]+):trace:loaddll:\w+ Loaded L\"(?P<path>(?:[^\"\\]|\\.)*)\""
    rb" at (?P<base>[0-9a-fA-F]+): (?P<kind>\w+)\r?$"
)


@dataclass(frozen=True)
class Module:
    path: str  # as wine names it, C:\windows\system32\user32.dll
    base: int
    kind: str  # builtin (wine's own) or native (a file of PE code)
    thread: int

    @property
    def name(self):
        """The file name, lower case."""
        return PureWindowsPath(self.path).name.lower()

    @property
    def folder(self):
        return str(PureWindowsPath(self.path).parent).lower()


def parse(log_bytes):
    """Every module the log says was mapped, in order."""
    modules = []
    for line in log_bytes.splitlines():
        found = _LOADED.match(line)
        if found:
            path = found["path"].decode("utf-8", "replace").replace("\\\\", "\\")
            modules.append(Module(path, int(found["base"], 16), found["kind"].decode(), int(found["thread"], 16)))
    return modules


def of_program(modules, program_path):
    """The modules mapped by the threads that mapped program_path (a Windows
    path, compared without regard to case): the program's own, without those
    of other processes in the same log."""
    wanted = program_path.lower()
    threads = {m.thread for m in modules if m.path.lower() == wanted}
    return [m for m in modules if m.thread in threads]


def in_folder(modules, folder):
    """The modules mapped from folder itself (a Windows path)."""
    folder = str(PureWindowsPath(folder)).lower()
    return [m for m in modules if m.folder == folder]
