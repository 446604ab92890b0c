"""Folders the system itself refuses to write: a small tmpfs that fills up,
a read-only bind mount. The tests run as root, and wine as root writes into
a folder without write bits, so permission bits would not do. Mounting needs
root; a mount that fails is a set-up failure, never a skip."""

import subprocess


class MountError(Exception):
    pass


class Mounts:
    """The mounts of one test, undone by undo()."""

    def __init__(self):
        self.points = []

    def _mount(self, *args):
        done = subprocess.run(["mount", *map(str, args)], capture_output=True, text=True)
        if done.returncode != 0:
            raise MountError(f"mount {' '.join(map(str, args))}: {(done.stderr or done.stdout).strip()}")
        self.points.append(args[-1])

    def tmpfs(self, folder, size):
        """A tmpfs of size (mount's syntax, e.g. "2m") on folder."""
        self._mount("-t", "tmpfs", "-o", f"size={size}", "quarnel-test", folder)

    def read_only(self, source, folder):
        """source's folder shown read-only at folder."""
        self._mount("--bind", "-o", "ro", source, folder)
        probe = subprocess.run(["touch", f"{folder}/.probe"], capture_output=True)
        if probe.returncode == 0:
            raise MountError(f"{folder} is still writable after its read-only bind mount")

    def undo(self):
        """Unmounts, latest first; a mount still busy (a wineserver may hold
        it open) is detached at once and goes when let go."""
        problems = []
        for point in reversed(self.points):
            done = subprocess.run(["umount", str(point)], capture_output=True, text=True)
            if done.returncode != 0:
                done = subprocess.run(["umount", "-l", str(point)], capture_output=True, text=True)
                if done.returncode != 0:
                    problems.append(f"umount {point}: {done.stderr.strip()}")
        self.points = []
        return problems
