#!/usr/bin/python3
"""Prints what a screen reader reads of a program's windows through the accessibility bus: one
line per progress bar ("progress bar|NAME|VALUE|MINIMUM|MAXIMUM") and per label
("label|NAME"), found below the application whose process id is given.

    read_accessible.py PID

Exit 1 when no application of that process is on the bus (looked for a few seconds, to end a
wait for its registration only)."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(index)
        if child is not None and child.get_process_id() == pid:
            return child
    return None


def walk(node, lines, depth=0):
    if node is None or depth > 40:
        return
    role = node.get_role()
    if role == Atspi.Role.PROGRESS_BAR:
        if "Value" not in node.get_interfaces():
            lines.append("progress bar|%s|no value" % node.get_name())
        else:
            # The accessible carries every interface: each call names the one it asks.
            lines.append("progress bar|%s|%.4f|%.4f|%.4f" % (
                node.get_name(), Atspi.Value.get_current_value(node), Atspi.Value.get_minimum_value(node),
                Atspi.Value.get_maximum_value(node)))
    elif role == Atspi.Role.LABEL:
        lines.append("label|%s" % node.get_name())
    for index in range(node.get_child_count()):
        walk(node.get_child_at_index(index), lines, depth + 1)


def main():
    pid = int(sys.argv[1])
    found = None
    # Bounded only to end a wait for the registration.
    for _ in range(100):
        found = application(pid)
        if found is not None:
            break
        time.sleep(0.1)
    if found is None:
        print("no application of process %d on the accessibility bus" % pid, file=sys.stderr)
        return 1
    lines = []
    walk(found, lines)
    print("\n".join(lines))
    return 0


sys.exit(main())
