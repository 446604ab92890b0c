"""What the probes print (tests/windows/stack_guard_probe.cpp and
fpu_probe.cpp), as data. Wine passes the console's line ends through
(\\r\\n) and adds its own lines (a crash's "wine: Unhandled page fault
..."); both are allowed for.

The stack guard probe:

    guard c102e300              (16 digits for 64 bits)
    copied 0123
    returned

The x87 probe, a line per thing it saw, each word in hex and with a verdict:

    fpu_probe: 32-bit build
    fpu_probe: at WinMain             control 0x1372 status 0x0000 tag 0xFFFF, FNSTCW 0x1372 -> ok
    fpu_probe: box activated          control 0x037F status 0x0020 tag 0xFFFF -> ok
    fpu_probe: box message loop       not seen -> WRONG, expected a sighting inside MessageBoxA
    fpu_probe: fault 0xC0000092 at 7fead557 inside show_message
    fpu_probe: at the fault           control 0x1372 status 0x82C1 tag 0x0051 -> WRONG, expected ...
    fpu_probe: popped after the box   1.5 -2.25 3.1415926535897931 -> ok
    fpu_probe: all held               (or FAILED, or FAILED (fault))
"""

import re
from dataclasses import dataclass, field


def _lines(output):
    text = output.decode("utf-8", "replace") if isinstance(output, bytes) else output
    return [line.rstrip("\r") for line in text.split("\n")]


# ------------------------------------------------------------------ stack guard


@dataclass
class GuardRun:
    guard: int | None = None  # the value printed, None when no such line
    digits: int = 0  # how many hex digits it was printed with (twice the guard's bytes)
    copied: str | None = None  # what the guarded routine copied, None when it never said
    returned: bool = False  # the guarded routine came back


def parse_guard(output):
    run = GuardRun()
    for line in _lines(output):
        found = re.fullmatch(r"guard ([0-9a-f]{8}|[0-9a-f]{16})", line)
        if found and run.guard is None:
            run.guard, run.digits = int(found.group(1), 16), len(found.group(1))
        elif line.startswith("copied ") and run.copied is None:
            run.copied = line[len("copied ") :]
        elif line == "returned":
            run.returned = True
    return run


# ------------------------------------------------------------------ x87

WHEN = ("at WinMain", "before the box", "box activated", "box message loop", "after the box", "at the fault")
INSIDE = ("box activated", "box message loop")

_WORDS = re.compile(
    r"^fpu_probe: (?P<when>%s)\s+"
    r"(?:(?P<not_seen>not seen)"
    r"|control 0x(?P<control>[0-9A-F]{4}) status 0x(?P<status>[0-9A-F]{4})"
    r" (?:tag 0x(?P<tag>[0-9A-F]{4})|tag bits in use 0x(?P<tag_bits>[0-9A-F]{2}))"
    r"(?:, FNSTCW 0x(?P<fnstcw>[0-9A-F]{4}))?)"
    r".*?(?: -> (?P<verdict>ok|WRONG)(?:, expected (?P<expected>.*))?)?$" % "|".join(WHEN)
)
_POPPED = re.compile(r"^fpu_probe: popped after the box\s+(?P<values>.*?) -> (?P<verdict>ok|WRONG)")
_FAULT = re.compile(r"^fpu_probe: fault 0x(?P<code>[0-9A-F]{8}) at (?P<at>\S+) (?P<where>inside|outside) show_message$")
_BUILD = re.compile(r"^fpu_probe: (?P<bits>32|64)-bit build$")
_END = re.compile(r"^fpu_probe: (?P<end>all held|FAILED \(fault\)|FAILED)$")


@dataclass
class Sighting:
    when: str
    seen: bool
    control: int | None = None
    status: int | None = None
    tag: int | None = None  # the tag word; None at a 64-bit fault, which gives tag_bits
    tag_bits: int | None = None
    fnstcw: int | None = None
    verdict: str | None = None  # ok, WRONG, or None (a line without one)
    expected: str | None = None
    line: str = ""


@dataclass
class Fault:
    code: int
    inside: bool  # inside show_message


@dataclass
class FpuReport:
    bits: int | None = None
    sightings: dict = field(default_factory=dict)  # when -> Sighting, the first of each
    fault: Fault | None = None
    popped: str | None = None  # the popped values' verdict, ok or WRONG
    end: str | None = None  # all held, FAILED or FAILED (fault)
    wrong: list = field(default_factory=list)  # every line with a WRONG verdict

    def verdict(self, when):
        sighting = self.sightings.get(when)
        return sighting.verdict if sighting else None


def parse_fpu(output):
    report = FpuReport()
    for line in _lines(output):
        if not line.startswith("fpu_probe: "):
            continue
        if " -> WRONG" in line:
            report.wrong.append(line)
        if found := _BUILD.match(line):
            report.bits = int(found["bits"])
        elif found := _FAULT.match(line):
            if report.fault is None:
                report.fault = Fault(int(found["code"], 16), found["where"] == "inside")
        elif found := _POPPED.match(line):
            report.popped = found["verdict"]
        elif found := _END.match(line):
            report.end = found["end"]
        elif found := _WORDS.match(line):
            if found["when"] in report.sightings:
                continue

            def hex_or_none(name):
                return int(found[name], 16) if found[name] else None

            report.sightings[found["when"]] = Sighting(
                when=found["when"],
                seen=found["not_seen"] is None,
                control=hex_or_none("control"),
                status=hex_or_none("status"),
                tag=hex_or_none("tag"),
                tag_bits=hex_or_none("tag_bits"),
                fnstcw=hex_or_none("fnstcw"),
                verdict=found["verdict"],
                expected=found["expected"],
                line=line,
            )
    return report
