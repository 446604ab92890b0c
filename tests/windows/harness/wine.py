"""The names of the wine harness in one place, for the callers that import
them from here: the loaders (loaders.py), the display (display.py), a
prefix and its runs (prefix.py, process.py), answering boxes (boxes.py)."""

from .boxes import default_answer  # noqa: F401
from .display import Display  # noqa: F401
from .errors import SetupError  # noqa: F401
from .folders import remove_tree  # noqa: F401
from .loaders import Loader, loader, loader_for, pe_kind  # noqa: F401
from .prefix import Prefix  # noqa: F401
from .process import Process, Result  # noqa: F401
from .tools import need_tool  # noqa: F401
