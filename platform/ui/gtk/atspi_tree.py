#!/usr/bin/python3
# Prints the accessibility tree (AT-SPI) of the application of process PID,
# one node a line, depth first: depth, role, name, description, the extents
# on the screen ("x y width height", or "" without), and the node's states
# (comma between), the fields separated by tabs. Nothing when no application
# of that process is registered. For the tests of the GTK front-end, on
# their private session bus.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

STATES = ("focusable", "focused", "showing", "visible", "sensitive", "enabled", "checked")


def clean(text):
    return (text or "").replace("\t", " ").replace("\n", " ")


def walk(node, depth, out):
    try:
        role = node.get_role_name()
        name = node.get_name()
        description = node.get_description()
        state_set = node.get_state_set()
        states = [s for s in STATES if state_set.contains(getattr(Atspi.StateType, s.upper()))]
        extents = ""
        try:
            e = node.get_extents(Atspi.CoordType.SCREEN)
            extents = "%d %d %d %d" % (e.x, e.y, e.width, e.height)
        except Exception:
            pass
        out.append("%d\t%s\t%s\t%s\t%s\t%s" % (depth, clean(role), clean(name), clean(description), extents,
                                             ",".join(states)))
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child, depth + 1, out)
    except Exception as error:  # a node that went away meanwhile
        out.append("%d\terror\t%s\t\t\t" % (depth, clean(str(error))))


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            walk(app, 0, out)
    print("\n".join(out))


main()
