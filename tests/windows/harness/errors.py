"""What the harness raises when the machine, not the program, keeps a leg
from running: a tool missing, wine or a display not starting, a build or a
mount failing. The fixtures report it as a failed set-up; harness code
never calls pytest itself. A tool is asked for with tools.need_tool."""


class SetupError(Exception):
    """The machine, not the program: a tool missing, wine not starting."""

