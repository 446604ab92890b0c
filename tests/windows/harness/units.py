"""What became of a unit after a run, by the files alone: each unit holds a
text of its own, so a copy that is not whole shows."""

from pathlib import Path


def state(folder, name, contents):
    """installed (whole in LIB, gone from the folder), kept (whole where it
    was, not in LIB), or what else became of it, in words."""
    here, there = Path(folder) / name, Path(folder) / "LIB" / name
    whole_here = here.is_file() and here.read_bytes() == contents
    whole_there = there.is_file() and there.read_bytes() == contents
    if whole_there and not here.exists():
        return "installed"
    if whole_here and not there.exists():
        return "kept"
    if whole_here and whole_there:
        return "copied, but its source stayed"
    return f"damaged (in the folder: {'whole' if whole_here else here.exists()}, in LIB: {'whole' if whole_there else there.exists()})"
