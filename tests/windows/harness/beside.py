"""Programs run beside the product in its prefix, as second wine processes
(Prefix.start): file_holder.exe holds files open with no sharing, as a virus
scanner, an indexer or a backup tool does; box_text.exe reads a message
box's text whole off the screen, where wine's relay trace cuts it at about
300 characters (relay.py)."""

import time
from dataclasses import dataclass
from pathlib import Path, PureWindowsPath

from .errors import SetupError
from .prefix import Prefix


@dataclass
class Seen:
    """A box as it stood on the screen."""

    index: int
    seconds: float  # from the program's start until the box was found
    text: bytes | None  # read off the screen, whole; None when unreadable
    box: object  # the relay's Box, or None


class Holder:
    """One file_holder.exe process; its output is its log."""

    def __init__(self, process, release_path):
        self.process = process
        self.release_path = release_path

    def words(self):
        path = self.process.log_path
        return path.read_text(errors="replace").split() if path.exists() else []

    def _wait_for(self, word, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            words = self.words()
            if word in words:
                return None
            if "missed" in words:
                return f"the holder could not hold {' '.join(words)}"
            if not self.process.alive() and word not in self.words():
                return f"the holder ended (exit code {self.process.popen.returncode}) before '{word}': {' '.join(words)}"
            time.sleep(0.02)
        return f"the holder did not say '{word}' within {timeout} s: {' '.join(self.words())}"

    def wait_seeking(self, timeout=30):
        """None once the holder is running and looking for its files."""
        return self._wait_for("seeking", timeout)

    def wait_holding(self, timeout=30):
        """None once every file is held, else what went wrong."""
        return self._wait_for("holding", timeout)

    @property
    def holding(self):
        return "holding" in self.words()

    def release(self):
        """Lets go (a holder started with release=True) and waits for it to
        say so; None, or what went wrong."""
        self.release_path.write_bytes(b"")
        return self._wait_for("released", 15)

    def wait_released(self, timeout=30):
        return self._wait_for("released", timeout)

    def end(self):
        self.process.kill()
        self.process.wait(10)


class Beside:
    """The programs beside the product in one prefix."""

    def __init__(self, prefix: Prefix, holder_exe, reader_exe):
        self.prefix = prefix
        self.holder_exe = prefix.install(holder_exe)
        self.reader_exe = prefix.install(reader_exe)
        self.holders = []
        self._reads = 0

    def hold(self, files, ms=1500, release=False):
        """Starts a holder of files (host paths; a name with * or ? is a
        pattern for a file yet to appear), kept ms milliseconds once all are
        held, or with release until Holder.release(). Returns the Holder at
        once: wait_holding() says when it holds them."""
        number = len(self.holders) + 1
        release_path = self.prefix.drive_c / "quarnel" / f"release-{number}"
        release_path.unlink(missing_ok=True)
        args = [str(ms), self.prefix.windows_path(release_path) if release else "-"]
        args += [self.prefix.windows_path(Path(f)) for f in files]
        process = self.prefix.start(
            self.holder_exe, self.prefix.drive_c, args, debug="-all", name=f"holder-{number}"
        )
        holder = Holder(process, release_path)
        self.holders.append(holder)
        return holder

    def ready_holder(self, files, ms=1500, release=False):
        """hold(), returning once the holder holds files, or looks for them
        when one is a pattern; SetupError when it cannot."""
        holder = self.hold(files, ms, release)
        pattern = any(c in Path(f).name for f in files for c in "*?")
        problem = holder.wait_seeking() if pattern else holder.wait_holding()
        if problem:
            raise SetupError(problem)
        return holder

    def read_box(self, title):
        """The text (bytes, UTF-8) of the box titled title now on the
        screen, whole; None when no such box was found."""
        self._reads += 1
        output = self.prefix.drive_c / "quarnel" / f"box-text-{self._reads}.txt"
        output.unlink(missing_ok=True)
        process = self.prefix.start(
            self.reader_exe,
            self.prefix.drive_c,
            (title, self.prefix.windows_path(output)),
            debug="-all",
            name=f"box-text-{self._reads}",
        )
        code = process.wait(30)
        if code is None:
            process.kill()
            process.wait(10)
        if code != 0 or not output.exists():
            return None
        text = output.read_bytes()
        (self.prefix.artifacts / f"box-text-{self._reads}.txt").write_bytes(text)
        return text

    def run(self, exe, folder, answers, on_box=None, screenshot=False, **options):
        """Runs exe in folder like Prefix.run, reading each box's text off
        the screen before it is answered; on_box(seen) runs then too.
        Returns the Result and the boxes as seen."""
        seen = []
        title = PureWindowsPath(exe).name
        started = time.monotonic()

        def before_answer(window, box, index):
            seconds = time.monotonic() - started
            seen.append(Seen(index, seconds, self.read_box(title), box))
            if on_box is not None:
                on_box(seen[-1])

        result = self.prefix.run(exe, folder, answers=answers, screenshot=screenshot, before_answer=before_answer, **options)
        return result, seen

    def end(self):
        for holder in self.holders:
            holder.end()
        self.holders = []
