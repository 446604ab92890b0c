#!/usr/bin/python3
"""Times the product under the 32-bit wine against the same program with the
plain CopyFileA as its copy (quarnel-install-plaincopy.exe, built for this
and the tests only), side by side: the two run in turn on identical fresh
copies of the same files, A B A B ..., and each pair gives a ratio, so that
the comparison holds while the machine's speed drifts. Prints the table; a
full run also writes it to bench/RESULTS-wine.md.

    bench/run_wine.py            100 and 1000 files of 1 KiB, 3 of 32 MiB
    bench/run_wine.py --quick    100 files of 1 KiB, 3 of 8 MiB, fewer pairs

The runs have no display, so the message box returns at once and the time is
the program's work; the prefix's wineserver stays up throughout. Each copy
is made and the page cache flushed (sync) before its run.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "windows"))

from harness import build, wine  # noqa: E402


def timed_run(prefix, program, template, run_dir):
    shutil.rmtree(run_dir, ignore_errors=True)
    shutil.copytree(template, run_dir)
    os.sync()
    start = time.perf_counter()
    # Not a pipe: wine's services, started by a run, would hold its end open.
    done = subprocess.run(
        [prefix.loader.wine, program],
        cwd=run_dir,
        env=prefix.env(debug="-all"),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    seconds = time.perf_counter() - start
    if done.returncode != 0 or any(p.suffix.lower() == ".dcu" for p in run_dir.iterdir() if p.is_file()):
        sys.exit(f"{program} failed in {template.name} (exit code {done.returncode})")
    return seconds


def measure(prefix, programs, template, run_dir, pairs):
    """Median seconds of each program and the median of the pairs' ratios."""
    times = {name: [] for name in programs}
    ratios = []
    for _ in range(pairs):
        pair = {name: timed_run(prefix, path, template, run_dir) for name, path in programs.items()}
        for name, seconds in pair.items():
            times[name].append(seconds)
        ratios.append(pair["product"] / pair["plain"])
    return {name: statistics.median(t) for name, t in times.items()}, statistics.median(ratios), min(ratios), max(ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    quick = parser.parse_args().quick
    counts, big_mib, pairs = ([100], 8, 3) if quick else ([100, 1000], 32, 5)

    exes = {"product": build.build("quarnel-install"), "plain": build.build("quarnel-install-plaincopy")}
    load = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    with tempfile.TemporaryDirectory(prefix="quarnel-bench-wine-") as work:
        work = Path(work)
        prefix = wine.Prefix(wine.loader("win32"), work, None)
        prefix.artifacts = work / "logs"
        try:
            programs = {name: prefix.install(exe) for name, exe in exes.items()}
            run_dir = prefix.drive_c / "run"
            sets = [("empty folder", 0, {})]
            for count in counts:
                sets.append((f"{count} × 1 KiB", count, {f"unit{i:05d}.dcu": os.urandom(1024) for i in range(count)}))
            sets.append((f"3 × {big_mib} MiB", 3, {f"big{i}.dcu": os.urandom(big_mib << 20) for i in range(3)}))
            rows = []
            empty = None
            for label, count, files in sets:
                template = work / "template"
                shutil.rmtree(template, ignore_errors=True)
                template.mkdir()
                for name, data in files.items():
                    (template / name).write_bytes(data)
                print(f"measuring {label} ({pairs} pairs)", file=sys.stderr)
                medians, ratio, low, high = measure(prefix, programs, template, run_dir, pairs)
                if count == 0:
                    empty = medians
                    continue
                per_unit = {n: (medians[n] - empty[n]) / count * 1000 for n in medians}
                rows.append(
                    f"| {label} | {medians['product']:.3f} | {medians['plain']:.3f} | {ratio:.2f} ({low:.2f}–{high:.2f}) "
                    f"| {per_unit['product'] - per_unit['plain']:.2f} |"
                )
        finally:
            prefix.remove()
    version = subprocess.run([wine.loader("win32").wine, "--version"], capture_output=True, text=True).stdout.strip()
    table = "\n".join(
        [
            "| files | product (s) | plain CopyFileA (s) | product / plain, per pair: median (min–max) "
            "| price per unit (ms) |",
            "|---|---|---|---|---|",
            *rows,
        ]
    )
    print(f"\nempty folder: {empty['product']:.4f} s (product), {empty['plain']:.4f} s (plain CopyFileA)\n")
    print(table)
    if quick:
        print("\n(quick run: bench/RESULTS-wine.md left as it is)")
        return 0
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "unknown CPU")
    (ROOT / "bench" / "RESULTS-wine.md").write_text(
        f"""# Installer benchmark under wine

Written by `bench/run_wine.py` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.

- machine: {os.cpu_count()} processors, {cpu}, Linux {platform.release()}
- load average when it started (1, 5, 15 min): {load}; other work on the machine
  changes the figures from run to run, which the ratios, taken pair by pair, mostly cancel
- wine: {version}, 32-bit prefix, no display (the message box returns at once)
- programs: `build/win32/quarnel-install.exe` (the product) and the plain-copy variant
  `build/win32/quarnel-install-plaincopy.exe` (win32 preset, MinSizeRel)

The two programs ran in turn, {pairs} pairs for each set of files, each run on a
fresh copy of the same files with the page cache flushed (`sync`) before it.
Times are medians; the ratio is the median of the pairs' ratios, with their
range. A run on an empty folder took {empty['product']:.4f} s (product) and
{empty['plain']:.4f} s (plain CopyFileA): wine starting and ending the program.
"Price per unit" is the product's time less the plain copy's, each less its
empty-folder run, over the number of files.

{table}

## Reading it

- The plain CopyFileA writes each file straight into LIB and flushes nothing:
  a kill part way leaves a part of a file under its own name, and a power
  loss after the source's removal can lose the file.
- The product writes a temporary, flushes it (FlushFileBuffers, an fsync under
  wine), renames it into place (wine's wineserver does the rename) and flushes
  LIB before the source is removed: the price is those flushes and the extra
  calls, per file.
""",
        encoding="utf-8",
    )
    print("\nwritten to bench/RESULTS-wine.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
