"""A program run under wine: started in the background, ended, and what
its run did (its exit code, its message boxes from the relay trace, its
screenshots, traces and call log)."""

import os
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import relay
from .boxes import answer_boxes, default_answer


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
        shown = "; ".join(b.describe() for b in self.boxes) or "no box"
        return f"exit code {self.exit_code}, {shown}" + (f" ({self.problem})" if self.problem else "")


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
        """boxes.answer_boxes for this process: a problem text, or None."""
        return answer_boxes(self, answers, timeout, screenshot, max_boxes, before_answer)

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
