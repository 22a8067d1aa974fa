"""A published site served by Debian's nginx, the report collector behind it.

``start(settings)`` checks the site, writes nginx's configuration for its
current release from nginx.conf.template and runs nginx in the foreground
on a prefix of its own (configuration, pid file, temporary folders), with
the collector (maker.collector) on another loopback port.  nginx gives the
reference server's answers and JSON errors (maker.server).

Run as root, nothing of the site's owner reaches the master: the release
is read by a child running as the workers' user (maker.sitereader) and
every value is checked again before it goes into the configuration, which
is root's; the workers and the collector never run as root; a site or
release others could change is refused, naming the path.  A watcher
thread loads a newly published release by itself (the publisher may not
be able to signal a root master) and says what it serves, or refused and
why, in the registry of running servers (maker.registry), which
``wait_until_served`` reads for publish.  README.md says more.
"""

import base64
import contextlib
import dataclasses
import grp
import ipaddress
import json
import os
import pathlib
import pwd
import re
import resource
import shutil
import signal
import socket
import stat
import string
import subprocess
import sys
import tempfile
import threading
import time

from . import apt, collector, index, registry, server
from .site import CURRENT, RELEASES, core_file, runtime_file, user_name

__all__ = ["NGINX", "WORKERS_USER", "Settings", "Release", "Nginx", "start",
           "wait_until_served", "nginx_conf", "conf_text", "workers_user",
           "check_site", "read_release"]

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


class _Conf(string.Template):
    """A piece of nginx configuration with @name fields: nginx's own
    variables are $name."""
    delimiter = "@"


_TEMPLATE = _Conf(pathlib.Path(__file__).with_name(
    "nginx.conf.template").read_text(encoding="utf-8"))

# The optional and repeated parts of the configuration; a part of more
# than one line is indented where it goes (_lines).
_USER = _Conf("user @name @group;")
_ACCESS_LOG = _Conf("""\
log_format orvik '@role $request_method $request_uri $status $body_bytes_sent ${request_time}s';
# Buffered rather than a write per request: at most a second late, and
# flushed when a worker ends.
access_log /dev/stderr orvik buffer=64k flush=1s;""")
_NO_ACCESS_LOG = "access_log off;"
_TRUSTED = _Conf("set_real_ip_from @network;")
_REAL_IP_HEADER = _Conf("real_ip_header @header;")
_RATE_ZONE = _Conf(
    "limit_req_zone $binary_remote_addr zone=@zone:10m rate=@{rate}r/m;")
_RATE_LIMIT = _Conf("limit_req zone=@zone@burst;")
_CLIENT_ZONE = _Conf("""\
limit_conn_zone $binary_remote_addr zone=orvik_clients:10m;
limit_conn_status 429;""")
_CLIENT_LIMIT = _Conf("limit_conn orvik_clients @count;")
_ERROR_LOCATION = _Conf("location = /.error/@status { internal; @refusal }")
_MAP = _Conf("""\
map @source @variable {
    default "";
    @entries
}""")

_TEMP_FOLDERS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
_HSTS = "add_header Strict-Transport-Security \"%s\" always;" % server.HSTS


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
    records: str = ""               # the registry's folder, when given
    workers: str = "auto"
    access_log: bool = True
    nginx: str = NGINX

    def check(self):
        if self.role not in ("main", "backup"):
            raise ValueError("role must be main or backup")
        if not os.path.lexists(os.path.join(self.site, CURRENT)):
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
                % (path, user_name(st.st_uid), real, user_name(owner)))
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
    site = os.path.dirname(os.path.dirname(release.root))
    repository = os.path.join(site, apt.APT)
    files = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 65536)
    fields = {
        "site": site, "release": release.id, "workers": s.workers,
        "pid": q(os.path.join(prefix, "nginx.pid")),
        "user": _user(user),
        "files": files, "connections": max(min(16384, files // 2), 64),
        "body_timeout": s.body_timeout,
        "symlinks_from": q("from=" + site),
        **{temp + "_temp": q(os.path.join(prefix, temp))
           for temp in _TEMP_FOLDERS},
        "access_log": _lines(4, [_ACCESS_LOG.substitute(role=s.role)])
        if s.access_log else _NO_ACCESS_LOG,
        "real_ip": _real_ip(s),
        "download_zone": _optional(
            s.downloads_per_minute, _RATE_ZONE, zone="orvik_downloads",
            rate=s.downloads_per_minute),
        "report_zone": _optional(
            s.reports_per_minute, _RATE_ZONE, zone="orvik_reports",
            rate=s.reports_per_minute),
        "client_zone": _lines(4, [
            _optional(s.connections_per_client, _CLIENT_ZONE)]),
        "maps": _maps(release),
        "listen": "[%s]:%d" % (s.host, port) if ":" in s.host else
                  "%s:%d" % (s.host, port),
        "cert": q(os.path.abspath(s.cert)),
        "cert_key": q(os.path.abspath(s.key)),
        "ciphers": server.TLS12_CIPHERS,
        "client_limit": _optional(s.connections_per_client, _CLIENT_LIMIT,
                                  count=s.connections_per_client),
        "hsts": _HSTS,
        "error_pages": _error_pages(8),
        "only_get": _only("GET"), "only_post": _only("POST"),
        "role": s.role,
        "root": q(release.root),
        "no_core": _refuse(404, server.CODE_MISSING,
                           "no release for platform"),
        "no_query": _refuse(400, server.CODE_OTHER, "give platform and part"),
        "no_part": _refuse(404, server.CODE_MISSING, "no such runtime part"),
        "download_limit": _optional(
            s.downloads_per_minute, _RATE_LIMIT, zone="orvik_downloads",
            burst=_burst(s.download_burst)),
        "runtime_error_pages": _error_pages(
            12, {429: "/.error/429-downloads"}),
        "chunked": _refuse(411, server.CODE_OTHER, "send a Content-Length"),
        "report_rate_limit": _optional(
            s.reports_per_minute, _RATE_LIMIT, zone="orvik_reports",
            burst=_burst(s.report_burst)),
        "report_error_pages": _error_pages(12, {429: "/.error/429-reports"}),
        "report_limit": s.report_limit, "body_buffer": BODY_BUFFER,
        "collector": collector,
        "collector_timeout": s.report_deadline + 5,
        # The by-hash location maps its whole path below the site.
        "apt_root": q(site),
        "apt_dists": q(os.path.join(repository, "dists/")),
        "apt_pool": q(os.path.join(repository, "pool/")),
        "apt_keyring": q(os.path.join(repository, apt.KEYRING)),
        "keyring": apt.KEYRING,
        "no_endpoint": _refuse(404, server.CODE_OTHER, "no such endpoint"),
        # nginx's own 494 (headers too large) goes out as HTTP's 431.
        "error_locations": _lines(8, [_ERROR_LOCATION.substitute(
            status=status, refusal=_refuse(
                431 if status == 494 else status, server.CODE_OTHER, reason))
            for status, reason in _ERRORS.items()]),
        "too_many_downloads": _refuse(429, server.CODE_LIMIT,
                                      "too many downloads"),
        "too_many_reports": _refuse(429, server.CODE_OTHER,
                                    "too many reports"),
    }
    text = _TEMPLATE.substitute(fields)
    # An optional part left out leaves a blank line behind.
    return "".join(line for line in text.splitlines(True) if line.strip())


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
        if self.process is not None:
            collector.end_process(self.process, STOP_WAIT)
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
                self.record = registry.Record(self.site, s.host, port,
                                              s.records)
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


def wait_until_served(site, ident, wait, records=""):
    """Wait until every `maker nginx` running for *site* (root's and this
    user's, whose registry is *records* when given) serves release
    *ident*; how many do.  RuntimeError for one that refused it or did not
    take it within *wait* seconds."""
    return registry.wait_for(os.path.realpath(site), ident, wait, records)



def _checked(found, site):
    """A Release from what the reader printed, every value checked again:
    it was read from files the site's owner may change."""
    ident = found.get("id")
    if not isinstance(ident, str) or not _RELEASE_ID.match(ident):
        raise ValueError("the current release of %s has no release ID"
                         % site)
    root = os.path.join(site, RELEASES, ident)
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
    cores = sorted(release.cores)
    parts = [(platform, part) for platform in sorted(release.runtime)
             for part in sorted(release.runtime[platform])]
    maps = [
        ("$http_x_platform", "$orvik_core",
         {platform: core_file(platform) for platform in cores}),
        ("$http_x_platform", "$orvik_manifest",
         {platform: release.cores[platform][0] for platform in cores}),
        ("$http_x_platform", "$orvik_signature",
         {platform: release.cores[platform][1] for platform in cores}),
        ('"$arg_platform/$arg_part"', "$orvik_runtime",
         {platform + "/" + part: runtime_file(platform, part)
          for platform, part in parts}),
    ]
    return _lines(4, [_MAP.substitute(
        source=source, variable=variable, entries=_lines(4, [
            "%s %s;" % (_exactly(key), conf_text(value))
            for key, value in entries.items()]))
        for source, variable, entries in maps])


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
    return _lines(indent, ["error_page %d %s;" % (status, uri)
                           for status, uri in sorted(pages.items())])


def _lines(indent, lines):
    """*lines* (each one or more) as one field of the configuration that
    stands at *indent*: every line after the first gets that indent too."""
    return "\n".join(lines).replace("\n", "\n" + " " * indent)


def _optional(wanted, fragment, **fields):
    """*fragment* filled in with *fields* when *wanted*, else nothing."""
    return fragment.substitute(fields) if wanted else ""


def _user(user):
    # Only a root master changes its workers' user.
    if os.geteuid() != 0:
        return ""
    return _USER.substitute(name=conf_text(user.pw_name), group=conf_text(
        grp.getgrgid(user.pw_gid).gr_name))


def _real_ip(settings):
    """The client's address from the trusted fronts' header, if any."""
    if not settings.client_header:
        return ""
    return _lines(4, [_TRUSTED.substitute(
        network=ipaddress.ip_network(net, strict=False))
        for net in settings.trusted] + [
        _REAL_IP_HEADER.substitute(header=settings.client_header)])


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
        return os.readlink(os.path.join(site, CURRENT))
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
