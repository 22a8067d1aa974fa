"""The maker's HTTPS server.

One process (or one ``start()``) plays one role:

    main, backup   GET /runtime?platform=P&part=N   a runtime part's ZIP
                   GET /core  (header X-Platform)    the signed core release
                   GET /ping                         200 and a JSON object
                   POST /report                      one JSON line in the log
    trace          GET /cdn-cgi/trace                200 and a short text
    collector      POST /report                      the main role's report
                                                     log alone, in plain HTTP
                                                     behind a web server that
                                                     terminates TLS (maker
                                                     nginx)

Every error answer has a status of 400 or above and a JSON object with a
``code`` (and a short ``error`` text for people reading logs):

    124  429  a client passed the per-hour download limit of /runtime
    125  404  no release for that platform (/core), or no such runtime part
              or platform (/runtime)
    199  4xx  anything else the server refuses: unknown path, wrong method,
         5xx  malformed request or query, a report that is too large (413),
              has no length (411) or is not a JSON object (400), and any
              failure of the server itself (500)

A report's body must be complete within ``report_deadline`` seconds of its
headers (408 otherwise, and the connection ends): each read may wait only
until then, so a body trickled a byte at a time cannot hold a connection
for longer.  TLS follows the intermediate profile (``tls_context``), and
every answer over TLS carries ``Strict-Transport-Security``.

Platforms and parts are looked up in the release folder's index and never
joined into paths.  The server writes only into its state folder: the report
log (reports.jsonl, which moves to reports.jsonl.1 when it would grow past
``report_log_limit``, so the two hold at most twice that) and the per-hour
download counter (downloads.json).

For tests, Settings can make the server answer as the network in front of a
stopped origin does (``down``: status 530 with an HTML page), answer every
request with a fixed status and JSON code (``fail_status``, ``fail_code``),
or wait before each answer (``delay``).  The settings are read per request,
so a test may change them while the server runs.

One line per request goes to standard error: role, method, path, status,
bytes sent and milliseconds.
"""

import base64
import dataclasses
import datetime
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from . import index
from .processes import log
from .refusal import Refusal

__all__ = ["ROLES", "ROUTES", "TLS12_CIPHERS", "HSTS", "Settings", "Server",
           "DownloadCounter", "tls_context", "start"]

ROLES = ("main", "backup", "trace", "collector")

# Role → path → (method, handler name).
_SERVICE = {
    "/runtime": ("GET", "_runtime"),
    "/core": ("GET", "_core"),
    "/ping": ("GET", "_ping"),
    "/report": ("POST", "_report"),
}
ROUTES = {
    "main": _SERVICE,
    "backup": _SERVICE,
    "trace": {"/cdn-cgi/trace": ("GET", "_trace")},
    "collector": {"/report": ("POST", "_report")},
}

CODE_LIMIT = "124"
CODE_MISSING = "125"
CODE_OTHER = "199"

REPORT_LOG = "reports.jsonl"
DOWNLOADS = "downloads.json"

_CHUNK = 65536

# The intermediate profile's TLS 1.2 suites: ECDHE key exchange, AEAD
# ciphers (the DHE ones need a group file and add nothing here).
TLS12_CIPHERS = ":".join((
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"))
# Every answer over TLS says so: browsers and other clients that keep it
# never fall back to plain HTTP for this name for two years.
HSTS = "max-age=63072000"
_MAX_QUERY_FIELDS = 16

_DOWN_PAGE = (
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
    "<title>530: origin unreachable</title></head>\n<body>"
    "<h1>Error 530</h1><p>The web server behind this address is not "
    "answering. Please try again in a few minutes.</p></body></html>\n"
).encode("utf-8")


@dataclasses.dataclass
class Settings:
    """What a server does; read anew for every request."""
    role: str = "main"
    release: str = ""              # release folder (main, backup)
    state: str = ""                # state folder (main, backup)
    downloads_per_hour: int = 20   # per client; 0: no limit
    report_limit: int = 65536      # bytes of a report body
    report_log_limit: int = 16 << 20  # bytes of the report log; 0: none
    report_deadline: float = 10.0  # seconds for a whole report body
    down: bool = False             # answer 530 with an HTML page
    fail_status: int = 0           # answer this status ...
    fail_code: str = CODE_OTHER    # ... with this code
    delay: float = 0.0             # seconds before each answer

    def check(self):
        if self.role not in ROLES:
            raise Refusal("role must be one of %s" % ", ".join(ROLES))
        if self.role in ("main", "backup") and not (self.release
                                                    and self.state):
            raise Refusal("the %s role needs a release and a state folder"
                          % self.role)
        if self.role == "collector" and not self.state:
            raise Refusal("the collector role needs a state folder")
        if self.fail_status and not 400 <= self.fail_status <= 599:
            raise Refusal("fail status must be between 400 and 599")
        if min(self.downloads_per_hour, self.report_limit,
               self.report_log_limit) < 0:
            raise Refusal("limits cannot be negative")
        if self.delay < 0:
            raise Refusal("delay cannot be negative")
        if not self.report_deadline > 0:
            raise Refusal("the report deadline must be above 0")
        return self


class DownloadCounter:
    """Downloads per client in the current clock hour (UTC), kept in a file
    of the state folder so that a restart does not reset it."""

    def __init__(self, path, clock=time.time):
        self.path = path
        self.clock = clock
        self.lock = threading.Lock()
        self.hour, self.clients = "", {}
        try:
            with open(path, encoding="utf-8") as f:
                saved = json.load(f)
            self.hour = str(saved["hour"])
            self.clients = {str(k): int(v)
                            for k, v in dict(saved["clients"]).items()}
        except (OSError, ValueError, KeyError, TypeError):
            pass  # no counter yet, or a damaged one: start afresh

    def take(self, client, limit):
        """Count one download for *client*; False (and nothing counted) when
        it has had *limit* this hour already.  A limit of 0 means none."""
        with self.lock:
            hour = time.strftime("%Y-%m-%dT%H", time.gmtime(self.clock()))
            if hour != self.hour:
                self.hour, self.clients = hour, {}
            if limit and self.clients.get(client, 0) >= limit:
                return False
            self.clients[client] = self.clients.get(client, 0) + 1
            data = json.dumps({"hour": self.hour, "clients": self.clients})
            index.write_file(os.path.dirname(self.path),
                             os.path.basename(self.path), data.encode())
            return True


class Server(http.server.ThreadingHTTPServer):
    """A threaded HTTPS server for one role; see the module docstring.
    Without a certificate it speaks plain HTTP: only for the collector,
    which listens on loopback behind a server that holds the TLS key.
    *listener*, a socket already listening, is used in place of one bound
    to *host* and *port*."""

    daemon_threads = True
    # Closing must not wait for clients that keep a connection open.
    block_on_close = False

    def __init__(self, settings, cert, key, host="127.0.0.1", port=0,
                 listener=None):
        self.settings = settings.check()
        if ":" in host:
            self.address_family = socket.AF_INET6
        self.tls = None
        if cert is not None:
            self.tls = tls_context(cert, key)
        elif settings.role != "collector":
            raise Refusal("the %s role needs a certificate" % settings.role)
        self.counter = None
        self.report_lock = threading.Lock()
        if settings.state:
            os.makedirs(settings.state, exist_ok=True)
            self.counter = DownloadCounter(
                os.path.join(settings.state, DOWNLOADS))
        self.thread = None
        if listener is None:
            super().__init__((host, port), _Handler)
        else:
            super().__init__(listener.getsockname(), _Handler,
                             bind_and_activate=False)
            self.socket.close()
            self.socket = listener
            self.server_address = listener.getsockname()

    @property
    def port(self):
        return self.server_address[1]

    @property
    def url(self):
        host = self.server_address[0]
        return "%s://%s:%d" % ("https" if self.tls else "http",
                               "[%s]" % host if ":" in host else host,
                               self.port)

    def get_request(self):
        # The handshake is left to the request's own thread, so a slow or
        # broken client cannot hold up the accepting loop.
        sock, address = self.socket.accept()
        if self.tls is None:
            return sock, address
        return self.tls.wrap_socket(sock, server_side=True,
                                    do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        # A failed handshake or a client that went away: one line, not a
        # traceback, and the server goes on.
        exc = sys.exc_info()[1]
        log("%s connection error: %s" % (self.settings.role,
                                          type(exc).__name__))

    def stop(self, timeout=5.0):
        """Stop serving and close the socket (for servers from start())."""
        if self.thread is not None:
            self.shutdown()
            self.thread.join(timeout)
        self.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def tls_context(cert, key):
    """The server side of TLS as well-run servers have it (the intermediate
    profile): TLS 1.2 with forward-secret AEAD suites only, and TLS 1.3
    (whose suites are all AEAD; Python cannot narrow them further), no
    compression, no renegotiation, no session tickets."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(TLS12_CIPHERS)
    context.options |= (ssl.OP_NO_COMPRESSION | ssl.OP_NO_RENEGOTIATION
                        | ssl.OP_NO_TICKET)
    context.load_cert_chain(cert, key)
    return context


def start(settings, cert, key, host="127.0.0.1", port=0):
    """Start a server on its own daemon thread and return it; its ``port``
    is the bound port, ``stop()`` ends it (it is also a context manager)."""
    server = Server(settings, cert, key, host, port)
    server.thread = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": 0.05},
        name="orvik-%s-server" % settings.role, daemon=True)
    server.thread.start()
    return server


def serve_until_stopped(server):
    """Serve on this thread until Ctrl-C or a signal handler's exit, then
    close the listener."""
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orvik-maker"
    sys_version = ""
    timeout = 30  # every read and write on the socket

    def setup(self):
        self.request.settimeout(self.timeout)
        if self.server.tls is not None:
            self.request.do_handshake()
        super().setup()

    def handle_one_request(self):
        self._status = None
        self._sent = 0
        self._t0 = time.monotonic()
        self._unread = False
        try:
            super().handle_one_request()
        except (ConnectionError, TimeoutError, ssl.SSLError):
            self.close_connection = True
        finally:
            if self._status is not None:
                log("%s %s %s %d %d %.1fms" % (
                    self.server.settings.role, self.command or "-",
                    _printable(self.path if self.command else "-"),
                    self._status, self._sent,
                    (time.monotonic() - self._t0) * 1000))

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def send_response(self, code, message=None):
        self._status = code
        super().send_response(code, message)

    def send_error(self, code, message=None, explain=None):
        # Errors found while parsing the request: the same JSON as ours,
        # with a status line even when the request line was too broken to
        # name a version (the standard handler would answer as HTTP/0.9).
        if self.request_version in ("", "HTTP/0.9"):
            self.request_version = "HTTP/1.0"
        self._json(code, CODE_OTHER, message or "bad request", close=True)

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):
        pass  # one line per request is written by handle_one_request

    # The roles' answers.

    def _serve(self, method):
        settings = self.server.settings
        self._body_from = time.monotonic()
        length = self.headers.get("Content-Length")
        self._unread = bool(length and length.strip() != "0"
                            or self.headers.get("Transfer-Encoding"))
        if settings.delay:
            time.sleep(settings.delay)
        if settings.down:
            return self._send(530, "text/html; charset=utf-8", _DOWN_PAGE)
        if settings.fail_status:
            return self._json(settings.fail_status, settings.fail_code,
                              "failing on purpose")
        path, _, query = self.path.partition("?")
        route = ROUTES[settings.role].get(path)
        if route is None:
            return self._json(404, CODE_OTHER, "no such endpoint")
        want, name = route
        if method != want:
            return self._json(405, CODE_OTHER, "use " + want,
                              headers={"Allow": want})
        try:
            getattr(self, name)(query)
        except (ConnectionError, TimeoutError, ssl.SSLError):
            raise
        except Exception as exc:  # a fault of ours: answer, keep serving
            log("%s fault in %s: %s: %s" % (settings.role, path,
                                            type(exc).__name__, exc))
            if self._status is None:
                self._json(500, CODE_OTHER, "server fault")
            else:
                self.close_connection = True

    def _runtime(self, query):
        try:
            fields = urllib.parse.parse_qs(
                query, keep_blank_values=True, strict_parsing=True,
                errors="strict", max_num_fields=_MAX_QUERY_FIELDS)
        except ValueError:
            return self._json(400, CODE_OTHER, "malformed query")
        platform, part = fields.get("platform", []), fields.get("part", [])
        if len(platform) != 1 or len(part) != 1:
            return self._json(400, CODE_OTHER,
                              "give platform and part once each")
        entry, f = self._open(
            lambda idx: index.runtime_entry(idx, platform[0], part[0]), "file")
        if f is None:
            return self._json(404, CODE_MISSING, "no such runtime part")
        with f:
            if not self.server.counter.take(self.client_address[0],
                                            self.server.settings
                                            .downloads_per_hour):
                return self._json(429, CODE_LIMIT, "too many downloads")
            self._stream(f, "application/zip")

    def _core(self, query):
        platform = self.headers.get("X-Platform", "")
        entry, f = self._open(lambda idx: index.core_entry(idx, platform),
                              "archive")
        if f is None:
            return self._json(404, CODE_MISSING, "no release for platform")
        with f:
            folder = self.server.settings.release
            with open(index.file_path(folder, entry["manifest"]), "rb") as m:
                manifest = m.read()
            with open(index.file_path(folder, entry["signature"]), "rb") as s:
                signature = s.read()
            self._stream(f, "application/gzip", {
                "X-Manifest": base64.b64encode(manifest).decode("ascii"),
                "X-Signature": base64.b64encode(signature).decode("ascii"),
            })

    def _ping(self, query):
        self._json(200, None, None,
                   body={"ok": True, "role": self.server.settings.role})

    def _report(self, query):
        settings = self.server.settings
        if self.headers.get("Transfer-Encoding"):
            return self._json(411, CODE_OTHER, "send a Content-Length",
                              close=True)
        text = self.headers.get("Content-Length")
        if text is None:
            return self._json(411, CODE_OTHER, "send a Content-Length")
        try:
            length = int(text.strip())
            if length < 0 or not text.strip().isdigit():
                raise ValueError
        except ValueError:
            return self._json(400, CODE_OTHER, "bad Content-Length",
                              close=True)
        if length > settings.report_limit:
            return self._json(413, CODE_OTHER, "report too large", close=True)
        body = self._read_body(length, self._body_from +
                               settings.report_deadline)
        if body is None:
            return self._json(408, CODE_OTHER, "report took too long",
                              close=True)
        self._unread = False
        if len(body) != length:
            self.close_connection = True
            return
        try:
            report = json.loads(body.decode("utf-8"),
                                parse_constant=_no_constant)
        except (ValueError, RecursionError):
            report = None
        if not isinstance(report, dict):
            return self._json(400, CODE_OTHER, "send a JSON object")
        line = json.dumps({
            "time": datetime.datetime.now(datetime.timezone.utc)
                    .isoformat(timespec="milliseconds"),
            "platform": self.headers.get("X-Platform", ""),
            "report": report,
        }) + "\n"
        data = line.encode("utf-8")
        path = os.path.join(settings.state, REPORT_LOG)
        with self.server.report_lock:
            if settings.report_log_limit and os.path.exists(path) and \
                    os.path.getsize(path) + len(data) > \
                    settings.report_log_limit:
                # The newest reports matter most: the full log steps aside
                # (replacing the one before it) rather than refusing them.
                os.replace(path, path + ".1")
            with open(path, "ab") as f:
                f.write(data)
        self._json(200, None, None, body={"ok": True})

    def _trace(self, query):
        tls = self.request.version() or "-"
        text = "ip=%s\nts=%.3f\nhttp=%s\ntls=%s\n" % (
            self.client_address[0], time.time(), self.request_version, tls)
        self._send(200, "text/plain; charset=utf-8", text.encode("ascii"))

    # Helpers.

    def _read_body(self, length, deadline):
        """*length* bytes of the body (fewer when the client stopped), or
        None when they did not all come before *deadline*: each read waits
        at most until then, so a body trickled a byte at a time ends there
        however long each read would have been allowed."""
        parts, left = [], length
        try:
            while left:
                wait = deadline - time.monotonic()
                if wait <= 0:
                    return None
                self.connection.settimeout(min(self.timeout, wait))
                try:
                    part = self.rfile.read1(min(left, _CHUNK))
                except (TimeoutError, socket.timeout):
                    if time.monotonic() >= deadline - 0.01:
                        return None
                    raise
                if not part:
                    break
                parts.append(part)
                left -= len(part)
        finally:
            self.connection.settimeout(self.timeout)
        return b"".join(parts)

    def _open(self, lookup, key):
        """(entry, open file) for the index entry *lookup* picks, or
        (None, None).  A release replaced between reading the index and
        opening its file is looked up once more."""
        folder = self.server.settings.release
        for _ in range(2):
            entry = lookup(index.read(folder))
            if not isinstance(entry, dict) or key not in entry:
                return None, None
            try:
                return entry, open(index.file_path(folder, entry[key]), "rb")
            except FileNotFoundError:
                continue
        return None, None

    def _stream(self, f, content_type, headers=None):
        size = os.fstat(f.fileno()).st_size
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(size))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self._end_headers()
        left = size
        while left > 0:
            chunk = f.read(min(_CHUNK, left))
            if not chunk:
                # The file shrank under us: the promised length cannot be
                # kept, so the connection must end here.
                self.close_connection = True
                return
            self.wfile.write(chunk)
            self._sent += len(chunk)
            left -= len(chunk)

    def _json(self, status, code, error, body=None, headers=None, close=False):
        if body is None:
            body = {"code": code, "error": error}
        data = (json.dumps(body) + "\n").encode("utf-8")
        self._send(status, "application/json", data, headers, close)

    def _send(self, status, content_type, data, headers=None, close=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if close:
            self.close_connection = True
        self._end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
            self._sent += len(data)

    def _end_headers(self):
        if self.server.tls is not None:
            self.send_header("Strict-Transport-Security", HSTS)
        # A request body left unread would be taken for the next request.
        if self._unread:
            self.close_connection = True
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()


def _no_constant(name):
    raise ValueError("not JSON: " + name)


def _printable(text, limit=200):
    text = "".join(c if c.isprintable() and c != " " else "\\x%02x" % ord(c)
                   for c in text[:limit])
    return text

