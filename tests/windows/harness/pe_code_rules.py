"""The static checks' rules on a program's code, read from its disassembly
(harness/disassembly.py) and symbols (harness/pe_file.py):

- on 32-bit x86, NO_SEH, and no code that puts a handler on the thread's
  exception list;
- the stack guard linked in, seeded by a constructor before WinMain and
  checked by the program's own C++ routines;
- the floating-point state routines are x87 code in the required order;
- the start-up constructor loads with FLDCW the control word it stored.

Each rule takes the pe_file.Program and the pe_checks.Expect and returns
(passed, [what it saw]); a line of what it saw that names a fault says so in
its own words, so that a control can be held to the fault it plants.
"""

import re

from . import constants, guard_seed
from .pe_file import MEM_EXECUTE, NO_SEH


def no_seh(p, _):
    # NO_SEH promises that no code puts a handler on the thread's exception
    # list, whose head is at %fs:0. Look for a write there in all code.
    writes = []
    for section in p.pe.sections:
        if not section.Characteristics & MEM_EXECUTE:
            continue
        name = section.Name.rstrip(b"\0").decode("latin-1")
        for i in p.disassemble("-j", name):
            # A move (or pop) into %fs:0, or through %fs with a register.
            if re.search(r",%fs:(0x0)?$", i.text) or re.search(r",%fs:\(", i.text) or re.match(r"pop[lw]? +%fs:", i.text):
                writes.append(f"{i.address:#x}: {i.text}")
    flags = p.pe.OPTIONAL_HEADER.DllCharacteristics
    seen = [f"DLL characteristics {flags:#06x}"]
    if not flags & NO_SEH:
        seen.append("NO_SEH not set")
    if writes:
        seen.append(f"writes to the exception list: {writes[:5]}")
    return bool(flags & NO_SEH) and not writes, seen


def stack_guard(p, _):
    # The guard and its failure routine are in the file (linked statically,
    # so no DLL provides them), a constructor stores a value into the guard
    # before WinMain (as the program's own support does; a seed written
    # through a pointer, as libssp's is, would not be seen), and the
    # program's own C++ routines check the guard before they return. What
    # counts as a seed is guard_seed's rule, the one the probe's leg uses.
    guard, fail = p.c_symbol("__stack_chk_guard"), p.c_symbol("__stack_chk_fail")
    if guard is None or fail is None:
        return False, ["no __stack_chk_guard or __stack_chk_fail in the file"]
    listing = p.disassemble("--no-show-raw-insn", "-j", ".text")
    names = {a: n for n, a in p.symbols.items()}
    seeders = [names[c] for c in guard_seed.seeding(listing, guard, p.constructors(), p.text_symbols)]
    by_address = sorted((a, n) for n, a in p.symbols.items() if a in set(p.text_symbols))
    guarded = set()
    mangled = p.kind.underscore + "_Z"
    for i in listing:
        if i.mnemonic == "call" and re.match(rf"(0x)?{fail:x}\b", i.operands[0] if i.operands else ""):
            owner = [n for a, n in by_address if a <= i.address]
            if owner and owner[-1].startswith(mangled):
                guarded.add(owner[-1])
    seen = [f"constructors that seed the guard: {' '.join(seeders) or 'none'}"]
    seen.append(f"routines that check the guard: {' '.join(sorted(guarded)) or 'none'}")
    return bool(guarded) and bool(seeders), seen


# ---------------------------------------------------------------- x87 state


def fpu_routines(p):
    save, restore = p.symbol("save_fpu_state"), p.symbol("restore_fpu_state")
    if save is None or restore is None:
        return None, None
    return p.routine(save), p.routine(restore)


SEQUENCE_WORDS = re.compile(r"\b(fsave|fnsave|fwait|frstor|fnstenv|fldenv|movs[a-z]*|mov)\b")


def sequence(code):
    """The x87 instructions of a routine in order, "copy" for each move,
    repeats folded: the order of the waits, the store or load and the copy."""
    words = []
    for i in code:
        for word in SEQUENCE_WORDS.findall(i.text):
            word = "copy" if word.startswith("mov") else word
            if not words or words[-1] != word:
                words.append(word)
    return " ".join(words)


def no_sse(p, _):
    save, restore = fpu_routines(p)
    if save is None:
        return False, ["state routines not found"]
    sse = re.compile(r"xmm|movaps|movups|movdqa|movdqu|movss|movsd[^l]|ldmxcsr|stmxcsr|fxsave|fxrstor")
    found = [i.text for i in save + restore if sse.search(i.text)]
    return not found, [f"SSE: {found}"] if found else []


def _in_order(code, label, op, pattern):
    """Whether the routine's sequence matches pattern and its op carries the
    FWAIT prefix (9b, then op's dd)."""
    if code is None:
        return False, [f"{label}_fpu_state not found"]
    seq = sequence(code)
    prefixed = any(i.raw[:2] == ("9b", "dd") and i.text.startswith(op) for i in code)
    seen = [f"{label}: {seq}"]
    if not prefixed:
        seen.append(f"no {op} with its FWAIT prefix")
    return bool(re.fullmatch(pattern, seq)) and prefixed, seen


def save_in_order(p, _):
    # objdump shows FWAIT followed by FNSAVE as "fsave"; the second FWAIT
    # stands alone after it, before the copy out.
    return _in_order(fpu_routines(p)[0], "save", "fsave", r"(copy )?fsave fwait copy")


def restore_in_order(p, _):
    # The copy in comes first, then FRSTOR with its FWAIT prefix, and no wait
    # after the load.
    return _in_order(fpu_routines(p)[1], "restore", "frstor", r"(copy )+frstor( copy)?")


# ---------------------------------------------------------------- the start-up


def loaded_control_word(code):
    """The word the first FLDCW of a routine loads, when the routine stored
    a constant at that very place before it (and did not write there
    again); None otherwise."""
    stored = {}
    for i in code:
        ops = i.operands
        if re.fullmatch(r"mov[wl]?", i.mnemonic) and len(ops) == 2 and re.fullmatch(r"\$0x[0-9a-f]+", ops[0]):
            stored[ops[1]] = int(ops[0][1:], 16)
            continue
        if re.fullmatch(r"fn?ldcw", i.mnemonic) and ops:
            return stored.get(ops[0])
        # Any other write to a stored place forgets its value.
        if len(ops) >= 2 and ops[-1] in stored:
            del stored[ops[-1]]
    return None


def startup_sets_control_word(p, _):
    # The start-up routine is on the list of constructors the C runtime runs
    # before WinMain and calls the start-up loader, which stores the control
    # word the program promises (0x1332) and loads that very store into the
    # unit with FLDCW.
    word = constants.STARTUP_CONTROL_WORD
    constructor, loader = p.symbol("prepare_fpu"), p.symbol("load_startup_fpu_state")
    if constructor is None or loader is None:
        return False, ["constructor or loader not found"]
    seen = []
    loader_address = p.symbols[loader]
    calls = any(re.match(rf"(call|jmp) +(0x)?{loader_address:x}\b", i.text) for i in p.routine(constructor))
    seen.append(f"constructor calls the loader: {calls}")
    loaded = loaded_control_word(p.routine(loader))
    seen.append(f"fldcw loads {'nothing known' if loaded is None else hex(loaded)}, wanted {word:#06x}")
    in_list = p.symbols[constructor] in p.constructors()
    seen.append(f"constructor on the constructor list: {in_list}")
    return calls and loaded == word and in_list, seen
