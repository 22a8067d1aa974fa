"""The maker's site served by nginx, with the report collector behind it.

``start(settings)`` writes an nginx configuration for a published site
(``maker publish``) and runs Debian's nginx in the foreground on its own
prefix: configuration, pid file, temporary folders and error log all live
in a temporary folder of its own, nothing under /var or /run.  nginx
serves the same answers as the reference server (maker.server):

    GET /runtime?platform=P&part=N   the part's ZIP; 124 over the limit
    GET /core  (header X-Platform)   the archive with X-Manifest and
                                     X-Signature, from one release
    GET /ping                        200 and {"ok": true, "role": ...}
    GET /cdn-cgi/trace               200 and a short text
    POST /report                     passed to the collector

and every error as the same JSON object ``{"code": ..., "error": ...}``:
125 for no such release or part, 124 for too many downloads, 199 for the
rest.

The download limit is nginx's request limiting: a rate per minute with a
burst, kept in shared memory per server (a reload keeps it, a restart
forgets it), where the reference server counts per clock hour on disk.
The client is the connection's peer, or, behind a CDN, the address that a
trusted header carries when the request comes from one of the trusted
addresses.

The collector is the reference server's collector role (its /report
handling alone), on another loopback port; nginx limits the body's size
and the reports per client and minute, the collector caps its log.
"""

import contextlib
import dataclasses
import ipaddress
import os
import grp
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from . import publish, server

__all__ = ["NGINX", "Settings", "Nginx", "start", "nginx_conf"]

NGINX = "/usr/sbin/nginx"
START_WAIT = 10.0    # seconds for nginx to listen
STOP_WAIT = 10.0     # seconds for nginx to end before it is killed

# The error answers nginx gives itself (its own refusals, limits and
# faults), with the status they keep.
_ERRORS = {
    400: "bad request",
    404: "no such endpoint",
    405: "method not allowed",
    408: "request timed out",
    411: "send a Content-Length",
    413: "report too large",
    414: "request line too long",
    494: "request headers too large",
    500: "server fault",
    502: "collector unavailable",
    503: "server busy",
    504: "collector timed out",
    505: "HTTP version not supported",
}


@dataclasses.dataclass
class Settings:
    """How one nginx serves one site."""
    site: str
    cert: str
    key: str
    state: str                      # the collector's report log folder
    host: str = "127.0.0.1"
    port: int = 0                   # 0: a free port
    role: str = "main"              # what /ping says
    downloads_per_minute: int = 1   # sustained; 0: no limit
    download_burst: int = 20        # at once, before the rate applies
    reports_per_minute: int = 12    # sustained; 0: no limit
    report_burst: int = 10
    report_limit: int = 65536       # bytes of a report body
    report_log_limit: int = 16 << 20
    client_header: str = ""         # e.g. CF-Connecting-IP
    trusted: tuple = ()             # addresses or networks that may set it
    collector: str = ""             # host:port of a collector run elsewhere
    workers: str = "auto"
    access_log: bool = True
    nginx: str = NGINX

    def check(self):
        if self.role not in ("main", "backup"):
            raise ValueError("role must be main or backup")
        if not os.path.isfile(os.path.join(self.site, publish.CURRENT,
                                           publish.NGINX_CONF)):
            raise ValueError("%s holds no published release: run `publish` "
                             "first" % self.site)
        for name in ("downloads_per_minute", "download_burst",
                     "reports_per_minute", "report_burst", "report_limit",
                     "report_log_limit"):
            if getattr(self, name) < 0:
                raise ValueError("%s cannot be negative" % name)
        if self.client_header and not self.trusted:
            raise ValueError("a client header needs the trusted addresses "
                             "that may send it")
        if self.client_header and not all(
                c.isalnum() or c == "-" for c in self.client_header):
            raise ValueError("bad header name: %r" % self.client_header)
        for net in self.trusted:
            ipaddress.ip_network(net, strict=False)
        if self.collector:
            host, sep, port = self.collector.rpartition(":")
            if not (sep and port.isdigit() and 0 < int(port) < 65536 and
                    host and all(c.isalnum() or c in ".-[]:" for c in host)):
                raise ValueError("give the collector as HOST:PORT: %r"
                                 % self.collector)
        if not (self.workers == "auto" or str(self.workers).isdigit()):
            raise ValueError("workers must be a number or auto")
        return self


def nginx_conf(settings, prefix, port, collector):
    """The configuration text for *settings*: nginx's own files under
    *prefix*, listening on *port*, /report passed to *collector*
    (host:port)."""
    q = publish.conf_text
    s = settings
    listen = "[%s]:%d" % (s.host, port) if ":" in s.host else \
        "%s:%d" % (s.host, port)
    out = []
    w = out.append
    w("# Written by `python3 -m maker nginx` for %s; made anew at every "
      "start." % s.site)
    w("daemon off;")
    w("master_process on;")
    w("worker_processes %s;" % s.workers)
    w("pid %s;" % q(os.path.join(prefix, "nginx.pid")))
    w("error_log stderr warn;")
    if os.geteuid() == 0:
        # Started as root, nginx would hand its workers to a user of its
        # own, who cannot read a site in a private folder: they run as
        # the site's owner instead.
        st = os.stat(s.site)
        w("user %s %s;" % (pwd.getpwuid(st.st_uid).pw_name,
                           grp.getgrgid(st.st_gid).gr_name))
    # Each connection may need two descriptors (a client and the
    # collector); a worker may raise its own limit as far as the hard one.
    files = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 65536)
    w("worker_rlimit_nofile %d;" % files)
    w("events { worker_connections %d; }" % max(min(16384, files // 2), 64))
    w("http {")
    w("    types { }")
    w("    default_type application/json;")
    w("    charset off;")
    w("    server_tokens off;")
    w("    sendfile on;")
    w("    tcp_nopush on;")
    w("    keepalive_timeout 30s;")
    w("    keepalive_requests 10000;")
    # A slow client waits on its own connection and holds no worker: these
    # only bound how long it may keep the connection.
    w("    client_header_timeout 15s;")
    w("    client_body_timeout 15s;")
    w("    send_timeout 60s;")
    w("    reset_timedout_connection on;")
    for temp in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        w("    %s_temp_path %s;" % (temp, q(os.path.join(prefix, temp))))
    if s.access_log:
        w("    log_format orvik '%s $request_method $request_uri $status "
          "$body_bytes_sent ${request_time}s';" % s.role)
        # Written in blocks, not a line per request: at most a second
        # late, and flushed when a worker ends.
        w("    access_log /dev/stderr orvik buffer=64k flush=1s;")
    else:
        w("    access_log off;")
    if s.client_header:
        for net in s.trusted:
            w("    set_real_ip_from %s;" % ipaddress.ip_network(
                net, strict=False))
        w("    real_ip_header %s;" % s.client_header)
    if s.downloads_per_minute:
        w("    limit_req_zone $binary_remote_addr zone=orvik_downloads:10m "
          "rate=%dr/m;" % s.downloads_per_minute)
    if s.reports_per_minute:
        w("    limit_req_zone $binary_remote_addr zone=orvik_reports:10m "
          "rate=%dr/m;" % s.reports_per_minute)
    w("    limit_req_status 429;")
    w("    include %s;" % q(os.path.join(os.path.abspath(s.site),
                                         publish.CURRENT, publish.NGINX_CONF)))
    w("    server {")
    # A thousand clients connecting at once overflow the default queue of
    # 511, and a dropped connection waits a second before it tries again.
    w("        listen %s ssl backlog=4096;" % listen)
    w("        ssl_certificate %s;" % q(os.path.abspath(s.cert)))
    w("        ssl_certificate_key %s;" % q(os.path.abspath(s.key)))
    w("        ssl_protocols TLSv1.2 TLSv1.3;")
    w("        ssl_session_cache shared:orvik_tls:10m;")
    w(_error_pages(8))
    w("        location = /ping {")
    w("            %s" % _only("GET"))
    w("            add_header Cache-Control no-store;")
    w("            return 200 '{\"ok\": true, \"role\": \"%s\"}\\n';" % s.role)
    w("        }")
    w("        location = /core {")
    w("            %s" % _only("GET"))
    w("            if ($orvik_core = \"\") { %s }" % _refuse(
        404, server.CODE_MISSING, "no release for platform"))
    w("            types { application/gzip gz; }")
    w("            root $orvik_release;")
    # The headers and the body come from the same release: the map and the
    # root are read from the one configuration this worker loaded.
    w("            etag off;")
    w("            if_modified_since off;")
    w("            add_header X-Manifest $orvik_manifest;")
    w("            add_header X-Signature $orvik_signature;")
    w("            add_header Vary X-Platform;")
    w("            add_header Cache-Control \"public, max-age=60\";")
    w("            try_files /$orvik_core =500;")
    w("        }")
    w("        location = /runtime {")
    w("            %s" % _only("GET"))
    w("            if ($arg_platform = \"\") { %s }" % _refuse(
        400, server.CODE_OTHER, "give platform and part"))
    w("            if ($arg_part = \"\") { %s }" % _refuse(
        400, server.CODE_OTHER, "give platform and part"))
    w("            if ($orvik_runtime = \"\") { %s }" % _refuse(
        404, server.CODE_MISSING, "no such runtime part"))
    if s.downloads_per_minute:
        w("            limit_req zone=orvik_downloads%s;"
          % _burst(s.download_burst))
    w(_error_pages(12, {429: "/.error/429-downloads"}))
    w("            types { application/zip zip; }")
    w("            root $orvik_release;")
    w("            etag off;")
    w("            add_header Cache-Control \"public, max-age=60\";")
    w("            try_files /$orvik_runtime =500;")
    w("        }")
    w("        location = /report {")
    w("            %s" % _only("POST"))
    if s.reports_per_minute:
        w("            limit_req zone=orvik_reports%s;"
          % _burst(s.report_burst))
    w(_error_pages(12, {429: "/.error/429-reports"}))
    w("            client_max_body_size %d;" % s.report_limit)
    w("            client_body_buffer_size %d;" % max(s.report_limit, 1024))
    w("            proxy_pass http://%s;" % collector)
    w("            proxy_set_header Host $host;")
    w("            proxy_set_header X-Real-IP $remote_addr;")
    w("            proxy_connect_timeout 5s;")
    w("            proxy_read_timeout 15s;")
    w("            add_header Cache-Control no-store always;")
    w("        }")
    w("        location = /cdn-cgi/trace {")
    w("            %s" % _only("GET"))
    w("            default_type \"text/plain; charset=utf-8\";")
    w("            add_header Cache-Control no-store;")
    w("            return 200 \"ip=$remote_addr\\nts=$msec\\n"
      "http=$server_protocol\\ntls=$ssl_protocol\\n\";")
    w("        }")
    w("        location / {")
    w("            %s" % _refuse(404, server.CODE_OTHER, "no such endpoint"))
    w("        }")
    # Error pages are internal locations with a path, not named ones: a
    # request too broken to have a path can only be sent to a path.
    for status, reason in _ERRORS.items():
        shown = 431 if status == 494 else status
        w("        location = /.error/%d { internal; %s }" % (
            status, _refuse(shown, server.CODE_OTHER, reason)))
    w("        location = /.error/429-downloads { internal; %s }" % _refuse(
        429, server.CODE_LIMIT, "too many downloads"))
    w("        location = /.error/429-reports { internal; %s }" % _refuse(
        429, server.CODE_OTHER, "too many reports"))
    w("    }")
    w("}")
    return "\n".join(out) + "\n"


class Nginx:
    """One running nginx (and its collector, unless one runs elsewhere)."""

    def __init__(self, settings):
        self.settings = settings.check()
        self.prefix = tempfile.mkdtemp(prefix="orvik-nginx-")
        self.conf = os.path.join(self.prefix, "nginx.conf")
        self.collector = None
        self.process = self.copier = None
        self.port = 0
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    @property
    def url(self):
        host = self.settings.host
        return "https://%s:%d" % ("[%s]" % host if ":" in host else host,
                                  self.port)

    @property
    def collector_address(self):
        if self.settings.collector:
            return self.settings.collector
        return "127.0.0.1:%d" % self.collector.port

    def reload(self, wait=publish.RELOAD_WAIT):
        """Load the site's current release (as publish does)."""
        publish.reload_servers(self.settings.site, wait)

    def wait(self):
        """Wait until nginx ends; its exit status."""
        return self.process.wait()

    def stop(self):
        """Stop nginx (bounded), the collector, and remove the prefix."""
        if self.port:
            publish.unregister(self.settings.site, self.port)
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_WAIT)
        if self.copier is not None:
            self.copier.join(STOP_WAIT)
        if self.collector is not None:
            self.collector.stop()
            self.collector = None
        shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _start(self):
        s = self.settings
        if not s.collector:
            self.collector = server.start(server.Settings(
                role="collector", state=s.state,
                report_limit=s.report_limit,
                report_log_limit=s.report_log_limit), None, None)
        if os.geteuid() == 0:
            st = os.stat(s.site)
            os.chown(self.prefix, st.st_uid, st.st_gid)
        # A free port is found by binding to port 0; another program could
        # take it before nginx does, so a failed start on a chosen port is
        # tried again on another.
        for attempt in range(3):
            port = s.port or _free_port(s.host)
            with open(self.conf, "w", encoding="utf-8") as f:
                f.write(nginx_conf(s, self.prefix, port,
                                   self.collector_address))
            # nginx's log goes through a pipe that is copied to this
            # process's standard error: nginx opens "/dev/stderr" anew,
            # which a file of another user's or one opened without
            # appending would not survive.
            self.process = subprocess.Popen(
                [s.nginx, "-p", self.prefix, "-c", self.conf, "-e", "stderr"],
                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                preexec_fn=_end_with_parent)
            self.copier = threading.Thread(
                target=_copy, args=(self.process.stderr,), daemon=True,
                name="orvik-nginx-log")
            self.copier.start()
            if _listening(s.host, port, self.process, START_WAIT):
                self.port = port
                publish.register(s.site, port, self.process.pid, self.conf)
                return
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait(STOP_WAIT)
            self.copier.join(STOP_WAIT)
            if s.port:
                break
        raise RuntimeError("nginx did not start on %s (its messages are "
                           "above)" % s.host)


def start(settings):
    """Start nginx for *settings*; returns the running Nginx (also a
    context manager), listening once this returns."""
    return Nginx(settings)


def _error_pages(indent, special=None):
    """error_page lines for every error nginx makes itself.  A location
    with an error_page of its own inherits none from the server, so each
    such location repeats them all, with its *special* ones in place."""
    pages = {status: "/.error/%d" % status for status in _ERRORS}
    pages.update(special or {})
    return "\n".join("%serror_page %d %s;" % (" " * indent, status, uri)
                     for status, uri in sorted(pages.items()))


def _burst(at_once):
    # nginx takes one request beyond its burst at once: a burst of N - 1
    # lets N through, answering each at once rather than holding it back.
    return " burst=%d nodelay" % (at_once - 1) if at_once > 1 else ""


def _only(method):
    return "if ($request_method != %s) { add_header Allow %s always; %s }" % (
        method, method, _refuse(405, server.CODE_OTHER, "use " + method))


def _refuse(status, code, reason):
    # The reference server's answer, to the byte: json.dumps of the object.
    return "add_header Cache-Control no-store always; return %d " \
           "'{\"code\": \"%s\", \"error\": \"%s\"}\\n';" % (status, code,
                                                           reason)


def _copy(pipe):
    """Copy nginx's log to standard error until nginx and its workers
    have all closed it; in blocks, so a busy server costs little here."""
    with pipe:
        while True:
            data = os.read(pipe.fileno(), 65536)
            if not data:
                return
            try:
                sys.stderr.buffer.write(data)
                sys.stderr.flush()
            except (OSError, ValueError, AttributeError):
                pass


def _end_with_parent():
    # nginx in the foreground is still a process of its own: should this
    # one be killed outright, with no chance to stop it, the kernel ends it
    # too rather than leave it serving.  (Linux only; elsewhere it is left.)
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _free_port(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def _listening(host, port, process, wait):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        with contextlib.suppress(OSError):
            socket.create_connection((host, port), timeout=0.5).close()
            return True
        time.sleep(0.05)
    return False
