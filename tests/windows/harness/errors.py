"""What the harness raises when the machine, not the program, keeps a leg
from running: a tool missing, wine or a display not starting, a build or a
mount failing. The fixtures report it as a failed set-up; harness code
never calls pytest itself."""

import shutil


class SetupError(Exception):
    """The machine, not the program: a tool missing, wine not starting."""


def need_tool(name, package):
    """The tool's path; SetupError when it is not installed."""
    found = shutil.which(name)
    if not found:
        raise SetupError(f"{name} missing (apt-get install {package})")
    return found
