"""The maker's site served by nginx, with the report collector behind it.

``start(settings)`` checks a published site (``maker publish``), writes an
nginx configuration for its current release and runs Debian's nginx in
the foreground on a prefix of its own: configuration, pid file, temporary
folders and error log all live in a temporary folder that only this
process may write, nothing under /var or /run.  nginx serves the same
answers as the reference server (maker.server):

    GET /runtime?platform=P&part=N   the part's ZIP; 124 over the limit
    GET /core  (header X-Platform)   the archive with X-Manifest and
                                     X-Signature, from one release
    GET /ping                        200 and {"ok": true, "role": ...}
    GET /cdn-cgi/trace               200 and a short text
    POST /report                     passed to the collector

and every error as the same JSON object ``{"code": ..., "error": ...}``:
125 for no such release or part, 124 for too many downloads, 199 for the
rest.

Run as root, nginx's master must not be handed to whoever owns the site:

- nothing nginx reads comes from a file another user can change.  The
  release's maps are built here from the release's own data, read by a
  child running as the workers' user (maker.sitereader) and every value
  checked again (platform and part words, base64 header values, the
  release's path); the configuration goes into the prefix, which belongs
  to root (0711: the workers reach their temporary folders in it).
- the workers never run as root: as Debian's ``www-data`` unless another
  user is given, or as the invoking user when that is not root.  The
  collector runs as that user too, in a process of its own
  (maker.collector).
- a site that user cannot read is refused, naming the folder; so is a
  site whose folders, or any folder above it, another user than its
  owner and root may write (a sticky folder such as /tmp is fine above a
  folder of the owner's or root's), and a release holding a link, a pipe,
  another user's file or one that others may write.  nginx itself
  follows no link below the site (``disable_symlinks``).

A new release reaches a running nginx without a signal from its
publisher, who may not be root: a watcher thread reads the site's
``current`` link every WATCH_EVERY seconds, and when it changed (or on
``reload()``, which SIGHUP to `maker nginx` calls) checks the release it
names, rewrites the configuration and reloads nginx; a release that fails
the checks is not loaded, and the one being served stays.  What each
server serves, and what it refused and why, is kept in the registry of
running servers (maker.registry), a folder of root's or of the invoking
user's, never the site: publish waits on it.

The download limit is nginx's request limiting: a rate per minute with a
burst, kept in shared memory per server (a reload keeps it, a restart
forgets it), where the reference server counts per clock hour on disk.
Requests at once per client are limited too (``connections_per_client``).
The client is the connection's peer, or, behind a CDN, the address that a
trusted header carries when the request comes from one of the trusted
addresses.

A report's body is passed on as it comes (no buffering in nginx, a small
buffer per connection), and the collector ends one that is not complete
within ``report_deadline`` seconds: nginx's ``client_body_timeout`` bounds
each read only, and a body trickled a byte at a time would otherwise last
a week.  TLS follows the intermediate profile (TLS 1.2 with AEAD suites,
and TLS 1.3), and every answer carries ``Strict-Transport-Security`` and
no version.
"""

import base64
import contextlib
import dataclasses
import grp
import ipaddress
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

from . import apt, collector, index, publish, registry, server

__all__ = ["NGINX", "WORKERS_USER", "Settings", "Release", "Nginx", "start",
           "nginx_conf", "conf_text", "workers_user", "check_site",
           "read_release"]

NGINX = "/usr/sbin/nginx"
WORKERS_USER = "www-data"   # the workers' user when run as root
START_WAIT = 10.0    # seconds for nginx to listen
STOP_WAIT = 10.0     # seconds for nginx to end before it is killed
RELOAD_WAIT = 10.0   # seconds for nginx to start workers for a release
WATCH_EVERY = 0.2    # seconds between two looks at the site's current link
READ_WAIT = 30.0     # seconds for reading a release as the workers' user
READER_PYTHON = "/usr/bin/python3"
BODY_BUFFER = 2048   # bytes nginx holds of a report body per connection

_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "sitereader.py")
_RELEASE_ID = re.compile(r"[0-9a-f]{20}\Z")
_BASE64 = re.compile(r"[A-Za-z0-9+/]{4,8192}={0,2}\Z")
# Characters that cannot stand in an nginx configuration's quoted text (a
# "$" would be read as a variable); text with them is refused.
_CONF_UNSAFE = set('"\\$;{}\'\n\r\0')

# The error answers nginx gives itself (its own refusals, limits and
# faults), with the status they keep.
_ERRORS = {
    400: "bad request",
    403: "forbidden",
    404: "no such endpoint",
    405: "method not allowed",
    408: "request timed out",
    411: "send a Content-Length",
    413: "report too large",
    414: "request line too long",
    429: "too many requests at once",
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
    report_deadline: int = 10       # seconds for a whole report body
    body_timeout: int = 15          # seconds between two reads of a body
    connections_per_client: int = 64  # requests at once; 0: no limit
    client_header: str = ""         # e.g. CF-Connecting-IP
    trusted: tuple = ()             # addresses or networks that may set it
    collector: str = ""             # host:port of a collector run elsewhere
    user: str = ""                  # the workers' user, when run as root
    workers: str = "auto"
    access_log: bool = True
    nginx: str = NGINX

    def check(self):
        if self.role not in ("main", "backup"):
            raise ValueError("role must be main or backup")
        if not os.path.lexists(os.path.join(self.site, publish.CURRENT)):
            raise ValueError("%s holds no published release: run `publish` "
                             "first" % self.site)
        for name in ("downloads_per_minute", "download_burst",
                     "reports_per_minute", "report_burst", "report_limit",
                     "report_log_limit", "connections_per_client"):
            if getattr(self, name) < 0:
                raise ValueError("%s cannot be negative" % name)
        for name in ("report_deadline", "body_timeout"):
            value = getattr(self, name)
            if not isinstance(value, int) or value < 1:
                raise ValueError("%s must be a whole number of seconds from "
                                 "1" % name)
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
        if self.user and os.geteuid() != 0:
            raise ValueError("only root chooses the workers' user: they run "
                             "as the invoking user")
        return self


@dataclasses.dataclass
class Release:
    """One release of a site, as checked: its ID, its folder (a real path
    below the site), {platform: (X-Manifest, X-Signature)} and
    {platform: [part, ...]}."""
    id: str
    root: str
    cores: dict
    runtime: dict


def conf_text(text):
    """*text* as a quoted nginx configuration string; ValueError when it
    holds a character that the configuration would read otherwise."""
    if not isinstance(text, str) or _CONF_UNSAFE & set(text):
        raise ValueError("cannot be written into an nginx configuration: %r"
                         % (text,))
    return '"%s"' % text


def workers_user(name=""):
    """The password entry of the user nginx's workers (and the collector)
    run as: *name* or www-data when this process is root, never root
    itself; otherwise this process's own user."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.geteuid())
    name = name or WORKERS_USER
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        raise ValueError("no user %r for nginx's workers: give one with "
                         "--user" % name)
    if entry.pw_uid == 0 or entry.pw_gid == 0:
        raise ValueError("nginx's workers never run as root or its group: "
                         "give another user than %r" % name)
    return entry


def check_site(site):
    """The real path of *site* and the uid of its owner, once every folder
    from / down to it has passed: owned by root or that owner, and
    writable by nobody else, but for a sticky folder (such as /tmp) just
    above a folder of the owner's or root's.  ValueError naming the
    folder at fault."""
    real = os.path.realpath(site)
    try:
        st = os.stat(real)
    except OSError as exc:
        raise ValueError("%s: %s" % (site, os.strerror(exc.errno)))
    if not stat.S_ISDIR(st.st_mode):
        raise ValueError("%s is not a folder" % site)
    conf_text(real)
    owner = st.st_uid
    chain = ["/"] + ["/" + "/".join(real.split("/")[1:i + 1])
                     for i in range(1, real.count("/") + 1)]
    chain = [c for i, c in enumerate(chain) if c not in chain[:i]]
    for i, path in enumerate(chain):
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            raise ValueError("%s changed while it was checked" % path)
        if st.st_uid not in (0, owner):
            raise ValueError(
                "%s belongs to %s, who could replace the site %s: only its "
                "owner (%s) and root may own the folders above it"
                % (path, publish.user_name(st.st_uid), real, publish.user_name(owner)))
        if st.st_mode & 0o022:
            below = chain[i + 1] if i + 1 < len(chain) else None
            if below and st.st_mode & stat.S_ISVTX and \
                    os.lstat(below).st_uid in (0, owner):
                continue
            raise ValueError(
                "%s is writable by others than its owner and root (mode %o)"
                ": refused, since they could change what is served"
                % (path, stat.S_IMODE(st.st_mode)))
    return real, owner


def read_release(site, owner, user):
    """The current release of *site* (a real path, as check_site gives),
    read by a child running as *user* (a password entry; as this process
    when it is not root) and checked value by value.  ValueError for a
    release that cannot be served as it is, naming the path."""
    with open(_READER, "rb") as f:
        source = f.read()
    extra = {}
    if os.geteuid() == 0:
        extra = {"user": user.pw_uid, "group": user.pw_gid,
                 "extra_groups": []}
    # This interpreter may lie where that user cannot go (under root's
    # home): Debian's is the one to fall back on.
    why = "no interpreter"
    for python in dict.fromkeys((sys.executable, READER_PYTHON)):
        try:
            done = subprocess.run(
                [python, "-I", "-", site, str(owner), user.pw_name],
                input=source, capture_output=True, timeout=READ_WAIT,
                cwd="/", env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"},
                **extra)
        except OSError as exc:
            why = "%s: %s" % (python, exc)
            continue
        try:
            found = json.loads(done.stdout.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            found = None
        if not done.returncode and isinstance(found, dict):
            break
        why = done.stderr.decode("utf-8", "replace").strip()[-500:]
    else:
        raise RuntimeError("reading the release of %s as %s failed: %s"
                           % (site, user.pw_name, why))
    if "error" in found:
        raise ValueError(str(found["error"]))
    return _checked(found, site)


def nginx_conf(settings, prefix, port, collector, release, user=None):
    """The configuration text for *settings*: nginx's own files under
    *prefix*, listening on *port*, /report passed to *collector*
    (host:port), serving *release* (a checked Release); workers as *user*
    (a password entry) when this process is root."""
    q = conf_text
    s = settings
    listen = "[%s]:%d" % (s.host, port) if ":" in s.host else \
        "%s:%d" % (s.host, port)
    site = os.path.dirname(os.path.dirname(release.root))
    out = []
    w = out.append
    w("# Written by `python3 -m maker nginx` for %s, release %s; made anew "
      "for every release." % (site, release.id))
    w("daemon off;")
    w("master_process on;")
    w("worker_processes %s;" % s.workers)
    w("pid %s;" % q(os.path.join(prefix, "nginx.pid")))
    w("error_log stderr warn;")
    if os.geteuid() == 0:
        w("user %s %s;" % (q(user.pw_name),
                            q(grp.getgrgid(user.pw_gid).gr_name)))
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
    w("    client_body_timeout %ds;" % s.body_timeout)
    w("    send_timeout 60s;")
    w("    reset_timedout_connection on;")
    # No link below the site is followed, whoever made it; links above it
    # (the site named through one) still work.
    w("    disable_symlinks on %s;" % q("from=" + site))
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
    if s.connections_per_client:
        w("    limit_conn_zone $binary_remote_addr zone=orvik_clients:10m;")
        w("    limit_conn_status 429;")
    w(_maps(release))
    w("    server {")
    # A thousand clients connecting at once overflow the default queue of
    # 511, and a dropped connection waits a second before it tries again.
    w("        listen %s ssl backlog=4096;" % listen)
    w("        ssl_certificate %s;" % q(os.path.abspath(s.cert)))
    w("        ssl_certificate_key %s;" % q(os.path.abspath(s.key)))
    # The intermediate profile: TLS 1.2 with forward-secret AEAD suites
    # only, and TLS 1.3 (all AEAD); the client's order, since every suite
    # offered is strong.
    w("        ssl_protocols TLSv1.2 TLSv1.3;")
    w("        ssl_ciphers %s;" % server.TLS12_CIPHERS)
    w("        ssl_prefer_server_ciphers off;")
    w("        ssl_ecdh_curve X25519:prime256v1:secp384r1;")
    w("        ssl_session_cache shared:orvik_tls:10m;")
    w("        ssl_session_timeout 1d;")
    w("        ssl_session_tickets off;")
    if s.connections_per_client:
        w("        limit_conn orvik_clients %d;" % s.connections_per_client)
    w("        %s" % _HSTS)
    w(_error_pages(8))
    w("        location = /ping {")
    w("            %s" % _only("GET"))
    w("            add_header Cache-Control no-store;")
    w("            %s" % _HSTS)
    w("            return 200 '{\"ok\": true, \"role\": \"%s\"}\\n';" % s.role)
    w("        }")
    w("        location = /core {")
    w("            %s" % _only("GET"))
    w("            if ($orvik_core = \"\") { %s }" % _refuse(
        404, server.CODE_MISSING, "no release for platform"))
    w("            types { application/gzip gz; }")
    w("            root %s;" % q(release.root))
    # The headers and the body come from the same release: the maps and
    # the root are read from the one configuration this worker loaded.
    w("            etag off;")
    w("            if_modified_since off;")
    w("            add_header X-Manifest $orvik_manifest;")
    w("            add_header X-Signature $orvik_signature;")
    w("            add_header Vary X-Platform;")
    w("            add_header Cache-Control \"public, max-age=60\";")
    w("            %s" % _HSTS)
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
    w("            root %s;" % q(release.root))
    w("            etag off;")
    w("            add_header Cache-Control \"public, max-age=60\";")
    w("            %s" % _HSTS)
    w("            try_files /$orvik_runtime =500;")
    w("        }")
    w("        location = /report {")
    w("            %s" % _only("POST"))
    # A chunked body would be buffered whole by nginx, out of the
    # collector's reach, whatever the buffering setting says: refused, as
    # the reference server refuses it.
    w("            if ($http_transfer_encoding != \"\") { %s }" % _refuse(
        411, server.CODE_OTHER, "send a Content-Length"))
    if s.reports_per_minute:
        w("            limit_req zone=orvik_reports%s;"
          % _burst(s.report_burst))
    w(_error_pages(12, {429: "/.error/429-reports"}))
    w("            client_max_body_size %d;" % s.report_limit)
    # The body goes to the collector as it comes, through a small buffer:
    # the collector times the whole body and ends it at its deadline.
    w("            client_body_buffer_size %d;" % BODY_BUFFER)
    w("            proxy_request_buffering off;")
    w("            proxy_pass http://%s;" % collector)
    w("            proxy_set_header Host $host;")
    w("            proxy_set_header X-Real-IP $remote_addr;")
    w("            proxy_connect_timeout 5s;")
    w("            proxy_send_timeout %ds;" % (s.report_deadline + 5))
    w("            proxy_read_timeout %ds;" % (s.report_deadline + 5))
    # An answer given before the body ended closes the connection rather
    # than reading the rest of a trickle.
    w("            lingering_close off;")
    w("            add_header Cache-Control no-store always;")
    w("            %s" % _HSTS)
    w("        }")
    w("        location = /cdn-cgi/trace {")
    w("            %s" % _only("GET"))
    w("            default_type \"text/plain; charset=utf-8\";")
    w("            add_header Cache-Control no-store;")
    w("            %s" % _HSTS)
    w("            return 200 \"ip=$remote_addr\\nts=$msec\\n"
      "http=$server_protocol\\ntls=$ssl_protocol\\n\";")
    w("        }")
    # The host's apt repository (maker apt), beside the releases: its
    # signed lists change with each package and are kept a minute at
    # most; a package in the pool never changes. No listings.
    repository = os.path.join(site, apt.APT)
    for where, what, cache in (("/apt/dists/", "dists/", "public, max-age=60, must-revalidate"),
                               ("/apt/pool/", "pool/", "public, max-age=31536000, immutable"),
                               ("= /apt/" + apt.KEYRING, apt.KEYRING, "public, max-age=3600")):
        w("        location %s {" % where)
        w("            %s" % _only("GET"))
        w("            types { }")
        w("            default_type application/octet-stream;")
        w("            alias %s;" % q(os.path.join(repository, what)))
        w("            add_header Cache-Control \"%s\";" % cache)
        w("            %s" % _HSTS)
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
        self.user = workers_user(settings.user)
        self.site, self.owner = check_site(settings.site)
        self.release = read_release(self.site, self.owner, self.user)
        self._seen = _current(self.site)
        self.prefix = tempfile.mkdtemp(prefix="orvik-nginx-")
        # The workers reach their temporary folders in it, and nothing
        # else: the configuration is root's alone.
        os.chmod(self.prefix, 0o711 if os.geteuid() == 0 else 0o700)
        self.conf = os.path.join(self.prefix, "nginx.conf")
        self.collector = None
        self.process = self.copier = self.watcher = self.record = None
        self.port = 0
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._stopping = threading.Event()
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

    def reload(self):
        """Check the site's current release and load it now, whether or
        not the link changed; its ID.  ValueError for a release that fails
        the checks, RuntimeError for one nginx did not take: the release
        served until then stays."""
        return self._rebuild(True)

    def reload_soon(self):
        """reload() on the watcher's thread (safe in a signal handler)."""
        self._wake.set()

    def wait(self):
        """Wait until nginx ends; its exit status."""
        return self.process.wait()

    def stop(self):
        """Stop the watcher, nginx (bounded), the collector, and remove the
        prefix and the record."""
        self._stopping.set()
        self._wake.set()
        if self.watcher is not None:
            self.watcher.join(STOP_WAIT)
        if self.record is not None:
            self.record.remove()
            self.record = None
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
            self.collector = collector.start(
                s.state, self.user.pw_uid, self.user.pw_gid, s.report_limit,
                s.report_log_limit, s.report_deadline)
        # A free port is found by binding to port 0; another program could
        # take it before nginx does, so a failed start on a chosen port is
        # tried again on another.
        for attempt in range(3):
            port = s.port or _free_port(s.host)
            self._write_conf(port, self.release)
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
                self.record = registry.Record(self.site, s.host, port)
                self.record.update(serving=self.release.id)
                self.watcher = threading.Thread(
                    target=self._watch, daemon=True, name="orvik-nginx-watch")
                self.watcher.start()
                return
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait(STOP_WAIT)
            self.copier.join(STOP_WAIT)
            if s.port:
                break
        raise RuntimeError("nginx did not start on %s (its messages are "
                           "above)" % s.host)

    def _write_conf(self, port, release):
        text = nginx_conf(self.settings, self.prefix, port,
                          self.collector_address, release, self.user)
        index.write_file(self.prefix, "nginx.conf", text.encode("utf-8"),
                         0o600)

    def _watch(self):
        while not self._stopping.is_set():
            woken = self._wake.wait(WATCH_EVERY)
            self._wake.clear()
            if self._stopping.is_set():
                return
            try:
                self._rebuild(woken)
            except (ValueError, RuntimeError, OSError,
                    subprocess.SubprocessError) as exc:
                _log("maker nginx: still serving release %s: %s"
                     % (self.release.id, exc))

    def _rebuild(self, force):
        with self._lock:
            seen = _current(self.site)
            if not force and seen == self._seen:
                return self.release.id
            self._seen = seen
            try:
                if check_site(self.site) != (self.site, self.owner):
                    raise ValueError("%s is no longer the folder this server "
                                     "was started for" % self.site)
                release = read_release(self.site, self.owner, self.user)
                if release.id != self.release.id or force:
                    self._load(release)
            except (ValueError, RuntimeError, OSError,
                    subprocess.SubprocessError) as exc:
                if self.record is not None:
                    self.record.update(refused={
                        "id": os.path.basename(seen or ""), "why": str(exc)})
                raise
            self.release = release
            self.record.update(serving=release.id, refused=None)
            return release.id

    def _load(self, release):
        """Write the configuration for *release* and reload nginx; return
        once new workers serve it and the old ones take no more
        requests."""
        self._write_conf(self.port, release)
        before = _children(self.process.pid)
        self.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + RELOAD_WAIT
        while not _took_release(self.process.pid, before):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("nginx did not start workers for release "
                                   "%s within %.0f s; its log says why"
                                   % (release.id, RELOAD_WAIT))
            time.sleep(0.02)


def start(settings):
    """Start nginx for *settings*; returns the running Nginx (also a
    context manager), listening once this returns."""
    return Nginx(settings)


_HSTS = "add_header Strict-Transport-Security \"%s\" always;" % server.HSTS


def _checked(found, site):
    """A Release from what the reader printed, every value checked again:
    it was read from files the site's owner may change."""
    ident = found.get("id")
    if not isinstance(ident, str) or not _RELEASE_ID.match(ident):
        raise ValueError("the current release of %s has no release ID"
                         % site)
    root = os.path.join(site, publish.RELEASES, ident)
    if found.get("release") != root:
        raise ValueError("the current release of %s is not below it" % site)
    conf_text(root)
    cores, runtime = {}, {}
    for platform, values in _items(found.get("core")):
        index.check_platform(platform)
        if not (isinstance(values, list) and len(values) == 2 and
                all(isinstance(v, str) and _BASE64.match(v)
                    for v in values)):
            raise ValueError("%s: the header values of %s are not base64"
                             % (root, platform))
        manifest = json.loads(base64.b64decode(values[0], validate=True))
        signature = base64.b64decode(values[1], validate=True)
        if not (isinstance(manifest, dict) and
                manifest.get("platform") == platform and
                len(signature) == 64):
            raise ValueError("%s: the manifest or the signature of %s is "
                             "damaged" % (root, platform))
        cores[platform] = tuple(values)
    for platform, parts in _items(found.get("runtime")):
        index.check_platform(platform)
        if not isinstance(parts, list):
            raise ValueError("%s: bad runtime parts" % root)
        runtime[platform] = [index.check_platform(p) for p in parts]
    if not cores and not runtime:
        raise ValueError("%s holds nothing to serve" % root)
    return Release(ident, root, cores, runtime)


def _items(node):
    if not isinstance(node, dict):
        raise ValueError("the release's reader gave no table")
    return sorted(node.items())


def _maps(release):
    """Maps from the request (X-Platform; the platform and part of the
    query) to the release's files and header values.  A request that
    matches nothing maps to empty text."""
    lines = ["    map $http_x_platform $orvik_core {", "        default \"\";"]
    for platform in sorted(release.cores):
        lines.append("        %s %s;" % (_exactly(platform),
                                         conf_text("core/%s.tar.gz"
                                                   % platform)))
    lines.append("    }")
    for variable, member in (("$orvik_manifest", 0), ("$orvik_signature", 1)):
        lines.append("    map $http_x_platform %s {" % variable)
        lines.append("        default \"\";")
        for platform in sorted(release.cores):
            lines.append("        %s %s;" % (
                _exactly(platform), conf_text(release.cores[platform][member])))
        lines.append("    }")
    lines.append('    map "$arg_platform/$arg_part" $orvik_runtime {')
    lines.append("        default \"\";")
    for platform in sorted(release.runtime):
        for part in sorted(release.runtime[platform]):
            lines.append("        %s %s;" % (
                _exactly(platform + "/" + part),
                conf_text("runtime/%s/%s.zip" % (platform, part))))
    lines.append("    }")
    return "\n".join(lines)


def _exactly(word):
    # A map's plain keys ignore case; the reference server's lookup does
    # not, so match as a case-sensitive expression of the whole value.
    # Platform and part words hold no character special to it.
    conf_text(word)
    return '"~^%s$"' % word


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
    # A block with headers of its own inherits none, so HSTS is repeated.
    return "add_header Cache-Control no-store always; %s return %d " \
           "'{\"code\": \"%s\", \"error\": \"%s\"}\\n';" % (
               _HSTS, status, code, reason)


def _current(site):
    """Where the site's current link points, or None."""
    try:
        return os.readlink(os.path.join(site, publish.CURRENT))
    except OSError:
        return None


def _took_release(pid, before):
    """True once the master runs new workers and every worker it had before
    has stopped taking connections: from then on each new request is
    served from the new configuration.  (Old workers may still finish the
    requests they have; they retitle themselves as they begin to.)"""
    now = _children(pid)
    if not now - before:
        return False
    for old in now & before:
        try:
            with open("/proc/%d/cmdline" % old, "rb") as f:
                if b"shutting down" not in f.read():
                    return False
        except OSError:
            pass  # gone in the meantime
    return True


def _children(pid):
    """The pids of *pid*'s child processes (its workers)."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat_ = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces: the ppid follows it.
        fields = stat_[stat_.rfind(b")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid).encode():
            found.add(int(entry))
    return found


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


def _log(line):
    with contextlib.suppress(OSError, ValueError):
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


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
