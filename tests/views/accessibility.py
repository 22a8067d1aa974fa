"""What assistive technology sees: the real window on a virtual X server,
read over AT-SPI on an accessibility bus of the test's own, as a screen
reader reads it. A page with an item of every kind must show each control
with its role, name and state; a button pressed through its accessible
action sends its click; a switch flipped that way sends its event and shows
the new state only when the next page says so.

usage: accessibility.py --orvik ORVIK --python-sha=SHA --libs-sha=SHA
       (with tests/support on PYTHONPATH, as ctest starts it)

Exits 0 when it passed, 1 when it failed, 77 when this machine has no Xvfb,
D-Bus or AT-SPI (the test is then skipped).
"""

import argparse
import os
import sys
import tempfile
import time
import warnings

import desktop

# The action names a screen reader uses; newer bindings only rename the call.
warnings.filterwarnings("ignore", "Atspi.Action.get_action_name", DeprecationWarning)

FIND_WAIT = 30.0      # seconds for the window to appear in the tree
EVENT_WAIT = 10.0     # seconds for an event to reach the loader


class Failed(Exception):
    pass


def session_bus(folder):
    """A D-Bus session bus of its own with the accessibility bus on it,
    for this process and what it starts."""
    try:
        bus = desktop.AccessibilityBus(folder, os.environ["DISPLAY"])
    except RuntimeError as why:
        raise Failed(str(why))
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
    return bus


def nodes(accessible, depth=0):
    """Every object under `accessible`, depth first, in page order."""
    yield accessible
    if depth > 40:
        return
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is not None:
            yield from nodes(child, depth + 1)


def describe(Atspi, accessible):
    states = accessible.get_state_set()
    return {
        "role": accessible.get_role_name(),
        "name": accessible.get_name() or "",
        "description": accessible.get_description() or "",
        "enabled": states.contains(Atspi.StateType.SENSITIVE),
        "checked": states.contains(Atspi.StateType.CHECKED),
        "selected": states.contains(Atspi.StateType.SELECTED),
        "focusable": states.contains(Atspi.StateType.FOCUSABLE),
    }


def labels_of(Atspi, accessible):
    """The names of what labels `accessible`."""
    names = []
    for relation in accessible.get_relation_set():
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            names += [relation.get_target(i).get_name() for i in range(relation.get_n_targets())]
    return names


def find_window(Atspi):
    deadline = time.monotonic() + FIND_WAIT
    while time.monotonic() < deadline:
        desk = Atspi.get_desktop(0)
        for i in range(desk.get_child_count()):
            app = desk.get_child_at_index(i)
            for j in range(app.get_child_count() if app else 0):
                window = app.get_child_at_index(j)
                if window is not None and window.get_name() == "Orvik" and window.get_child_count():
                    return window
        time.sleep(0.2)
    raise Failed("no window \"Orvik\" in the accessibility tree")


def find(Atspi, window, role, name):
    """The first object of that role and name; the page may still be on its way."""
    deadline = time.monotonic() + FIND_WAIT
    while True:
        for node in nodes(window):
            if node.get_role_name() == role and (node.get_name() or "") == name:
                return node
        if time.monotonic() > deadline:
            break
        time.sleep(0.2)
    raise Failed("no %s named %r; the tree holds: %s"
                 % (role, name, [(n.get_role_name(), n.get_name()) for n in nodes(window)]))


def press(Atspi, accessible, action):
    names = [Atspi.Action.get_action_name(accessible, i) for i in range(Atspi.Action.get_n_actions(accessible))]
    if action not in names:
        raise Failed("%r offers %s, not %r" % (accessible.get_name(), names, action))
    Atspi.Action.do_action(accessible, names.index(action))


def expect(what, got, wanted):
    if got != wanted:
        raise Failed("%s: %r, expected %r" % (what, got, wanted))


def check(Atspi, host):
    window = find_window(Atspi)
    # Role, name and state of every kind of item, as a screen reader reads them.
    wanted = [
        ("page tab", "Home", {"selected": True}),
        ("page tab", "More", {"selected": False, "enabled": True}),
        ("push button", "Start", {"enabled": True, "focusable": True, "description": "Start when ready."}),
        ("push button", "Stop", {"enabled": False}),
        ("check box", "Alerts", {"checked": True, "enabled": True, "focusable": True}),
        ("label", "Ready", {"description": "Confirmation"}),
        ("alert", "Check the cable", {"description": "Warning"}),
        ("alert", "Nothing found", {"description": "Error"}),
        ("label", "Status", {"description": "fine"}),
        ("label", "Controls", {"description": ""}),
        ("label", "Plain words", {}),
        ("label", "Official build", {}),
    ]
    for role, name, states in wanted:
        seen = describe(Atspi, find(Atspi, window, role, name))
        for key, value in states.items():
            expect("%s %r %s" % (role, name, key), seen[key], value)
    # Nothing on screen takes the focus that says nothing (a menu's closed
    # list is not on screen).
    silent = [describe(Atspi, n) for n in nodes(window)
              if n.get_state_set().contains(Atspi.StateType.SHOWING)
              and describe(Atspi, n)["focusable"] and not describe(Atspi, n)["name"]]
    expect("focusable objects without a name", silent, [])
    find(Atspi, window, "page tab list", "")
    entries = [n for n in nodes(window) if n.get_role_name() in ("text", "entry")]
    if not any(describe(Atspi, n)["description"] == "Your name" for n in entries):
        raise Failed("no text field described by its placeholder: %s"
                     % [describe(Atspi, n) for n in entries])
    # The menu reads as its current entry, named by the label beside it.
    combo = find(Atspi, window, "combo box", "Two")
    expect("the menu's label", labels_of(Atspi, combo), ["Device"])
    expect("the menu enabled", describe(Atspi, combo)["enabled"], True)

    # A press through the accessible action is the click.
    press(Atspi, find(Atspi, window, "push button", "Start"), "Press")
    if not host.wait_for(lambda: "click\tstart\n" in host.seen("events.log"), EVENT_WAIT):
        raise Failed("the accessible press sent no click: %r" % host.seen("events.log"))

    # The switch sends its flip and keeps its state until the next page.
    switch = find(Atspi, window, "check box", "Alerts")
    press(Atspi, switch, "Toggle")
    if not host.wait_for(lambda: "check\talerts\t0\n" in host.seen("events.log"), EVENT_WAIT):
        raise Failed("the accessible toggle sent nothing: %r" % host.seen("events.log"))
    expect("the switch before the next page", describe(Atspi, switch)["checked"], True)
    if not host.wait_for(lambda: not describe(Atspi, switch)["checked"], EVENT_WAIT):
        raise Failed("the switch did not follow the next page")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvik", required=True)
    parser.add_argument("--python-sha", default="")
    parser.add_argument("--libs-sha", default="")
    arguments = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="orvik-a11y-")
    bus = screen = host = None
    try:
        try:
            import gi
            gi.require_version("Atspi", "2.0")
        except (ImportError, ValueError):
            raise desktop.Skip("the AT-SPI bindings are not installed")
        screen = desktop.VirtualScreen(folder)
        os.environ["DISPLAY"] = screen.display
        bus = session_bus(folder)
        from gi.repository import Atspi
        Atspi.get_desktop(0).get_child_count()  # the registry is up before the host starts
        host = desktop.Host(arguments.orvik, "every", screen.display, arguments.python_sha,
                            arguments.libs_sha, env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                                                     "QT_ACCESSIBILITY": "1"})
        check(Atspi, host)
        print("accessibility: passed", flush=True)
        return 0
    except desktop.Skip as why:
        print("accessibility: skipped: %s" % why)
        return desktop.SKIP
    except Failed as why:
        print("accessibility: FAILED: %s" % why, flush=True)
        return 1
    finally:
        if host:
            host.close()
        if bus:
            bus.close()
        if screen:
            screen.close()


if __name__ == "__main__":
    sys.exit(main())
