"""Fixtures for the maker's tests: keys, a signed demo release, servers on
127.0.0.1 with ephemeral ports, and an HTTPS client that trusts exactly the
test certificate."""

import contextlib
import http.client
import itertools
import os
import shutil
import socket
import ssl
import tempfile
import time

import pytest

from maker import index, keys, nginx, release, server

REPO = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))

CORE = os.path.join(REPO, "maker", "core")
PLATFORM = index.default_platform()
# The runtime endpoint for this machine's platform, up to its part.
RUNTIME = "/runtime?platform=" + PLATFORM
TIMEOUT = 10


def start_reference(made_keys, **settings):
    """The reference server with these settings and the test certificate."""
    return server.start(server.Settings(**settings), made_keys["cert"],
                        made_keys["cert_key"])


def start_nginx(made_keys, **settings):
    """nginx with these settings and the test certificate."""
    return nginx.start(nginx.Settings(cert=made_keys["cert"],
                                      key=made_keys["cert_key"], **settings))


@contextlib.contextmanager
def _stopped_at_the_end(start):
    """Gives start(**settings) as a function that keeps what it starts;
    all are stopped when the block ends.  *start* also gets how many were
    started before, for folders of their own."""
    started = []

    def begin(**settings):
        running = start(len(started), **settings)
        started.append(running)
        return running

    try:
        yield begin
    finally:
        for running in started:
            running.stop()


@pytest.fixture(scope="session")
def made_keys(tmp_path_factory):
    return keys.make_keys(str(tmp_path_factory.mktemp("keys")))


@pytest.fixture(scope="session")
def published(tmp_path_factory, made_keys):
    """A release folder with the demo core signed for PLATFORM and a
    stand-in runtime part per name."""
    folder = str(tmp_path_factory.mktemp("release"))
    entry = release.release_core(CORE, made_keys["release_key"], folder,
                                 PLATFORM, "1.0.0")
    # A second platform, so that choosing by X-Platform is seen.
    release.release_core(CORE, made_keys["release_key"], folder, "mac",
                         "1.0.0")
    # The python stand-in is large enough that a client can leave halfway.
    parts = (("python", b"PK-python" * 500000), ("libs", b"PK-libs"))
    for part, data in parts:
        name = "runtime-%s-%s-test.zip" % (PLATFORM, part)
        index.add_to_release(folder, index.RUNTIME, [PLATFORM, part],
                             {"file": name, "size": len(data)}, {name: data})
    return {"folder": folder, "core": entry}


@pytest.fixture
def serve(tmp_path, made_keys, published):
    """serve(**settings) starts a server and returns it; all are stopped at
    the end of the test.  Each gets its own state folder under tmp_path."""
    def start(count, **changes):
        changes.setdefault("role", "main")
        changes.setdefault("release", published["folder"])
        changes.setdefault("state", str(tmp_path / ("state-%d" % count)))
        return start_reference(made_keys, **changes)

    with _stopped_at_the_end(start) as begin:
        yield begin


@pytest.fixture(scope="session")
def tls(made_keys):
    """A client context that trusts only the test certificate and checks
    the host name against it (its IP address entry)."""
    return ssl.create_default_context(cafile=made_keys["cert"])


@pytest.fixture
def fetch(tls):
    """fetch(server, path, method="GET", body=None, headers=None,
    source=None) -> (status, headers, body)."""
    def request(srv, path, method="GET", body=None, headers=None, source=None):
        conn = http.client.HTTPSConnection(
            "127.0.0.1", srv.port, context=tls, timeout=TIMEOUT,
            source_address=(source, 0) if source else None)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.headers, reply.read()
        finally:
            conn.close()
    return request



@pytest.fixture(scope="session")
def open_folder():
    """open_folder(name) -> the path of a new folder (not made yet) below
    one that everyone may enter: nginx's workers, run as www-data when the
    tests run as root, cannot enter pytest's own folders (mode 0700)."""
    top = tempfile.mkdtemp(prefix="orvik-test-sites-")
    os.chmod(top, 0o755)
    count = itertools.count()
    yield lambda name="site": os.path.join(top, "%s-%d" % (name, next(count)))
    shutil.rmtree(top, ignore_errors=True)


@pytest.fixture(scope="session")
def site(open_folder, published):
    """The published release folder laid out as a site."""
    from maker import publish
    folder = open_folder("site")
    publish.publish_site(published["folder"], folder)
    return folder


@pytest.fixture
def serve_nginx(tmp_path, made_keys, site):
    """serve_nginx(**settings) starts nginx for a site (the published one
    unless given) and returns it; all are stopped at the end of the test."""
    def start(count, **changes):
        changes.setdefault("site", site)
        changes.setdefault("state", str(tmp_path / ("nginx-%d" % count)))
        changes.setdefault("workers", "1")
        return start_nginx(made_keys, **changes)

    with _stopped_at_the_end(start) as begin:
        yield begin


class SlowReport:
    """A report whose body comes a byte at a time; its connection."""

    def __init__(self, port, source="127.0.0.1", headers=None, length=1000):
        tls = ssl.create_default_context()
        tls.check_hostname, tls.verify_mode = False, ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                       source_address=(source, 0))
        self.conn = tls.wrap_socket(raw)
        head = "".join("%s: %s\r\n" % item for item in (headers or {}).items())
        self.conn.sendall(("POST /report HTTP/1.1\r\nHost: test\r\n"
                           "Content-Type: application/json\r\n%s"
                           "Content-Length: %d\r\n\r\n{" % (head, length))
                          .encode())

    def trickle(self, every, limit):
        """Send a byte every *every* seconds until the server answers or
        closes, at most *limit* seconds; (seconds, what came back)."""
        start = time.monotonic()
        reply = b""
        self.conn.settimeout(every)
        while time.monotonic() - start < limit:
            try:
                data = self.conn.recv(65536)
                if not data:
                    break
                reply += data
            except socket.timeout:
                try:
                    self.conn.sendall(b" ")
                except OSError:
                    break
            except OSError:
                break
        return time.monotonic() - start, reply

    def answer(self, wait):
        """The status the server answered with within *wait* seconds, or
        None while it still reads the body."""
        self.conn.settimeout(wait)
        try:
            data = self.conn.recv(65536)
        except socket.timeout:
            return None
        return int(data.split(b" ", 2)[1]) if data else 0

    def close(self):
        self.conn.close()
