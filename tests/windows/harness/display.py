"""A private Xvfb display, and what the legs do on it through xdotool and
ImageMagick: find a process's windows, press keys, click, photograph."""

import os
import subprocess
import time
from pathlib import Path

from .errors import SetupError
from .tools import need_tool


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
        """xdotool's output, or None when it failed or took too long."""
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
        """The screen into path; path, or None when no picture was made."""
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
