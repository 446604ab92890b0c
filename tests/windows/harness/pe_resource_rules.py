"""The static checks' rules on a program's resources (harness/pe_file.py):
the embedded manifest (resource 1 of type RT_MANIFEST: run as invoker,
Windows Vista to 11, the common controls 6, per-monitor DPI awareness, the
UTF-8 code page, long paths) and the version information (the project's
version and names).

Each rule takes the pe_file.Program and the pe_checks.Expect and returns
(passed, [what it saw]); a line of what it saw that names a fault says so in
its own words, so that a control can be held to the fault it plants.
"""

import os
import re
import xml.etree.ElementTree as ET

import pefile

from . import paths
from .pe_file import RT_MANIFEST, RT_VERSION

MANIFEST_NS = "{urn:schemas-microsoft-com:asm.v1}"


def manifest_items(p):
    """(tag, attributes or text) for the elements of interest, namespaces
    dropped; None when there is no well-formed manifest resource 1."""
    data = p.resource(RT_MANIFEST, 1)
    if data is None:
        return None
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return None

    def local(tag):
        return tag.rsplit("}", 1)[-1]

    items = []
    own_identity = root.find(MANIFEST_NS + "assemblyIdentity")
    for element in root.iter():
        tag = local(element.tag)
        if tag == "assemblyIdentity" and element is not own_identity:
            tag = "dependentAssembly"
        if tag in ("requestedExecutionLevel", "supportedOS", "dependentAssembly"):
            items.append((tag, {local(k): v for k, v in element.attrib.items()}))
        elif tag in ("dpiAware", "dpiAwareness", "activeCodePage", "longPathAware"):
            items.append((tag, (element.text or "").strip()))
    return items


def manifest_check(test):
    def check(p, _):
        items = manifest_items(p)
        if items is None:
            return False, ["no well-formed manifest"]
        return test(items)

    return check


def manifest_is_resource_1(p, _):
    found = []
    for type_entry in getattr(getattr(p.pe, "DIRECTORY_ENTRY_RESOURCE", None), "entries", []):
        for name_entry in type_entry.directory.entries:
            for language in name_entry.directory.entries:
                found.append(f"{type_entry.id}/{name_entry.id}/{language.id}")
    return manifest_items(p) is not None, ["resources (type/name/language): " + " ".join(found)]


def values(items, tag):
    return [v for t, v in items if t == tag]


def runs_as_invoker(items):
    levels = values(items, "requestedExecutionLevel")
    return levels == [{"level": "asInvoker", "uiAccess": "false"}], [f"{levels}"]


WINDOWS_IDS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
}


def supports_vista_to_11(items):
    ids = {v.get("Id") for v in values(items, "supportedOS")}
    return WINDOWS_IDS <= ids, [f"missing: {sorted(WINDOWS_IDS - ids)}"] if WINDOWS_IDS - ids else []


def uses_common_controls_6(items):
    wanted = {
        "type": "win32",
        "name": "Microsoft.Windows.Common-Controls",
        "version": "6.0.0.0",
        "processorArchitecture": "*",
        "publicKeyToken": "6595b64144ccf1df",
    }
    found = values(items, "dependentAssembly")
    return any(all(a.get(k) == v for k, v in wanted.items()) for a in found), [f"{found}"]


def dpi_aware_per_monitor(items):
    aware = [v.lower() for v in values(items, "dpiAware")]
    seen = [f"dpiAware {aware}, dpiAwareness {values(items, 'dpiAwareness')}"]
    return aware == ["true/pm"] and values(items, "dpiAwareness") == ["PerMonitorV2"], seen


def utf8_code_page(items):
    pages = values(items, "activeCodePage")
    return pages == ["UTF-8"], [f"activeCodePage {pages}" if pages else "no activeCodePage"]


def long_path_aware(items):
    return values(items, "longPathAware") == ["true"], [f"longPathAware {values(items, 'longPathAware')}"]


def project_version():
    with open(os.path.join(paths.ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(.*VERSION ([0-9]+\.[0-9]+\.[0-9]+)", f.read(), re.M)
    return m.group(1) if m else None


def has_version_info(p, _):
    version = project_version()
    p.pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if version is None or p.resource(RT_VERSION, 1) is None or not getattr(p.pe, "VS_FIXEDFILEINFO", None):
        return False, ["no version information"]
    fixed = p.pe.VS_FIXEDFILEINFO[0]

    def dotted(high, low):
        return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"

    info = {
        "fixed FileVersion": dotted(fixed.FileVersionMS, fixed.FileVersionLS),
        "fixed ProductVersion": dotted(fixed.ProductVersionMS, fixed.ProductVersionLS),
    }
    tables = [t for fi in p.pe.FileInfo for e in fi if e.Key == b"StringFileInfo" for t in e.StringTable]
    if tables:
        info.update({k.decode(): v.decode() for k, v in tables[0].entries.items()})
    wanted = {
        "fixed FileVersion": version + ".0",
        "fixed ProductVersion": version + ".0",
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "Quarnel",
        "OriginalFilename": "quarnel-install.exe",
        "InternalName": "quarnel-install",
    }
    ok = fixed.Signature == 0xFEEF04BD and all(info.get(k) == v for k, v in wanted.items())
    ok = ok and info.get("FileDescription", "").startswith("Quarnel ")
    return ok, [f"version {version}: " + "; ".join(f"{k}={v}" for k, v in info.items())]
