#!/usr/bin/python3
"""An assistive tool's view of the panel, through AT-SPI: finds the application, reads each page's tree, presses
buttons and tabs through their actions, types through EditableText, sets numbers through Value, and clicks where the
extents say a tab is.
Every wait polls for what it needs, within a generous limit.

Arguments: the panel's window id, its configuration directory, the driver port in its configuration."""
import os
import subprocess
import sys

import pyatspi
from gi.repository import Gio, GLib

from panel_tree import (dump as tree_dump, CHECKED, fail, find, frame, notification, page, states, tab_selected,
                        text_of, wait_application, wait_for, walk)

window_id, config_dir, port = sys.argv[1], sys.argv[2], sys.argv[3]
events = []


def on_event(event):
    try:
        events.append((event.type, event.source.getRole(), event.source.name, event.detail1))
    except Exception:  # the source may be gone already
        pass


# Each page: (role, name, states it has, states it has not, text). None: not checked.
PAGES = {
    "Tableau de bord": [
        (pyatspi.ROLE_HEADING, "Statut en temps réel", None, None, None),
        (pyatspi.ROLE_LABEL, f"http://127.0.0.1:{port}", None, None, None),
        (pyatspi.ROLE_LABEL, "Driver", None, None, None),
        (pyatspi.ROLE_LABEL, "Arrêté", None, None, None),
        (pyatspi.ROLE_LABEL, "Non connecté", None, None, None),
        (pyatspi.ROLE_HEADING, "Contrôle du driver", None, None, None),
        (pyatspi.ROLE_PUSH_BUTTON, "Démarrer", None, None, None),
        (pyatspi.ROLE_PUSH_BUTTON, "Arrêter", None, None, None),
        (pyatspi.ROLE_PUSH_BUTTON, "Actualiser", None, None, None),
        (pyatspi.ROLE_LABEL, "Configurez le chemin du binaire driver dans l'onglet Paramètres.", None, None,
         None),
    ],
    "Paramètres": [
        (pyatspi.ROLE_HEADING, "Configuration du driver", None, None, None),
        (pyatspi.ROLE_TEXT, "Binaire driver", None, None, ""),
        (pyatspi.ROLE_PUSH_BUTTON, "Parcourir…", None, None, None),
        (pyatspi.ROLE_HEADING, "Appareil MCF", None, None, None),
        (pyatspi.ROLE_TEXT, "Port série", None, None, ""),
        (pyatspi.ROLE_TEXT, "VID", None, None, "03EB"),
        (pyatspi.ROLE_TEXT, "PID", None, None, "6119"),
        (pyatspi.ROLE_TEXT, "Baudrate", None, None, "115200"),
        (pyatspi.ROLE_HEADING, "Serveur HTTP", None, None, None),
        (pyatspi.ROLE_TEXT, "Adresse", None, None, "127.0.0.1"),
        (pyatspi.ROLE_TEXT, "Port", None, None, port),
        (pyatspi.ROLE_HEADING, "Modes :", None, None, None),
        (pyatspi.ROLE_CHECK_BOX, "Simuler le MCF (mock)", None, CHECKED, None),
        (pyatspi.ROLE_HEADING, "Mode cloud (WebSocket)", None, None, None),
        (pyatspi.ROLE_RADIO_BUTTON, "Local", CHECKED, None, None),
        (pyatspi.ROLE_RADIO_BUTTON, "Cloud", None, CHECKED, None),
        (pyatspi.ROLE_PUSH_BUTTON, "Enregistrer", None, None, None),
    ],
    "Service": [
        (pyatspi.ROLE_HEADING, "Service système", None, None, None),
        (pyatspi.ROLE_LABEL, "systemd — service utilisateur", None, None, None),
        (pyatspi.ROLE_LABEL, "État du service", None, None, None),
        (pyatspi.ROLE_LABEL, "Non installé", None, None, None),
        (pyatspi.ROLE_PUSH_BUTTON, "Actualiser le statut", None, None, None),
        (pyatspi.ROLE_PUSH_BUTTON, "Installer le service", None, None, None),
    ],
}

def page_shows(app, name, table=True):
    """The page of that tab is shown, with everything of its table, and the top bar and footer around it."""
    if not tab_selected(app, name):
        return None
    shown = page(app)
    top_bar, footer = frame(app)[0], frame(app)[2]
    if not find(top_bar, pyatspi.ROLE_LABEL, "Arrêté") or not find(footer, pyatspi.ROLE_LABEL, config_dir):
        return None
    for role, label, has, has_not, text in PAGES[name] if table else []:
        accessible = find(shown, role, label)
        if accessible is None:
            return None
        if has is not None and has not in states(accessible):
            return None
        if has_not is not None and has_not in states(accessible):
            return None
        if text is not None and text_of(accessible) != text:
            return None
    return shown


def press(app, role, name):
    accessible = wait_for(f"{name} to press", lambda: find(frame(app), role, name))
    action = accessible.queryAction()
    if action.nActions != 1 or action.getName(0) != "click":
        fail(f"{name}: actions {[action.getName(i) for i in range(action.nActions)]}")
    if not action.doAction(0):
        fail(f"{name}: the action was refused")
    return accessible


def set_text(app, name, text):
    field = wait_for(f"the field {name}", lambda: find(page(app), pyatspi.ROLE_TEXT, name)
                     or find(page(app), pyatspi.ROLE_PASSWORD_TEXT, name))
    field.queryEditableText().setTextContents(text)
    return field


def set_current_value(accessible, number):
    """Calls the Value interface's SetCurrentValue method on the accessibility bus and returns its answer: whether
    the value was taken. (pyatspi sets the CurrentValue property, which the bridge answers with success whatever
    the object says.)"""
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    answer = bus.call_sync(accessible.app.bus_name, accessible.path, "org.a11y.atspi.Value", "SetCurrentValue",
                           GLib.Variant("(d)", (float(number),)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE,
                           -1, None).unpack()[0]
    bus.close_sync(None)
    return answer


def open_page(app, name, table=True):
    press(app, pyatspi.ROLE_PAGE_TAB, name)
    return wait_for(f"the page {name}", lambda: page_shows(app, name, table))


def main():
    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing", "object:state-changed:focused",
                                           "object:announcement")
    app = wait_application()
    if frame(app).getRole() != pyatspi.ROLE_FRAME or frame(app).name != "Vexora Driver":
        fail(f"first child: {frame(app).getRoleName()} {frame(app).name!r}")
    wait_for("the dashboard", lambda: page_shows(app, "Tableau de bord"))

    # The driver's log: read-only lines, read line by line.
    log = wait_for("the driver's log", lambda: find(page(app), pyatspi.ROLE_TEXT, "Journal du driver"))
    log_states = states(log)
    if pyatspi.STATE_EDITABLE in log_states or pyatspi.STATE_READ_ONLY not in log_states \
            or pyatspi.STATE_MULTI_LINE not in log_states:
        fail(f"the log's states: {[str(s) for s in log_states]}")
    log_text = log.queryText()
    lines = [log_text.getTextAtOffset(offset, pyatspi.TEXT_BOUNDARY_LINE_START)[0] for offset in (0, 16)]
    if lines != ["premier départ\n", "port ouvert"]:  # the box shows the lines without the last line break
        fail(f"the log's lines read {lines}")

    # "Démarrer" with no driver path: the message bar appears as an urgent notification (a failure), announced once
    # as it shows, by the message alone: no text inside it says it again with its drawn prefix.
    start = press(app, pyatspi.ROLE_PUSH_BUTTON, "Démarrer")
    message = "Chemin du driver non configuré (onglet Paramètres)."
    bar = wait_for("the failure's message", lambda: notification(app) if notification(app).name == message else None)
    if "live:assertive" not in bar.getAttributes():
        fail(f"a failure's message has the attributes {bar.getAttributes()}")
    if not find(bar, pyatspi.ROLE_PUSH_BUTTON, "Fermer le message"):
        fail("no button closing the message")
    # Roles compared as roles: their names differ between AT-SPI versions ("push button", then "button").
    inside = [(child.getRole(), child.name) for child in walk(bar) if child != bar]
    if inside != [(pyatspi.ROLE_PUSH_BUTTON, "Fermer le message")]:
        fail(f"the message bar holds {[(str(role), name) for role, name in inside]}")
    wait_for("the message's showing event",
             lambda: ("object:state-changed:showing", pyatspi.ROLE_NOTIFICATION, message, 1) in events)
    if [e for e in events if e[0] == "object:state-changed:showing" and e[3]] != [
            ("object:state-changed:showing", pyatspi.ROLE_NOTIFICATION, message, 1)]:
        fail(f"showing events: {events}")

    # The configuration page through its tab; fields set as typed, numeric rules included.
    open_page(app, "Paramètres")
    wait_for("the page's announcement", lambda: ("object:announcement", pyatspi.ROLE_PAGE_TAB, "Paramètres", 0)
             in [(e[0], e[1], e[2], 0) for e in events])
    # Each field read as a screen reader reads it: its text by attribute runs and by line from its caret, a hint
    # as its placeholder, never as its value or its description.
    for role, name, _, _, value in PAGES["Paramètres"]:
        if role != pyatspi.ROLE_TEXT:
            continue
        field = find(page(app), role, name)
        text = field.queryText()
        count = text.characterCount
        for offset in range(count + 1):
            attributes, start, end = text.getAttributeRun(offset, True)
            if (start, end) != (0, count):
                fail(f"{name}: the run at {offset} is {start}..{end}, not 0..{count}")
            attributes, start, end = text.getAttributes(offset)
            if (start, end) != (0, count):
                fail(f"{name}: the attributes at {offset} run {start}..{end}, not 0..{count}")
        line, start, end = text.getTextAtOffset(text.caretOffset, pyatspi.TEXT_BOUNDARY_LINE_START)
        if line != value:
            fail(f"{name}: its line reads {line!r}, not {value!r}")
        if field.description:
            fail(f"{name}: described as {field.description!r}")
    for name, hint in (("Port série", "COM3 / /dev/ttyUSB0"), ("Binaire driver", "/usr/local/bin/vexora-driver")):
        field = find(page(app), pyatspi.ROLE_TEXT, name)
        if f"placeholder-text:{hint}" not in field.getAttributes():
            fail(f"{name}: attributes {field.getAttributes()}, no placeholder {hint!r}")
    address = find(page(app), pyatspi.ROLE_TEXT, "Adresse")
    labels = [relation.getTarget(0).name for relation in address.getRelationSet()
              if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY]
    if labels != ["Adresse"]:
        fail(f"Adresse is labelled by {labels}")
    set_text(app, "Port", "80a")
    set_text(app, "Adresse", "localhost")
    wait_for("the new address", lambda: text_of(find(page(app), pyatspi.ROLE_TEXT, "Adresse")) == "localhost")
    if text_of(find(page(app), pyatspi.ROLE_TEXT, "Port")) != port:
        fail("a port that is not a number was taken")
    set_text(app, "Port", "8080")
    wait_for("the new port", lambda: text_of(find(page(app), pyatspi.ROLE_TEXT, "Port")) == "8080")

    # The number fields through Value: their range, and a value the field refuses answered as a failure.
    for name, maximum, current in (("Port", 65535, 8080), ("Baudrate", 4294967295, 115200)):
        value = find(page(app), pyatspi.ROLE_TEXT, name).queryValue()
        if (value.minimumValue, value.maximumValue, value.currentValue) != (0, maximum, current):
            fail(f"{name}: value {value.currentValue} in {value.minimumValue}..{value.maximumValue}")
    for number, taken in ((80.5, False), (65536, False), (-1, False), (8081, True)):
        answer = set_current_value(find(page(app), pyatspi.ROLE_TEXT, "Port"), number)
        if answer != taken:
            fail(f"setting the port to {number} answered {answer}")
        if not taken and text_of(find(page(app), pyatspi.ROLE_TEXT, "Port")) != "8080":
            fail(f"the refused port {number} was taken")
    wait_for("the port set through Value",
             lambda: find(page(app), pyatspi.ROLE_TEXT, "Port").queryValue().currentValue == 8081)
    if text_of(find(page(app), pyatspi.ROLE_TEXT, "Port")) != "8081":
        fail("the port's text does not follow its value")
    open_page(app, "Tableau de bord", table=False)
    wait_for("the dashboard's new address line", lambda: find(page(app), pyatspi.ROLE_LABEL, "http://localhost:8081"))

    # Cloud mode: its rows appear; the API key is written through EditableText and never read back.
    open_page(app, "Paramètres", table=False)
    press(app, pyatspi.ROLE_RADIO_BUTTON, "Cloud")
    key_field = wait_for("the cloud rows", lambda: find(page(app), pyatspi.ROLE_TEXT, "URL WSS")
                         and find(page(app), pyatspi.ROLE_PASSWORD_TEXT, "Clé API"))
    secret = "org_key_s3cr3t_value"
    set_text(app, "Clé API", secret)
    save = press(app, pyatspi.ROLE_PUSH_BUTTON, "Enregistrer")
    env_file = os.path.join(config_dir, ".env")
    wait_for("the key in .env", lambda: secret in open(env_file, encoding="utf-8").read())
    key_field = find(page(app), pyatspi.ROLE_PASSWORD_TEXT, "Clé API")
    key_text = key_field.queryText()
    if key_text.getText(0, -1) != "" or key_text.characterCount != 0:
        fail("the API key is readable")

    def secret_nowhere():  # a whole walk of the tree: retried if the tree changes under it
        for accessible in walk(app):
            readable = [accessible.name, accessible.description]
            if "Text" in pyatspi.listInterfaces(accessible):
                readable.append(text_of(accessible))
            if any(secret in value for value in readable):
                fail(f"the API key shows in {accessible.getRoleName()} {accessible.name!r}")
        return True
    wait_for("a whole walk of the tree", secret_nowhere)

    # Extents on screen: a pointer click where the "Service" tab is opens its page.
    tab = find(frame(app)[0], pyatspi.ROLE_PAGE_TAB, "Service")
    x, y, width, height = tab.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"], check=True)
    wait_for("the service page after a click on the tab's extents", lambda: page_shows(app, "Service"))

    # The keyboard moving to a control of the page is a focus event, and that control is focused in the tree.
    # (A click on the page's empty lower right corner gives the page the keyboard first.)
    x, y, width, height = page(app).queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + width - 10), str(y + height - 10), "click", "1"], check=True)
    events.clear()
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id, "key", "Tab"], check=True)
    focused = wait_for("a focus event", lambda: [e for e in events if e[0] == "object:state-changed:focused" and e[3]])
    _, role, name, _ = focused[-1]
    control = wait_for("the focused control", lambda: find(frame(app), role, name))
    if pyatspi.STATE_FOCUSED not in states(control):
        fail(f"{name} is not focused")

    # A control of a page no longer shown: asking about it or pressing it does nothing to the window.
    try:
        refused = not start.queryAction().doAction(0)
        gone = pyatspi.STATE_DEFUNCT in states(start)
    except Exception:
        refused = gone = True
    if not (refused and gone):
        fail("the dashboard's start button still acts on the service page")
    # The page left last (Paramètres) stays, hidden, as a notebook's hidden page: a tool that looks at where the
    # focus came from finds its controls under their page; they neither show nor act.
    kept = states(save)
    if pyatspi.STATE_DEFUNCT in kept or pyatspi.STATE_SHOWING in kept or save.parent.name != "Paramètres" \
            or pyatspi.STATE_SHOWING in states(save.parent):
        tree_dump(frame(app))
        fail(f"the left page's button: {[str(s) for s in kept]} under {save.parent and save.parent.name!r}")
    # (The bridge answers an action with success before it is carried out: what it did is seen below.)
    shown_message = notification(app)
    save.queryAction().doAction(0)
    open_page(app, "Tableau de bord", table=False)
    if not notification(app).name.startswith("Configuration enregistrée dans "):
        fail("a gone control acted: " + notification(app).name)
    if pyatspi.STATE_DEFUNCT in states(shown_message):
        fail("the hidden page's button saved again: a new message replaced the shown one")
    print("accessibility client: ok")


main()
