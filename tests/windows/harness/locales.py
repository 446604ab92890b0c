"""Host locales for wine runs. Wine takes the ANSI code page from the locale
(ja_JP.UTF-8 gives 932) and reads host file names in its character set. A
locale the system has not generated is compiled with localedef into a folder
of the suite's own under build/, once, and named to wine through LOCPATH."""

import fcntl
import os
import shutil
import subprocess

from . import paths, tools
from .errors import SetupError


class LocaleError(Exception):
    pass


def compiled(name):
    """The environment that selects locale name (such as "ja_JP.UTF-8"),
    compiling it first when needed; LocaleError when localedef cannot."""
    language, _, charset = name.partition(".")
    folder = paths.BUILD / "locales"
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / name
    with open(folder / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (target / "LC_CTYPE").exists():
            try:
                tools.need_tool("localedef")
            except SetupError as error:
                raise LocaleError(str(error)) from None
            # Compiled aside and renamed, so that a broken run leaves no
            # half-made locale behind.
            partial = folder / f".{name}.partial"
            shutil.rmtree(partial, ignore_errors=True)
            done = subprocess.run(
                ["localedef", "-i", language, "-f", charset or "UTF-8", str(partial)],
                capture_output=True,
                text=True,
            )
            if done.returncode != 0 or not (partial / "LC_CTYPE").exists():
                raise LocaleError(
                    f"localedef could not compile {name} (apt-get install locales): "
                    f"{(done.stdout + done.stderr).strip()[-300:]}"
                )
            shutil.rmtree(target, ignore_errors=True)
            partial.rename(target)
    env = {"LOCPATH": str(folder), "LC_ALL": name, "LANG": name}
    # glibc falls back to C quietly but for a word on standard error: make
    # sure the locale takes.
    probe = subprocess.run(["locale"], env={**os.environ, **env}, capture_output=True, text=True)
    if probe.stderr.strip() or f'LC_CTYPE="{name}"' not in probe.stdout:
        raise LocaleError(f"the locale {name} does not take: {probe.stderr.strip()}")
    return env
