"""A wine prefix of a leg's own: made by copying a template (wineboot takes
far longer than a copy), with its own wineserver kept up until stop(), so
that runs do not pay for starting one; the programs run in it, each logging
wine's relay trace of MessageBoxA (relay.py), so that its boxes are known
with or without a display (display.py), and answered on one (boxes.py)."""

import fcntl
import os
import shutil
import subprocess
import time
from pathlib import Path, PureWindowsPath

from . import boxes, paths
from .errors import SetupError
from .tools import need_tool
from .folders import remove_tree
from .process import Process


class Prefix:
    """A wine prefix of its own, its wineserver, and optionally a display."""

    OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"
    # A probe that crashes ends at once, without wine's debugger.
    NO_DEBUGGER = OVERRIDES + ";winedbg.exe=d"

    def __init__(self, loader_, folder, display=None):
        self.loader = loader_
        self.path = Path(folder) / f"prefix-{loader_.kind}"
        self.display = display
        self.artifacts = Path(folder)  # rebound to each test's folder by the fixture
        self._runs = 0
        self.background = []  # processes to end with the prefix
        _copy_template(loader_, self.path)
        self.drive_c = self.path / "drive_c"
        self.server = None
        self.start_server()

    # -- environment

    def env(self, extra=None, debug="-all,+relay"):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
        env.update(
            WINEPREFIX=str(self.path),
            WINEARCH=self.loader.kind,
            WINEDEBUG=debug,
            WINEDLLOVERRIDES=self.OVERRIDES,
            LANG="C.UTF-8",
            LC_ALL="C.UTF-8",
        )
        if self.display is not None:
            env.update(self.display.env())
        env.update(extra or {})
        return env

    def start_server(self):
        """A wineserver that stays up until stop() (Debian's end with their
        last client otherwise)."""
        if self.server is None or self.server.poll() is not None:
            self.server = subprocess.Popen(
                [self.loader.server, "-f", "-p"],
                env=self.env(),
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            time.sleep(0.2)

    def stop_server(self):
        env = self.env()
        for flag in ("-k", "-w"):
            try:
                subprocess.run([self.loader.server, flag], env=env, capture_output=True, timeout=20)
            except subprocess.TimeoutExpired:
                pass
        if self.server is not None:
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server = None

    def stop(self):
        for process in self.background:
            process.kill()
            process.wait(10)
        self.background = []
        self.stop_server()

    def remove(self):
        self.stop()
        remove_tree(self.path)

    # -- files and paths

    def install(self, exe, name=None):
        """Copies a program into C:\\quarnel, where it is started by its C:
        path as a user would; returns that path."""
        folder = self.drive_c / "quarnel"
        folder.mkdir(parents=True, exist_ok=True)
        name = name or Path(exe).name
        shutil.copyfile(exe, folder / name)
        return f"C:\\quarnel\\{name}"

    def folder(self, name):
        """An empty folder C:\\cases\\NAME (host path)."""
        folder = self.drive_c / "cases" / name
        if folder.exists():
            remove_tree(folder)
        folder.mkdir(parents=True)
        return folder

    def windows_path(self, host_path):
        relative = Path(host_path).resolve().relative_to(self.drive_c.resolve())
        return str(PureWindowsPath("C:\\", *relative.parts))

    def host_path(self, windows_path):
        parts = PureWindowsPath(windows_path).parts
        if parts[0].upper() != "C:\\":
            raise ValueError(f"{windows_path} is not on C:")
        return self.drive_c.joinpath(*parts[1:])

    # -- running

    def start(
        self,
        program,
        cwd,
        args=(),
        env=None,
        debug="-all,+relay",
        strace=None,
        call_log=False,
        name=None,
        stdin=subprocess.DEVNULL,
    ):
        """Starts program (a Windows path) in cwd (a host folder) in the
        background. strace: a list of strace options; the run then starts
        from a fresh wineserver, so that the server (which renames and
        removes files for the program) is traced too. call_log: the
        call-fault variant logs its calls to a file (QUARNEL_CALL_LOG)."""
        self._runs += 1
        stem = self.artifacts / (name or f"run{self._runs:03d}")
        stem.parent.mkdir(parents=True, exist_ok=True)
        log_path = Path(f"{stem}.log")
        extra = dict(env or {})
        call_log_path = None
        if call_log:
            call_log_path = self.drive_c / "quarnel" / f"calls-{self._runs:03d}.log"
            call_log_path.parent.mkdir(parents=True, exist_ok=True)
            call_log_path.unlink(missing_ok=True)
            extra["QUARNEL_CALL_LOG"] = self.windows_path(call_log_path)
        command = [self.loader.wine, program, *args]
        trace = None
        if strace is not None:
            need_tool("strace", "strace")
            self.stop_server()
            trace = Path(f"{stem}.strace")
            command = ["strace", *strace, "-o", str(trace), *command]
        with open(log_path, "wb") as log:
            popen = subprocess.Popen(
                command, cwd=cwd, env=self.env(extra, debug), stdout=log, stderr=subprocess.STDOUT, stdin=stdin
            )
        return Process(self, popen, stem, time.monotonic(), trace, call_log_path)

    def run(
        self,
        program,
        cwd,
        args=(),
        answers=boxes.default_answer,
        timeout=60,
        screenshot=False,
        before_answer=None,
        **start_options,
    ):
        """Runs program to its end and returns its Result. With a display,
        each box is answered (answers, see boxes.answer_boxes) and, with
        screenshot, photographed into the test's artefacts; a box not seen
        and answered, fewer boxes than answers planned, or a picture not
        made is the Result's problem."""
        process = self.start(program, cwd, args, **start_options)
        problem = process.answer_boxes(answers, timeout, process.stem if screenshot else None, before_answer=before_answer)
        result = process.result(10 if problem is None else 0, problem)
        if start_options.get("strace") is not None:
            self.start_server()
        return result


# ------------------------------------------------------------------ templates


def _copy_template(loader_, destination):
    """A fresh prefix is a copy of a template made once per loader and wine
    version, under a lock so that parallel workers make it once."""
    templates = paths.BUILD / "wine-prefix-templates"
    templates.mkdir(parents=True, exist_ok=True)
    template = templates / f"{loader_.kind}-{loader_.version()}"
    with open(templates / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (template / ".complete").exists():
            remove_tree(template)
            _create_prefix(loader_, template)
            (template / ".complete").write_text("")
    remove_tree(destination)
    destination.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "-a", str(template), str(destination)], check=True)
    (destination / ".complete").unlink(missing_ok=True)


def _create_prefix(loader_, folder):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(
        WINEPREFIX=str(folder), WINEARCH=loader_.kind, WINEDEBUG="-all", WINEDLLOVERRIDES=Prefix.OVERRIDES
    )
    steps = [
        [loader_.wine, "wineboot", "-i"],
        # Without a window manager wine waits ~2 s for one on every window
        # close ("managed" windows); unmanaged windows close at once and wine
        # draws their title bar itself.
        [loader_.wine, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f"],
        # The relay trace logs MessageBoxA and nothing else.
        [loader_.wine, "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/d", "user32.MessageBoxA", "/f"],
    ]
    try:
        for step in steps:
            done = subprocess.run(step, env=env, capture_output=True, timeout=180)
            if done.returncode != 0:
                raise SetupError(f"{' '.join(step[1:3])} failed: {done.stdout[-300:]!r} {done.stderr[-300:]!r}")
    finally:
        for flag in ("-k", "-w"):
            subprocess.run([loader_.server, flag], env=env, capture_output=True, timeout=60)
