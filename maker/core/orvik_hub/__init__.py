"""Orvik Hub, the demo core.

``main(window, loader)`` runs a small hub in the Orvik window: three tabs
(Home, Consoles, Settings), the MuMu device from devices.json, consoles that
work with numpy and report their progress through files in the install
folder, a name typed into a field, and an Update button that asks for a
restart so the next start fetches the newest core.

The hub uses only the standard library, the runtime's libraries and what the
loader hands it: the window (show, next, texts) and the loader module
(ROOT, CONFIG, RESTART, spawn, call, Refused, explain, report).
"""

import json
import os
import time

__all__ = ["main", "Hub", "TABS", "CONSOLE"]

TITLE = "Orvik"
TABS = (("home", "Home"), ("consoles", "Consoles"), ("settings", "Settings"))
# Work per console: label and rounds of sampling.
SIZES = (("Small", 20), ("Medium", 60), ("Large", 150))
COUNTS = (1, 2, 3, 4)
# The console's script, as a path inside the core.
CONSOLE = "orvik_hub/console.py"
PROGRESS = "consoles"      # folder in the install folder for progress files
CHECK_IN = 20.0            # seconds a console may stay silent
TICK = 1.0                 # the page is refreshed this often

CODE_CHECK_IN = "114"      # a console stopped checking in
CODE_NO_START = "227"      # a console did not start
CODE_NO_DEVICE = "228"     # no usable device


def main(window, loader):
    """The core's entry: run the hub until the window closes (0) or the
    user asks for an update (loader.RESTART)."""
    return Hub(window, loader).run()


class Hub:
    """The hub's state and its pages."""

    def __init__(self, window, loader):
        self.window = window
        self.loader = loader
        self.tab = "home"
        self.details = True
        self.size = 0
        self.count = 0
        self.name = ""
        self.device = 0
        self.server = None       # (type, text) of the last server check
        self.consoles = []
        self.devices, self.device_problem = _read_devices(loader.ROOT)

    def run(self):
        try:
            while True:
                self.window.show(TITLE, self.page())
                event = self.window.next(TICK)
                if not event:
                    continue  # a tick: the next page shows the progress
                if event[0] == "close":
                    return 0
                result = self.handle(event)
                if result is not None:
                    return result
        finally:
            self.stop_consoles()

    # Events.

    def handle(self, event):
        """Act on one event; a result other than None ends the hub."""
        kind, ident = event[0], event[1] if len(event) > 1 else ""
        value = event[2] if len(event) > 2 else ""
        if kind == "click":
            if ident.startswith("tab:") and ident[4:] in dict(TABS):
                self.tab = ident[4:]
            elif ident == "start":
                self.start_consoles()
            elif ident == "stop":
                self.stop_consoles()
            elif ident == "update":
                return self.loader.RESTART
            elif ident == "save_name":
                self.name = " ".join(self.window.texts.get("name", "")
                                     .split())[:40]
            elif ident == "reload":
                self.devices, self.device_problem = \
                    _read_devices(self.loader.ROOT)
                self.device = min(self.device, max(len(self.devices) - 1, 0))
            elif ident == "ping":
                self.check_server()
        elif kind == "check" and ident == "details":
            self.details = value == "1"
        elif kind == "choice":
            limits = {"device": len(self.devices), "size": len(SIZES),
                      "count": len(COUNTS)}
            if ident in limits and value.isdigit() \
                    and int(value) < limits[ident]:
                setattr(self, ident, int(value))
        return None

    def start_consoles(self):
        if not self.devices or self.running():
            return
        self.stop_consoles()
        self.consoles = []
        folder = os.path.join(self.loader.ROOT, PROGRESS)
        device = self.devices[self.device]["name"]
        rounds = SIZES[self.size][1]
        for number in range(1, COUNTS[self.count] + 1):
            console = _Console(number, device,
                               os.path.join(folder, "console-%d.json" % number))
            self.consoles.append(console)
            try:
                os.makedirs(folder, exist_ok=True)
                if os.path.exists(console.path):
                    os.remove(console.path)
                console.process = self.loader.spawn(
                    CONSOLE, [console.path, device, str(rounds)])
            except Exception as exc:
                console.failed = self.loader.explain(CODE_NO_START)
                self._report("start", exc)

    def stop_consoles(self):
        for console in self.consoles:
            console.stop()

    def running(self):
        return any(c.alive() for c in self.consoles)

    def check_server(self):
        try:
            body, headers = self.loader.call("/ping", timeout=10)
            self.server = ("ok", "The server answered.")
        except self.loader.Refused as refused:
            self.server = ("error", self.loader.explain(refused.code))

    # Pages.

    def page(self):
        items = [("button", "tab:" + key, key != self.tab, "", label)
                 for key, label in TABS]
        items += getattr(self, "_page_" + self.tab)()
        items.append(("muted", "official", 1, "",
                      "Orvik Hub, the demo core. Official build."))
        return items

    def _page_home(self):
        rows = [self._console_rows(c) for c in self.consoles]
        states = [row[0][0] for row in rows]
        if "error" in states:
            status = ("error", "Something needs your attention below.")
        elif "text" in states:
            status = ("text", "%d of %d consoles working."
                      % (states.count("text"), len(states)))
        elif states and all(s == "ok" for s in states):
            status = ("ok", "All consoles are done.")
        else:
            status = ("ok", "Ready.")
        hello = "Hello, %s." % self.name if self.name else "Hello."
        memory = os.environ.get("ORVIK_IN_MEMORY") == "1"
        items = [
            ("head", "h_hub", 1, "", "Orvik Hub"),
            (status[0], "status", 1, "", status[1]),
            ("text", "hello", 1, "", hello + " This hub is the demo core: "
             "it was fetched, checked and " +
             ("unpacked into memory" if memory else "started") +
             " at this start."),
            ("muted", "where", 1, "", "Platform %s, install folder %s" % (
                self.loader.CONFIG.get("platform", "?"), self.loader.ROOT)),
            ("head", "h_device", 1, "", "MuMu device"),
        ]
        items += self._device_items()
        for console_rows in rows:
            if console_rows[0][0] == "error":
                items.append(console_rows[0])
        items += self._console_buttons()
        items += [
            ("head", "h_update", 1, "", "Updates"),
            ("muted", "update_note", 1, "", "Update closes the hub; Orvik "
             "starts again and fetches the newest core."),
        ]
        if self.running():
            items.append(("warn", "update_warn", 1, "",
                          "Update stops the consoles that are working."))
        items.append(("button", "update", 1, "", "Update"))
        return items

    def _page_consoles(self):
        items = [("head", "h_consoles", 1, "", "Consoles")]
        if not self.consoles:
            items.append(("muted", "none", 1, "",
                          "No consoles yet. Press Start consoles."))
        for console in self.consoles:
            main_row, detail = self._console_rows(console)
            items.append(main_row)
            if self.details and detail:
                items.append(detail)
        items += self._console_buttons()
        return items

    def _page_settings(self):
        items = [
            ("head", "h_settings", 1, "", "Settings"),
            ("check", "details", 1, "1" if self.details else "0",
             "Show console details"),
            ("choice", "size", 1, str(self.size), "Work per console",
             ["%s (%d rounds)" % s for s in SIZES]),
            ("choice", "count", 1, str(self.count), "Consoles to start",
             [str(n) for n in COUNTS]),
            ("head", "h_name", 1, "", "Your name"),
            ("input", "name", 1, "", "Your name"),
            ("button", "save_name", 1, "", "Save name"),
        ]
        if self.name:
            items.append(("ok", "saved", 1, "", "Saved: " + self.name))
        items += [
            ("head", "h_server", 1, "", "Server"),
            ("muted", "server_note", 1, "",
             "Asks the maker's server whether it answers."),
            ("button", "ping", 1, "", "Check the server"),
        ]
        if self.server:
            items.append((self.server[0], "server", 1, "", self.server[1]))
        items += [("head", "h_libraries", 1, "", "Libraries"),
                  ("muted", "libraries_note", 1, "", "The hub's settings go "
                   "through orjson and zstandard and must come back whole."),
                  libraries_row()]
        return items

    def _device_items(self):
        items = []
        if self.devices:
            items.append(("choice", "device", not self.running(),
                          str(self.device), "MuMu device",
                          [d["name"] for d in self.devices]))
        if self.device_problem:
            items.append(("warn", "devices_warn", 1, "", self.device_problem))
        if not self.devices:
            items.append(("error", "devices_error", 1, "",
                          self.loader.explain(CODE_NO_DEVICE)))
            items.append(("button", "reload", 1, "", "Read devices.json again"))
        return items

    def _console_buttons(self):
        running = self.running()
        return [("button", "start", bool(self.devices) and not running, "",
                 "Start consoles"),
                ("button", "stop", running, "", "Stop consoles")]

    def _console_rows(self, console):
        """(main row, detail row or None) for one console; on the first
        failure found, the failure is also reported to the server."""
        row, detail = console.rows(self.loader.explain)
        if row[0] == "error" and not console.reported:
            console.reported = True
            self._report("console %d" % console.number, row[4])
        return row, detail

    def _report(self, where, what):
        try:
            self.loader.report("hub: " + where, str(what))
        except Exception:
            pass  # reports are best effort, here as in the loader


class _Console:
    """One started console and what its progress file says."""

    def __init__(self, number, device, path):
        self.number = number
        self.device = device
        self.path = path
        self.process = None
        self.failed = None       # a line, when it could not be started
        self.stopped = False
        self.reported = False
        self.started = time.monotonic()
        self.seen = None         # the last progress and when it changed
        self.seen_at = self.started

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if not self.alive():
            return
        self.stopped = True
        try:
            # The console ends by itself when its input closes; terminate
            # in case it does not.
            if self.process.stdin:
                self.process.stdin.close()
            self.process.terminate()
            self.process.wait(timeout=2)
        except Exception:
            try:
                self.process.kill()
                self.process.wait(timeout=2)
            except Exception:
                pass

    def progress(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                progress = json.load(f)
        except (OSError, ValueError):
            return None
        if not isinstance(progress, dict):
            return None
        if progress != self.seen:
            self.seen, self.seen_at = progress, time.monotonic()
        return progress

    def rows(self, explain):
        ident = "console%d" % self.number
        name = "Console %d" % self.number
        if self.failed:
            return ("error", ident, 1, "", self.failed), None
        progress = self.progress() or {}
        state = progress.get("state")
        silent = time.monotonic() - self.seen_at > CHECK_IN
        alive = self.alive()
        detail = None
        if progress.get("rounds"):
            detail = ("muted", ident + "_detail", 1, "",
                      "%s: process %s, round %s of %s, %s samples" % (
                          name, progress.get("pid", "?"),
                          progress.get("round", 0), progress["rounds"],
                          format(progress.get("samples", 0), ",")))
        if state == "done":
            return ("ok", ident, 1, "", "%s on %s: done, pi is about %.5f" % (
                name, self.device, progress.get("pi", 0.0))), detail
        if state == "failed":
            return ("error", ident, 1, "", "%s: %s" % (
                name, progress.get("error", "failed"))), detail
        if self.stopped and not alive:
            return ("muted", ident, 1, "", "%s stopped." % name), detail
        if not alive and not progress:
            return ("error", ident, 1, "", explain(CODE_NO_START)), None
        if not alive or silent:
            return ("error", ident, 1, "", explain(CODE_CHECK_IN)), detail
        if state == "running":
            percent = 100 * progress.get("round", 0) // progress["rounds"]
            return ("text", ident, 1, "", "%s on %s: %d%%, pi is about %.5f"
                    % (name, self.device, percent,
                       progress.get("pi", 0.0))), detail
        return ("text", ident, 1, "", "%s on %s: starting..." % (
            name, self.device)), detail


def libraries_row():
    """A row that says whether orjson and zstandard, which every core may
    use, work in this runtime: the hub's own settings go through both and
    must come back whole."""
    try:
        import orjson
        import zstandard
        state = {"tabs": [key for key, _ in TABS], "sizes": dict(SIZES), "title": TITLE}
        packed = zstandard.ZstdCompressor(level=3).compress(orjson.dumps(state))
        if orjson.loads(zstandard.ZstdDecompressor().decompress(packed)) != state:
            raise ValueError("the settings came back changed")
    except Exception as exc:
        return ("error", "libraries", 1, "", "orjson and zstandard do not work here: %s" % exc)
    return ("ok", "libraries", 1, "", "orjson %s and zstandard %s work."
            % (orjson.__version__, zstandard.__version__))


def _read_devices(root):
    """(devices, problem): the devices of devices.json in *root*, each a
    dict with at least a name, and a line saying what was wrong, if any."""
    path = os.path.join(root, "devices.json")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return [], "There is no devices.json in the install folder."
    except (OSError, ValueError) as exc:
        return [], "devices.json could not be read: %s" % exc
    listed = data.get("devices") if isinstance(data, dict) else None
    if not isinstance(listed, list):
        return [], "devices.json has no list of devices."
    devices = []
    for number, device in enumerate(listed, 1):
        if isinstance(device, dict):
            name = device.get("name")
            if not isinstance(name, str) or not name.strip():
                name = "Device %d" % number
            devices.append(dict(device, name=name.strip()))
    problem = None
    if len(devices) < len(listed):
        problem = "Some entries of devices.json are not devices and were " \
                  "left out."
    return devices, problem
