#!/usr/bin/python3
"""scripts/demo --windows: the product on a copy of the sample library folder
under the 32-bit wine on a private Xvfb display, with the folder before and
after, the box's title and text, and a screenshot of the box. It uses the
Windows legs' harness (tests/windows/harness)."""

import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "windows"))

from harness import wine  # noqa: E402


def show(folder):
    for path in sorted([folder, *folder.rglob("*")]):
        print("  ." + ("/" + str(path.relative_to(folder)) if path != folder else ""))


def main():
    exe = ROOT / "build" / "win32" / "quarnel-install.exe"
    shots = ROOT / "build" / "demo"
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        display = prefix = None
        try:
            display = wine.Display(work / "xvfb")
            loader = wine.loader_for(exe)
            print(f"Preparing a wine prefix ({loader.kind}, loader {loader.wine}, display {display.name})...")
            prefix = wine.Prefix(loader, work, display)
            prefix.artifacts = work / "logs"
            program = prefix.install(exe)
            folder = work / "quarnel-lib"
            shutil.copytree(ROOT / "sample" / "quarnel-lib", folder)
            print(f"\nBefore, in {folder}:")
            show(folder)
            print(f"\nRunning {exe.name} under the 32-bit wine; the box is answered with Return:")
            result = prefix.run(program, folder, screenshot=True)
        except wine.SetupError as error:
            print(f"demo: {error}", file=sys.stderr)
            return 1
        finally:
            if prefix is not None:
                prefix.remove()
            if display is not None:
                display.stop()
        for box in result.boxes:
            print(f'  message box: title "{box.title}", text "{box.text}", buttons {", ".join(box.buttons)}')
        if result.problem:
            print(f"demo: {result.problem}", file=sys.stderr)
        print(f"exit code: {result.exit_code}")
        print("\nAfter:")
        show(folder)
        if result.screenshots:
            shots.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(result.screenshots[0], shots / "messagebox.png")
            print(f"\nScreenshot of the message box: {shots / 'messagebox.png'}")
        return 1 if result.exit_code is None else result.exit_code


if __name__ == "__main__":
    sys.exit(main())
