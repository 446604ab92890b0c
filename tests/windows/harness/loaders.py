"""The wine loaders: the 32-bit wine for a PE32 program, wine64 for PE32+,
each with the wineserver of its build."""

import os
import shutil
import subprocess
from dataclasses import dataclass

import pefile

from .errors import SetupError


@dataclass(frozen=True)
class Loader:
    """A wine loader and the wineserver of the same build."""

    kind: str  # "win32" (the 32-bit wine) or "win64" (wine64)
    wine: str
    server: str

    def version(self):
        """wine --version, as a name (for the prefix templates)."""
        done = subprocess.run([self.wine, "--version"], capture_output=True, text=True, timeout=60)
        return done.stdout.strip().replace(" ", "_") or "unknown"


def pe_kind(exe):
    """win32 for a PE32 program, win64 for PE32+."""
    try:
        pe = pefile.PE(str(exe), fast_load=True)
    except (OSError, pefile.PEFormatError) as error:
        raise SetupError(f"{exe} is not a Windows program: {error}") from None
    magic = pe.OPTIONAL_HEADER.Magic
    pe.close()
    return {0x10B: "win32", 0x20B: "win64"}[magic]


def loader(kind):
    """Debian's 32-bit loader lives in /usr/lib/wine (/usr/bin/wine hands
    over to it); wine64 is kept there, off PATH."""
    if kind == "win32":
        wine = os.environ.get("WINE32") or (
            "/usr/lib/wine/wine" if os.access("/usr/lib/wine/wine", os.X_OK) else shutil.which("wine")
        )
        package = "wine32:i386"
    else:
        wine = os.environ.get("WINE64") or (
            "/usr/lib/wine/wine64" if os.access("/usr/lib/wine/wine64", os.X_OK) else shutil.which("wine64")
        )
        package = "wine64"
    if not wine or not os.access(wine, os.X_OK):
        raise SetupError(f"no {kind} wine loader (apt-get install {package})")
    server = os.path.join(os.path.dirname(wine), "wineserver")
    if not os.access(server, os.X_OK):
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    if not os.access(server, os.X_OK):
        raise SetupError(f"no wineserver next to {wine}")
    return Loader(kind, wine, server)


def loader_for(exe):
    return loader(pe_kind(exe))
