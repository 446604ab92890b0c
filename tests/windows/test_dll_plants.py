"""harness/dll_plants.py: which names a planting test plants, and the
closure of imports it reads them from."""

import pytest

from harness import dll_plants


@pytest.mark.parametrize(
    "name,loaded,planted",
    [
        ("win32u.dll", True, True),  # seen loaded, not a KnownDLL
        ("zlib1.dll", False, True),  # only imported
        ("user32.dll", True, False),  # a KnownDLL
        ("KERNEL32.DLL", False, False),  # a KnownDLL in capitals
        ("ntdll.dll", False, False),  # mapped before any other
        ("imm32.dll", True, True),  # a KnownDLL, but a usual target
        ("dwmapi.dll", False, True),  # a usual target, neither seen nor imported
        ("api-ms-win-core-synch-l1-2-0.dll", False, False),  # an API set
        ("winex11.drv", True, False),  # not a DLL
        ("quarnel-install.exe", True, False),  # the program itself
    ],
)
def test_plant_names(name, loaded, planted):
    names = dll_plants.plant_names(
        "Quarnel-Install.exe",
        [name.lower()] if loaded else [],
        [] if loaded else [name],
    )
    assert (name.lower() in names) == planted
    assert set(dll_plants.USUAL_TARGETS) <= set(names)


def test_import_closure_follows_files_found(monkeypatch, tmp_path):
    graph = {
        "prog.exe": {"kernel32.dll", "user32.dll"},
        "user32.dll": {"win32u.dll", "gdi32.dll", "missing.dll"},
        "gdi32.dll": {"user32.dll", "zlib1.dll"},  # a cycle
        "win32u.dll": set(),
        "zlib1.dll": {"deep.dll"},
        "kernel32.dll": {"ntdll.dll"},
    }
    for name in graph:
        (tmp_path / name).write_bytes(b"")
    monkeypatch.setattr(dll_plants, "static_imports", lambda path: graph[path.name])

    def search(name):
        return tmp_path / name if name in graph else None

    assert dll_plants.import_closure([tmp_path / "prog.exe"], search) == {
        "kernel32.dll", "ntdll.dll", "user32.dll", "win32u.dll", "gdi32.dll", "missing.dll", "zlib1.dll", "deep.dll"
    }
    # a file that is not found ends the chain there
    assert dll_plants.import_closure([tmp_path / "gdi32.dll"], lambda n: None) == {"user32.dll", "zlib1.dll"}


@pytest.mark.parametrize("name", ["text.dll", "absent.dll"])
def test_a_file_that_cannot_be_read_is_an_error(tmp_path, name):
    # An empty set would plant fewer names than the program needs, unseen.
    (tmp_path / "text.dll").write_bytes(b"not a program")
    with pytest.raises(dll_plants.PlantError, match=name):
        dll_plants.static_imports(tmp_path / name)
    # Found by the search, it stops the closure too.
    with pytest.raises(dll_plants.PlantError):
        dll_plants.import_closure([tmp_path / name], lambda n: None)
