#!/usr/bin/python3
"""Static checks of a Windows program, from the command line (scripts/release
calls it); the checks themselves are in harness/pe_checks.py, which the
test program (test_pe.py) runs too.

Usage: check_pe.py [EXE] [--kind win32|win64] [--symbols FILE]
                   [--timestamp EPOCH] [--stripped] [--signed]
  EXE          default build/win32/quarnel-install.exe
  --kind       win32 (PE32, i386; the default) or win64 (PE32+, x86-64)
  --symbols    the file holding the symbol table (the released program's
               separate symbol file); default: EXE itself
  --timestamp  the PE time stamp the file must have (SOURCE_DATE_EPOCH)
  --stripped   the file must have no symbol table
  --signed     the file must carry an Authenticode signature

Prints "PASS name" or "FAIL name" per check, "  ..." lines with what it saw,
and last "N passed, M failed"; exits 0 only when every check passed, 2 when
a check broke (an error of the checks, not of the file).
"""

import argparse
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import pe_checks, pe_file  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("exe", nargs="?", default=os.path.join(pe_checks.ROOT, "build/win32/quarnel-install.exe"))
    parser.add_argument("--kind", choices=sorted(pe_file.KINDS), default="win32")
    parser.add_argument("--symbols")
    parser.add_argument("--timestamp", type=int)
    parser.add_argument("--stripped", action="store_true")
    parser.add_argument("--signed", action="store_true")
    args = parser.parse_args()

    expect = pe_checks.Expect(args.kind, args.timestamp, args.stripped, args.signed, args.symbols)
    if os.path.isfile(args.exe):
        with open(args.exe, "rb") as f:
            data = f.read()
        print(f"  {args.exe}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")
    passed = failed = 0
    try:
        outcomes = pe_checks.results(args.exe, expect)
    except pe_checks.CheckError as error:
        print(f"ERROR {error}")
        return 2
    for outcome in outcomes:
        for line in outcome.seen:
            print(f"  {line}")
        print(("PASS " if outcome.ok else "FAIL ") + outcome.name)
        passed, failed = (passed + 1, failed) if outcome.ok else (passed, failed + 1)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
