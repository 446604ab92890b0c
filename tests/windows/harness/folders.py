"""Folders the legs make, read and clear."""

import shutil
import subprocess
from pathlib import Path


def put(folder, files):
    """Makes files in folder: name -> contents (bytes), or None for a
    folder; names may hold '/'."""
    for name, contents in files.items():
        path = Path(folder) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if contents is None:
            path.mkdir(exist_ok=True)
        else:
            path.write_bytes(contents)


def listing(folder):
    """The names in a folder, sorted; None when it is not a folder."""
    folder = Path(folder)
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else None


def remove_tree(path):
    """Removes path, read-only files and folders included."""
    path = Path(path)
    if not path.exists():
        return
    # Read-only files and folders that runs leave behind.
    subprocess.run(["chmod", "-R", "u+w", str(path)], capture_output=True)
    shutil.rmtree(path, ignore_errors=True)
