"""The real window on a virtual X server while a live page changes four
times a second: its geometry, as the X server reports it in ConfigureNotify
events, must not change at all while the content keeps its height (a shrink
undone within milliseconds escapes any polling, so every event is counted).
Then the window is closed as a window manager closes it, with a loader that
takes three seconds to end: the window must leave the screen within half a
second, and the process end by itself once the loader has ended.

usage: live_window.py --orvik ORVIK --python-sha=SHA --libs-sha=SHA
       (with tests/support on PYTHONPATH, as ctest starts it)

Exits 0 when it passed, 1 when it failed, 77 when this machine has no Xvfb
or python3-xlib (the test is then skipped).
"""

import argparse
import select
import sys
import tempfile
import time

import desktop

try:
    import Xlib.display
    import Xlib.error
    import Xlib.protocol.event
    import Xlib.X
except ImportError:  # pragma: no cover - depends on the machine
    Xlib = None

WATCH = 10.0          # seconds of live pages watched
CLOSE_LIMIT = 0.5     # seconds from the close request to the window's unmap
END_LIMIT = 25.0      # seconds for the process to end after the close


def fail(text):
    print("live-window: FAILED: " + text, flush=True)
    sys.exit(1)


def events_for(connection, seconds, window=None):
    """Every X event that arrives within `seconds`, with the time it came."""
    found = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return found
        if not connection.pending_events():
            select.select([connection.fileno()], [], [], left)
        while connection.pending_events():
            event = connection.next_event()
            about = getattr(event, "window", None)
            if window is None or getattr(about, "id", about) == window:
                found.append((time.monotonic(), event))


def screenshot(display, window, root):
    """The window's pixels on the screen, or None without Pillow."""
    try:
        from PIL import ImageGrab
    except ImportError:  # pragma: no cover - depends on the machine
        return None
    at = root.translate_coords(window, 0, 0)
    size = window.get_geometry()
    box = (at.x, at.y, at.x + size.width, at.y + size.height)
    return ImageGrab.grab(bbox=box, xdisplay=display).tobytes()


def orvik_window(root):
    for child in root.query_tree().children:
        try:
            if child.get_wm_name() == "Orvik" and child.get_attributes().map_state == Xlib.X.IsViewable:
                return child
        except Xlib.error.BadWindow:
            continue
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvik", required=True)
    parser.add_argument("--python-sha", default="")
    parser.add_argument("--libs-sha", default="")
    arguments = parser.parse_args()
    if Xlib is None:
        print("live-window: skipped: python3-xlib is not installed")
        return desktop.SKIP

    folder = tempfile.mkdtemp(prefix="orvik-live-")
    try:
        screen = desktop.VirtualScreen(folder)
    except desktop.Skip as why:
        print("live-window: skipped: %s" % why)
        return desktop.SKIP
    host = None
    try:
        connection = Xlib.display.Display(screen.display)
        root = connection.screen().root
        root.change_attributes(event_mask=Xlib.X.SubstructureNotifyMask)
        host = desktop.Host(arguments.orvik, "live", screen.display, arguments.python_sha, arguments.libs_sha)
        window = None
        deadline = time.monotonic() + 30
        while window is None and time.monotonic() < deadline:
            events_for(connection, 0.1)
            window = orvik_window(root)
        if window is None:
            fail("no Orvik window appeared")
        window.change_attributes(event_mask=Xlib.X.StructureNotifyMask | Xlib.X.ExposureMask)
        events_for(connection, 1.5)  # the first page settles
        settled = window.get_geometry()
        size = (settled.width, settled.height)
        print("live-window: settled at %dx%d" % size, flush=True)

        before = screenshot(screen.display, window, root)
        events = events_for(connection, WATCH, window.id)
        if before is not None and screenshot(screen.display, window, root) == before:
            fail("the page did not change while it was watched")
        configures = [e for _, e in events if e.type == Xlib.X.ConfigureNotify]
        changed = [(e.width, e.height) for e in configures if (e.width, e.height) != size]
        exposes = sum(1 for _, e in events if e.type == Xlib.X.Expose)
        print("live-window: %d ConfigureNotify events in %.0f s, %d with another size; %d exposes"
              % (len(configures), WATCH, len(changed), exposes), flush=True)
        if changed:
            fail("the window changed its size %d times: %s" % (len(changed), changed[:10]))
        now = window.get_geometry()
        if (now.width, now.height) != size:
            fail("the window ended at %dx%d" % (now.width, now.height))

        # Closed as a window manager closes it.
        protocols = connection.intern_atom("WM_PROTOCOLS")
        delete = connection.intern_atom("WM_DELETE_WINDOW")
        request = Xlib.protocol.event.ClientMessage(window=window, client_type=protocols,
                                                    data=(32, [delete, Xlib.X.CurrentTime, 0, 0, 0]))
        asked = time.monotonic()
        window.send_event(request, event_mask=Xlib.X.NoEventMask)
        connection.flush()
        gone = None
        for at, event in events_for(connection, 5.0, window.id):
            if event.type in (Xlib.X.UnmapNotify, Xlib.X.DestroyNotify):
                gone = at - asked
                break
        if gone is None:
            fail("the window stayed on screen 5 s after the close")
        print("live-window: off screen %.0f ms after the close" % (gone * 1000), flush=True)
        if gone > CLOSE_LIMIT:
            fail("the window took %.2f s to leave the screen" % gone)
        if host.process.poll() is not None and not host.seen("ended"):
            fail("the process ended before its loader")
        try:
            status = host.process.wait(END_LIMIT)
        except Exception:
            fail("the process did not end within %.0f s of the close" % END_LIMIT)
        if status != 0 or host.seen("ended") != "ended\n" or host.seen("terminated"):
            fail("the process ended with %s, loader ended: %r, terminated: %r"
                 % (status, host.seen("ended"), host.seen("terminated")))
        print("live-window: passed", flush=True)
        return 0
    finally:
        if host:
            host.close()
        screen.close()


if __name__ == "__main__":
    sys.exit(main())
