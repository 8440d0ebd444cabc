#!/usr/bin/python3
"""Finds the panel's controls by role and accessible name, for the window tests' clicks and checks, through AT-SPI
(the panel publishes its tree once the accessibility bus says IsEnabled).

    controls.py [--in PART] [--limit SECONDS] COMMAND [ROLE NAME]

PART: window (the default), top, page, footer or message. ROLE: button, tab, text, password, label, heading,
check, radio, notification. Every command but `names` waits (up to --limit seconds) for what it needs and fails,
with a dump of the tree, when it never comes.

    extents ROLE NAME   prints "x y width height" in the window's pixels
    centre ROLE NAME    prints "x y", the middle of the control, in the window's pixels
    states ROLE NAME    prints the control's states among checked, selected, focused (one line, maybe empty)
    text ROLE NAME      prints the control's text
    absent ROLE [NAME]  waits until no such control (none of that role) is shown
    part                prints the extents of the part itself (the message bar: once there is one)
    page NAME           waits until the page NAME is shown, its tab selected
    names ROLE          prints the names of that role's controls shown, one a line
"""
import argparse

import pyatspi

import panel_tree as tree

parser = argparse.ArgumentParser()
parser.add_argument("--in", dest="part", default="window", choices=["window", "top", "page", "footer", "message"])
parser.add_argument("--limit", type=float, default=tree.LIMIT)
parser.add_argument("command", choices=["extents", "centre", "states", "text", "absent", "part", "page", "names"])
parser.add_argument("arguments", nargs="*")
options = parser.parse_intermixed_args()


def arguments(count):
    if len(options.arguments) != count:
        parser.error(f"{options.command} takes {count} argument(s)")
    return options.arguments


app = tree.wait_application()


def control(role, name):
    where = tree.part(app, options.part)  # no message bar: nothing in it
    return tree.find(where, tree.ROLES[role], name) if where is not None else None


def shown(role, name):
    """The control, once it is shown with a rectangle of its own (a control of a gone frame has none)."""
    accessible = control(role, name)
    if accessible is None or pyatspi.STATE_DEFUNCT in tree.states(accessible):
        return None
    x, y, width, height = tree.extents(accessible)
    return accessible if width > 0 and height > 0 else None


command = options.command
what = " ".join(options.arguments) + f" in the {options.part}"
if command == "page":
    (name,) = arguments(1)
    tree.wait_for(f"the page {name}", lambda: tree.tab_selected(app, name), options.limit)
elif command == "part":
    arguments(0)
    print(*tree.extents(tree.wait_for(f"the {options.part}", lambda: tree.part(app, options.part), options.limit)))
elif command == "absent":
    if len(options.arguments) == 1:
        role = options.arguments[0]
        where = lambda: tree.part(app, options.part)  # noqa: E731
        tree.wait_for(f"no {what}", lambda: where() is None or not any(
            accessible.getRole() == tree.ROLES[role] for accessible in tree.walk(where())), options.limit)
    else:
        role, name = arguments(2)
        tree.wait_for(f"no {what}", lambda: control(role, name) is None, options.limit)
elif command == "names":
    (role,) = arguments(1)
    for accessible in tree.walk(tree.part(app, options.part)):
        if accessible.getRole() == tree.ROLES[role]:
            print(accessible.name)
else:
    role, name = arguments(2)
    accessible = tree.wait_for(what, lambda: shown(role, name), options.limit)
    if command == "extents":
        print(*tree.extents(accessible))
    elif command == "centre":
        x, y, width, height = tree.extents(accessible)
        print(x + width // 2, y + height // 2)
    elif command == "states":
        marks = {tree.CHECKED: "checked", tree.SELECTED: "selected", pyatspi.STATE_FOCUSED: "focused"}
        print(" ".join(word for state, word in marks.items() if state in tree.states(accessible)))
    elif command == "text":
        print(tree.text_of(accessible))
