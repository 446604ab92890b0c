"""objdump -d's listing (AT&T syntax) as instructions: the one reading of
it, for the static checks (the state routines' order, the control word the
start-up loads, writes to the exception list) and the stack guard's seed.

An instruction line is `ADDRESS:<tab>BYTES <tab>TEXT`, or without the bytes
(--no-show-raw-insn) `ADDRESS:<tab>TEXT`; the bytes of a long instruction
go on over lines that hold no text. A routine's heading,
`ADDRESS <NAME>:`, names the routine of the lines after it. In the text,
spaces are folded to one, and the address objdump resolves in a comment
(`mov %rax,0x718(%rip) # 140004010 <__stack_chk_guard>`) is kept.
"""

import re
from dataclasses import dataclass, field

_ROUTINE = re.compile(r"^(?P<address>[0-9a-f]+) <(?P<name>[^>]+)>:$")
_LINE = re.compile(r"^\s*(?P<address>[0-9a-f]+):\t(?:(?P<raw>(?:[0-9a-f]{2} )+) *(?:\t|$))?(?P<text>.*?)\s*$")


@dataclass(frozen=True)
class Instruction:
    address: int
    text: str  # the instruction, spaces folded, with objdump's comment
    raw: tuple = ()  # its bytes, as two hex digits each; empty without them
    routine: str | None = None  # objdump's heading; a stripped file has none
    mnemonic: str = field(init=False)
    operands: tuple = field(init=False)  # AT&T order: the destination last
    target: int | None = field(init=False)  # the address objdump's comment gives

    def __post_init__(self):
        mnemonic, ops, target = split(self.text)
        object.__setattr__(self, "mnemonic", mnemonic)
        object.__setattr__(self, "operands", tuple(ops))
        object.__setattr__(self, "target", target)

    @property
    def destination(self):
        """The last operand, where AT&T syntax puts what is written."""
        return self.operands[-1] if self.operands else ""


def split(text):
    """The mnemonic and the operands of an AT&T instruction (commas inside
    parentheses kept), and the address objdump resolved in its comment."""
    body, _, comment = text.partition(" # ")
    mnemonic, _, rest = body.strip().partition(" ")
    parts, depth, current = [], 0, ""
    for c in rest:
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        depth += c == "("
        depth -= c == ")"
        current += c
    if current:
        parts.append(current)
    resolved = re.match(r"(?:0x)?([0-9a-f]+)\b", comment.strip())
    return mnemonic, [p.strip() for p in parts], int(resolved.group(1), 16) if resolved else None


def parse(listing):
    """objdump -d's output as Instructions, in its order."""
    out = []
    routine = None
    for line in listing.splitlines():
        heading = _ROUTINE.match(line)
        if heading:
            routine = heading["name"]
            continue
        found = _LINE.match(line)
        if not found:
            continue
        raw = tuple((found["raw"] or "").split())
        text = re.sub(r"\s+", " ", found["text"])
        if not text:
            # The bytes of the instruction above, wrapped.
            if out and raw:
                last = out[-1]
                out[-1] = Instruction(last.address, last.text, last.raw + raw, last.routine)
            continue
        out.append(Instruction(int(found["address"], 16), text, raw, routine))
    return out
