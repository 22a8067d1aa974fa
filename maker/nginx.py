"""A published site served by Debian's nginx, the report collector behind it.

``start(settings)`` checks the site (maker.sitecheck), writes nginx's
configuration for its current release (maker.nginxconf) and runs nginx in
the foreground on a prefix of its own (configuration, pid file, temporary
folders), with the collector (maker.collector) on another loopback port.
nginx gives the reference server's answers and JSON errors (maker.server).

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

import dataclasses
import grp
import ipaddress
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import collector, index, nginxconf, registry
from .processes import end_process, end_with_parent, free_port, listening, log
from .refusal import Refusal, refused_as_given
from .site import CURRENT
from .sitecheck import check_site, read_release, workers_user

__all__ = ["NGINX", "Settings", "Nginx", "start", "wait_until_served",
           "nginx_conf"]

NGINX = "/usr/sbin/nginx"
START_WAIT = 10.0    # seconds for nginx to listen
STOP_WAIT = 10.0     # seconds for nginx to end before it is killed
RELOAD_WAIT = 10.0   # seconds for nginx to start workers for a release
WATCH_EVERY = 0.2    # seconds between two looks at the site's current link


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
            raise Refusal("role must be main or backup")
        if not os.path.lexists(os.path.join(self.site, CURRENT)):
            raise Refusal("%s holds no published release: run `publish` "
                          "first" % self.site)
        for name in ("downloads_per_minute", "download_burst",
                     "reports_per_minute", "report_burst", "report_limit",
                     "report_log_limit", "connections_per_client"):
            if getattr(self, name) < 0:
                raise Refusal("%s cannot be negative" % name)
        for name in ("report_deadline", "body_timeout"):
            value = getattr(self, name)
            if not isinstance(value, int) or value < 1:
                raise Refusal("%s must be a whole number of seconds from "
                              "1" % name)
        if self.client_header and not self.trusted:
            raise Refusal("a client header needs the trusted addresses "
                          "that may send it")
        if self.client_header and not all(
                c.isalnum() or c == "-" for c in self.client_header):
            raise Refusal("bad header name: %r" % self.client_header)
        for net in self.trusted:
            with refused_as_given():
                ipaddress.ip_network(net, strict=False)
        if self.collector:
            host, sep, port = self.collector.rpartition(":")
            if not (sep and port.isdigit() and 0 < int(port) < 65536 and
                    host and all(c.isalnum() or c in ".-[]:" for c in host)):
                raise Refusal("give the collector as HOST:PORT: %r"
                              % self.collector)
        if not (self.workers == "auto" or str(self.workers).isdigit()):
            raise Refusal("workers must be a number or auto")
        if self.user and os.geteuid() != 0:
            raise Refusal("only root chooses the workers' user: they run "
                          "as the invoking user")
        return self


def nginx_conf(settings, prefix, port, collector, release, user=None):
    """The configuration text for *settings*: nginx's own files under
    *prefix*, listening on *port*, /report passed to *collector*
    (host:port), serving *release* (a checked Release); workers as *user*
    (a password entry) when this process is root."""
    files = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 65536)
    workers = None
    # Only a root master changes its workers' user.
    if os.geteuid() == 0:
        workers = (user.pw_name, grp.getgrgid(user.pw_gid).gr_name)
    return nginxconf.configuration(settings, prefix, port, collector,
                                   release, files, workers)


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
        not the link changed; its ID.  Refusal for a release that fails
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
            end_process(self.process, STOP_WAIT)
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
            port = s.port or free_port(s.host)
            self._write_conf(port, self.release)
            # nginx's log goes through a pipe that is copied to this
            # process's standard error: nginx opens "/dev/stderr" anew,
            # which a file of another user's or one opened without
            # appending would not survive.
            self.process = subprocess.Popen(
                [s.nginx, "-p", self.prefix, "-c", self.conf, "-e", "stderr"],
                stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                preexec_fn=end_with_parent)
            self.copier = threading.Thread(
                target=_copy, args=(self.process.stderr,), daemon=True,
                name="orvik-nginx-log")
            self.copier.start()
            if listening(s.host, port, self.process, START_WAIT):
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
                log("maker nginx: still serving release %s: %s"
                    % (self.release.id, exc))

    def _rebuild(self, force):
        with self._lock:
            seen = _current(self.site)
            if not force and seen == self._seen:
                return self.release.id
            self._seen = seen
            try:
                if check_site(self.site) != (self.site, self.owner):
                    raise Refusal("%s is no longer the folder this server "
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
