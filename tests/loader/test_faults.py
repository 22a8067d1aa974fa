"""Faults on the way to the maker's servers, each timed to what the user sees.

Every case starts a loader as the host starts it, puts one fault in its
way (all on loopback) and waits for the page that settles the first
attempt: the core's own page, or the retry page with its one line.  Each
case carries an upper bound on the seconds until that page, worked out
from the loader's time limits with room for a busy machine; the limits
are the loader's own unless the case says which it shortens.

With ORVIK_FAULT_LOG naming a file, each case appends one JSON line with
what it found (scripts/faults turns them into a table).
"""

import collections
import json
import os
import time

import pytest

import net_doubles
from core_runs import (App, LOOPBACK_ONLY, RUNNING_CORE as CORE, RUNNING_TEXT as CORE_TEXT, app_config,
                       clean_env, release, source)
from net_doubles import closed_port

PYTHON = "/usr/bin/python3"


REAL = "real"

Fault = collections.namedtuple("Fault", "id name build outcome bound limits")

# What the proxies say: refusals of the tunnel, or a tunnel that then
# answers the start of TLS in plain HTTP.
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
CREDENTIALS = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
               b"Proxy-Authenticate: Basic realm=\"office\"\r\n"
               b"Content-Length: 0\r\n\r\n")
TUNNEL = b"HTTP/1.1 200 Connection established\r\n\r\n"
GARBAGE = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
           b"Content-Length: 22\r\n\r\n<html>Blocked.</html>\n")

# Once a fault is in the way, the loader's own limits decide the wait:
#   a refused connection or a refused certificate      at once
#   the TLS handshake (and a proxy's tunnel)           15 s
#   one name lookup; one address, straight             5 s each
#   one probe of the diagnosis                         6 s per wait
#   each read of the core                              300 s
#   a window of the core's body (at least 64 KiB)      60 s
#   a whole attempt at the core                        15 min
# Each bound below is the sum of those the case meets, plus 10 s for
# starting the interpreter, the quick steps and a loaded machine.


class Setup:
    """What one case puts on loopback: the main server's address, its
    backup's and the internet check's (if any), loader constants to
    change, environment to add, a name lookup table for the resolver
    double, and *proof*, a check on the loader's standard error and the
    doubles that the fault really was in the way."""

    def __init__(self, server, backup=None, internet=None, constants=None,
                 env=None, lookups=None, proof=None, via=""):
        self.server, self.backup, self.internet = server, backup, internet
        self.constants = constants or {}
        self.env = env or {}
        self.lookups = lookups
        self.proof = proof or (lambda err: True)
        self.via = via


class Net:
    """The doubles of one case; all of them stop when the case ends."""

    def __init__(self, servers, tls, interceptor, published):
        self.servers, self.tls, self.interceptor = servers, tls, interceptor
        self.folder = published[0]
        self.keep = servers.keep

    def maker(self, role="main", host="127.0.0.1", **settings):
        """The maker's server in *role*, serving the release; its port."""
        if role != "trace":
            settings.setdefault("release", self.folder)
        return self.servers.maker(role, host=host, **settings).port

    def trace(self):
        return at("localhost", self.maker("trace")) + "/cdn-cgi/trace"


def nowhere():
    return "https://127.0.0.1:%d" % closed_port()


def at(host, port):
    return "https://%s:%d" % (host, port)


def ours(port):
    """The address of a server on *port* by one of the maker's names."""
    return at("api.orvik.test", port)


def proxy_env(proxy):
    return {"https_proxy": "http://127.0.0.1:%d" % proxy.port}


# The cases.

def main_down(net):
    return Setup(nowhere(), internet=net.trace())


def both_down(net):
    return Setup(at("127.0.0.1", net.maker(down=True)),
                 backup=at("localhost", net.maker("backup", down=True)))


def backup_only(net):
    return Setup(nowhere(), backup=at("localhost", net.maker("backup")),
                 via="from the backup")


def proxy_only(net):
    # Straight, the maker's name is never looked up and its fallback
    # addresses refuse: only the tunnel gets through.
    port = net.maker()
    proxy = net.servers.proxy({"api.orvik.test": "127.0.0.1"})
    return Setup(ours(port), env=proxy_env(proxy), via="through the proxy",
                 proof=lambda err: proxy.tunnels[:1] == [
                     "api.orvik.test:%d" % port])


def refusing_proxy(reply, then=None):
    def build(net):
        proxy = net.keep(net_doubles.CannedProxy(reply, then))
        return Setup(ours(net.maker()), env=proxy_env(proxy),
                     proof=lambda err: any(
                         line.startswith("CONNECT api.orvik.test:")
                         for line in proxy.asked))
    return build


def silent(net):
    return Setup(net.servers.silent().url(), internet=net.trace())


def asked_for_the_core(server):
    return any(request[:2] == ("GET", "/core") for request in server.requests)


def signed(net, size):
    """The headers of a core reply signed with the release's key for a
    body of *size* bytes: the loader reads such a body."""
    import base64
    from maker import keys
    from maker import release as releasing
    key = keys.load_release_key(os.path.join(
        os.path.dirname(net.folder), "keys", keys.RELEASE_KEY))
    manifest = releasing.make_manifest(b"\0" * size, "mac", "1")
    return {"X-Manifest": base64.b64encode(manifest).decode(),
            "X-Signature": base64.b64encode(key.sign(manifest)).decode()}


def stalling(net):
    s = net.keep(net_doubles.Scripted(net.tls["server.pem"],
                                      net.tls["server.key"],
                                      otherwise=net_doubles.stalling(
                                          headers=signed(net, 1000000))))
    return Setup(s.url(), internet=net.trace(),
                 constants={"_CORE_WAIT": 3},
                 proof=lambda err: asked_for_the_core(s))


def trickling(net):
    # 500 bytes a second, far below the shortened floor of 4 KiB in 2 s.
    s = net.keep(net_doubles.Scripted(net.tls["server.pem"],
                                      net.tls["server.key"],
                                      otherwise=net_doubles.trickling(
                                          b"\0" * 1000000, 100, 0.2,
                                          headers=signed(net, 1000000))))
    return Setup(s.url(), internet=net.trace(),
                 constants={"_BODY_WINDOW": 2.0, "_BODY_LEAST": 4096},
                 proof=lambda err: asked_for_the_core(s))


def intercepted(cert, key):
    def build(net):
        paths = dict(net.tls, **net.interceptor)
        main, backup = (net.keep(net_doubles.Scripted(paths[cert],
                                                      paths[key]))
                        for _ in "ab")
        return Setup(main.url(), backup=backup.url("localhost"),
                     internet=net.trace())
    return build


def lookups_hang(net):
    # The fallback addresses are 127.0.0.2 and 127.0.0.3; the first serves.
    return Setup(ours(net.maker(host="127.0.0.2")),
                 lookups={"api.orvik.test": "hang"},
                 via="from a fallback address",
                 proof=lambda err: "lookup api.orvik.test" in err)


def ipv6_black_hole(then_ipv4):
    def build(net):
        try:
            hole = net.keep(net_doubles.BlackHole("::1"))
        except OSError:
            pytest.skip("no IPv6 loopback")
        if not hole.swallows():
            pytest.skip("this system answers a full accept queue")
        found = [["AF_INET6", "::1", hole.port]]
        if then_ipv4:
            port = net.maker()
            found.append(["AF_INET", "127.0.0.1", port])
            via = "over IPv4"
        else:
            port = net.maker(host="127.0.0.2")     # the first fallback
            via = "from a fallback address"
        return Setup(ours(port), lookups={"api.orvik.test": found}, via=via,
                     proof=lambda err: ("lookup api.orvik.test" in err
                                        and hole.swallows()))
    return build


CASES = [
    Fault("main-down",
          "main server down (nothing listens), no backup",
          main_down, "not_reached", 10, REAL),
    Fault("both-down",
          "main and backup down behind the network (530 pages)",
          both_down, "down", 10, REAL),
    Fault("backup-only",
          "backup only: main server down, backup answers",
          backup_only, "core", 10, REAL),
    Fault("proxy-only",
          "proxy only: no straight route, the system proxy tunnels",
          proxy_only, "core", 10, REAL),
    Fault("proxy-403",
          "proxy refusing CONNECT (403), no straight route",
          refusing_proxy(FORBIDDEN), "offline", 10, REAL),
    Fault("proxy-407",
          "proxy asking for credentials (407), no straight route",
          refusing_proxy(CREDENTIALS), "offline", 10, REAL),
    Fault("proxy-garbage",
          "proxy answering 200 to CONNECT, then plaintext",
          refusing_proxy(TUNNEL, GARBAGE), "offline", 10, REAL),
    # The handshake's 15 s, then the probe's 6 s.
    Fault("silent",
          "server accepts the connection and never answers",
          silent, "not_reached", 15 + 6 + 10, REAL),
    # One read of the core, then the probe's read of /ping, 6 s.
    Fault("stalled-body",
          "server sends headers, then the body stalls",
          stalling, "not_reached", 3 + 6 + 10,
          "core read wait 3 s (real: 300 s)"),
    # One window of the body, then the probe's read of /ping, 6 s.
    Fault("trickling-body",
          "server sends headers, then the body trickles",
          trickling, "not_reached", 2 + 6 + 10,
          "core body at least 4 KiB per 2 s (real: 64 KiB per 60 s)"),
    Fault("rogue-cert",
          "interception: a self-issued certificate for the right names",
          intercepted("rogue.pem", "rogue.key"), "in_the_way", 10, REAL),
    Fault("intercepting-ca",
          "interception: the right names, issued by another CA",
          intercepted("intercept.pem", "intercept.key"), "in_the_way", 10,
          REAL),
    # One lookup's wait, 5 s.
    Fault("lookups-hang",
          "name lookups hang (the maker's name)",
          lookups_hang, "core", 5 + 10, REAL),
    Fault("ipv6-hole-then-ipv4",
          "IPv6 address that black-holes, listed before a working IPv4",
          ipv6_black_hole(True), "core", 10, REAL),
    # One address's wait, 5 s.
    Fault("ipv6-hole-only",
          "IPv6 address that black-holes, the only one found",
          ipv6_black_hole(False), "core", 5 + 10, REAL),
]


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    return release(tmp_path_factory.mktemp("published"), CORE)


@pytest.fixture(scope="module")
def interceptor(tmp_path_factory):
    return net_doubles.make_interceptor(str(tmp_path_factory.mktemp("icpt")))


@pytest.mark.parametrize("fault", CASES, ids=[c.id for c in CASES])
def test_fault(fault, tmp_path, tls, servers, published, interceptor,
               loader):
    setup = fault.build(Net(servers, tls, interceptor, published))
    seconds, line, err = _run(setup, tmp_path, tls, published[1],
                              fault.bound + 15)
    proven = setup.proof(err)       # while the doubles still run
    outcome = _outcome(line, setup, loader)
    _record(fault, outcome, seconds)
    if fault.outcome == "core":
        assert line == CORE_TEXT, line
    else:
        assert line == "Error 131: " + loader.NET_WORDS[fault.outcome], line
    assert seconds <= fault.bound, (seconds, outcome)
    assert proven, err


def _run(setup, root, tls, key, within):
    # Start a loader, wait for the page that settles the first attempt,
    # close the window; return (seconds, the page's line, standard error).
    constants = dict(LOOPBACK_ONLY, **setup.constants)
    if setup.backup:
        constants["BACKUP"] = {setup.server: setup.backup,
                               setup.backup: setup.server}
    if setup.internet:
        constants["INTERNET_CHECK"] = setup.internet
    prelude = b""
    if setup.lookups is not None:
        # The resolver double answers for our names: let them reach it.
        constants["_NEVER_LOOKED_UP"] = ()
        prelude = net_doubles.resolver_prelude(setup.lookups)
    src = prelude + source(**constants)
    config = app_config(setup.server, tls, key)
    env = clean_env(SSL_CERT_FILE=tls["ca.pem"], **setup.env)
    began = time.monotonic()
    app = App(PYTHON, root, config, src=src, env=env)
    line, seconds = None, None
    try:
        deadline = began + within
        while line is None:
            got = app.page(max(deadline - time.monotonic(), 0.01))
            if got is None:
                break
            for item in got[1]:
                if item[0] == "error" or item[4] == CORE_TEXT:
                    line, seconds = item[4], time.monotonic() - began
    finally:
        status, err = app.close()
    assert line is not None, "nothing settled within %s s: %s" % (within,
                                                                   err)
    assert status == 0, err
    return seconds, line, err


def _outcome(line, setup, loader):
    if line == CORE_TEXT:
        return "core runs" + (", " + setup.via if setup.via else "")
    for kind, text in loader.NET_WORDS.items():
        if line == "Error 131: " + text:
            return "Error 131 (%s)" % kind
    return line


def _record(fault, outcome, seconds):
    path = os.environ.get("ORVIK_FAULT_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"fault": fault.name, "part": "loader",
                            "outcome": outcome, "seconds": round(seconds, 1),
                            "bound": fault.bound,
                            "limits": fault.limits}) + "\n")
