#!/usr/bin/python3
# Drives real windows through the accessibility bus for the tests: reads one command a line on
# standard input (fields separated by tabs, "\n" in a field for a line feed), answers one line
# on standard output. Every wait
# looks again every 50 ms until what it waits for is there, for at most LIMIT seconds.
#
#   window TITLE                 waits for a showing window of that title: "ok" or "missing"
#   gone TITLE                   waits until no window of that title shows: "ok" or "still"
#   wait TITLE ROLE NAME         waits for a showing widget of that role and name in the window
#   click TITLE ROLE NAME        waits for it, then does its first action (a press, a toggle)
#   set-text TITLE ROLE NAME V   waits for an editable widget and sets its text to V
#   value TITLE                  the progress bar's current value: "value N"
#   dump TITLE                   the window's showing widgets as one JSON list of
#                                [role, name, text, sensitive, checked]
#   quit
import json
import sys
import time

import pyatspi

LIMIT = 60.0


def windows():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None:
            continue
        for j in range(app.childCount):
            try:
                window = app.getChildAtIndex(j)
            except Exception:
                continue
            if window is not None:
                yield window


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find_window(title):
    for window in windows():
        try:
            if window.name == title and showing(window):
                return window
        except Exception:
            pass
    return None


def nodes(node):
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is None:
            continue
        yield child
        yield from nodes(child)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except Exception:
        return None


def find(window, role, name):
    for node in nodes(window):
        try:
            if node.getRoleName() == role and node.name == name and showing(node):
                return node
        except Exception:
            pass
    return None


def until(probe):
    deadline = time.monotonic() + LIMIT
    while True:
        found = probe()
        if found is not None or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def widget(title, role, name):
    def probe():
        window = find_window(title)
        return find(window, role, name) if window is not None else None
    return until(probe)


def describe(node):
    state = node.getState()
    return [node.getRoleName(), node.name, text_of(node),
            state.contains(pyatspi.STATE_SENSITIVE),
            state.contains(pyatspi.STATE_CHECKED)]


def run(fields):
    command = fields[0]
    if command == "window":
        return "ok" if until(lambda: find_window(fields[1])) is not None else "missing"
    if command == "gone":
        found = until(lambda: True if find_window(fields[1]) is None else None)
        return "ok" if found else "still"
    if command == "wait":
        return "ok" if widget(*fields[1:4]) is not None else "missing"
    if command == "click":
        node = widget(*fields[1:4])
        if node is None:
            return "missing"
        node.queryAction().doAction(0)
        return "ok"
    if command == "set-text":
        node = widget(*fields[1:4])
        if node is None:
            return "missing"
        node.queryEditableText().setTextContents(fields[4])
        return "ok"
    if command == "value":
        window = until(lambda: find_window(fields[1]))
        bar = find(window, "progress bar", "") if window is not None else None
        if bar is None and window is not None:
            for node in nodes(window):
                if node.getRoleName() == "progress bar":
                    bar = node
        if bar is None:
            return "missing"
        return "value %g" % bar.queryValue().currentValue
    if command == "dump":
        window = until(lambda: find_window(fields[1]))
        if window is None:
            return "missing"
        return json.dumps([describe(n) for n in nodes(window) if showing(n)], ensure_ascii=False)
    return "unknown command"


def main():
    for line in sys.stdin:
        fields = [field.replace("\\n", "\n") for field in line.rstrip("\n").split("\t")]
        if fields[0] == "quit":
            break
        try:
            answer = run(fields)
        except Exception as error:  # the widget went while we looked at it
            answer = "error " + str(error).replace("\n", " ")
        print(answer, flush=True)


main()
