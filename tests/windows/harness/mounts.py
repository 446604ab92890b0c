"""Folders the system itself refuses to write: a small tmpfs that fills up,
a read-only bind mount. The tests run as root, and wine as root writes into
a folder without write bits, so permission bits would not do. And volumes of
other file systems, made afresh in an image file and mounted through FUSE:
FAT32 (fusefat), exFAT (exfat-fuse, on a loop device over the image, as it
takes only a block device) and NTFS (ntfs-3g). Mounting needs root and
/dev/fuse; a mount that fails is a set-up failure, never a skip."""

import os
import shutil
import subprocess

# What makes each volume and what mounts it: (program, package).
VOLUME_TOOLS = {
    "fat32": [("mkfs.fat", "dosfstools"), ("fusefat", "fusefat")],
    "exfat": [("mkfs.exfat", "exfatprogs"), ("mount.exfat-fuse", "exfat-fuse"), ("losetup", "mount")],
    "ntfs": [("mkntfs", "ntfs-3g"), ("ntfs-3g", "ntfs-3g")],
}


class MountError(Exception):
    pass


class Mounts:
    """The mounts of one test, undone by undo()."""

    def __init__(self):
        self.points = []
        self.loops = []  # loop devices to detach once their mounts are gone

    def _mount(self, *args):
        self._run("mount", *args)
        self.points.append(args[-1])

    @staticmethod
    def _run(*command):
        """Runs a set-up command; its output, or MountError."""
        done = subprocess.run(list(map(str, command)), capture_output=True, text=True)
        if done.returncode != 0:
            raise MountError(f"{' '.join(map(str, command))}: {(done.stderr or done.stdout).strip()[-400:]}")
        return done.stdout

    def tmpfs(self, folder, size):
        """A tmpfs of size (mount's syntax, e.g. "2m") on folder."""
        self._mount("-t", "tmpfs", "-o", f"size={size}", "quarnel-test", folder)

    def read_only(self, source, folder):
        """source's folder shown read-only at folder."""
        self._mount("--bind", "-o", "ro", source, folder)
        probe = subprocess.run(["touch", f"{folder}/.probe"], capture_output=True)
        if probe.returncode == 0:
            raise MountError(f"{folder} is still writable after its read-only bind mount")

    def volume(self, kind, image, folder, size=40 << 20):
        """A fresh empty volume of kind ("fat32", "exfat", "ntfs") of size
        bytes, in the file image (sparse), mounted on folder."""
        for program, package in VOLUME_TOOLS[kind]:
            if not shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin"):
                raise MountError(f"{program} missing (apt-get install {package})")
        if not os.path.exists("/dev/fuse"):
            raise MountError("no /dev/fuse")
        with open(image, "wb") as made:
            made.truncate(size)
        if kind == "fat32":
            self._run("mkfs.fat", "-F", "32", image)
            # rw+: fusefat mounts read-only unless told that writing is meant.
            self._run("fusefat", "-o", "rw+", image, folder)
        elif kind == "exfat":
            self._run("mkfs.exfat", image)
            loop = self._run("losetup", "--find", "--show", image).strip()
            self.loops.append(loop)
            self._run("mount.exfat-fuse", loop, folder)
        elif kind == "ntfs":
            self._run("mkntfs", "--force", "--quick", image)
            self._run("ntfs-3g", image, folder)
        else:
            raise MountError(f"no volume of kind {kind}")
        self.points.append(folder)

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
        # A loop device still held by a mount detached lazily goes when that
        # mount has gone (detaching marks it to be cleared).
        for loop in reversed(self.loops):
            done = subprocess.run(["losetup", "--detach", loop], capture_output=True, text=True)
            if done.returncode != 0:
                problems.append(f"losetup --detach {loop}: {done.stderr.strip()}")
        self.loops = []
        return problems
