"""Which DLL names a planting test plants beside the program.

Windows searches the program's folder first for a DLL that is not a
KnownDLL; a KnownDLL, and what it imports, always comes from the system
folder. So every name the program or the DLLs it maps import, or that it
was seen to load, is a target unless it is a KnownDLL; so are the names
programs and the box's own DLLs commonly load by name (USUAL_TARGETS).

Wine's registry has no KnownDLLs key (its prefixes lack
HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs), so
the list is that key's as current Windows has it, with the two DLLs every
process maps before any other (ntdll, kernelbase). API set names
(api-ms-win-*, ext-ms-*) are resolved through the system's schema, never
searched for, and are not planted.
"""

from pathlib import Path

import pefile

KNOWN_DLLS = frozenset(
    f"{name}.dll"
    for name in """advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf
    msvcrt normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32
    ntdll kernelbase""".split()
)

# DLLs that programs, the message box and the system's own DLLs load by name
# and that are not KnownDLLs (imm32 was not one on older Windows): planted
# whatever the run shows.
USUAL_TARGETS = tuple(
    f"{name}.dll"
    for name in """version uxtheme imm32 msimg32 dwmapi cryptbase cryptsp profapi userenv winmm comctl32 dbghelp
    wtsapi32 propsys secur32 sspicli ntmarta oleacc textshaping dwrite riched20 msftedit shfolder winhttp wininet
    netapi32 mpr iphlpapi dnsapi windowscodecs apphelp""".split()
)


class PlantError(Exception):
    """A file whose imports cannot be read: the names to plant would be
    fewer than they should, unseen."""


def static_imports(path):
    """The DLL names a PE file imports, at load time or late (delay-loaded),
    lower case; PlantError for a file that cannot be read as PE."""
    try:
        pe = pefile.PE(str(path), fast_load=True)
    except (OSError, pefile.PEFormatError) as error:
        raise PlantError(f"the imports of {path} cannot be read: {error}") from None
    try:
        pe.parse_data_directories(
            directories=[
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"],
            ]
        )
        entries = list(getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])) + list(getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", []))
        return {entry.dll.decode("ascii", "replace").lower() for entry in entries}
    finally:
        pe.close()


def import_closure(files, search):
    """The names files import, and what those import in turn as far as
    search(name) finds their file (None: not found, not followed); a file
    found that cannot be read raises PlantError."""
    seen = set()
    queue = [Path(f) for f in files]
    while queue:
        for name in sorted(static_imports(queue.pop())):
            if name in seen:
                continue
            seen.add(name)
            found = search(name)
            if found is not None and Path(found).is_file():
                queue.append(Path(found))
    return seen


def is_api_set(name):
    return name.startswith(("api-ms-win-", "ext-ms-"))


def plant_names(program_name, loaded, imported):
    """The names to plant: what the program was seen to load (loaded, file
    names) and what it and its DLLs import (imported), with the usual
    targets; without the program itself, non-DLLs, API sets and KnownDLLs
    (a KnownDLL that is a usual target is planted all the same)."""
    names = set()
    for name in set(loaded) | set(imported) | set(USUAL_TARGETS):
        name = name.lower()
        if name == program_name.lower() or not name.endswith(".dll") or is_api_set(name):
            continue
        if name in KNOWN_DLLS and name not in USUAL_TARGETS:
            continue
        names.add(name)
    return sorted(names)
