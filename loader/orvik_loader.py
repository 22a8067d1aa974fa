"""The Orvik loader.

The host pipes this source into its own interpreter, started with the
arguments -I, -c and BOOT, and follows it on the same standard input
with a JSON configuration and then the window's event lines.  The
loader shows its first pages through the window protocol, makes the
install folder ready and hands the window over to the core.

Imported as an ordinary module, or run without the boot line, it only
defines its names: nothing is read from standard input and nothing is
started.

The core's entry is orvik_hub.main(window, loader): the window still
connected to the host, and this module, also registered as orvik_loader.
What it gives a core by contract:

    CONFIG, ROOT    the host's configuration; the install folder
    RESTART, BOOT   the exit status that asks the host for a new loader;
                    the boot line, with which consoles start too
    spawn           a console running one of the core's files
    call, Refused   a request to the maker's servers; their refusal, with
                    its error code
    why_131         the connection diagnosis when no server answers
    server_down     whether that diagnosis found the servers down
    report          a problem report for the server's log
    explain, words  the line the window shows for an error code; its
                    short words

Every other name of the module stays reachable to the core as well.

The boot line compiles the whole text before anything runs, and the host
waits for the starting page, a console's parent for its target.  So most
sections below are held as text and compiled when first needed (see
"Sections compiled at first use"); every name stays reachable as an
attribute of the module all the same.
"""

# Only what both flows need at once is imported here.  The server client,
# the signature check and the archive import their modules where they are
# first used; so does JSON, see _loads.  So does threading, which brings
# functools and collections along and alone would cost a third of the
# loader's start: the locks needed before it are the interpreter's own.
import _thread
import builtins
import io
import os
import stat
import sys
import time

#---------------------------------------------------------
# Constants
#---------------------------------------------------------
# The boot line, byte for byte the host's: it reads the first chunk of
# standard input and runs it as the main module.  Consoles are started
# with it too.
BOOT = ("import sys;r=sys.stdin.buffer;_orvik_src=r.read(int(r.readline()));"
        "exec(compile(_orvik_src,'orvik','exec'))")

RESTART = 75        # exit status asking the host to start a new loader

# The error codes the loader raises itself, as Refused carries them; the
# host's downloader gives UNREACHABLE the same number.  The server's codes
# and the core's come as the server or the core sends them.
CORE_UNPROVED = "130"       # the core's reply does not prove itself
UNREACHABLE = "131"         # no server reached
SERIAL_UNREADABLE = "135"   # SERIAL_FILE is there and holds no serial
SERVER_FAULT = "199"        # a server's error answer without a code of its own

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
    return _IN.read(_chunk_size())


def _chunk_size():
    # The length line of the next chunk, read and checked.
    line = _IN.readline()
    digits = line.strip()
    # int() alone would also take "-1" (read up to the end of the input,
    # which the host keeps open for events) and the like.
    if not digits.isdigit():
        raise ValueError("bad chunk length line %r" % (line,))
    return int(digits)


# The source as the boot line read it; empty when this module was not
# started by the boot line, and then nothing at all is read.
SOURCE = getattr(sys.modules.get("__main__"), "_orvik_src", b"")

class _JsonRules:
    """What the standard library's JSON scanner asks of its decoder: the
    settings json.loads uses."""
    strict = True
    object_hook = object_pairs_hook = None
    parse_float, parse_int = float, int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"),
                      "NaN": float("nan")}.__getitem__


_JSON_SPACE = " \t\n\r"


def _loads(data):
    """json.loads(data) for bytes.  The json package's import brings re,
    enum, functools and collections along, more than the rest of the
    loader's start costs, and the starting page would wait for it: JSON
    in UTF-8 is read by the package's own scanner alone.  Anything that
    scanner does not take whole goes to json.loads, for its answer or its
    error."""
    try:
        from _json import make_scanner
        text = data.decode("utf-8")
        start = len(text) - len(text.lstrip(_JSON_SPACE))
        value, end = make_scanner(_JsonRules)(text, start)
        if not text[end:].strip(_JSON_SPACE):
            return value
    except Exception:
        pass
    import json
    return json.loads(data)


if SOURCE:
    CONFIG = _loads(_chunk())
    if not isinstance(CONFIG, dict):
        raise ValueError("the configuration is not a JSON object")
else:
    CONFIG = {}

ROOT = os.path.abspath(CONFIG.get("root") or os.getcwd())


def _path(*parts):
    """Return the path of *parts* inside the install folder."""
    return os.path.join(ROOT, *parts)

#---------------------------------------------------------
# Sections compiled at first use
#---------------------------------------------------------
# Each flow compiles only the sections it runs: the application flow
# its window first and the server client after the starting page, a
# console the file view and the importer.  In this file a section is
# plain code between two marker lines; the build wraps each as text in
# the source the host pipes (loader/wrap_sections.py), line for line,
# and writes the table of the names each section binds.  _need()
# compiles a wrapped section into this module's namespace once; a
# section asks for the sections it uses at its head, the flows just
# before their next step.  Any other code, the core and tests among it,
# reaches every name as before: the module's attribute lookup compiles
# the section that binds it.  Imported from this file, nothing is
# wrapped and _need() has nothing to do.
_SECTIONS = {}          # section name -> (its marker's line, its text)
_SECTION_OF = {}        # name -> the section that binds it, from the build
_COMPILED = set()       # names of the sections compiled so far
_SECTION_LOCK = _thread.RLock()


def _need(*names):
    """Compile the wrapped sections *names* into the module's namespace,
    each once per process and one at a time."""
    for name in names:
        if name not in _COMPILED and name in _SECTIONS:
            with _SECTION_LOCK:
                if name not in _COMPILED:
                    _compile_section(name)


def _compile_section(name):
    marker, text = _SECTIONS[name]
    # Compiled under the file name of the rest, its lines numbered as in
    # the whole source: the text's first line is the rest of its marker's.
    where = _compile_section.__code__.co_filename
    code = _moved(compile(text, where, "exec", dont_inherit=True),
                  marker - 1)
    namespace = globals()
    # A section only adds names.  One that it binds and that is already
    # set (a caller gave it before the section was needed) keeps its
    # value.  Any other name another thread changed meanwhile is that
    # thread's, and stays as it left it.
    given = dict(namespace)
    exec(code, namespace)
    changed = [key for key, value in given.items()
               if namespace.get(key, given) is not value]
    if changed:
        bound = _binds(code)
        for key in changed:
            if key in bound:
                namespace[key] = given[key]
    _COMPILED.add(name)


def _moved(code, lines):
    # *code* and every code object inside it, *lines* lines further down.
    consts = tuple(_moved(c, lines) if type(c) is type(code) else c
                   for c in code.co_consts)
    return code.replace(co_firstlineno=code.co_firstlineno + lines,
                        co_consts=consts)


def _binds(code):
    # The names the top level of *code* binds or unbinds.  Asked only
    # when a name changed while a section ran, which is rare: dis is not
    # worth its import otherwise.
    import dis
    return {op.argval for op in dis.get_instructions(code)
            if op.opname in ("STORE_NAME", "STORE_GLOBAL", "DELETE_NAME",
                             "DELETE_GLOBAL")}


def __getattr__(name):
    # Reached only for a name the namespace lacks: compile the section
    # that binds it.
    section = _SECTION_OF.get(name)
    if section is not None and section not in _COMPILED:
        _need(section)
        if name in globals():
            return globals()[name]
    raise AttributeError("module %r has no attribute %r" % (__name__, name))

#---------------------------------------------------------
# Deployment
#---------------------------------------------------------
# The maker's deployment.  A build for another deployment changes these;
# the host's downloader carries the same main and backup pair.
DOMAIN = "orvik.test"               # a host name under it is one of ours
MAIN_SERVER = "https://api.orvik.test"
BACKUP_SERVER = "https://backup.orvik.test"
BACKUP = {MAIN_SERVER: BACKUP_SERVER, BACKUP_SERVER: MAIN_SERVER}
# The content delivery network's fixed addresses for our names, tried
# when the name lookup fails or every address it gave fails.
CLOUDFLARE_V4 = ("127.0.0.2", "127.0.0.3")
COMMUNITY_LINK = "https://community.orvik.test"
SERVER_NAMES = (MAIN_SERVER, BACKUP_SERVER)
# The network's public trace endpoint in front of both servers: any
# answer from it proves the internet can be reached.
INTERNET_CHECK = "https://trace.orvik-cdn.test/cdn-cgi/trace"

#---------------------------------------------------------
# Server client state
#---------------------------------------------------------
# What the server client and the connection diagnosis remember between
# requests, for the whole process:
#   ROUTE    the route that last carried a request: None for straight, or
#            the proxy as (host, port)
#   PREFER   a backup that answered while the main server did not, asked
#            first until the time in "until"
#   REACHED  when any server last answered anything, refusals included
#   NET      the latest diagnosis; all four members are set together
ROUTE = {"via": None}
PREFER = {"url": "", "until": 0.0}
REACHED = {"at": 0.0}
NET = {"kind": "", "text": "", "at": 0.0, "states": {}}

#---------------------------------------------------------
# Both flows
#---------------------------------------------------------
def _as_bytes(method):
    # list's own *method*, once the archive reads as bytes.
    def read(self, *args):
        self._bytes()
        return method(self, *args)
    read.__name__ = method.__name__
    return read


class _Archive(list):
    """The type of ARCHIVE: a list whose one element reads as bytes.

    A console keeps the archive it was sent as a read-only memory map,
    which its own unpacking and spawn() read as it is (see
    _archive_chunk).  The core reads bytes: they are made from the map
    the first time anything reads the element, and the map is let go.
    """

    _lock = _thread.allocate_lock()

    def _bytes(self):
        mmap = sys.modules.get("mmap")
        if (mmap is None or not self
                or type(list.__getitem__(self, 0)) is bytes):
            return      # no map was ever made, or it is bytes already
        with self._lock:
            value = list.__getitem__(self, 0)
            if isinstance(value, mmap.mmap):
                list.__setitem__(self, 0, value[:])
                try:
                    value.close()
                except BufferError:
                    pass    # still being read (a spawn()): freed after

    __getitem__ = _as_bytes(list.__getitem__)
    __iter__ = _as_bytes(list.__iter__)
    __reversed__ = _as_bytes(list.__reversed__)
    __contains__ = _as_bytes(list.__contains__)
    __eq__ = _as_bytes(list.__eq__)
    __ne__ = _as_bytes(list.__ne__)
    __repr__ = _as_bytes(list.__repr__)
    __add__ = _as_bytes(list.__add__)
    __mul__ = _as_bytes(list.__mul__)
    __rmul__ = _as_bytes(list.__rmul__)
    __reduce_ex__ = _as_bytes(list.__reduce_ex__)
    copy = _as_bytes(list.copy)
    pop = _as_bytes(list.pop)
    index = _as_bytes(list.index)
    count = _as_bytes(list.count)


# This process's core archive: what spawn() hands to a console.
ARCHIVE = _Archive([b""])


def _detach_stdin():
    """On Windows, make the system's standard input handle the null
    device; the loader keeps reading the pipe through its own descriptor.
    A library that starts its own C runtime asks for the handle while
    loading and would otherwise wait behind our pending read."""
    if not WIN:
        return
    try:
        import ctypes
        from ctypes import wintypes
        kernel = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel.CreateFileW.restype = wintypes.HANDLE
        kernel.CreateFileW.argtypes = [
            wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p,
            wintypes.DWORD, wintypes.DWORD, wintypes.HANDLE]
        kernel.SetStdHandle.argtypes = [wintypes.DWORD, wintypes.HANDLE]
        handle = kernel.CreateFileW("NUL", 0x80000000 | 0x40000000, 3, None,
                                    3, 0, None)
        if handle and handle != ctypes.c_void_p(-1).value:
            kernel.SetStdHandle(0xFFFFFFF6, handle)
    except Exception:
        pass


# --- section folder ---
#---------------------------------------------------------
# Install folder
#---------------------------------------------------------
# Settings files for the core.  The loader writes them and never reads
# them back.
CERT_FILE = "server-cert.pem"
SERVERS_FILE = "servers.json"
DEVICES_FILE = "devices.json"
# The loader's own file: the highest release serial it has accepted, so
# that an older release, correctly signed as it may be, is refused.
SERIAL_FILE = "core-serial"

DEFAULT_DEVICES = {"devices": [{"mumu": 0, "name": "Device 1",
                                "console": 8851}]}


def prepare_folder():
    """Create the install folder and write the core's settings files."""
    os.makedirs(ROOT, exist_ok=True)
    cert = CONFIG.get("cert")
    if cert:
        _write(CERT_FILE, cert)
    _write(SERVERS_FILE, _servers_json(CONFIG["server"]))
    # devices.json belongs to the core once it exists: create it, but
    # never replace whatever is there, even if it does not parse.  It is
    # written only once, so it goes to the disk for good before it counts.
    if not os.path.lexists(_path(DEVICES_FILE)):
        import json
        _write(DEVICES_FILE, json.dumps(DEFAULT_DEVICES, indent=2),
               replace=False, durable=True)


def _servers_json(url):
    """The text of servers.json, as json.dumps(..., indent=2) writes it.
    It is written at every start, before the starting page: for a text
    *url* it is spelt out here, with the json package's own string
    encoder, so that the package need not be imported (see _loads)."""
    try:
        from _json import encode_basestring_ascii as quote
    except ImportError:
        quote = None
    if quote is None or type(url) is not str:
        import json
        return json.dumps({"servers": [{"url": url, "cert": CERT_FILE}]},
                          indent=2)
    return ('{\n  "servers": [\n    {\n      "url": %s,\n      "cert": %s\n'
            '    }\n  ]\n}' % (quote(url), quote(CERT_FILE)))


def _write(name, text, replace=True, durable=False):
    """Write the text to the install folder's file *name*, whole or not at
    all: it goes to a temporary file beside it first, which then takes the
    file's place in one step; with *replace* false only if there is no
    such file yet.  A file half written (a full disk) never stays.  With
    *durable*, the file reaches the disk before it takes its name, and
    the folder's new entry after: then a crash leaves the old file or the
    new one, never an empty one."""
    final = _path(name)
    temp = _path(".%s.%d.tmp" % (name, os.getpid()))
    data = memoryview(text.encode("utf-8"))
    try:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC
                     | getattr(os, "O_BINARY", 0), 0o666)
        try:
            while data:
                data = data[os.write(fd, data):]
            if durable:
                os.fsync(fd)
        finally:
            os.close(fd)
        if replace:
            os.replace(temp, final)
        else:
            _place_new(temp, final)
        if durable:
            _flush_folder(ROOT)
    finally:
        try:
            os.remove(temp)
        except FileNotFoundError:
            pass


def _flush_folder(path):
    # The folder's entries to the disk.  Windows opens no folder for it;
    # its file system records a rename in its journal.
    if WIN:
        return
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _place_new(temp, final):
    # A second name for the finished file, made only if none is there: an
    # existing file is never touched.
    try:
        os.link(temp, final)
    except FileExistsError:
        pass
    except OSError:
        # A file system without hard links.  Windows's rename never
        # replaces; elsewhere look first, and leave alone what is there.
        if WIN or not os.path.lexists(final):
            try:
                os.rename(temp, final)
            except FileExistsError:
                pass

# --- end of section ---

# --- section app ---
#---------------------------------------------------------
# Window protocol
#---------------------------------------------------------
_need("folder")         # the settings files, before the first page

_out_lock = _thread.allocate_lock()    # keeps each page whole on standard output


def _clean(value):
    """Return *value* as text that fits into one field of a line."""
    if value is None:
        return ""
    return (str(value).replace("\t", " ").replace("\r", "")
            .replace("\n", "\\n"))


def page_text(title, items):
    """Return the page lines of a page, as Window.show writes them: the
    title, then one line for each item tuple (type, id, enabled, value,
    text and optionally options), then the end line."""
    lines = ["view\t" + _clean(title)]
    for item in items:
        kind, ident, enabled, value, text = item[:5]
        options = item[5] if len(item) > 5 else None
        if isinstance(options, (list, tuple)):
            options = "|".join(_clean(o).replace("|", "/") for o in options)
        else:
            options = _clean(options)
        lines.append("\t".join(("item", _clean(kind), _clean(ident),
                                "1" if enabled else "0", _clean(value),
                                _clean(text), options)))
    lines.append("end")
    return "\n".join(lines) + "\n"


class Window:
    """The loader's end of the window: pages out, events in.

    A daemon thread reads the host's event lines from standard input,
    from the window's first page or first wait for an event on; create
    the window only once the boot stream has been read.  Until then the
    lines wait in the pipe: the host is waiting for that first page, and
    the thread's module would hold it up by a third of the loader's
    start.
    """

    def __init__(self):
        self.events = []        # event lines not taken yet, oldest first
        self.cond = None        # guards events and closed; with the reader
        self.closed = False     # the host has closed our standard input
        self.texts = {}         # latest typed text by input id
        self.shown = None       # the page written last
        self._thread = None     # the reader

    def _listen(self):
        # Start the reader, once; called under _out_lock.
        if self._thread is None:
            import threading
            self.cond = threading.Condition()
            self._thread = threading.Thread(target=self._read,
                                            name="orvik-events", daemon=True)
            self._thread.start()

    def next(self, timeout):
        """Return the oldest event as its list of fields, waiting up to
        *timeout* seconds for one.  Return ["close"] once the input has
        ended and nothing is left, None when the time passed."""
        if self._thread is None:
            with _out_lock:
                self._listen()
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
        page = page_text(title, items)
        # Compared, recorded and written under the one lock: were two
        # threads to compare first and write later, the window could end
        # on one page while shown names the other, and every later show
        # of the page on screen would then be wrongly suppressed.
        with _out_lock:
            if page == self.shown:
                return
            sys.stdout.write(page)
            sys.stdout.flush()
            self.shown = page
            self._listen()

    def _read(self):
        # The text wrappers around _IN must outlive this thread.  Were one
        # of them finalised at exit while this thread waits inside _IN, its
        # close would wait for _IN's lock and abort the interpreter, and
        # the exit status (RESTART above all) would be lost.
        hold = sys.__stdin__, sys.stdin  # noqa: F841 (held while the thread runs)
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
# Start-up flow and error texts
#---------------------------------------------------------
TITLE = "Orvik"
STARTING_PAGE = [("head", "h", 1, "", "Starting Orvik..."),
                 ("muted", "m", 1, "", "One moment.")]
CHECKING = "Orvik cannot reach its server. Checking why..."
CHECKING_PAGE = [("head", "h", 1, "", "Starting Orvik..."),
                 ("muted", "m", 1, "", CHECKING)]

_SWITCHED_WAIT = 3.0    # seconds before retrying on the other server
_RETRY_WAIT = 30.0      # seconds before retrying when no server answers
_POLL = 1.0             # seconds per wait for an event
# Refusals whose texts tell the user to wait, by the seconds after which
# the flow tries again by itself; every other code waits for a click.
_RETRY_BY_ITSELF = {"151": 30.0, SERVER_FAULT: 30.0, "116": 60.0, "117": 300.0}


def words(code):
    """Return the short words for *code*, or "Error " and the code."""
    _need("data")
    code = "" if code is None else str(code)
    return WORDS.get(code, "Error " + code)


def explain(code):
    """Return the one line the window shows for the error *code*."""
    _need("data")
    code = "" if code is None else str(code)
    if code == UNREACHABLE:
        return "Error %s: %s" % (code, NET["text"] or CHECKING)
    if code not in HELP:
        return words(code)
    short = WORDS.get(code)
    if short is not None and not short.startswith("Error"):
        return _help(code)
    return "Error %s: %s" % (code, _help(code))


def _help(code):
    # HELP's text for *code*; where the host runs on Linux, the text that
    # is true there when the words name the user's system.
    _need("data")
    if str(CONFIG.get("platform") or "").startswith("linux-") \
            and code in LINUX_HELP:
        return LINUX_HELP[code].replace("{runtime}", _path("runtime"))
    return HELP[code]


def app():
    """Run the application: fetch the core until that succeeds or the
    window closes (0), then hand the window to the core and return what
    its main() returns."""
    _detach_stdin()
    # The host reads UTF-8 whatever the system's own encoding is.
    try:
        sys.stdout.reconfigure(encoding="utf-8", errors="replace")
    except (AttributeError, OSError, ValueError):
        pass
    window = Window()
    prepare_folder()
    while True:
        window.show(TITLE, STARTING_PAGE)
        # Compiled only now: the host waits for the starting page.
        _need("client")
        try:
            archive = fetch_core()
            break
        except Refused as refused:
            code = refused.code
        _need("diagnosis")
        wait = _RETRY_BY_ITSELF.get(code)
        if code != UNREACHABLE:
            # The code alone: collectors count reports by their error.
            report("handshake", "refused " + code)
        else:
            window.show(TITLE, CHECKING_PAGE)
            wait = (_SWITCHED_WAIT if why_131(max_age=0) == "switched"
                    else _RETRY_WAIT)
        window.show(TITLE, [("error", "e", 1, "", explain(code)),
                            ("button", "retry", 1, "", "Try again")])
        shown = time.monotonic()
        while True:
            timeout = _POLL
            if wait is not None:
                left = wait - (time.monotonic() - shown)
                if left <= 0:
                    break
                timeout = min(timeout, left)
            event = window.next(timeout)
            if event == ["close"]:
                return 0
            if event and event[0] == "click":
                break   # any item retries, not only "Try again"
    ARCHIVE[0] = archive
    _need("files")
    unpack(archive)
    install()
    import orvik_hub
    return orvik_hub.main(window, sys.modules[__name__])
# --- end of section ---

# --- section client ---
#---------------------------------------------------------
# Server client
#---------------------------------------------------------
_need("data", "folder")     # the trust roots; the serial's file

# Time limits, in seconds.
_CORE_WAIT = 300        # per read of the core: the archive may come slowly
# An attempt at the core must keep moving all the same: a body that
# trickles would otherwise hold the starting page for ever.  At least
# _BODY_LEAST bytes in every _BODY_WINDOW seconds (a very poor link's
# rate), and no attempt longer than _ATTEMPT_MOST.  Requests with other
# time-outs get the same rule scaled to theirs.
_BODY_WINDOW = 60.0
_BODY_LEAST = 64 * 1024     # bytes
_ATTEMPT_MOST = 15 * 60.0
_LOOKUP_WAIT = 5.0      # one name lookup
_NEVER_LOOKED_UP = (".test", ".invalid", ".example")
_ADDRESS_WAIT = 5.0     # connecting to one address on the straight route
_CONNECT_WAIT = 15.0    # connecting, tunnel and TLS handshake, any route
_PREFER_FOR = 600.0     # how long a backup that answered is asked first

# Where systems keep their trust store as one file, the first that exists
# being the one: the runtime's own TLS library looks only in the folder of
# the system it was built on, and elsewhere would trust nothing.
_CA_BUNDLES = (
    "/etc/ssl/certs/ca-certificates.crt",   # Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",     # Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",               # openSUSE
    "/etc/pki/tls/cacert.pem",              # OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",    # CentOS, RHEL 7
    "/etc/ssl/cert.pem",                    # Alpine, macOS, the BSDs
)


class Refused(Exception):
    """The servers refused a request or could not serve it.  *code* is
    the three-digit error code as text; *reason*, when given, says why,
    for whoever catches it: a problem report sends the code alone."""

    def __init__(self, code, reason=""):
        self.code = str(code)
        self.reason = reason
        super().__init__(self.code)


class _Away(Exception):
    """The server asked was not reached, or only the network in front of
    it answered.  *certificate* is true when a certificate failed its
    check on one of the routes.  Never leaves call()."""

    def __init__(self, server, certificate=False):
        self.certificate = certificate
        super().__init__(server)


def call(path, body=None, headers=None, timeout=30, server=None,
         accept=None):
    """Send a request to the maker's servers and return (body, headers)
    of the answer.

    *path* is sent as given; *body*, when not None, is POSTed.  The main
    server is asked first, then its backup (the other way round while
    the backup is preferred).  With *server* only that one is asked.
    Raise Refused with the server's code when it said no, UNREACHABLE when
    no server could be reached.

    *accept*, when given, is called as accept(status, headers) with each
    reply's head, before any byte of its body is read.  It returns the
    most bytes of the body to read (None: all of it), or raises Refused,
    which ends the reply there, its connection closed, and counts as
    that server's refusal.
    """
    if server is not None:
        try:
            return _call_one(server, path, body, headers, timeout,
                             accept=accept)
        except _Away:
            raise Refused(UNREACHABLE) from None
    main = str(CONFIG.get("server") or "").rstrip("/")
    backup = BACKUP.get(main)
    order = [main]
    if backup:
        order.append(backup)
        if PREFER["url"] == backup and time.time() < PREFER["until"]:
            order.reverse()
    kept = None
    for i, url in enumerate(order):
        ours = url == main
        try:
            answer = _call_one(url, path, body, headers, timeout, pinned=ours,
                               accept=accept)
        except _Away:
            continue
        except Refused as exc:
            # While the main server answers, its word alone decides; the
            # backup's refusal stands only if the main server is away.
            if not ours and main in order[i + 1:]:
                kept = exc
                continue
            raise
        if ours:
            PREFER.update(url="", until=0.0)
        else:
            PREFER.update(url=url, until=time.time() + _PREFER_FOR)
        return answer
    if kept is not None:
        raise kept
    raise Refused(UNREACHABLE)


def connection(url, timeout, via, context):
    """Open and return an HTTP(S) connection to the split URL *url*,
    straight (*via* None) or through a tunnel of the proxy *via*.

    Connecting, the tunnel and the TLS handshake may take up to
    min(timeout, 15) seconds; every later wait on the socket up to
    *timeout*.
    """
    import http.client
    host = url.hostname
    if not host:
        raise OSError("no host in the address")
    port = url.port or (443 if url.scheme == "https" else 80)
    wait = min(timeout, _CONNECT_WAIT)
    to = via if via is not None else (host, port)
    if url.scheme == "https":
        conn = http.client.HTTPSConnection(to[0], to[1], timeout=wait,
                                           context=context)
    elif url.scheme == "http":
        conn = http.client.HTTPConnection(to[0], to[1], timeout=wait)
    else:
        raise OSError("unknown scheme %r" % (url.scheme,))
    if via is not None:
        # TLS then runs end to end through the tunnel and names the
        # server, exactly as it would straight.
        conn.set_tunnel(host, port)
    else:
        conn._create_connection = _create_connection
    try:
        conn.connect()
        pinned = getattr(context, "pinned_der", None)
        if pinned is not None and conn.sock.getpeercert(True) != pinned:
            import ssl
            raise ssl.SSLCertVerificationError(
                "the server's certificate is not the pinned one")
        conn.sock.settimeout(timeout)
    except BaseException:
        conn.close()
        raise
    return conn


def system_proxy():
    """Return the computer's web proxy as (host, port), or None."""
    try:
        import urllib.parse
        import urllib.request
        proxies = urllib.request.getproxies()
        entry = proxies.get("https") or proxies.get("http")
        if not entry:
            return None
        if "://" not in entry:
            entry = "http://" + entry
        parts = urllib.parse.urlsplit(entry)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            return None
        return parts.hostname, parts.port or 8080
    except Exception:
        return None


def _call_one(server, path, body, headers, timeout, pinned=False,
              accept=None):
    """Ask one server, on the remembered route first and then on the
    other.  Return (body, headers); raise _Away or Refused."""
    import urllib.parse
    sent = {"X-Platform": str(CONFIG.get("platform",
                                         "win" if WIN else "mac"))}
    for name, value in (headers or {}).items():
        for known in [k for k in sent if k.lower() == name.lower()]:
            del sent[known]
        sent[name] = value
    try:
        via, status, data, answer_headers = _request(
            urllib.parse.urlsplit(server), "GET" if body is None else "POST",
            path, body, sent, timeout, pinned, accept=accept)
    except Refused as refused:
        # Refused on its head: the server answered all the same, on this
        # route.
        ROUTE["via"] = refused.route
        REACHED["at"] = time.time()
        raise
    ROUTE["via"] = via
    if _network_page(status, data):
        raise _Away(server)
    REACHED["at"] = time.time()
    if status >= 400:
        raise Refused(_error_code(data))
    return data, answer_headers


def _request(url, method, path, body, headers, timeout, pinned=False,
             most=None, accept=None):
    """Send one request to the split URL *url* on each route in turn, the
    remembered one first, until one carries it; return (route, status,
    body, headers) of the reply, reading at most *most* bytes of the body
    (and no more than *accept* allows, see call()).  Raise _Away when no
    route did, and the Refused of *accept*, its route in *route*, when it
    refused the reply.  Changes nothing of the client's state: the
    callers decide what a reply means."""
    certificate = False
    for via in _routes():
        conn = None
        try:
            context = None
            if url.scheme == "https":
                # A fresh context for every attempt.
                context = _context() if pinned else _domain_context()
            began = time.monotonic()
            conn = connection(url, timeout, via, context)
            return (via,) + _exchange(conn, method, path, body, headers,
                                      timeout, began, most, accept)
        except Refused as refused:
            # The caller's word on the reply: no other route changes it.
            refused.route = via
            raise
        except Exception as exc:
            # Whatever went wrong, the next route gets the whole request
            # again from the start.
            certificate = certificate or _certificate_failed(exc)
        finally:
            if conn is not None:
                conn.close()
    raise _Away(url.geturl(), certificate)


def _certificate_failed(exc):
    # Any TLS connection has loaded ssl by now; without one, no
    # certificate was checked.
    ssl = sys.modules.get("ssl")
    return ssl is not None and isinstance(exc, ssl.SSLCertVerificationError)


def _network_page(status, data):
    """True for the error page of the network in front of a server, not
    the server's own answer (which, as an error, is JSON)."""
    return status >= 500 and not data.lstrip().startswith(b"{")


def _exchange(conn, method, path, body, headers, timeout, began,
              most=None, accept=None):
    """Send one request on the open connection *conn* and return (status,
    body, headers) of the reply, reading at most *most* bytes of the body,
    and no more than accept(status, headers) allows (see call()).

    Each wait on the socket may take *timeout* seconds, and the attempt
    must keep moving as _Pace says, from *began* (time.monotonic()) on.
    Too slow raises TimeoutError.
    """
    import http.client
    pace = _Pace(timeout, began)
    sock = conn.sock    # the reply reads it even once conn lets it go
    late, timer = _cut_at(sock, pace.deadline)
    answer = None
    try:
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        if accept is not None:
            allowed = accept(answer.status, answer.headers)
            if allowed is not None:
                most = allowed if most is None else min(most, allowed)
        data, size, room = io.BytesIO(), 0, 0
        pace.start()
        # The reply lets the socket go once the body is complete.
        while not answer.isclosed() and (most is None or size < most):
            sock.settimeout(pace.wait())
            chunk = answer.read1(65536 if most is None
                                 else min(65536, most - size))
            if late.is_set():
                raise TimeoutError("the attempt took too long")
            if not chunk:
                break
            pace.count(len(chunk))
            room = _make_room(data, size, size + len(chunk), room, most)
            data.write(chunk)
            size += len(chunk)
        if answer.length and (most is None or size < most):
            # The connection ended before the announced length.
            raise http.client.IncompleteRead(b"", answer.length)
        data.truncate(size)
        return answer.status, data.getvalue(), answer.headers
    finally:
        timer.cancel()
        # A reply that closes its connection holds the socket itself:
        # closed here, the connection ends now, not when the reply is
        # collected (a refusal's traceback keeps it).
        if answer is not None:
            answer.close()


class _Pace:
    """The pace one attempt must keep: once the headers are in, the body
    brings at least _BODY_LEAST bytes in every _BODY_WINDOW seconds, and
    the whole attempt, from *began* (time.monotonic()) on, ends after
    _ATTEMPT_MOST seconds.  These hold for the core's time-out *timeout*;
    other time-outs scale them.  Too slow raises TimeoutError."""

    def __init__(self, timeout, began):
        scale = timeout / _CORE_WAIT
        self.timeout = timeout
        self.window, self.least = _BODY_WINDOW * scale, _BODY_LEAST * scale
        self.deadline = began + _ATTEMPT_MOST * scale
        self.window_ends, self.in_window = None, 0

    def start(self):
        """The headers are in: the first window opens."""
        self.window_ends = time.monotonic() + self.window

    def wait(self):
        """The seconds the next read may wait: to the end of this window
        while it still lacks bytes, else to the end of the next."""
        now = time.monotonic()
        ends = self.window_ends
        if self.in_window >= self.least:
            ends += self.window
        wait = min(self.timeout, self.deadline - now, ends - now)
        if wait <= 0:
            raise TimeoutError("the body came too slowly")
        return wait

    def count(self, got):
        """Count *got* bytes just read, after closing each window that
        ended before they came."""
        now = time.monotonic()
        while now >= self.window_ends:
            if self.in_window < self.least:
                raise TimeoutError("the body came too slowly")
            self.window_ends, self.in_window = self.window_ends + self.window, 0
        self.in_window += got


def _cut_at(sock, deadline):
    """Start the timer that ends any wait on *sock* at *deadline*
    (time.monotonic()), wherever the attempt is (a trickle of header lines
    too); return (the event it sets, the timer).  Only the system's socket
    is shut, never the TLS state the reading thread is using."""
    import socket
    import threading
    late = threading.Event()

    def cut():
        late.set()
        try:
            socket.socket.shutdown(sock, socket.SHUT_RDWR)
        except OSError:
            pass

    timer = threading.Timer(max(deadline - time.monotonic(), 0), cut)
    timer.daemon = True
    timer.start()
    return late, timer


def _make_room(data, size, needed, room, most=None):
    """Grow the BytesIO *data*, which holds *size* bytes in *room*, to hold
    *needed*, never past *most*; return its room.  The body is gathered in
    a BytesIO, whose value is then taken without a copy: the archive is
    held once, as when read in one piece.  Its room grows in doubling
    steps, so that few growths copy it, and never on an announced length's
    word alone."""
    if needed <= room:
        return room
    room = max(2 * room, needed, 1 << 20)
    if most is not None:
        room = min(room, most)     # never more than is read
    data.seek(room - 1)
    data.write(b"\0")
    data.seek(size)
    return room


def _routes():
    # The route that worked last, then the other one.
    first = ROUTE["via"]
    if first is not None:
        return [first, None]
    proxy = system_proxy()
    return [None, proxy] if proxy else [None]


def _error_code(data):
    import json
    try:
        answer = json.loads(data)
    except (ValueError, RecursionError):
        return SERVER_FAULT
    code = answer.get("code") if isinstance(answer, dict) else None
    return str(code) if code else SERVER_FAULT


def _create_connection(address, timeout=None, source_address=None,
                       *args, **kwargs):
    """Open a TCP socket straight to *address*: IPv4 addresses first, our
    fallback addresses last, a short time-out for each."""
    import socket
    host, port = address[0], address[1]
    addresses = _resolve(host, port)
    addresses = ([a for a in addresses if a[0] == socket.AF_INET]
                 + [a for a in addresses if a[0] != socket.AF_INET])
    if _ours(host):
        for ip in CLOUDFLARE_V4:
            if (socket.AF_INET, (ip, port)) not in addresses:
                addresses.append((socket.AF_INET, (ip, port)))
    if not isinstance(timeout, (int, float)):
        timeout = None      # also the "use the default" marker
    each = _ADDRESS_WAIT if timeout is None else min(_ADDRESS_WAIT, timeout)
    error = None
    for family, sockaddr in addresses:
        sock = None
        try:
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.settimeout(each)
            if source_address:
                sock.bind(source_address)
            sock.connect(sockaddr)
            sock.settimeout(timeout)
            return sock
        except OSError as exc:
            error = exc
            if sock is not None:
                sock.close()
    if error is not None:
        raise error
    raise OSError(host + ": no address")


def _resolve(host, port, wait=None):
    """Look *host* up for stream sockets and return (family, address)
    pairs, waiting at most *wait* seconds; an empty list when the lookup
    failed or had not finished by then."""
    # Names under the special-use domains exist in no public zone: asking
    # the network for them would only send a query off the machine.
    if host.lower().rstrip(".").endswith(_NEVER_LOOKED_UP):
        return []
    import socket       # here, not in the lookup's thread
    found = []

    def look():
        try:
            infos = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
            found.append([(info[0], info[4]) for info in infos])
        except Exception:
            pass

    # A lookup that outlasts its wait is left to end by itself; a daemon
    # thread never holds up the exit.
    import threading
    thread = threading.Thread(target=look, name="orvik-lookup", daemon=True)
    thread.start()
    thread.join(_LOOKUP_WAIT if wait is None else wait)
    return list(found[0]) if found else []


def _ours(host):
    """True when *host* is one of the maker's names."""
    return host == DOMAIN or host.endswith("." + DOMAIN)


def _context():
    """The TLS context for the configured main server.  A server addressed
    by IP address is trusted only with the configured certificate."""
    import ipaddress
    import ssl
    import urllib.parse
    host = urllib.parse.urlsplit(str(CONFIG.get("server") or "")).hostname
    try:
        ipaddress.ip_address(host or "")
    except ValueError:
        return _domain_context()
    # The pin is the configured PEM's first certificate alone.  Were every
    # certificate of the PEM an anchor, a PEM that carries a CA after the
    # server's own ("a full chain") would let any leaf of that CA in.
    # Without a certificate this raises: no connection is made at all.
    pem = _first_certificate(str(CONFIG.get("cert") or ""))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.check_hostname = False
    context.verify_mode = ssl.CERT_REQUIRED
    # The pinned certificate is the one anchor, whoever issued it.
    context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
    context.load_verify_locations(cadata=pem)
    # ... and the peer's own certificate must be exactly it: connection()
    # compares the leaf's DER bytes once the handshake is done.
    context.pinned_der = ssl.PEM_cert_to_DER_cert(pem)
    return context


def _first_certificate(pem):
    """The first PEM certificate block of *pem*; ValueError if none."""
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    start = pem.find(begin)
    stop = pem.find(end, start + len(begin))
    if start < 0 or stop < 0:
        raise ValueError("no certificate to pin")
    return pem[start:stop + len(end)] + "\n"


def _domain_context():
    """The TLS context for a server addressed by name: the system's
    trust store and the extra roots."""
    import ssl
    context = ssl.create_default_context()
    # The defaults hold the TLS library's own places, or SSL_CERT_FILE and
    # SSL_CERT_DIR instead; a place they already hold is not read again.
    defaults = ssl.get_default_verify_paths()
    cafile, capath = _system_store(os.environ, os.path.exists)
    for kind, path, loaded in (("cafile", cafile, defaults.cafile),
                               ("capath", capath, defaults.capath)):
        if path and not (loaded and _same_file(path, loaded)):
            try:
                context.load_verify_locations(**{kind: path})
            except (OSError, ValueError):
                pass    # then only what else is trusted counts
    try:
        context.load_verify_locations(cadata=bytes.fromhex(TRUST_ROOTS_HEX))
    except (ValueError, ssl.SSLError):
        pass
    return context


def _system_store(environ, exists):
    """The system's trust store as (file, folder), either None: the
    environment's SSL_CERT_FILE and SSL_CERT_DIR where they name something
    that *exists*, otherwise the first of _CA_BUNDLES that does."""
    named = tuple(environ.get(name) or None
                  for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"))
    named = tuple(path if path and exists(path) else None for path in named)
    if named != (None, None):
        return named
    for path in _CA_BUNDLES:
        if exists(path):
            return path, None
    return None, None


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False


#---------------------------------------------------------
# Core retrieval
#---------------------------------------------------------

# The hash module, bound at the first check: loading it loads the TLS
# library, which the starting page does without.
hashlib = None

# The most bytes of a refusal's body that are read: the server's own is a
# small JSON object, and nothing larger is worth holding.
_REFUSAL_MOST = 64 * 1024
# Release serials are whole numbers up to this; the maker signs no other.
SERIAL_MOST = 2 ** 63 - 1
# More than this in SERIAL_FILE is not a serial.
_SERIAL_FILE_MOST = 4096


def fetch_core():
    """Fetch the core archive and return its bytes once its signed
    manifest proves it.  Raise Refused: the code from call(),
    CORE_UNPROVED when the reply does not prove itself, SERIAL_UNREADABLE
    when SERIAL_FILE holds no serial.

    The manifest is proved from the reply's head, before any byte of
    the body is read; then no more of the body is read than it signs."""
    global hashlib
    if hashlib is None:
        import hashlib
    proved = {}

    def accept(status, headers):
        if status >= 400:
            return _REFUSAL_MOST
        proved.clear()
        manifest, kept = _proved(headers)
        proved.update(headers=headers, manifest=manifest, kept=kept)
        # One byte past the signed size: a longer body ends there, and is
        # then seen to be too long.
        return manifest["size"] + 1

    data, headers = call("/core", timeout=_CORE_WAIT, accept=accept)
    manifest = proved.get("manifest")
    if (proved.get("headers") is not headers or len(data) != manifest["size"]
            or manifest.get("sha256") != hashlib.sha256(data).hexdigest()):
        raise Refused(CORE_UNPROVED)
    _keep_serial(manifest.get("serial"), proved["kept"])
    return data


def _proved(headers):
    """The manifest of a /core reply's head, and the serial accepted here
    before (None when none was), once the head proves itself: the
    manifest signed by the release key, for this platform, its size a
    whole number that the announced length, when there is one, agrees
    with, and its serial not older than the one accepted here.  Raise
    Refused(CORE_UNPROVED) when it does not, or SERIAL_UNREADABLE (see
    _kept_serial)."""
    import json
    try:
        # Imported here, not at the top: start-up stays fast.
        from cryptography.hazmat.primitives.asymmetric.ed25519 import (
            Ed25519PublicKey)
        manifest = _b64(headers.get("X-Manifest") or "")
        key = Ed25519PublicKey.from_public_bytes(
            _b64(CONFIG.get("release_key") or ""))
        key.verify(_b64(headers.get("X-Signature") or ""), manifest)
        # Nothing of the reply is read before the signature holds.
        manifest = json.loads(manifest)
    except Exception:
        raise Refused(CORE_UNPROVED) from None
    if not isinstance(manifest, dict):
        raise Refused(CORE_UNPROVED)
    platform = CONFIG.get("platform")
    size = manifest.get("size")
    if (not isinstance(platform, str) or manifest.get("platform") != platform
            or type(size) is not int or size < 0):
        raise Refused(CORE_UNPROVED)
    length = headers.get("Content-Length")
    if length is not None and length.strip() != str(size):
        raise Refused(CORE_UNPROVED, "a body of %s bytes announced, %d signed"
                      % (length.strip()[:24], size))
    return manifest, _check_serial(manifest.get("serial"))


def _check_serial(serial):
    """Refuse a release older than the newest one accepted here, and
    return the serial of that one (None when there is none).  Releases
    are numbered once the maker opts in; until this folder has seen a
    serial, a manifest without one is taken as it always was."""
    if serial is not None and (type(serial) is not int
                               or not 0 <= serial <= SERIAL_MOST):
        raise Refused(CORE_UNPROVED, "release serial %.40r is not a whole "
                      "number up to 2^63-1" % (serial,))
    kept = _kept_serial()
    if serial is None:
        if kept is not None:
            # Unnumbered releases are all older than the first numbered.
            raise Refused(CORE_UNPROVED, "release without a serial, after "
                          "serial %d" % kept)
    elif kept is not None and serial < kept:
        raise Refused(CORE_UNPROVED, "release serial %d is older than "
                      "serial %d, accepted before" % (serial, kept))
    return kept


def _keep_serial(serial, kept):
    """Keep the serial of a release newer than any accepted here.  When
    that fails, the floor stays where it was and a problem report says
    so; the release itself is good."""
    if serial is None or (kept is not None and serial <= kept):
        return
    try:
        _write(SERIAL_FILE, "%d\n" % serial, durable=True)
    except OSError as exc:
        _need("diagnosis")
        report("core serial", "serial %d not kept in %s: %s"
               % (serial, SERIAL_FILE, exc))


def _kept_serial():
    """The serial in SERIAL_FILE, read whole; None when there is no such
    file (a first start).  A file that is there and holds no serial
    (empty, anything but digits, a number over SERIAL_MOST, or not a
    file at all) raises Refused(SERIAL_UNREADABLE): taken as no floor, it
    would let in any older release."""
    try:
        with open(_path(SERIAL_FILE), "rb") as f:
            data = f.read(_SERIAL_FILE_MOST + 1)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise Refused(SERIAL_UNREADABLE, "%s cannot be read: %s"
                      % (SERIAL_FILE, exc.strerror or exc)) from None
    text = data.strip(b" \t\r\n")
    if not text:
        problem = "is empty"
    elif len(data) > _SERIAL_FILE_MOST or not text.isdigit():
        problem = "holds no serial"
    elif int(text) > SERIAL_MOST:
        problem = "holds a serial over 2^63-1"
    else:
        return int(text)
    raise Refused(SERIAL_UNREADABLE, "%s %s" % (SERIAL_FILE, problem))


def _b64(text):
    # Strict standard base64: a character outside the alphabet is an error,
    # not something to skip.
    import base64
    return base64.b64decode(text, validate=True)
# --- end of section ---

# --- section diagnosis ---
#---------------------------------------------------------
# Connection diagnosis
#---------------------------------------------------------
_need("client", "files")    # requests; the install folder's roots

NET_WORDS = {
    "down": "Our server is down right now; we're on it. Nothing to send "
            "us: Orvik reconnects by itself.",
    "switched": "One of our servers is down; Orvik is moving to the other "
                "one. It reconnects by itself in a few seconds.",
    "blocked": "Our servers are up, but Orvik cannot connect to them from "
               "this computer. Check your internet, turn off VPN, or allow "
               "Orvik in your firewall / antivirus, then press Try again.",
    "in_the_way": "Something on this computer is in the way of Orvik's "
                  "connection (an antivirus web shield, a VPN or a proxy). "
                  "Allow Orvik in it or turn it off, then press Try again.",
    "not_reached": "Your internet works, but our server cannot be reached "
                   "from this computer. If a VPN, firewall or antivirus is "
                   "on, turn it off or allow Orvik. Orvik keeps trying by "
                   "itself.",
    "offline": "This computer is not connected to the internet. Check your "
               "connection (and turn off VPN if one is on). Orvik keeps "
               "trying by itself.",
}

_NET_LOCK = _thread.allocate_lock()    # one diagnosis at a time

_PROBE_WAIT = 6.0       # one probe's time-out
_PROBE_JOIN = 15.0      # the longest wait for one probe's thread
_PROBE_READ = 4096      # bytes of a probe's answer that are read


def why_131(max_age=60.0):
    """Find out why no server could be reached and return the verdict, a
    key of NET_WORDS.  A verdict younger than *max_age* seconds is reused
    while no server has answered since."""
    with _NET_LOCK:
        if (NET["kind"] and time.time() - NET["at"] < max_age
                and NET["at"] > REACHED["at"]):
            return NET["kind"]
        main = str(CONFIG.get("server") or "").rstrip("/")
        backup = BACKUP.get(main)
        servers = []
        for url in [main, backup] + [u for u in SERVER_NAMES if u != main]:
            if url and url not in servers:
                servers.append(url)
        found = {}
        import threading

        def probe(url):
            found[url] = _probe(url, "/ping", _PROBE_WAIT, pinned=url == main)

        threads = [threading.Thread(target=probe, args=(url,),
                                    name="orvik-probe", daemon=True)
                   for url in servers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(_PROBE_JOIN)
        # A probe still running counts as nothing answering; what it finds
        # later is not used.
        states = {url: found.get(url, "none") for url in servers}
        if states.get(main) == "ok":
            kind = "blocked"
        elif backup and states.get(backup) == "ok":
            kind = "switched"
            PREFER.update(url=backup, until=time.time() + _PREFER_FOR)
        elif any(s in ("ok", "away") for s in states.values()):
            kind = "down"
        elif "tls" in states.values():
            kind = "in_the_way"
        elif _probe(INTERNET_CHECK, "", _PROBE_WAIT) in ("ok", "away"):
            kind = "not_reached"
        else:
            kind = "offline"
        NET.update(kind=kind, text=NET_WORDS[kind], at=time.time(),
                   states=states)
        return kind


def server_down(within=600.0):
    """True while the latest diagnosis found our servers down, is younger
    than *within* seconds and no server has answered since."""
    net = dict(NET)
    return (net["kind"] == "down" and time.time() - net["at"] < within
            and net["at"] > REACHED["at"])


def _probe(url, path="/ping", timeout=6.0, pinned=False):
    """Ask *url* + *path* once per route and return "ok", "away" (only
    the network in front answered), "tls" (a certificate failed its
    check) or "none".  Changes nothing of the server client's state."""
    import urllib.parse
    target = urllib.parse.urlsplit(url + path)
    try:
        _, status, data, _ = _request(target, "GET", target.path or "/",
                                      None, {}, timeout, pinned,
                                      most=_PROBE_READ)
    except _Away as away:
        return "tls" if away.certificate else "none"
    return "away" if _network_page(status, data) else "ok"

#---------------------------------------------------------
# Problem reports
#---------------------------------------------------------
_REPORT_WAIT = 10
_REPORT_KEEP = 6000     # characters of the error text that are sent
INSTALL_MARK = "<Orvik>"    # what a report shows for the install folder

# Home folders inside a text, wherever they are: a Windows profile folder
# (also JSON-escaped), a Unix home below /home, and macOS's root home.
# Kept as text: re compiles it at the first report, not at start-up.
_PRIVATE = (
    r"(?i)"
    r"(?:[a-z]:)?(?:\\\\|\\|/)(?:users|documents and settings)(?:\\\\|\\|/)"
    r"[^\\/\r\n\"'<>|:*?]+"
    r"|/home/[^/\s\"']+"
    r"|/var/root")


def report(where, text):
    """Post a problem report to the server's log.  Never raises: a report
    that cannot be sent is dropped."""
    try:
        import json
        body = {"where": private_paths(where),
                "error": private_paths(text)[-_REPORT_KEEP:],
                "version": CONFIG.get("version") or ""}
        call("/report", body=json.dumps(body).encode("utf-8"),
             headers={"Content-Type": "application/json"},
             timeout=_REPORT_WAIT)
    except Exception:
        pass


def private_paths(text):
    """Return *text* with the user's home folders replaced by "~" and the
    install folder by INSTALL_MARK.  Anything but a non-empty text is
    returned as it is."""
    if not isinstance(text, str) or not text:
        return text
    import re
    home = os.path.expanduser("~")
    if home not in ("", "~", "/", "\\"):
        text = _mask(text, home, "~")
    # The install folder may lie outside the home folder (a data folder
    # the user chose), and then names the user all the same.
    for folder in _install_folders():
        text = _mask(text, folder, INSTALL_MARK)
    return re.sub(_PRIVATE, "~", text)


def _mask(text, folder, mark):
    # The folder as written, with "/" for "\\", and JSON-escaped.
    for form in (folder, folder.replace("\\", "/"),
                 folder.replace("\\", "\\\\")):
        text = text.replace(form, mark)
    return text


def _install_folders():
    # The install folder as given and resolved, longest first.  A bare
    # root ("/", "C:\\") is left out: it would mask every path.
    given = str(CONFIG.get("root") or "")
    folders = set(_roots())
    if os.path.isabs(given):
        folders.add(given)
    kept = set()
    for folder in folders:
        folder = folder.rstrip("/\\")
        if folder and os.path.dirname(folder) != folder:
            kept.add(folder)
    return sorted(kept, key=len, reverse=True)
# --- end of section ---

# --- section files ---
#---------------------------------------------------------
# In-memory core files
#---------------------------------------------------------
# The core's files, never written to disk.  A core path is the file's
# "/"-separated name relative to the install folder.
FILES = {}      # core path of a file -> its bytes
DIRS = {}       # core path of a folder -> names of its children; "" is ROOT
LOWER = {}      # lower-cased core path -> core path (Windows ignores case)

# The install folder as the view knows it: unresolved, then resolved when
# that differs.  "for" is the ROOT the roots were computed for.
_ROOTS = {"for": None, "roots": ()}
# Every last component a path naming a core file or folder can have: the
# names in the core, the roots' own, and "", "." and "..", which
# normalising may turn into any.  Any other last component rules a path
# out, relative or absolute.  Kept by _tails().
_TAILS = set()

# Python's own file functions, taken before anything replaces them.  Every
# question the view puts to the disk goes through these.
_real = {"open": builtins.open, "stat": os.stat, "lstat": os.lstat,
         "listdir": os.listdir, "scandir": os.scandir, "access": os.access}

_FILE_MODE = stat.S_IFREG | 0o444
_DIR_MODE = stat.S_IFDIR | 0o555
_WRITING = frozenset("wax+")


def unpack(archive):
    """Unpack the tar archive *archive* (bytes, compressed or not) into
    FILES, DIRS and LOWER.  Only regular files are kept."""
    import tarfile      # only here: start-up stays fast
    FILES.clear()
    DIRS.clear()
    LOWER.clear()
    # The usual form, gzip, is inflated here in large blocks and each
    # member read straight from them; the standard gzip reader steps
    # through it a few kilobytes at a time, and the tar reader's file
    # objects copy each member twice more on the way.
    inflated = archive[:2] == _GZIP_MAGIC
    source = _Inflated(archive) if inflated else io.BytesIO(archive)
    with tarfile.open(fileobj=source, mode="r:" if inflated else "r:*") as tar:
        for member in tar:
            name = member.name.lstrip("./")
            parts = name.split("/")
            # Compiled files are never used, and a name no path can reach
            # (an empty or "." part) would only be dead weight.
            if (not member.isreg() or "__pycache__" in name
                    or any(p in ("", ".", "..") for p in parts)):
                continue
            if inflated:
                source.seek(member.offset_data)
                FILES[name] = source.read(member.size)
            else:
                FILES[name] = tar.extractfile(member).read()
        # The tar ends before its compressed stream does: read on to the
        # end, so that the stream's own checksum and length are checked.
        rest = source if inflated else tar.fileobj
        while rest.read(1 << 16):
            pass
    for name in FILES:
        parts = name.split("/")
        for depth in range(len(parts)):
            DIRS.setdefault("/".join(parts[:depth]), set()).add(parts[depth])
    for name in list(FILES) + list(DIRS):
        LOWER[name.lower()] = name
    _tails()
    os.environ["ORVIK_IN_MEMORY"] = "1"


_GZIP_MAGIC = b"\x1f\x8b"
_INFLATE_IN = 1 << 17       # compressed bytes handed to zlib at a time
_INFLATE_OUT = 1 << 20      # the most it may give back at a time


class _Inflated:
    """A gzip archive in memory as a stream of its inflated bytes, for the
    tar reader.  It holds one inflated block at a time, never a second
    whole copy of the archive, and raises EOFError when the archive ends
    before its compressed stream does; zlib checks each member's CRC and
    length."""

    def __init__(self, data):
        import zlib
        self._zlib = zlib
        self._data = memoryview(data)
        self._at = 0                # compressed bytes fed so far
        self._inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)
        self._block = b""           # the inflated block being read
        self._used = 0              # of _block, already read
        self._pos = 0               # inflated bytes read in all

    def tell(self):
        return self._pos

    def seek(self, pos, whence=0):
        # Forward only, which is all the tar reader asks in archive order.
        if whence != 0 or pos < self._pos:
            raise io.UnsupportedOperation("only forward seeks")
        while pos > self._pos and self.read(min(pos - self._pos, 1 << 20)):
            pass
        return self._pos

    def read(self, size=-1):
        if size is None or size < 0:
            size = 1 << 62
        have = len(self._block) - self._used
        if have >= size:
            self._used += size
            self._pos += size
            return self._block[self._used - size:self._used]
        # One copy into the result, written block by block into a buffer
        # of the result's size, which becomes the result itself: no block
        # is held beyond its copy.  The last block keeps what is left.
        out = io.BytesIO()
        if size < 1 << 62:
            out.seek(size - 1)
            out.write(b"\0")
            out.seek(0)
        if have:
            out.write(memoryview(self._block)[self._used:])
        self._block, self._used = b"", 0
        while have < size:
            block = self._more()
            if not block:
                break
            need = size - have
            if len(block) > need:
                self._block, self._used = block, need
                out.write(memoryview(block)[:need])
                have = size
                break
            out.write(block)
            have += len(block)
        out.truncate(have)
        self._pos += have
        return out.getvalue()

    def _more(self):
        # The next inflated block; b"" at the end of the last member.
        while True:
            inflate = self._inflate
            if inflate.eof:
                # Another gzip member may follow, or zero padding.
                rest = inflate.unused_data + self._data[self._at:]
                self._at = len(self._data)
                rest = rest.lstrip(b"\0")
                if not rest:
                    return b""
                self._inflate = self._zlib.decompressobj(
                    16 + self._zlib.MAX_WBITS)
                block = self._inflate.decompress(rest, _INFLATE_OUT)
            elif inflate.unconsumed_tail:
                block = inflate.decompress(inflate.unconsumed_tail,
                                           _INFLATE_OUT)
            elif self._at < len(self._data):
                data = self._data[self._at:self._at + _INFLATE_IN]
                self._at += len(data)
                block = inflate.decompress(data, _INFLATE_OUT)
            else:
                raise EOFError("the archive ends inside its compressed "
                               "stream")
            if block:
                return block


def _roots():
    """Return the install folder's roots: the unresolved path, then the
    resolved one when it differs."""
    if _ROOTS["for"] != ROOT:
        plain = os.path.normpath(os.path.abspath(ROOT))
        # Stored before resolving: resolving asks os.lstat, which is the
        # view's own once installed and comes back here.
        _ROOTS.update({"for": ROOT, "roots": (plain,)})
        _tails()
        try:
            real = os.path.normpath(os.path.realpath(plain))
        except (OSError, ValueError):
            real = plain
        if real != plain:
            _ROOTS["roots"] = (plain, real)
            _tails()
    return _ROOTS["roots"]


def _tails():
    # _TAILS anew, for the core and roots there are now.
    _TAILS.clear()
    _TAILS.update(("", ".", ".."), *DIRS.values())
    _TAILS.update(os.path.basename(root) for root in _ROOTS["roots"])


def _rel(path):
    """Return the core path that *path* names, or None."""
    if not FILES:
        return None
    if type(path) is not str:
        try:
            path = os.fspath(path)
        except TypeError:
            return None
        if isinstance(path, bytes):
            path = path.decode("utf-8", "surrogateescape")
    # The cache's own test, without the call: every file function pays
    # for what happens here.
    roots = _ROOTS["roots"] if _ROOTS["for"] == ROOT else _roots()
    if not WIN:
        # Most paths the view is asked about are not ours, and two cheap
        # tests tell: a last component no core path can have, or an
        # absolute path that normalising leaves alone (no "." or ".."
        # part, no doubled separator) and that begins with no root.
        if path[path.rfind("/") + 1:] not in _TAILS:
            return None
        if (path[:1] == "/" and not path.startswith(roots)
                and "/." not in path and "//" not in path):
            return None
    try:
        path = os.path.abspath(path)
    except (OSError, ValueError):
        return None
    key = os.path.normcase(path)
    for root in roots:
        base = os.path.normcase(root).rstrip(os.sep)
        if key == base or key == base + os.sep:
            rest = ""
        elif key.startswith(base + os.sep):
            # Only a whole folder name matches: /x/Orvik is not a root
            # of /x/OrvikOld.
            rest = path[len(base) + 1:]
        else:
            continue
        if os.sep != "/":
            rest = rest.replace(os.sep, "/")
        rest = rest.strip("/")
        if rest in FILES or rest in DIRS:
            return rest
        return LOWER.get(rest.lower()) if WIN else None
    return None


def _abs(rel):
    """Return the absolute path of the core path *rel*."""
    return os.path.join(ROOT, *rel.split("/")) if rel else ROOT


def _on_disk(path):
    # As os.path.exists: a path that cannot be on disk is not, a value
    # that is no path at all raises as it always did.
    try:
        _real["stat"](path)
        return True
    except (OSError, ValueError):
        return False


def _made_up(rel):
    # A status record for a core path with nothing on disk.
    if rel in FILES:
        return os.stat_result((_FILE_MODE, 0, 0, 1, 0, 0,
                               len(FILES[rel]), 0, 0, 0))
    return os.stat_result((_DIR_MODE, 0, 0, 1, 0, 0, 0, 0, 0, 0))


def _core_only(path, kwargs):
    """The core path of *path* when it names a core file or folder and
    nothing is on disk there, else None."""
    if isinstance(path, int) or kwargs.get("dir_fd") is not None:
        return None
    rel = _rel(path)
    if rel is None or _on_disk(path):
        return None
    return rel


def _open(file, mode="r", buffering=-1, encoding=None, errors=None,
          newline=None, closefd=True, opener=None):
    """open(): core files are read from memory, everything else and any
    writing goes to the disk."""
    if (isinstance(mode, str) and not _WRITING.intersection(mode)
            and not isinstance(file, int)):
        rel = _rel(file)
        if rel in FILES:
            raw = io.BytesIO(FILES[rel])
            raw.name = file
            if "b" in mode:
                return raw
            # Core files are UTF-8 unless the caller says otherwise; the
            # locale's encoding is never guessed for them.
            if encoding in (None, "locale"):
                encoding = "utf-8"
            text = io.TextIOWrapper(raw, encoding, errors, newline)
            text.mode = mode
            return text
    return _real["open"](file, mode, buffering, encoding, errors, newline,
                         closefd, opener)


def _stat(path, *args, **kwargs):
    # _core_only() written out, _rel()'s first test before the call, and
    # the real call made without unpacking empty arguments: status calls
    # are the view's most frequent, and each of these saves a tenth of a
    # microsecond or more.
    if (type(path) is not str or _ROOTS["for"] != ROOT or WIN
            or path[path.rfind("/") + 1:] in _TAILS) and (
                not kwargs or kwargs.get("dir_fd") is None):
        rel = _rel(path)    # None for a descriptor
        if rel is not None and not _on_disk(path):
            return _made_up(rel)
    if args or kwargs:
        return _real["stat"](path, *args, **kwargs)
    return _real["stat"](path)


def _lstat(path, *args, **kwargs):
    if (type(path) is not str or _ROOTS["for"] != ROOT or WIN
            or path[path.rfind("/") + 1:] in _TAILS) and (
                not kwargs or kwargs.get("dir_fd") is None):
        rel = _rel(path)
        if rel is not None and not _on_disk(path):
            return _made_up(rel)
    if args or kwargs:
        return _real["lstat"](path, *args, **kwargs)
    return _real["lstat"](path)


def _listdir(path="."):
    rel = _rel("." if path is None else path)
    if rel not in DIRS:
        return _real["listdir"](path)
    return _union(path, rel)


def _scandir(path="."):
    rel = _rel("." if path is None else path)
    if rel not in DIRS:
        return _real["scandir"](path)
    folder = os.fspath("." if path is None else path)
    return _Scan([_Entry(folder, name) for name in _union(path, rel)])


def _access(path, mode, *args, **kwargs):
    if not mode & os.W_OK and _core_only(path, kwargs) is not None:
        return True
    return _real["access"](path, mode, *args, **kwargs)


def _makedirs(name, mode=0o777, exist_ok=False):
    """os.makedirs() that asks only the disk, so that a folder which
    exists only in the core is made for real before it is written to."""
    head, tail = os.path.split(name)
    if not tail:
        head, tail = os.path.split(head)
    if head and tail and not _on_disk(head):
        try:
            _makedirs(head, exist_ok=True)
        except FileExistsError:
            pass    # made meanwhile by someone else
        if tail == (b"." if isinstance(tail, bytes) else "."):
            return
    try:
        os.mkdir(name, mode)
    except OSError:
        if not exist_ok or not _disk_is(name, stat.S_ISDIR):
            raise


def _exists(path):
    return _rel(path) is not None or _on_disk(path)


def _isfile(path):
    return _rel(path) in FILES or _disk_is(path, stat.S_ISREG)


def _isdir(path):
    rel = _rel(path)
    if rel in DIRS and rel not in FILES:
        return True
    return _disk_is(path, stat.S_ISDIR)


def _getsize(path):
    rel = _rel(path)
    if rel in FILES and not _on_disk(path):
        return len(FILES[rel])
    # Raises what the system says, FileNotFoundError when nothing is there.
    return _real["stat"](path).st_size


def _disk_is(path, test):
    try:
        return test(_real["stat"](path).st_mode)
    except (OSError, ValueError):
        return False


def _union(path, rel):
    # The sorted union of the disk's and the core's names in one folder,
    # as bytes when the folder was given as bytes.
    try:
        names = set(_real["listdir"](path))
    except Exception:
        names = set()
    memory = DIRS[rel]
    if isinstance(os.fspath("." if path is None else path), bytes):
        memory = {os.fsencode(n) for n in memory}
    return sorted(names | memory)


class _Entry:
    """One entry of a folder listed from memory, as os.scandir gives it."""

    def __init__(self, folder, name):
        if isinstance(folder, bytes):
            name = os.fsencode(name) if isinstance(name, str) else name
        self.name = name
        self.path = os.path.join(folder, name)

    def __fspath__(self):
        return self.path

    def __repr__(self):
        return "<core entry %r>" % (self.name,)

    def is_dir(self, *, follow_symlinks=True):
        return _isdir(self.path)

    def is_file(self, *, follow_symlinks=True):
        return _isfile(self.path)

    def is_symlink(self):
        return False

    def is_junction(self):
        return False

    def stat(self, *, follow_symlinks=True):
        return _stat(self.path)

    def inode(self):
        return 0


class _Scan:
    """The iterator os.scandir returns for a folder listed from memory."""

    def __init__(self, entries):
        self._entries = iter(entries)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._entries)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        pass

#---------------------------------------------------------
# Core importer
#---------------------------------------------------------
# Bound by install(): the starting page does without importlib.
_ModuleSpec = None

class Loader:
    """Loads one core module from memory.  Besides the import protocol it
    answers get_data and the resource reader, so that packages which ship
    data files work from memory too."""

    def __init__(self, rel):
        self.rel = rel
        self.path = _abs(rel)

    def __repr__(self):
        return "<orvik core loader %r>" % (self.rel,)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        module.__file__ = self.path
        exec(self.get_code(module.__name__), module.__dict__)

    def get_code(self, fullname=None):
        # Compiling the bytes lets the compiler find the source encoding;
        # dont_inherit keeps the loader's own future flags out.
        return compile(FILES[self.rel], self.path, "exec", dont_inherit=True)

    def get_source(self, fullname=None):
        return _source_text(FILES[self.rel])

    def get_filename(self, fullname=None):
        return self.path

    def is_package(self, fullname=None):
        return self.rel.rpartition("/")[2] == "__init__.py"

    def get_data(self, path):
        with _open(path, "rb") as f:
            return f.read()

    def get_resource_reader(self, fullname=None):
        # The reader walks the module's folder with pathlib, which reaches
        # the view's open, stat and scandir.
        from importlib.readers import FileReader
        return FileReader(self)


class Finder:
    """Finds core modules; first on sys.path's finders, so the core wins
    over the installed libraries."""

    def find_spec(self, fullname, path=None, target=None):
        # Nothing on this path may import: the import would come back here.
        for candidate in _candidates(fullname, path):
            init = candidate + "/__init__.py"
            if init in FILES:
                spec = _ModuleSpec(fullname, Loader(init), origin=_abs(init),
                                   is_package=True)
                spec.has_location = True
                spec.submodule_search_locations = [_abs(candidate)]
                return spec
            if candidate + ".py" in FILES:
                rel = candidate + ".py"
                spec = _ModuleSpec(fullname, Loader(rel), origin=_abs(rel))
                spec.has_location = True
                return spec
        return None


class Namespaces:
    """Makes core folders without __init__.py namespace packages; last
    of the finders, so only names no one else knows."""

    def find_spec(self, fullname, path=None, target=None):
        for candidate in _candidates(fullname, path):
            if candidate in DIRS and candidate not in FILES:
                spec = _ModuleSpec(fullname, None, is_package=True)
                spec.submodule_search_locations = [_abs(candidate)]
                return spec
        return None


def install():
    """Put the file view, the importer and the source lookup for
    tracebacks in place, and make the install folder the working one."""
    global _ModuleSpec
    import linecache
    from importlib.machinery import ModuleSpec as _ModuleSpec
    _roots()
    builtins.open = io.open = _open
    os.stat, os.lstat = _stat, _lstat
    os.listdir, os.scandir, os.access = _listdir, _scandir, _access
    os.makedirs = _makedirs
    os.path.exists, os.path.isfile = _exists, _isfile
    os.path.isdir, os.path.getsize = _isdir, _getsize
    sys.meta_path.insert(0, Finder())
    sys.meta_path.append(Namespaces())
    real_getlines = linecache.getlines

    def getlines(filename, module_globals=None):
        rel = _rel(filename)
        if rel in FILES:
            return _source_lines(_source_text(FILES[rel]))
        return real_getlines(filename, module_globals)

    linecache.getlines = getlines
    if sys.excepthook is sys.__excepthook__:
        # The built-in printer reads source lines only from real files;
        # the traceback module asks linecache.
        sys.excepthook = _print_exception
    os.chdir(ROOT)
    if ROOT not in sys.path:
        sys.path.insert(0, ROOT)


def run_file(rel, argv):
    """Run the core file *rel* as the process's __main__ with the
    arguments *argv*.  Its exceptions propagate."""
    import types
    data = FILES[rel]
    path = _abs(rel)
    module = types.ModuleType("__main__")
    module.__file__ = path
    module.__builtins__ = builtins
    sys.modules["__main__"] = module
    sys.argv = [path] + list(argv)
    sys.path.insert(0, os.path.dirname(path))
    exec(compile(data, path, "exec", dont_inherit=True), module.__dict__)


def _print_exception(kind, value, trace):
    import traceback
    traceback.print_exception(kind, value, trace)


def _candidates(fullname, path):
    # Where a module of this name could be in the core, in search order.
    if not FILES:
        return
    tail = fullname.rpartition(".")[2]
    for entry in sys.path if path is None else path:
        if isinstance(entry, str):
            rel = _rel(entry)
            if rel is not None:
                yield rel + "/" + tail if rel else tail


def _source_lines(text):
    # Lines as Python counts them, ending at "\n", "\r" or "\r\n" only:
    # str.splitlines also splits at form feeds and other separators, and
    # a traceback would then show a line that is not the one that ran.
    return io.StringIO(text, newline="").readlines()


def _source_text(data):
    # The text of a core source file in its declared encoding (UTF-8 when
    # it declares none), bad bytes replaced.
    import tokenize
    try:
        encoding = tokenize.detect_encoding(io.BytesIO(data).readline)[0]
        return data.decode(encoding, "replace")
    except (SyntaxError, LookupError):
        return data.decode("utf-8", "replace")
# --- end of section ---

# --- section consoles ---
#---------------------------------------------------------
# Consoles
#---------------------------------------------------------
_need("files")          # the archive's unpacking, the importer

_NUMPY_SLOW = 5.0       # seconds; a slower early numpy import is reported


def spawn(rel, argv=None, env=None, archive=b""):
    """Start a console running the core file *rel* with the arguments
    *argv* and the extra environment *env*; return the process.  The
    child ends when its standard input, kept open here, closes."""
    import json
    import subprocess   # only here: start-up stays fast
    config = dict(CONFIG, mode="run", target=rel,
                  argv=list(argv) if argv else [])
    python = sys.executable
    if WIN and python.lower().endswith("python.exe"):
        windowless = os.path.join(os.path.dirname(python), "pythonw.exe")
        if _disk_is(windowless, stat.S_ISREG):
            python = windowless
    environment = dict(os.environ)
    environment.update(env or {})
    if sys.platform.startswith("linux"):
        environment.setdefault("GLIBC_TUNABLES", _CONSOLE_TUNABLES)
    child = subprocess.Popen(
        [python, "-I", "-c", BOOT], stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=ROOT,
        env=environment, creationflags=(NO_WINDOW | 0x200) if WIN else 0)
    _widen_pipe(child.stdin)
    # A console's own archive goes on as it is held, a memory map too:
    # no bytes are made of it for that.
    for data in (SOURCE, json.dumps(config).encode("utf-8"),
                 archive or list.__getitem__(ARCHIVE, 0)):
        child.stdin.write(b"%d\n" % len(data))
        child.stdin.write(data)
    child.stdin.flush()
    return child


_PIPE_SIZE = 1 << 20    # bytes a console's pipe holds where it can be set
# A console's allocator asks for huge pages where the system gives them
# on request (transparent huge pages in "madvise" or "always" mode): the
# first thing a console does is fill some 10 MB of fresh memory with the
# unpacked core, and in pages of 4 KiB each one costs a fault.  Numpy asks
# the same for its large arrays.  Settings already in the environment
# are left as they are; other C libraries ignore the variable.
_CONSOLE_TUNABLES = "glibc.malloc.hugetlb=1"


def _widen_pipe(pipe):
    # A pipe holds 64 KiB by default: the archive would cross it in some
    # 150 round trips between the two processes.  Only Linux can change
    # that; elsewhere, or when refused, the pipe stays as it is.
    try:
        import fcntl
        fcntl.fcntl(pipe.fileno(), fcntl.F_SETPIPE_SZ, _PIPE_SIZE)
    except (ImportError, AttributeError, OSError, ValueError):
        pass


def console():
    """Run as a console: take the archive from standard input, unpack
    and install it and run the configured core file.  Return 0."""
    archive = _archive_chunk()
    _detach_stdin()
    began = time.monotonic()
    if CONFIG.get("numpy_first") is not False:
        # Before any thread and before the view: loaded later on
        # Windows, in a process that had both, it froze.
        try:
            import numpy    # noqa: F401
        except Exception:
            pass
    took = time.monotonic() - began
    if took > _NUMPY_SLOW:
        _need("diagnosis")
        report("console: numpy slow to load", "%.1f s" % took)
    # Held as it came, a memory map too; the core reads it as bytes.
    ARCHIVE[0] = archive
    unpack(archive)
    install()
    import threading
    threading.Thread(target=_watch_parent, name="orvik-parent",
                     daemon=True).start()
    run_file(CONFIG.get("target"), CONFIG.get("argv") or [])
    return 0


def _archive_chunk():
    """Read the boot stream's next chunk, the archive.  On Linux it is
    moved from the pipe into a memory file inside the kernel and mapped,
    read-only: copied into fresh memory of this process instead, every
    page of it would first be faulted in, which costs more than all the
    rest of the read.  Elsewhere, or when the kernel refuses, it is read
    as bytes."""
    size = _chunk_size()
    try:
        import mmap
        splice = os.splice
        memory = os.memfd_create("orvik-core", os.MFD_CLOEXEC)
    except (ImportError, AttributeError, OSError):
        return _IN.read(size)
    try:
        # What the stream's buffer already holds goes first; the rest is
        # taken from the pipe behind it.
        head = _IN.read(min(size, len(_IN.peek(1)))) if size else b""
        os.write(memory, head)
        got = len(head)
        try:
            while got < size:
                moved = splice(_IN.fileno(), memory, size - got)
                if not moved:
                    break           # the input ended early, as read() would
                got += moved
        except OSError:             # not a pipe, or no splice here
            return os.pread(memory, got, 0) + _IN.read(size - got)
        if not got:
            return b""
        return mmap.mmap(memory, got, flags=mmap.MAP_SHARED
                         | getattr(mmap, "MAP_POPULATE", 0),
                         prot=mmap.PROT_READ)
    finally:
        os.close(memory)


def _watch_parent():
    """End the process at once when the parent's pipe closes."""
    # As in the window's reader: the wrappers around _IN must outlive
    # this thread, or the exit could abort while it waits in _IN.
    hold = sys.__stdin__, sys.stdin     # noqa: F841
    try:
        while _IN.read(65536):
            pass
    finally:
        os._exit(0)
# --- end of section ---

# --- section data ---
#---------------------------------------------------------
# Data: the error texts and the trust roots
#---------------------------------------------------------
_need("folder")         # the serial's file, named in a text

WORDS = {
    "116": "Updating Orvik...",
    "117": "Clash Royale was updated. Waiting for Orvik to be updated.",
    "118": "Error 118: The server is full right now. Try again in a few "
           "minutes.",
    "146": "Game is outdated. Please update Clash Royale (Google Play "
           "Store), then press Start consoles.",
    "207": "Running a little slow right now.",
}

HELP = {
    "114": "The console has not checked in. Stop the consoles and start "
           "them again.",
    "116": "Orvik is updating itself. Wait a minute.",
    "117": "Clash Royale was updated and Orvik is being updated for it. "
           "Nothing to do: wait, we post at " + COMMUNITY_LINK +
           " when it's back.",
    "118": "The server is full right now. Try again in a few minutes.",
    "119": "Too many decisions at once from your computer: some moves were "
           "skipped. It passes by itself.",
    "124": "Too many downloads or starts in an hour. Wait an hour and try "
           "again.",
    "125": "Orvik could not be downloaded right now. Try again later; ask "
           "us if it repeats.",
    "130": "Orvik could not check the files it downloaded. Download Orvik "
           "again from " + COMMUNITY_LINK + " and install it over the old "
           "one; if it repeats, open a Technical issue ticket at " +
           COMMUNITY_LINK + ".",
    "132": "Python or its libraries could not be downloaded. Try again in a "
           "few minutes; if it repeats, open a Technical issue ticket at " +
           COMMUNITY_LINK + ".",
    "133": "The downloaded Python did not pass its check. Delete the runtime "
           "folder (Windows: %LOCALAPPDATA%\\Orvik\\runtime, Mac: "
           "~/Library/Application Support/Orvik/runtime) and start Orvik "
           "again; if it repeats, download Orvik again.",
    "134": "Python or its libraries could not be unpacked. You need Windows "
           "10 version 1803 or newer and free disk space; an antivirus may "
           "be blocking it.",
    "135": "Orvik could not read its file " + _path(SERIAL_FILE) + " (where "
           "it notes the newest version it has run). Delete that file and "
           "press Try again: Orvik then starts again; if it repeats, open a "
           "Technical issue ticket at " + COMMUNITY_LINK + ".",
    "136": "Orvik stopped unexpectedly. Press Continue and it starts again. "
           "It was reported to us automatically: nothing to send us.",
    "146": "Your Clash Royale is older than the version Orvik supports. "
           "Update Clash Royale from the Google Play Store in MuMu, then "
           "press Start consoles.",
    "151": "Orvik's check with the server is taking too long. It tries "
           "again by itself. Check your internet, turn off VPN or allow "
           "Orvik in your firewall; if it stays, close and reopen Orvik.",
    "199": "Something went wrong on our server. Orvik tries again by "
           "itself; nothing to send us.",
    "201": "Your MuMu device is not reachable (closed or restarting). Orvik "
           "reconnects by itself; if it stays like that, restart the MuMu "
           "device.",
    "202": "Another program already reads this MuMu device. Close any other "
           "bot, console or script that uses this device.",
    "203": "Clash Royale is not running on the device. Wait: Orvik opens the "
           "game by itself.",
    "204": "Orvik cannot read the game right now and is reconnecting. Wait; "
           "if it stays, restart Clash Royale.",
    "205": "The game has not answered for a few seconds (the device may be "
           "frozen). Restart the MuMu device.",
    "206": "The reader could not start on your MuMu device. Restart the MuMu "
           "device, then press Start consoles. It was reported to us "
           "automatically: nothing to send us.",
    "207": "Running a little slow right now: the server is far away or your "
           "connection is busy. Nothing to do.",
    "208": "Something in this battle could not be shown to the AI. Nothing "
           "to do. It was reported to us automatically: nothing to send us.",
    "209": "The MuMu screen is not 900 x 2000. In MuMu: Display, Custom 900 "
           "x 2000, DPI 300, then restart the device.",
    "221": "MuMu Player is not installed. Install MuMu Player (Windows: MuMu "
           "Player 12 or newer; Mac: MuMu Player Pro), then press Start "
           "consoles.",
    "222": "The MuMu device is not running. Open MuMu, start the device (or "
           "choose the right one under MuMu device), then press Start "
           "consoles.",
    "223": "Your MuMu device is not rooted. In MuMu, open the device's "
           "settings, turn Root permission on, restart the device, then "
           "press Start consoles.",
    "224": "The MuMu screen is not 900 x 2000. Close Clash Royale on the "
           "device and press Start consoles (Orvik then sets the screen "
           "itself), or set it in MuMu: Display, Custom 900 x 2000, DPI "
           "300.",
    "225": "Clash Royale is not installed on this MuMu device. Install it "
           "from Google Play (not the MuMu App Store) and log in, then press "
           "Start consoles.",
    "226": "Orvik's tools could not be copied to the MuMu device. Restart "
           "the MuMu device, then press Start consoles.",
    "227": "A console did not start. Press Start consoles again; if it "
           "repeats, restart the computer.",
    "228": "No MuMu device is ready. Fix the error shown above it, or choose "
           "a device under MuMu device.",
    "229": "Another program already reads this MuMu device. Close it, or "
           "choose another device under MuMu device.",
    "230": "No free port for the console. Restart the computer, then press "
           "Start consoles.",
    "231": "MuMu did not take the new screen size. Set it by hand in MuMu: "
           "Display, Custom 900 x 2000, DPI 300, then restart the device.",
    "236": "Starting took too long twice. Restart MuMu, then press Start "
           "consoles. It was reported to us automatically: nothing to send "
           "us.",
    "237": "The console cannot reach the Orvik server. Check your internet, "
           "allow Orvik in your firewall or antivirus, then press Stop "
           "consoles and Start consoles.",
}
# The texts of HELP that name the user's system, as a Linux build says
# them: the runtime folder the host really uses (in the install folder it
# resolved, which honours XDG_DATA_HOME), and no Windows version.
LINUX_HELP = {
    "133": "The downloaded Python did not pass its check. Delete the runtime "
           "folder (Windows: %LOCALAPPDATA%\\Orvik\\runtime, Mac: "
           "~/Library/Application Support/Orvik/runtime, Linux: {runtime}) "
           "and start Orvik again; if it repeats, download Orvik again.",
    "134": "Python or its libraries could not be unpacked. You need free "
           "disk space; a security tool may be blocking it.",
}

# Roots trusted besides the system's own, as some systems' stores lack
# them and left our servers unreachable there: ISRG Root X1 and X2, GTS
# Root R1 to R4, their DER one after the other.
TRUST_ROOTS_HEX = (
    "3082056b30820353a0030201020211008210cfb0d240e3594463e0bb63828b00300d0609"
    "2a864886f70d01010b0500304f310b300906035504061302555331293027060355040a13"
    "20496e7465726e65742053656375726974792052657365617263682047726f7570311530"
    "130603550403130c4953524720526f6f74205831301e170d313530363034313130343338"
    "5a170d3335303630343131303433385a304f310b30090603550406130255533129302706"
    "0355040a1320496e7465726e65742053656375726974792052657365617263682047726f"
    "7570311530130603550403130c4953524720526f6f7420583130820222300d06092a8648"
    "86f70d01010105000382020f003082020a0282020100ade82473f41437f39b9e2b57281c"
    "87bedcb7df38908c6e3ce657a078f775c2a2fef56a6ef6004f28dbde68866c4493b6b163"
    "fd14126bbf1fd2ea319b217ed1333cba48f5dd79dfb3b8ff12f1219a4bc18a8671694a66"
    "666c8f7e3c70bfad292206f3e4c0e680aee24b8fb7997e94039fd347977c99482353e838"
    "ae4f0a6f832ed149578c8074b6da2fd0388d7b0370211b75f2303cfa8faeddda63abeb16"
    "4fc28e114b7ecf0be8ffb5772ef4b27b4ae04c12250c708d0329a0e15324ec13d9ee19bf"
    "10b34a8c3f89a36151deac870794f46371ec2ee26f5b9881e1895c34796c76ef3b906279"
    "e6dba49a2f26c5d010e10eded9108e16fbb7f7a8f7c7e50207988f360895e7e237960d36"
    "759efb0e72b11d9bbc03f94905d881dd05b42ad641e9ac0176950a0fd8dfd5bd121f352f"
    "28176cd298c1a80964776e4737baceac595e689d7f72d689c50641293e593edd26f524c9"
    "11a75aa34c401f46a199b5a73a516e863b9e7d72a712057859ed3e5178150b038f8dd02f"
    "05b23e7b4a1c4b730512fcc6eae050137c439374b3ca74e78e1f0108d030d45b7136b407"
    "bac130305c48b7823b98a67d608aa2a32982ccbabd83041ba2830341a1d605f11bc2b6f0"
    "a87c863b46a8482a88dc769a76bf1f6aa53d198feb38f364dec82b0d0a28fff7dbe21542"
    "d422d0275de179fe18e77088ad4ee6d98b3ac6dd27516effbc64f533434f0203010001a3"
    "423040300e0603551d0f0101ff040403020106300f0603551d130101ff040530030101ff"
    "301d0603551d0e0416041479b459e67bb6e5e40173800888c81a58f6e99b6e300d06092a"
    "864886f70d01010b05000382020100551f58a9bcb2a850d00cb1d81a6920272908ac6175"
    "5c8a6ef882e5692fd5f6564bb9b8731059d321977ee74c71fbb2d260ad39a80bea172156"
    "85f1500e59ebcee059e9bac915ef869d8f8480f6e4e99190dc179b621b45f06695d27c6f"
    "c2ea3bef1fcfcbd6ae27f1a9b0c8aefd7d7e9afa2204ebffd97fea912b22b1170e8ff28a"
    "345b58d8fc01c954b9b826cc8a8833894c2d843c82dfee965705ba2cbbf7c4b7c74e3b82"
    "be31c822737392d1c280a43939103323824c3c9f86b255981dbe29868c229b9ee26b3b57"
    "3a82704ddc09c789cb0a074d6ce85d8ec9efceabc7bbb52b4e45d64ad026cce572ca086a"
    "a595e315a1f7a4edc92c5fa5fbffac28022ebed77bbbe3717b9016d3075e46537c370742"
    "8cd3c4969cd599b52ae0951a8048ae4c3907cecc47a452952bbab8fbadd233537de51d4d"
    "6dd5a1b1c7426fe64027355ca328b7078de78d3390e7239ffb509c796c46d5b415b3966e"
    "7e9b0c963ab8522d3fd65be1fb08c284fe24a8a389daac6ae1182ab1a843615bd31fdc3b"
    "8d76f22de88d75df17336c3d53fb7bcb415fffdca2d06138e196b8ac5d8b37d775d533c0"
    "9911ae9d41c1727584be0241425f67244894d19b27be073fb9b84f817451e17ab7ed9d23"
    "e2bee0d52804133c31039edd7a6c8fc60718c67fde478e3f289e0406cfa5543477bdec89"
    "9be91743df5bdb5ffe8e1e57a2cd409d7e6222dade18273082021b308201a1a003020102"
    "021041d29dd172eaeea780c12c6ce92f8752300a06082a8648ce3d040303304f310b3009"
    "06035504061302555331293027060355040a1320496e7465726e65742053656375726974"
    "792052657365617263682047726f7570311530130603550403130c4953524720526f6f74"
    "205832301e170d3230303930343030303030305a170d3430303931373136303030305a30"
    "4f310b300906035504061302555331293027060355040a1320496e7465726e6574205365"
    "6375726974792052657365617263682047726f7570311530130603550403130c49535247"
    "20526f6f742058323076301006072a8648ce3d020106052b8104002203620004cd9bd59f"
    "80830aec094af3164a3e5ccf77acde67050d1d07b6dc16fb5a8b14dbe27160c4ba459511"
    "898eea06dff72a161ca4b9c5c532e003e01e8218388bd745d80a6a6ee60077fb02517d22"
    "d80a6e9a5b77dff0fa41ec39dc75ca68070c1feaa3423040300e0603551d0f0101ff0404"
    "03020106300f0603551d130101ff040530030101ff301d0603551d0e041604147c4296ae"
    "de4b483bfa92f89e8ccf6d8ba9723795300a06082a8648ce3d040303036800306502307b"
    "794e465084c24487461b4570ff5899def4fda4d255a6202d74d634bc41a3505f012756b4"
    "be277506af122e75988dfc0231008bf5776cd4c865aae00b2cee149d2737a4f953a551e4"
    "2983d7f890315b429f0af5feae0068e78c490fb66f5b5b15f2e7308205573082033fa003"
    "020102020d0203e5936f31b01349886ba217300d06092a864886f70d01010c0500304731"
    "0b300906035504061302555331223020060355040a1319476f6f676c6520547275737420"
    "5365727669636573204c4c43311430120603550403130b47545320526f6f74205231301e"
    "170d3136303632323030303030305a170d3336303632323030303030305a3047310b3009"
    "06035504061302555331223020060355040a1319476f6f676c6520547275737420536572"
    "7669636573204c4c43311430120603550403130b47545320526f6f742052313082022230"
    "0d06092a864886f70d01010105000382020f003082020a0282020100b611028b1ee3a177"
    "9b3bdcbf943eb795a7403ca1fd82f97d32068271f6f68c7ffbe8dbbc6a2e9797a38c4bf9"
    "2bf6b1f9ce841db1f9c597deefb9f2a3e9bc12895ea7aa52abf82327cba4b19c63dbd799"
    "7ef00a5eeb68a6f4c65a470d4d1033e34eb113a3c8186c4becfc0990df9d6429252307a1"
    "b4d23d2e60e0cfd20987bbcd48f04dc2c27a888abbbacf5919d6af8fb007b09e31f182c1"
    "c0df2ea66d6c190eb5d87e261a45033db079a49428ad0f7f26e5a808fe96e83c689453ee"
    "833a882b159609b2e07a8c2e75d69ceba756648f964f68ae3d97c2848fc0bc40c00b5cbd"
    "f687b3356cac18507f84e04ccd92d320e933bc5299af32b529b3252ab448f972e1ca64f7"
    "e682108de89dc28a88fa38668afc63f901f978fd7b5c77fa7687faecdfb10e799557b4bd"
    "26efd601d1eb160abb8e0bb5c5c58a55abd3acea914b29cc19a432254e2af16544d002ce"
    "aace49b4ea9f7c83b0407be743aba76ca38f7d8981fa4ca5ffd58ec3ce4be0b5d8b38e45"
    "cf76c0ed402bfd530fb0a7d53b0db18aa203de31adcc77ea6f7b3ed6df912212e6befad8"
    "32fc1063145172de5dd61693bd296833ef3a66ec078a26df13d757657827de5e491400a2"
    "007f9aa821b6a9b195b0a5b90d1611dac76c483c40e07e0d5acd563cd19705b9cb4bed39"
    "4b9cc43fd255136e24b0d671faf4c1bacced1bf5fe8141d800983d3ac8ae7a9837180595"
    "0203010001a3423040300e0603551d0f0101ff040403020186300f0603551d130101ff04"
    "0530030101ff301d0603551d0e04160414e4af2b26711a2b4827852f52662ceff0891371"
    "3e300d06092a864886f70d01010c050003820201009faa4226db0b9bbeff1e96922e3ea2"
    "654a6a98ba22cb7dc13ad8820a06c6f6a5dec04e876679a1f9a6589caaf9b5e660e7e0e8"
    "b11e4241330b373dce897015cab524a8cf6bb5d2402198cf2234cf3bc52284e0c50e8a7c"
    "5d88e43524ce9b3e1a541e6edbb287a7fcf3fa815514620a59a92205313e82d6eedb5734"
    "bc3395d3171be827a28b7b4e261a7a5a64b6d1ac37f1fda0f338ec72f011759dcb34528d"
    "e6766b17c6df86ab278e492b7566811021a6ea3ef4ae25ff7c15dece8c253fca62700af7"
    "2f096607c83f1cfcf0db4530df6288c1b50f9dc39f4ade595947c5872236e682a7ed0ab9"
    "e207a08d7b7a4a3c71d2e203a11f3207dd1be442ce0c00456180b50b20592978bdf955cb"
    "63c53c4cf4b6ffdb6a5f316b999e2cc16b50a4d7e61814bd853f67ab469fa0ff42a73a7f"
    "5ccb5db0701d2b34f5d476090ceb784c5905f33342c36115101b774dce228cd485f2457d"
    "b753eaef405a940a5c205f4e405d622276dfffce61bd8c2378d23702e08eded1113789f6"
    "bfed490762ae92ec401aaf1409d9d04eb2a2f7beeeeed8ffdc1a2ddeb83671e2fc79b794"
    "25d148735ba135e7b3996775c1193a2b474ed3428efd31c81666dad20c3cdbb38ec9a10d"
    "800f7b167714bfffdb0994b293bc205815e9db7143f3de10c300dca82a95b6c2d63f906b"
    "76db6cfe8cbcf270350cdc991935dcd7c84663d53671ae57fbb7826ddc30820557308203"
    "3fa003020102020d0203e5aec58d04251aab1125aa300d06092a864886f70d01010c0500"
    "3047310b300906035504061302555331223020060355040a1319476f6f676c6520547275"
    "7374205365727669636573204c4c43311430120603550403130b47545320526f6f742052"
    "32301e170d3136303632323030303030305a170d3336303632323030303030305a304731"
    "0b300906035504061302555331223020060355040a1319476f6f676c6520547275737420"
    "5365727669636573204c4c43311430120603550403130b47545320526f6f742052323082"
    "0222300d06092a864886f70d01010105000382020f003082020a0282020100cedefda6fb"
    "ecec14343c07065a6c59f71935ddf7c19d55aad3cd3ba49372ef0afa6d9df6f085805ba1"
    "48529f39c5b7ee28acefcb766814b9dfad016c991fc4221d9ffe7277e02c5bafe404bf4f"
    "72a01a3498e83968ec95257b76a1e669b98519bd898cfeaded36ea73bcff83e2cb7dc1d2"
    "ce4ab38d059e8b4993dfc15bd06e5ef02e302e82fcfabcb4170a48e5889bc59b6bdeb0ca"
    "b403f0daf490b86564f75c4cade87e665e99d7b8c23ec8d0139dadeee4457b8955f78a1f"
    "62528412b3c24097e38a1f4791a6745ad2f8b1632810b8b309b8567740a2269879c6fedf"
    "25ee3ee5a07fd4610f514b3c3f8cdae17074d8c268a1f9c10ce9a1e27fbb553c7606ee6a"
    "4ecc9288304d9abd4f0b489a84b598a3d5fb73c15761dd28567513ae878ee70c51091075"
    "884cbc8df97b3cd422481f2adceb6bbb44b1cb33713246afad4af18ce8743aace71a2273"
    "80d230f72542c7223b3b12ad962ec6c37607aa20b7354957e99249e876167231672b967e"
    "8aa3c7945622bf6a4b7e0121b22332dfe49a446d595b5df500a01c9bc678978d90ff9bc8"
    "aab4af1151395ed9fb67add55b119d329a1bbdd5ba5ba5c9cb25695355275ce0ca36cb88"
    "61fb1eb7d0cbee16fbd3a64cde92a5d4e2dff50654de2e9d4bb49330aa81cedd1adc5173"
    "0d4f70e9e5b616211979b2e6890b7564cad5abbc09c118a1ffd454a1853cfd142403b287"
    "d3a4b70203010001a3423040300e0603551d0f0101ff040403020186300f0603551d1301"
    "01ff040530030101ff301d0603551d0e04160414bbffca8e239f4f99cadbe268a6a51527"
    "171ed90e300d06092a864886f70d01010c050003820201001fcaceddc7bea19fd9274c0b"
    "dc1798116a88de3de6715672b29e1a4e9cd52b98245d9b6b7bb0338209bddf2546ea989e"
    "b61bfe833cd26261c104edcee0c5c9c8131355e7a863ad8c7b01fe7730e1ce689b05f812"
    "ee7931a0414535280a71a4244f8cdc3c82075f66dc7d10fe0c61b30595eee1ae810fa8f8"
    "c78f4da82302266b1d835255ceb52f00ca8040e0e174ac60f587809dae3664915db06818"
    "ea8a61c977a897c4c9c7a5fc554bf3f07fb9653d2768d0cc6bfa539de1911ac95d1a966d"
    "3287ed0320c802ce5abed9eafdb24dc42f1bdf5f7af5f88bc6ee313a255155678d64327b"
    "e99ec382ba2a2de91eb4e04806a2fc67af1f220273fb200aaf9d544ba1cdff6047b03f5d"
    "ef1b56bd9721962d0ad15e9d3802476cb9f4f62325b8a06a9a2b7708fac4b12890265808"
    "3ce27eaad73d6fba31880a05eb27b5a149eea045547be62765992021a8a3bcfb1896bb52"
    "6f0ced83514ce959e22060c5c26592828cf3101f0e8a97be77826d3f8f1d5dbc4927bdcc"
    "4f0fe1ce76860423c5c08c125bfddb84a024f148ff647cd0be5c16d1ef99adc01ffbcbae"
    "bc3822062664dada970e3f281544a84f00caf09acccf746ab43e3ceb95ecb5d35ad88199"
    "e9431837ebb3bbd1586241f366d28faa78955420c35a2e742bd5d1be1869c0acd5a4cf39"
    "ba51840365e962c062fed84d5596e2d011fa483411ec9eed051de4c8d61d86cb30820209"
    "3082018ea003020102020d0203e5b882eb20f825276d3d66300a06082a8648ce3d040303"
    "3047310b300906035504061302555331223020060355040a1319476f6f676c6520547275"
    "7374205365727669636573204c4c43311430120603550403130b47545320526f6f742052"
    "33301e170d3136303632323030303030305a170d3336303632323030303030305a304731"
    "0b300906035504061302555331223020060355040a1319476f6f676c6520547275737420"
    "5365727669636573204c4c43311430120603550403130b47545320526f6f742052333076"
    "301006072a8648ce3d020106052b81040022036200041f4f338733298aa184decbc72158"
    "4189ea569d2b4b85c61d4c27bc7f2651726fe29fd6a3cacc4514468badef7e868cecb17e"
    "2fffa9719d1884450441556e2bea267fbb9001e34b19bae454964509b1d56c9144ad8413"
    "8e9a8c0d800c32f6e027a3423040300e0603551d0f0101ff040403020186300f0603551d"
    "130101ff040530030101ff301d0603551d0e04160414c1f126baa02dae8581cfd3f12a12"
    "bdb80a67fdbc300a06082a8648ce3d0403030369003066023100f6e12095147b54a39016"
    "11bf84c8ea6f6b179e1e4698209b9fd30dd9acd32fcd7cf85b2e55bbbfdd92f7a40cdc31"
    "e1a2023100fc976666e543161383ddc7df2fbe1438ed01ceb1171a1175e9bd038f267e84"
    "e5c960a695d75459b7e7112c89d4b9ee17308202093082018ea003020102020d0203e5c0"
    "68ef631a9c72905052300a06082a8648ce3d0403033047310b3009060355040613025553"
    "31223020060355040a1319476f6f676c65205472757374205365727669636573204c4c43"
    "311430120603550403130b47545320526f6f74205234301e170d31363036323230303030"
    "30305a170d3336303632323030303030305a3047310b3009060355040613025553312230"
    "20060355040a1319476f6f676c65205472757374205365727669636573204c4c43311430"
    "120603550403130b47545320526f6f742052343076301006072a8648ce3d020106052b81"
    "04002203620004f37473a7688b60ae43b835c581307b4b499dfbc161cee6de46bd6bd561"
    "1835ae40dd73f78991305aeb3cee857ca240763ba9c6b847d82ae792916a73e9b172399f"
    "299fa298d35f5e5886650fa1846506d1dc8bc9c773c88c6a2fe5c4abd11d8aa342304030"
    "0e0603551d0f0101ff040403020186300f0603551d130101ff040530030101ff301d0603"
    "551d0e04160414804cd6eb74ff4936a3d5d8fcb53ec56af0941d8c300a06082a8648ce3d"
    "0403030369003066023100e840ff83de03f49fae1d7aa72eb9af4ff6831d0e2d85011dd1"
    "d96aec0fc2afc75e565e5cd51c5822280bf730b62fb17c023100f0613ca7f4a082e321d5"
    "841d73869c2dafca349bf19fb92336e2bc60039d80b39a56c8e1e2bb1479cacd21d494b5"
    "4943"
)
# --- end of section ---

#---------------------------------------------------------
# Entry
#---------------------------------------------------------
if __name__ == "__main__" and SOURCE:
    sys.modules.setdefault("orvik_loader", sys.modules[__name__])
    if CONFIG.get("mode") == "run":
        _need("consoles")
        _status = console()
    else:
        _need("app")
        _status = app()
    sys.exit(0 if _status is None else _status)
