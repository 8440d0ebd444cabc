"""Reads what dbus-monitor recorded and prints one line per Notify call, in order, separated by "|":
summary, replaces_id, urgency, actions (comma-separated), and the id the server returned ("-" if none yet)."""
import re
import sys

calls = []  # dicts
by_serial = {}
current = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if line.startswith(("method call", "method return", "signal", "error")):
        current = None
        if line.startswith("method call") and "member=Notify" in line:
            current = {"args": [], "serial": re.search(r"serial=(\d+)", line).group(1),
                       "sender": re.search(r"sender=(\S+)", line).group(1), "id": "-"}
            calls.append(current)
            by_serial[(current["sender"], current["serial"])] = current
        elif line.startswith("method return"):
            reply = re.search(r"reply_serial=(\d+)", line).group(1)
            destination = re.search(r"destination=(\S+)", line).group(1)
            call = by_serial.get((destination, reply))
            if call is not None:
                current = {"reply_to": call}
        continue
    if current is None:
        continue
    text = line.strip()
    if "reply_to" in current:
        m = re.match(r"uint32 (\d+)", text)
        if m:
            current["reply_to"]["id"] = m.group(1)
        continue
    current["args"].append(text)

for call in calls:
    args = call["args"]
    strings = [re.match(r'string "(.*)"$', a) for a in args]
    summary = strings[3].group(1) if len(strings) > 3 and strings[3] else "?"
    replaces = re.match(r"uint32 (\d+)", args[1]).group(1) if len(args) > 1 else "?"
    urgency = "?"
    for i, a in enumerate(args):
        if a == 'string "urgency"' and i + 1 < len(args):
            m = re.search(r"byte (\d+)", args[i + 1])
            urgency = m.group(1) if m else "?"
    actions = []
    in_actions = False
    for a in args[5:]:
        if a.startswith("array ["):
            in_actions = True
            continue
        if in_actions:
            if a == "]":
                break
            m = re.match(r'string "(.*)"$', a)
            if m:
                actions.append(m.group(1))
    print("|".join([summary, replaces, urgency, ",".join(actions), call["id"]]))
