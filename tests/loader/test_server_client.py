"""The server client: main and backup, routes, lookups and TLS."""

import hashlib
import ipaddress
import json
import os
import socket
import time
import urllib.parse

import pytest

import net_doubles
from loader_module import run_child
from net_doubles import closed_port

PING = "/ping"
DOWN_PAGE = (530, {"Content-Type": "text/html"}, b"<html>530</html>")


def json_answer(status, body):
    return (status, {"Content-Type": "application/json"}, body)


def configure(loader, tls, main, backup=None, **config):
    loader.CONFIG.clear()
    loader.CONFIG.update({"server": main, "cert": tls["server_text"],
                          "platform": "mac"}, **config)
    loader.BACKUP = {main: backup, backup: main} if backup else {}


def role(body):
    return json.loads(body)["role"]


def test_default_settings_never_leave_this_machine(loader):
    hosts = [urllib.parse.urlsplit(u).hostname
             for u in loader.SERVER_NAMES + (loader.INTERNET_CHECK,)]
    assert all(h.endswith(".test") for h in hosts)
    assert all(ipaddress.ip_address(a).is_loopback
               for a in loader.CLOUDFLARE_V4)
    main, backup = loader.SERVER_NAMES
    assert (main, backup) == ("https://api.orvik.test",
                              "https://backup.orvik.test")
    assert loader.BACKUP == {main: backup, backup: main}
    assert all(loader._ours(h) for h in hosts[:2])
    assert not loader._ours("orvik.test.example") and loader._ours("orvik.test")


def test_trust_roots_are_the_six_published_ones(loader):
    data = bytes.fromhex(loader.TRUST_ROOTS_HEX)
    digests = []
    while data:
        assert data[0] == 0x30 and data[1] == 0x82   # DER SEQUENCE, long
        end = 4 + int.from_bytes(data[2:4], "big")
        digests.append(hashlib.sha256(data[:end]).hexdigest()[:16])
        data = data[end:]
    assert digests == ["96bcec06264976f3", "69729b8e15a86efc",
                       "d947432abde7b7fa", "8d25cd97229dbf70",
                       "34d8a73ee208d9bc", "349dfa4058c5e263"]


# The outcomes of call(), each from real servers on loopback.

def test_main_answers_and_clears_the_preference(fresh, tls, servers):
    main, backup = servers.maker("main"), servers.scripted()
    configure(fresh, tls, main.url, backup.url("localhost"))
    fresh.PREFER.update(url=backup.url("localhost"), until=time.time() - 1)
    body, headers = fresh.call(PING)
    assert role(body) == "main" and headers["Content-Type"]
    assert fresh.PREFER == {"url": "", "until": 0.0}
    assert backup.requests == [] and fresh.REACHED["at"] > 0


def test_backup_answers_while_main_is_away_then_is_preferred(fresh, tls,
                                                             servers):
    main = servers.scripted(answers={PING: DOWN_PAGE})
    backup = servers.maker("backup")
    configure(fresh, tls, main.url(), backup.url.replace("127.0.0.1", "localhost"))
    assert role(fresh.call(PING)[0]) == "backup"
    assert fresh.PREFER["url"] == backup.url.replace("127.0.0.1", "localhost")
    assert 590 < fresh.PREFER["until"] - time.time() <= 600
    assert role(fresh.call(PING)[0]) == "backup"
    assert len(main.requests) == 1      # the second went to the backup first
    fresh.PREFER["until"] = time.time() - 1     # expired: main first again
    fresh.call(PING)
    assert len(main.requests) == 2


@pytest.mark.parametrize("main_up", [True, False], ids=["main-up", "main-away"])
def test_preferred_backup_refusing(fresh, tls, servers, main_up):
    main = servers.maker("main", down=not main_up)
    backup = servers.maker("backup", fail_status=503, fail_code="125")
    backup_url = backup.url.replace("127.0.0.1", "localhost")
    configure(fresh, tls, main.url, backup_url)
    fresh.PREFER.update(url=backup_url, until=time.time() + 600)
    if main_up:
        assert role(fresh.call(PING)[0]) == "main"
        assert fresh.PREFER["url"] == ""
    else:
        with pytest.raises(fresh.Refused) as refused:
            fresh.call(PING)
        assert refused.value.code == "125" and str(refused.value) == "125"


def test_main_refusing_is_final(fresh, tls, servers):
    main = servers.maker("main", fail_status=429, fail_code="124")
    backup = servers.scripted()
    configure(fresh, tls, main.url, backup.url("localhost"))
    with pytest.raises(fresh.Refused, match="^124$"):
        fresh.call(PING)
    assert backup.requests == []


@pytest.mark.parametrize("answer, code, reached", [
    (DOWN_PAGE, "131", False),
    ((502, {}, b"  \n<html>bad gateway</html>"), "131", False),
    (json_answer(503, b'{"code": "124"}'), "124", True),
    (json_answer(503, b' {"code": 124}'), "124", True),
    (json_answer(500, b'{"error": "x"}'), "199", True),
    ((404, {}, b""), "199", True),
    (json_answer(404, b'["124"]'), "199", True),
    (json_answer(400, b'{"code": 0}'), "199", True),
    (json_answer(400, b'{"code": ""}'), "199", True),
    ((400, {}, b"\xff\xfe not json"), "199", True),
])
def test_error_answers(fresh, tls, servers, answer, code, reached):
    main = servers.scripted(answers={PING: answer})
    configure(fresh, tls, main.url(), servers.scripted(
        answers={PING: DOWN_PAGE}).url("localhost"))
    with pytest.raises(fresh.Refused) as refused:
        fresh.call(PING)
    assert refused.value.code == code
    assert (fresh.REACHED["at"] > 0) is reached


def test_redirects_are_answers_not_followed(fresh, tls, servers):
    main = servers.scripted(answers={PING: (302, {"Location": "/else"},
                                            b"moved")})
    configure(fresh, tls, main.url())
    body, headers = fresh.call(PING)
    assert body == b"moved" and headers["location"] == "/else"
    assert [r[1] for r in main.requests] == [PING]


def test_request_headers_and_post_body(fresh, tls, servers):
    main = servers.scripted(answers={"/report?x=1": json_answer(200, b"{}")})
    configure(fresh, tls, main.url())
    fresh.call("/report?x=1", body=b'{"a": 1}',
               headers={"Content-Type": "application/json"})
    fresh.CONFIG["platform"] = "linux"
    fresh.call("/report?x=1", headers={"x-platform": "other"})
    del fresh.CONFIG["platform"]
    fresh.call("/report?x=1")
    (m1, p1, h1, b1), (m2, _, h2, b2), (_, _, h3, _) = main.requests
    assert (m1, p1, b1, h1["x-platform"], h1["content-type"]) == (
        "POST", "/report?x=1", b'{"a": 1}', "mac", "application/json")
    assert (m2, b2, h2["x-platform"]) == ("GET", b"", "other")
    assert h3["x-platform"] == "mac"


@pytest.mark.parametrize("cert, pinned, works", [
    ("server.pem", "server_text", True),    # exactly the configured one
    ("server.pem", "chain_text", True),     # the first of a full chain
    ("sibling.pem", "chain_text", False),   # another leaf of that chain's CA
    ("server.pem", "ca_text", False),       # only its issuer is configured
    ("rogue.pem", "server_text", False),    # another certificate
    ("server.pem", None, False),            # no certificate configured
])
def test_main_server_by_address_trusts_only_its_certificate(
        fresh, tls, servers, cert, pinned, works):
    main = servers.maker("main", cert=cert, key=cert.replace(".pem", ".key"))
    # Named "localhost" in its certificate, asked as 127.0.0.1: the name
    # is not what is checked.
    configure(fresh, tls, main.url, cert=tls[pinned] if pinned else "")
    if works:
        assert role(fresh.call(PING)[0]) == "main"
    else:
        with pytest.raises(fresh.Refused, match="^131$"):
            fresh.call(PING)


# Shortened limits for the core's requests: at least 4000 bytes in every
# 0.5 s window once the headers are in, 4 s for the whole attempt.
BOUNDS = {"_BODY_WINDOW": 0.5, "_BODY_LEAST": 4000, "_ATTEMPT_MOST": 4.0}


@pytest.mark.parametrize("size, step, every, headers_too, ends_after", [
    (20000, 500, 0.1, False, 0.5),      # 5000 B/s, below the rate
    (20000, 1, 0.5, True, 4.0),         # headers trickle: the whole bound
    (200000, 2000, 0.1, False, 4.0),    # above the rate, but too long
    (40000, 2000, 0.1, False, None),    # slow but steady: completes
])
def test_an_attempt_at_the_core_keeps_moving_or_ends(
        fresh, tls, servers, size, step, every, headers_too, ends_after):
    for name, value in BOUNDS.items():
        setattr(fresh, name, value)
    body = os.urandom(size)
    slow = net_doubles.Scripted(tls["server.pem"], tls["server.key"],
                                otherwise=net_doubles.trickling(
                                    body, step, every, headers_too))
    try:
        configure(fresh, tls, slow.url())
        began = time.monotonic()
        if ends_after is None:
            assert fresh.call("/core", timeout=fresh._CORE_WAIT)[0] == body
        else:
            with pytest.raises(fresh.Refused, match="^131$"):
                fresh.call("/core", timeout=fresh._CORE_WAIT)
            took = time.monotonic() - began
            assert ends_after - 0.2 < took < ends_after + 1.5, took
    finally:
        slow.stop()


def test_named_servers_get_the_standard_check(fresh, tls, servers):
    rogue = servers.scripted(cert="rogue.pem", key="rogue.key",
                             answers={PING: json_answer(200, b"{}")})
    good = servers.scripted(answers={PING: json_answer(200, b"{}")})
    configure(fresh, tls, "https://127.0.0.1:%d" % closed_port())
    assert fresh.call(PING, server=good.url("localhost"))[0] == b"{}"
    with pytest.raises(fresh.Refused, match="^131$"):
        fresh.call(PING, server=rogue.url("localhost"))


# Where the system's trust store is looked for, in this order.
BUNDLES = ["/etc/ssl/certs/ca-certificates.crt",
           "/etc/pki/tls/certs/ca-bundle.crt",
           "/etc/ssl/ca-bundle.pem",
           "/etc/pki/tls/cacert.pem",
           "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
           "/etc/ssl/cert.pem"]


@pytest.mark.parametrize("env, present, chosen", [
    # The environment's places come first, wherever they exist.
    ({"SSL_CERT_FILE": "/my/ca.pem"}, ["/my/ca.pem"] + BUNDLES,
     ("/my/ca.pem", None)),
    ({"SSL_CERT_DIR": "/my/certs"}, ["/my/certs"] + BUNDLES,
     (None, "/my/certs")),
    ({"SSL_CERT_FILE": "/my/ca.pem", "SSL_CERT_DIR": "/my/certs"},
     ["/my/ca.pem", "/my/certs"], ("/my/ca.pem", "/my/certs")),
    ({"SSL_CERT_FILE": "/gone.pem", "SSL_CERT_DIR": "/my/certs"},
     ["/my/certs"] + BUNDLES, (None, "/my/certs")),
    # Set but naming nothing, or empty: as if unset.
    ({"SSL_CERT_FILE": "/gone.pem", "SSL_CERT_DIR": "/gone"}, BUNDLES[3:],
     (BUNDLES[3], None)),
    ({"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}, [""] + BUNDLES[1:],
     (BUNDLES[1], None)),
    ({}, [], (None, None)),
] + [
    # Each place wins over every later one.
    ({}, BUNDLES[i:], (BUNDLES[i], None)) for i in range(len(BUNDLES))
])
def test_system_trust_store_location(loader, env, present, chosen):
    assert loader._system_store(env, present.__contains__) == chosen


STORE = """
import os
loader.CONFIG.update(platform="mac")
loader.BACKUP = {}
out = []
for env, bundles in json.loads(%r):
    os.environ.update(env)
    loader._CA_BUNDLES = bundles
    loader._domain_context()    # never raises, whatever the places hold
    try:
        out.append(loader.call("/ping", server=%r)[0].decode())
    except loader.Refused as exc:
        out.append(exc.code)
print(json.dumps(out))
"""


def test_named_server_trusted_through_the_system_store(python, tls, servers,
                                                      tmp_path):
    good = servers.scripted(answers={PING: json_answer(200, b'"up"')})
    nothing = str(tmp_path / "nothing")
    garbage = tmp_path / "garbage.pem"
    garbage.write_bytes(b"-----BEGIN CERTIFICATE-----\nnot one\n")
    # The TLS library's defaults find nothing, as the runtime's own do on
    # a system that keeps its store elsewhere.
    unset = {"SSL_CERT_FILE": nothing, "SSL_CERT_DIR": nothing}
    cases = [
        (unset, [nothing, tls["ca.pem"]], '"up"'),  # the first that exists
        (unset, [nothing], "131"),                  # no store at all
        (unset, [str(garbage), tls["ca.pem"]], "131"),  # the first is unusable
        (unset, [str(tmp_path)], "131"),            # a folder where a file was
        (dict(unset, SSL_CERT_FILE=tls["ca.pem"]), [nothing], '"up"'),
        (dict(unset, SSL_CERT_DIR=str(tmp_path)), [tls["ca.pem"]], "131"),
    ]
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy")}
    env.update(unset)
    found = run_child(python, STORE % (json.dumps([c[:2] for c in cases]),
                                       good.url("localhost")), env=env)
    assert found == [c[2] for c in cases]
    assert len(good.requests) == 2


def test_main_server_outside_backup_is_asked_alone(fresh, tls, servers):
    other = servers.scripted()
    configure(fresh, tls, "https://127.0.0.1:%d" % closed_port())
    fresh.BACKUP = {"https://elsewhere": other.url("localhost"),
                    other.url("localhost"): "https://elsewhere"}
    with pytest.raises(fresh.Refused, match="^131$"):
        fresh.call(PING)
    assert other.requests == []


# Routes.

def test_proxy_route_is_used_and_remembered(fresh, tls, servers):
    main = servers.scripted(answers={PING: json_answer(200, b"{}")})
    proxy = servers.proxy()
    configure(fresh, tls, main.url("localhost"))
    fresh.system_proxy = lambda: proxy.address
    real_resolve = fresh._resolve
    fresh._resolve = lambda host, port, wait=None: []   # straight is blocked
    assert fresh.call(PING)[0] == b"{}"
    assert fresh.ROUTE["via"] == proxy.address
    assert proxy.tunnels == ["localhost:%d" % main.port]
    assert main.server_names == ["localhost"]   # TLS end to end, by name
    fresh._resolve = real_resolve
    fresh.call(PING)
    assert len(proxy.tunnels) == 2              # the proxy first, again
    proxy.stop()
    fresh.call(PING)                            # then straight, remembered
    assert fresh.ROUTE["via"] is None and len(main.requests) == 3


def test_system_proxy_entries(python):
    cases = [
        ({"https_proxy": "127.0.0.1:3128"}, ["127.0.0.1", 3128]),
        ({"http_proxy": "proxy.example"}, ["proxy.example", 8080]),
        ({"https_proxy": "https://p.example:8443",
          "http_proxy": "http://q.example:1"}, ["p.example", 8443]),
        ({"http_proxy": "http://q.example"}, ["q.example", 8080]),
        ({"https_proxy": "socks5://s.example:1080"}, None),
        ({"https_proxy": "http://"}, None),
        ({}, None),
    ]
    script = (
        "import os\n"
        "cases = json.loads(sys.argv[1])\n"
        "out = []\n"
        "for env, _ in cases:\n"
        "    for k in list(os.environ):\n"
        "        if k.lower().endswith('_proxy'): del os.environ[k]\n"
        "    os.environ.update(env)\n"
        "    p = loader.system_proxy()\n"
        "    out.append(list(p) if p else None)\n"
        "print(json.dumps(out))\n")
    found = run_child(python, script.replace("sys.argv[1]",
                                             repr(json.dumps(cases))))
    assert found == [want for _, want in cases]


# Lookups and addresses.

LOOKUPS = """
import socket, ssl, threading, time
real = socket.getaddrinfo
asked = []
def fake(host, *args, **kw):
    asked.append(host)
    if host == "hang.example.com":
        time.sleep(30)
    if host.endswith((".test", ".example.com")):
        raise socket.gaierror(socket.EAI_NONAME, "not known")
    return real(host, *args, **kw)
socket.getaddrinfo = fake
t0 = time.monotonic()
hung = loader._resolve("hang.example.com", 443, wait=0.3)
unasked = loader._resolve("api.orvik.test", 443)
took = time.monotonic() - t0
loader.CONFIG.update(server="https://api.orvik.test:%d", platform="mac")
loader.BACKUP = {}
body = loader.call("/ping")[0].decode()
roots = len(loader._domain_context().get_ca_certs())
print(json.dumps([hung + unasked, took, body, roots, asked]))
"""


def test_lookups_are_bounded_and_our_names_fall_back(python, tls, servers,
                                                     tmp_path):
    # The fallback addresses are 127.0.0.2 and 127.0.0.3; only the
    # second listens.
    server = servers.scripted(host="127.0.0.3",
                              answers={"/ping": json_answer(200, b'"up"')})
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy")}
    env.update(SSL_CERT_FILE=tls["ca.pem"], SSL_CERT_DIR=str(tmp_path / "n"))
    hung, took, body, roots, asked = run_child(python, LOOKUPS % server.port,
                                               env=env)
    assert hung == [] and took < 3
    # Special-use names never reach the system's resolver.
    assert not [name for name in asked if name.endswith(".test")]
    assert body == '"up"'
    assert server.server_names == ["api.orvik.test"]
    assert roots == 7       # the test CA and the six extra roots


def test_ipv4_is_tried_first(fresh, tls, servers):
    try:
        silent6 = servers.silent("::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    server = servers.scripted(answers={PING: json_answer(200, b"{}")})
    fresh._resolve = lambda host, port, wait=None: [
        (socket.AF_INET6, ("::1", silent6.port, 0, 0)),
        (socket.AF_INET, ("127.0.0.1", port))]
    configure(fresh, tls, server.url("localhost"))
    assert fresh.call(PING)[0] == b"{}"
    assert not silent6.pending()


def test_straight_socket_errors(fresh):
    with pytest.raises(OSError, match="^nothing.example: no address$"):
        fresh._create_connection(("nothing.example", 443), 1)
    port = closed_port()
    with pytest.raises(ConnectionRefusedError):
        fresh._create_connection(("127.0.0.1", port), 1)
    # Our names end on the fallback addresses: here nothing listens.
    with pytest.raises(ConnectionRefusedError):
        fresh._create_connection(("api.orvik.test", port), 1)
