"""Windows programs under wine: the loader for a program's PE type, a prefix
with its own wineserver, an Xvfb display, a run with its message boxes.

A Prefix is made by copying a template that is created once per wine
loader (wineboot takes far longer than a copy), and keeps its wineserver up
until stop(), so that runs do not pay for starting one. Every run logs wine's
relay trace of MessageBoxA (relay.py), so its boxes are known with or
without a display; with a display each box is also found on the screen,
photographed when asked, and answered with a key.
"""

import fcntl
import os
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path, PureWindowsPath

import pefile

from . import paths, relay
from .tools import SetupError, need_tool  # noqa: F401 (the machine's faults, and asking for a tool)


# ------------------------------------------------------------------ loaders


@dataclass(frozen=True)
class Loader:
    """A wine loader and the wineserver of the same build."""

    kind: str  # "win32" (the 32-bit wine) or "win64" (wine64)
    wine: str
    server: str


def pe_kind(exe):
    """win32 for a PE32 program, win64 for PE32+."""
    try:
        pe = pefile.PE(str(exe), fast_load=True)
    except (OSError, pefile.PEFormatError) as error:
        raise SetupError(f"{exe} is not a Windows program: {error}") from None
    magic = pe.OPTIONAL_HEADER.Magic
    pe.close()
    return {0x10B: "win32", 0x20B: "win64"}[magic]


def loader(kind):
    """Debian's 32-bit loader lives in /usr/lib/wine (/usr/bin/wine hands
    over to it); wine64 is kept there, off PATH."""
    if kind == "win32":
        wine = os.environ.get("WINE32") or (
            "/usr/lib/wine/wine" if os.access("/usr/lib/wine/wine", os.X_OK) else shutil.which("wine")
        )
        package = "wine32:i386"
    else:
        wine = os.environ.get("WINE64") or (
            "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else shutil.which("wine64")
        )
        package = "wine64"
    if not wine or not os.access(wine, os.X_OK):
        raise SetupError(f"no {kind} wine loader (apt-get install {package})")
    server = os.path.join(os.path.dirname(wine), "wineserver")
    if not os.access(server, os.X_OK):
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    if not os.access(server, os.X_OK):
        raise SetupError(f"no wineserver next to {wine}")
    return Loader(kind, wine, server)


def loader_for(exe):
    return loader(pe_kind(exe))


# ------------------------------------------------------------------ display


class Display:
    """A private Xvfb server; DISPLAY for the runs that want one."""

    def __init__(self, folder):
        need_tool("Xvfb", "xvfb")
        need_tool("xdotool", "xdotool")
        need_tool("import", "imagemagick")
        folder.mkdir(parents=True, exist_ok=True)
        read_end, write_end = os.pipe()
        self.log = open(folder / "xvfb.log", "wb")
        # -displayfd writes the number once the server accepts clients.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=(write_end,),
            stdout=self.log,
            stderr=subprocess.STDOUT,
        )
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read1(16)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            self.stop()
            raise SetupError(f"Xvfb gave no display number: {(folder / 'xvfb.log').read_text(errors='replace')[-300:]}")
        self.name = ":" + number.strip().decode()

    def env(self):
        return {"DISPLAY": self.name}

    def xdotool(self, *args, timeout=5):
        try:
            done = subprocess.run(
                ["xdotool", *args],
                env={**os.environ, "DISPLAY": self.name},
                capture_output=True,
                text=True,
                timeout=timeout,
            )
        except subprocess.TimeoutExpired:
            return None
        return done.stdout if done.returncode == 0 else None

    def windows_of(self, pid):
        found = self.xdotool("search", "--onlyvisible", "--pid", str(pid))
        return found.split() if found else []

    def press(self, window, key):
        # Plain "key" to the focused window, never "key --window": that one can
        # die on the vanishing window between press and release and leave the
        # key held, so that later boxes close themselves by auto-repeat.
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", key)
        self.xdotool("keyup", key)

    def click_bottom_centre(self, window):
        """Clicks a box's only button, centred near its bottom edge: for when
        another window holds the keyboard."""
        shell = self.xdotool("getwindowgeometry", "--shell", window)
        if not shell:
            return
        geometry = dict(line.split("=", 1) for line in shell.split() if "=" in line)
        try:
            x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
            y = int(geometry["Y"]) + int(geometry["HEIGHT"]) - 23
        except (KeyError, ValueError):
            return
        self.xdotool("mousemove", str(x), str(y), "click", "1")

    def screenshot(self, path):
        try:
            subprocess.run(
                ["import", "-window", "root", str(path)],
                env={**os.environ, "DISPLAY": self.name},
                capture_output=True,
                timeout=15,
            )
        except subprocess.TimeoutExpired:
            pass
        return path if Path(path).exists() else None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


# ------------------------------------------------------------------ runs


@dataclass
class Result:
    """What one run of a program did."""

    exit_code: int | None  # None: it was killed or did not end in time
    boxes: list  # relay.Box, every MessageBoxA call in order
    log: bytes  # wine's output, the relay trace among it
    seconds: float
    screenshots: list = field(default_factory=list)
    trace: Path | None = None  # strace's output, when asked for
    call_log: bytes | None = None  # the call-fault variant's log, when asked for
    timed_out: bool = False
    problem: str | None = None  # why the run could not be carried out as asked

    @property
    def box(self):
        """The last box the program showed, or None."""
        return self.boxes[-1] if self.boxes else None

    def describe(self):
        boxes = "; ".join(b.describe() for b in self.boxes) or "no box"
        return f"exit code {self.exit_code}, {boxes}" + (f" ({self.problem})" if self.problem else "")


def default_answer(box, index):
    """Return presses the default button; Escape answers a failure box with
    Cancel, so that a persistent failure does not retry for ever."""
    if box is not None and box.kind == "failure" and "Cancel" in box.buttons:
        return "Escape"
    return "Return"


class Process:
    """A program started in the background (Prefix.start)."""

    def __init__(self, prefix, popen, stem, started, trace=None, call_log=None):
        self.prefix = prefix
        self.stem = stem  # where the run's log and screenshots go
        self.popen = popen
        self.pid = popen.pid  # the loader becomes the Windows process
        self.log_path = Path(f"{stem}.log")
        self.started = started
        self.trace = trace
        self.call_log = call_log
        self.shots = []

    def alive(self):
        return self.popen.poll() is None

    def boxes(self):
        return relay.parse(self.log_path.read_bytes()) if self.log_path.exists() else []

    def kill(self, sig=signal.SIGKILL):
        if self.alive():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def wait(self, timeout=None):
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def answer_boxes(self, answers=default_answer, timeout=60, screenshot=None, max_boxes=20, before_answer=None):
        """With a display: finds each box the program shows, photographs it
        when screenshot names a file stem, and answers it (answers: a list of
        keys, one per box, or a function of the box and its index);
        before_answer(window, box, index) runs first. Returns a problem
        text, or None once the program has ended."""
        display = self.prefix.display
        if display is None:
            return None if self.wait(timeout) is not None else f"still running after {timeout} s"
        deadline = time.monotonic() + timeout
        answered = 0
        while self.alive():
            if time.monotonic() > deadline:
                return f"no box answered within {timeout} s" if answered == 0 else f"still running {timeout} s on"
            windows = display.windows_of(self.pid)
            if not windows:
                time.sleep(0.1)
                continue
            window = windows[0]
            boxes = self.boxes()
            box = boxes[answered] if answered < len(boxes) else (boxes[-1] if boxes else None)
            if answered >= max_boxes:
                return f"more than {max_boxes} boxes"
            if callable(answers):
                key = answers(box, answered)
            elif answered < len(answers):
                key = answers[answered]
            else:
                return f"box {answered + 1} shown, but only {len(answers)} answers were planned"
            if before_answer is not None:
                before_answer(window, box, answered)
            if screenshot:
                time.sleep(0.3)  # let wine paint it
                shot = display.screenshot(f"{screenshot}-{answered + 1}.png")
                if shot:
                    self.shots.append(Path(shot))
            for attempt in range(3):
                if attempt == 1 and key == "Return" and box is not None and len(box.buttons) == 1:
                    display.click_bottom_centre(window)
                else:
                    display.press(window, key)
                gone = time.monotonic() + 5
                while self.alive() and window in display.windows_of(self.pid) and time.monotonic() < gone:
                    time.sleep(0.05)
                if not self.alive() or window not in display.windows_of(self.pid):
                    break
            answered += 1
        return None

    def result(self, timeout=60, problem=None):
        code = self.wait(timeout)
        timed_out = code is None
        if timed_out:
            self.kill()
            self.wait(10)
        log = self.log_path.read_bytes() if self.log_path.exists() else b""
        call_log = None
        if self.call_log is not None and self.call_log.exists():
            call_log = self.call_log.read_bytes()
        return Result(
            exit_code=None if timed_out else code,
            boxes=relay.parse(log),
            log=log,
            seconds=time.monotonic() - self.started,
            screenshots=list(self.shots),
            trace=self.trace,
            call_log=call_log,
            timed_out=timed_out,
            problem=problem or (f"did not end within {timeout} s" if timed_out else None),
        )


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
        assert parts[0].upper() == "C:\\", windows_path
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
        answers=default_answer,
        timeout=60,
        screenshot=False,
        before_answer=None,
        **start_options,
    ):
        """Runs program to its end and returns its Result. With a display,
        each box is answered (answers, see Process.answer_boxes) and, with
        screenshot, photographed into the test's artefacts."""
        process = self.start(program, cwd, args, **start_options)
        problem = process.answer_boxes(answers, timeout, process.stem if screenshot else None, before_answer=before_answer)
        result = process.result(10 if problem is None else 0, problem)
        if start_options.get("strace") is not None:
            self.start_server()
        return result


# ------------------------------------------------------------------ templates


def remove_tree(path):
    """Removes path, read-only files and folders included."""
    path = Path(path)
    if not path.exists():
        return
    # Read-only files and folders that runs leave behind.
    subprocess.run(["chmod", "-R", "u+w", str(path)], capture_output=True)
    shutil.rmtree(path, ignore_errors=True)


def _wine_version(loader_):
    done = subprocess.run([loader_.wine, "--version"], capture_output=True, text=True, timeout=60)
    return done.stdout.strip().replace(" ", "_") or "unknown"


def _copy_template(loader_, destination):
    """A fresh prefix is a copy of a template made once per loader and wine
    version, under a lock so that parallel workers make it once."""
    templates = paths.BUILD / "wine-prefix-templates"
    templates.mkdir(parents=True, exist_ok=True)
    template = templates / f"{loader_.kind}-{_wine_version(loader_)}"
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
