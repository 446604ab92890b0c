"""Answering a program's message boxes on the display, and proving that
each box was answered: a box that never showed as a window, or that
returned without a button of its own being pressed (no display, a broken
xdotool), is no box answered.

A run under wine logs every MessageBoxA call with what it returned
(relay.py), so what the program showed is known however the display
behaves; the answers are checked against that log once the program has
ended."""

import time
from pathlib import Path

from . import relay


def default_answer(box, index):
    """Return presses the default button; Escape answers a failure box with
    Cancel, so that a persistent failure does not retry for ever."""
    if box is not None and box.kind == "failure" and "Cancel" in box.buttons:
        return "Escape"
    return "Return"


def _key_for(answers, box, index):
    if callable(answers):
        return answers(box, index)
    return answers[index] if index < len(answers) else None


def _close(display, process, window, key, box):
    """Presses key on the box's window until it closes (three tries);
    whether it did."""
    for attempt in range(3):
        if attempt == 1 and key == "Return" and box is not None and len(box.buttons) == 1:
            display.click_bottom_centre(window)
        else:
            display.press(window, key)
        gone = time.monotonic() + 5
        while process.alive() and window in display.windows_of(process.pid) and time.monotonic() < gone:
            time.sleep(0.05)
        if not process.alive() or window not in display.windows_of(process.pid):
            return True
    return False


def answered_problems(boxes, answered, answers, screenshot, shots):
    """What says the boxes were not all shown and answered, for a program
    that has ended: boxes, the MessageBoxA calls of its log; answered, how
    many box windows were seen and closed by a key; answers, the plan (a
    list of keys, or a function answering whatever comes); shots, the
    pictures made when screenshot asked for them."""
    problems = []
    if answered < len(boxes):
        problems.append(
            f"the trace holds {len(boxes)} MessageBoxA calls, but {answered} boxes were seen on the screen and answered"
        )
    if not callable(answers) and answered < len(answers):
        problems.append(f"{len(answers)} answers planned, but {answered} boxes were shown and answered")
    for index, box in enumerate(boxes, 1):
        pressed = relay.ANSWERS.get(box.answer)
        if pressed not in box.buttons:
            got = "nothing (the trace ends in the call)" if box.answer is None else f"{box.answer:#x}"
            problems.append(f"box {index} returned {got}, not one of its buttons {box.buttons}: it was not answered")
    if screenshot and len(shots) < max(answered, 1):
        problems.append(f"screenshots were asked for, {len(shots)} made of {max(answered, 1)} boxes")
    return problems


def answer_boxes(process, answers=default_answer, timeout=60, screenshot=None, max_boxes=20, before_answer=None):
    """With a display: finds each box the program shows, photographs it
    when screenshot names a file stem, and answers it (answers: a list of
    keys, one per box, or a function of the box and its index);
    before_answer(window, box, index) runs first. Once the program has
    ended, every box it called must have been seen and answered, each with
    one of its own buttons, as many as planned, each photographed when
    asked. Returns a problem text, or None."""
    display = process.prefix.display
    if display is None:
        if process.wait(timeout) is None:
            return f"still running after {timeout} s"
        if not callable(answers) or screenshot:
            return "answers or screenshots were planned, but the prefix has no display"
        return None
    deadline = time.monotonic() + timeout
    answered = 0
    while process.alive():
        if time.monotonic() > deadline:
            return f"no box answered within {timeout} s" if answered == 0 else f"still running {timeout} s on"
        windows = display.windows_of(process.pid)
        if not windows:
            time.sleep(0.1)
            continue
        window = windows[0]
        boxes = process.boxes()
        box = boxes[answered] if answered < len(boxes) else (boxes[-1] if boxes else None)
        if answered >= max_boxes:
            return f"more than {max_boxes} boxes"
        key = _key_for(answers, box, answered)
        if key is None:
            return f"box {answered + 1} shown, but only {len(answers)} answers were planned"
        if before_answer is not None:
            before_answer(window, box, answered)
        if screenshot:
            time.sleep(0.3)  # let wine paint it
            shot = display.screenshot(f"{screenshot}-{answered + 1}.png")
            if shot:
                process.shots.append(Path(shot))
        if not _close(display, process, window, key, box):
            return f"box {answered + 1} did not close on {key}"
        answered += 1
    problems = answered_problems(process.boxes(), answered, answers, screenshot, process.shots)
    return "; ".join(problems) or None
