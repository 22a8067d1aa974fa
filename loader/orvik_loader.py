"""The Orvik loader.

The host pipes this source into its own interpreter, started with the
arguments -I, -c and BOOT, and follows it on the same standard input
with a JSON configuration and then the window's event lines.  The
loader shows its first pages through the window protocol, makes the
install folder ready and hands the window over to the core.

Imported as an ordinary module, or run without the boot line, it only
defines its names: nothing is read from standard input and nothing is
started.
"""

import json
import os
import sys
import threading

#---------------------------------------------------------
# Constants
#---------------------------------------------------------
# The boot line, byte for byte the host's: it reads the first chunk of
# standard input and runs it as the main module.  Consoles are started
# with it too.
BOOT = ("import sys;r=sys.stdin.buffer;_orvik_src=r.read(int(r.readline()));"
        "exec(compile(_orvik_src,'orvik','exec'))")

RESTART = 75        # exit status asking the host to start a new loader
WIN = sys.platform == "win32"
NO_WINDOW = 0x08000000 if WIN else 0    # process flag: no console window

#---------------------------------------------------------
# Boot stream and configuration
#---------------------------------------------------------
# The one reader of standard input.  The boot line read the source through
# this very object, and its buffer may already hold the bytes that follow;
# any read that went around it would lose them.
_IN = sys.stdin.buffer


def _chunk():
    """Read the next chunk of the boot stream: a length line, then that
    many bytes.  At the end of the input, return what there is."""
    line = _IN.readline()
    digits = line.strip()
    # int() alone would also take "-1" (read up to the end of the input,
    # which the host keeps open for events) and the like.
    if not digits.isdigit():
        raise ValueError("bad chunk length line %r" % (line,))
    return _IN.read(int(digits))


# The source as the boot line read it; empty when this module was not
# started by the boot line, and then nothing at all is read.
SOURCE = getattr(sys.modules.get("__main__"), "_orvik_src", b"")

if SOURCE:
    CONFIG = json.loads(_chunk())
    if not isinstance(CONFIG, dict):
        raise ValueError("the configuration is not a JSON object")
else:
    CONFIG = {}

ROOT = os.path.abspath(CONFIG.get("root") or os.getcwd())


def _path(*parts):
    """Return the path of *parts* inside the install folder."""
    return os.path.join(ROOT, *parts)

#---------------------------------------------------------
# Install folder
#---------------------------------------------------------
# Settings files for the core.  The loader writes them and never reads
# them back.
CERT_FILE = "server-cert.pem"
SERVERS_FILE = "servers.json"
DEVICES_FILE = "devices.json"

DEFAULT_DEVICES = {"devices": [{"mumu": 0, "name": "Device 1",
                                "console": 8851}]}


def prepare_folder():
    """Create the install folder and write the core's settings files."""
    os.makedirs(ROOT, exist_ok=True)
    cert = CONFIG.get("cert")
    if cert:
        _write(CERT_FILE, cert)
    servers = {"servers": [{"url": CONFIG["server"], "cert": CERT_FILE}]}
    _write(SERVERS_FILE, json.dumps(servers, indent=2))
    # devices.json belongs to the core once it exists: create it, but
    # never replace whatever is there, even if it does not parse.
    try:
        _write(DEVICES_FILE, json.dumps(DEFAULT_DEVICES, indent=2), "x")
    except FileExistsError:
        pass


def _write(name, text, mode="w"):
    # newline="" keeps the text exactly as given on every system.
    with open(_path(name), mode, encoding="utf-8", newline="") as f:
        f.write(text)

#---------------------------------------------------------
# Window protocol
#---------------------------------------------------------
_out_lock = threading.Lock()    # keeps each page whole on standard output


def _clean(value):
    """Return *value* as text that fits into one field of a line."""
    if value is None:
        return ""
    return (str(value).replace("\t", " ").replace("\r", "")
            .replace("\n", "\\n"))


class Window:
    """The loader's end of the window: pages out, events in.

    A daemon thread reads the host's event lines from standard input from
    the moment the window exists; create it only once the boot stream has
    been read.
    """

    def __init__(self):
        self.events = []        # event lines not taken yet, oldest first
        self.cond = threading.Condition()   # guards events and closed
        self.closed = False     # the host has closed our standard input
        self.texts = {}         # latest typed text by input id
        self.shown = None       # the page written last
        self._thread = threading.Thread(target=self._read,
                                        name="orvik-events", daemon=True)
        self._thread.start()

    def next(self, timeout):
        """Return the oldest event as its list of fields, waiting up to
        *timeout* seconds for one.  Return ["close"] once the input has
        ended and nothing is left, None when the time passed."""
        with self.cond:
            if not self.events and not self.closed:
                self.cond.wait(timeout)
            if self.events:
                return self.events.pop(0)
            return ["close"] if self.closed else None

    def show(self, title, items):
        """Show a page: a title and a list of item tuples (type, id,
        enabled, value, text and optionally options).  A page equal to
        the one written last is not written again."""
        lines = ["view\t" + _clean(title)]
        for item in items:
            kind, ident, enabled, value, text = item[:5]
            options = item[5] if len(item) > 5 else None
            if isinstance(options, (list, tuple)):
                options = "|".join(_clean(o).replace("|", "/")
                                   for o in options)
            else:
                options = _clean(options)
            lines.append("\t".join(("item", kind, _clean(ident),
                                    "1" if enabled else "0", _clean(value),
                                    _clean(text), options)))
        lines.append("end")
        page = "\n".join(lines) + "\n"
        if page == self.shown:
            return
        self.shown = page
        with _out_lock:
            sys.stdout.write(page)
            sys.stdout.flush()

    def _read(self):
        # The text wrappers around _IN must outlive this thread.  Were one
        # of them finalised at exit while this thread waits inside _IN, its
        # close would wait for _IN's lock and abort the interpreter, and
        # the exit status (RESTART above all) would be lost.
        hold = sys.__stdin__, sys.stdin
        try:
            for line in _IN:
                line = line.decode("utf-8", "replace").rstrip("\r\n")
                fields = line.split("\t")
                # Typed text is filed at once, so that it is in place
                # before the click that follows it can be taken.
                if fields[0] == "text" and len(fields) >= 3:
                    self.texts[fields[1]] = fields[2]
                    continue
                with self.cond:
                    self.events.append(fields)
                    self.cond.notify_all()
        finally:
            with self.cond:
                self.closed = True
                self.cond.notify_all()

#---------------------------------------------------------
# Consoles
#---------------------------------------------------------
def console():
    """Run as a console.  Consoles are not available in this build yet,
    so this fails with status 1."""
    return 1

#---------------------------------------------------------
# Start-up flow
#---------------------------------------------------------
TITLE = "Orvik"
STARTING_PAGE = [("head", "h", 1, "", "Starting Orvik..."),
                 ("muted", "m", 1, "", "One moment.")]


def app():
    """Run the application: show the starting page until the window
    closes.  Return the exit status."""
    # The host reads UTF-8 whatever the system's own encoding is.
    try:
        sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    except (AttributeError, OSError, ValueError):
        pass
    window = Window()
    prepare_folder()
    window.show(TITLE, STARTING_PAGE)
    while window.next(1.0) != ["close"]:
        pass
    return 0

#---------------------------------------------------------
# Entry
#---------------------------------------------------------
if __name__ == "__main__" and SOURCE:
    sys.modules.setdefault("orvik_loader", sys.modules[__name__])
    _status = console() if CONFIG.get("mode") == "run" else app()
    sys.exit(0 if _status is None else _status)
