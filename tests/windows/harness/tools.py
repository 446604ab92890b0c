"""The programs the legs need besides wine, each with the Debian package
that brings it (scripts/install-deps installs them all): the one way to ask
for a tool. A missing tool is the machine's fault, not the program's: a
SetupError, which fixtures and tests turn into a failed set-up, never a
skip."""

import shutil

from .errors import SetupError


PACKAGES = {
    "i686-w64-mingw32-nm": "binutils-mingw-w64-i686",
    "i686-w64-mingw32-objdump": "binutils-mingw-w64-i686",
    "x86_64-w64-mingw32-nm": "binutils-mingw-w64-x86-64",
    "x86_64-w64-mingw32-objdump": "binutils-mingw-w64-x86-64",
    "i686-w64-mingw32-c++filt": "binutils-mingw-w64-i686",
    "i686-w64-mingw32-gcc": "gcc-mingw-w64-i686",
    "x86_64-w64-mingw32-gcc": "gcc-mingw-w64-x86-64",
    "openssl": "openssl",
    "osslsigncode": "osslsigncode",
    "gdb": "gdb",
    "strace": "strace",
    "Xvfb": "xvfb",
    "xdotool": "xdotool",
    "import": "imagemagick",
    "localedef": "locales",
}


def need_tool(name, package=None):
    """The path of tool name; SetupError naming the package to install when
    it is not on PATH."""
    found = shutil.which(name)
    if not found:
        raise SetupError(f"{name} missing (apt-get install {package or PACKAGES.get(name, name)})")
    return found


def need_tools(*names):
    """need_tool for each of names."""
    return [need_tool(name) for name in names]
