"""Builds of the Windows programs, made by the suite itself so that no test
runs an old executable after a failed build. Parallel workers share the build
folders: a lock lets one build at a time, and make does nothing when the
program is up to date."""

import fcntl
import subprocess
from pathlib import Path

from . import paths

_configured = set()


class BuildError(Exception):
    pass


def run(command, log, cwd=paths.ROOT, **options):
    """Runs command with its output in log, after the command itself;
    whether it succeeded. options (env, umask) go to subprocess.run."""
    log.write(f"$ {' '.join(command)}\n")
    log.flush()
    done = subprocess.run(command, cwd=cwd, stdout=log, stderr=subprocess.STDOUT, **options)
    return done.returncode == 0


def tail(log_path, lines=25):
    """The last lines of a log, for a failure's message."""
    return "".join(Path(log_path).read_text(errors="replace").splitlines(True)[-lines:])


def build(target, preset="win32", log_dir=None, output=None):
    """Builds target of preset and returns the program's path, or with
    output (a path in the preset's build folder) that file's."""
    log_dir = Path(log_dir or paths.ARTIFACTS / "builds")
    log_dir.mkdir(parents=True, exist_ok=True)
    log_path = log_dir / f"{preset}-{target}.log"
    paths.BUILD.mkdir(parents=True, exist_ok=True)
    with open(paths.BUILD / ".windows-build.lock", "w") as lock, open(log_path, "w") as log:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ok = preset in _configured or run(["cmake", "--preset", preset], log)
        if ok:
            _configured.add(preset)
            ok = run(["cmake", "--build", "--preset", preset, "--target", target, "-j2"], log)
    if not ok:
        raise BuildError(f"building {target} ({preset}) failed; log {log_path}:\n{tail(log_path)}")
    if output is not None:
        made = paths.BUILD / preset / output
        if not made.is_file():
            raise BuildError(f"{target} ({preset}) built, but no {output} found")
        return made
    for candidate in (
        paths.BUILD / preset / f"{target}.exe",
        paths.BUILD / preset / "tests" / "windows" / f"{target}.exe",
    ):
        if candidate.is_file():
            return candidate
    raise BuildError(f"{target} ({preset}) built, but no {target}.exe found")
