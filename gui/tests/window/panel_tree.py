"""The panel's window as an assistive tool sees it through AT-SPI: the application "Vexora Driver", its frame and
the frame's parts (top bar, page, footer, message bar), and the controls in them. Shared by the window tests'
control finder (controls.py) and the accessibility client."""
import sys
import time

import pyatspi
from gi.repository import GLib

LIMIT = 180  # seconds for any one wait: the sanitized build is slow on a busy machine

CHECKED, SELECTED = pyatspi.STATE_CHECKED, pyatspi.STATE_SELECTED
APP_NAME = "Vexora Driver"
TABS = ["Tableau de bord", "Paramètres", "Service"]

# Short names for the roles the tests use, as the shell scripts write them.
ROLES = {
    "button": pyatspi.ROLE_PUSH_BUTTON,
    "tab": pyatspi.ROLE_PAGE_TAB,
    "text": pyatspi.ROLE_TEXT,
    "password": pyatspi.ROLE_PASSWORD_TEXT,
    "label": pyatspi.ROLE_LABEL,
    "heading": pyatspi.ROLE_HEADING,
    "check": pyatspi.ROLE_CHECK_BOX,
    "radio": pyatspi.ROLE_RADIO_BUTTON,
    "notification": pyatspi.ROLE_NOTIFICATION,
}

shown_app = None  # dumped when a wait fails


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def pump():
    while GLib.MainContext.default().iteration(False):
        pass


def wait_for(what, check, limit=LIMIT):
    """Polls `check` (exceptions count as not yet) until it returns something true; fails with a dump of the tree
    once the limit has passed."""
    deadline = time.monotonic() + limit
    while True:
        pump()
        try:
            result = check()
        except Exception:
            result = None
        if result:
            return result
        if time.monotonic() > deadline:
            if shown_app is not None:
                dump(shown_app)
            fail("timed out waiting for " + what)
        time.sleep(0.05)


def walk(accessible, shown_only=False):
    yield accessible
    for child in accessible:
        if child is not None and not (shown_only and pyatspi.STATE_SHOWING not in states(child)):
            yield from walk(child, shown_only)


def states(accessible):
    return set(accessible.getState().getStates())


def text_of(accessible):
    return accessible.queryText().getText(0, -1)


def dump(accessible, depth=0):
    try:
        text = f" text={text_of(accessible)!r}" if "Text" in pyatspi.listInterfaces(accessible) else ""
        marks = [pyatspi.stateToString(s) for s in (CHECKED, SELECTED, pyatspi.STATE_FOCUSED) if s in states(accessible)]
        print("  " * depth + f"{accessible.getRoleName()} {accessible.name!r}{text} {marks}", file=sys.stderr)
        for child in accessible:
            dump(child, depth + 1)
    except Exception as error:
        print("  " * depth + f"({error})", file=sys.stderr)


def find(root, role, name):
    """The first object of that role and name among those shown (the page left last is kept hidden)."""
    for accessible in walk(root, shown_only=True):
        if accessible.getRole() == role and accessible.name == name:
            return accessible
    return None


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == APP_NAME:
            return app
    return None


def wait_application():
    global shown_app
    shown_app = wait_for("the application " + APP_NAME, application)
    return shown_app


# The frame's parts, in order: top bar, page, footer, then the message bar while there is a message.
def frame(app):
    return app[0]


def page(app):
    return frame(app)[1]


def notification(app):
    """The message bar: a notification, whose "live" attribute is "assertive" for a failure, "polite" else."""
    for part in frame(app):
        if part.getRole() == pyatspi.ROLE_NOTIFICATION:
            return part
    return None


def part(app, which):
    """One part of the frame by the tests' name for it, or the whole frame ("window")."""
    if which == "window":
        return frame(app)
    if which == "message":
        return notification(app)
    return frame(app)[{"top": 0, "page": 1, "footer": 2}[which]]


def extents(accessible):
    """The rectangle in the window's pixels: x, y, width, height."""
    return tuple(accessible.queryComponent().getExtents(pyatspi.WINDOW_COORDS))


def tab_selected(app, name):
    """The page of that tab is shown and its tab is the one selected."""
    if page(app).name != name:
        return False
    tabs = [tab for tab in walk(frame(app)[0]) if tab.getRole() == pyatspi.ROLE_PAGE_TAB]
    return [tab.name for tab in tabs] == TABS and [SELECTED in states(tab) for tab in tabs] == [t == name for t in TABS]
