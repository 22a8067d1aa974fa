"""Fetching the core and proving it before anything of it is used."""

import base64
import hashlib
import json
import os
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey)

import loader_module
import net_doubles
from core_runs import clean_env

ARCHIVE = b"\x1f\x8b pretend this is the core archive" * 10


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


@pytest.fixture(scope="module")
def release_key():
    return Ed25519PrivateKey.generate()


def manifest(**changes):
    fields = {"platform": "mac", "size": len(ARCHIVE),
              "sha256": hashlib.sha256(ARCHIVE).hexdigest()}
    fields.update(changes)
    return json.dumps(fields).encode()


def b64(data):
    return base64.b64encode(data).decode()


def reply(key, signed, sent=None, signature=None):
    """Headers of a /core reply: *signed* signed by *key*, *sent* (default
    *signed*) in X-Manifest."""
    sent = signed if sent is None else sent
    headers = {"Content-Type": "application/gzip", "X-Manifest": b64(sent)}
    signature = key.sign(signed) if signature is None else signature
    if signature is not False:
        headers["X-Signature"] = signature if isinstance(signature, str) \
            else b64(signature)
    return headers


def serve(fresh, tls, servers, headers, body=ARCHIVE, status=200, **config):
    server = servers.scripted(answers={"/core": (status, headers, body)})
    fresh.CONFIG.clear()
    fresh.CONFIG.update({"server": server.url(), "cert": tls["server_text"],
                         "platform": "mac"}, **config)
    return server


def test_a_published_release_is_fetched_and_proved(fresh, tls, servers,
                                                   tmp_path):
    from maker import keys, release
    made = keys.make_keys(str(tmp_path / "keys"))
    core = tmp_path / "core"
    core.mkdir()
    (core / "orvik_hub.py").write_text("def main(window, loader):\n"
                                       "    return 0\n")
    entry = release.release_core(str(core), made["release_key"],
                                 str(tmp_path / "release"), "mac")
    main = servers.maker("main", release=str(tmp_path / "release"))
    fresh.CONFIG.update(server=main.url, cert=tls["server_text"],
                        platform="mac", release_key=made["public"])
    archive = fresh.fetch_core()
    # The maker's manifest carries a version and a date besides the three.
    assert hashlib.sha256(archive).hexdigest() == entry["sha256"]
    assert len(archive) == entry["size"]


def test_extra_manifest_members_are_ignored(fresh, tls, servers,
                                            release_key):
    signed = manifest(version="1.2", notes=["x"], size=len(ARCHIVE))
    serve(fresh, tls, servers, reply(release_key, signed),
          release_key=b64(raw_public(release_key)))
    assert fresh.fetch_core() == ARCHIVE


OTHER_KEY = Ed25519PrivateKey.generate()
TAMPERED = {
    "no signature": dict(signature=False),
    "signature not base64": dict(signature="!!" + "A" * 86),
    "signature of another key": dict(signature=OTHER_KEY.sign(manifest())),
    "manifest not base64": dict(headers={"X-Manifest": "not*base64"}),
    "manifest changed after signing": dict(sent=manifest(size=1)),
    "platform win": dict(signed=manifest(platform="win")),
    "upper-case digest": dict(signed=manifest(
        sha256=hashlib.sha256(ARCHIVE).hexdigest().upper())),
    "size as text": dict(signed=manifest(size=str(len(ARCHIVE)))),
    "manifest a JSON array": dict(signed=b'["mac", 1]'),
    "manifest a bare string": dict(signed=b'"mac"'),
    "manifest not JSON": dict(signed=b"platform=mac"),
    "no release key": dict(config={"release_key": ""}),
    "short release key": dict(config={"release_key": b64(b"k" * 31)}),
    "release key not base64": dict(config={"release_key": "#" * 44}),
    "no platform configured": dict(config={"platform": None},
                                   signed=manifest(platform=None)),
    "body cut short": dict(body=ARCHIVE[:-1], signed=manifest(
        size=len(ARCHIVE) - 1)),
    # Serials are whole numbers up to 2^63-1, as the maker signs them.
    "serial over 2^63-1": dict(signed=manifest(serial=2 ** 63)),
    "serial below 0": dict(signed=manifest(serial=-1)),
    "serial as text": dict(signed=manifest(serial="5")),
    "serial true": dict(signed=manifest(serial=True)),
}


@pytest.mark.parametrize("case", list(TAMPERED), ids=list(TAMPERED))
def test_a_reply_that_does_not_prove_itself_is_130(fresh, tls, servers,
                                                    release_key, case):
    spec = TAMPERED[case]
    signed = spec.get("signed", manifest())
    headers = reply(release_key, signed, spec.get("sent"),
                    spec.get("signature"))
    headers.update(spec.get("headers", {}))
    config = {"release_key": b64(raw_public(release_key))}
    config.update(spec.get("config", {}))
    serve(fresh, tls, servers, headers, body=spec.get("body", ARCHIVE),
          **config)
    for name in [k for k, v in fresh.CONFIG.items() if v is None]:
        del fresh.CONFIG[name]      # None here stands for a missing key
    with pytest.raises(fresh.Refused) as refused:
        fresh.fetch_core()
    assert refused.value.code == "130"


def test_size_one_off_fails_before_hashing(fresh, tls, servers, release_key,
                                           monkeypatch):
    serve(fresh, tls, servers,
          reply(release_key, manifest(size=len(ARCHIVE) + 1)),
          release_key=b64(raw_public(release_key)))
    hashed = []

    class Spy:
        @staticmethod
        def sha256(data):
            hashed.append(len(data))
            return hashlib.sha256(data)

    monkeypatch.setattr(fresh, "hashlib", Spy)
    with pytest.raises(fresh.Refused, match="^130$"):
        fresh.fetch_core()
    assert hashed == []


@pytest.mark.parametrize("status, body, code", [
    (429, b'{"code": "124"}', "124"),
    (404, b'{"code": "125", "error": "no release"}', "125"),
])
def test_a_refusal_passes_through_unchanged(fresh, tls, servers, release_key,
                                            status, body, code):
    serve(fresh, tls, servers, {"Content-Type": "application/json"}, body,
          status, release_key=b64(raw_public(release_key)))
    with pytest.raises(fresh.Refused) as refused:
        fresh.fetch_core()
    assert refused.value.code == code


# The body of /core is read only once its head proves it, and never past
# its signed size.  The server of these tests sends a body without end
# (600 MB where it announces a length), and notes how far it got before
# the loader closed the connection under it.

BIG = 600 * 1000 * 1000
# What the system's buffers on both ends take before a write fails, with
# room to spare: far below the 600 MB the answer goes on for.
BUFFERED = 64 * 1000 * 1000


def endless_core(fresh, tls, servers, release_key, headers, **kw):
    body = net_doubles.endless(headers, **kw)
    server = servers.scripted(otherwise=body)
    fresh.CONFIG.clear()
    fresh.CONFIG.update(server=server.url(), cert=tls["server_text"],
                        platform="mac",
                        release_key=b64(raw_public(release_key)))
    return body


def read_bodies(fresh, monkeypatch):
    """The length of every body the loader finished reading."""
    seen, real = [], fresh._exchange

    def exchange(*args, **kwargs):
        status, data, headers = real(*args, **kwargs)
        seen.append(len(data))
        return status, data, headers

    monkeypatch.setattr(fresh, "_exchange", exchange)
    return seen


def refused_at_once(fresh, body):
    """fetch_core's refusal; asserts that the server saw the connection
    closed under its writes, early."""
    began = time.monotonic()
    with pytest.raises(fresh.Refused) as refused:
        fresh.fetch_core()
    took = time.monotonic() - began
    deadline = time.monotonic() + 10
    while not body.seen and time.monotonic() < deadline:
        time.sleep(0.02)
    (sent, cut), = body.seen
    assert cut is not None, "the server wrote %d bytes unhindered" % sent
    assert sent < BUFFERED and took < 5, (sent, took)
    return refused.value


@pytest.mark.parametrize("signature", ["none", "another key's", "flipped"])
def test_a_bad_signature_is_refused_before_the_body_is_read(
        fresh, tls, servers, release_key, monkeypatch, signature):
    signed = manifest(size=BIG)
    headers = reply(release_key, signed, signature={
        "none": False, "another key's": OTHER_KEY.sign(signed),
        "flipped": bytes([release_key.sign(signed)[0] ^ 1])
        + release_key.sign(signed)[1:]}[signature])
    body = endless_core(fresh, tls, servers, release_key, headers,
                        announce=BIG)
    bodies = read_bodies(fresh, monkeypatch)
    assert refused_at_once(fresh, body).code == "130"
    assert bodies == []     # refused on the head: no body was read


def test_a_length_over_the_signed_size_is_refused_at_once(
        fresh, tls, servers, release_key, monkeypatch):
    headers = reply(release_key, manifest())
    body = endless_core(fresh, tls, servers, release_key, headers,
                        announce=BIG)
    bodies = read_bodies(fresh, monkeypatch)
    refused = refused_at_once(fresh, body)
    assert refused.code == "130"
    assert refused.reason == "a body of %d bytes announced, %d signed" % (
        BIG, len(ARCHIVE))
    assert bodies == []


@pytest.mark.parametrize("chunked", [False, True], ids=["until closed",
                                                        "chunked"])
def test_an_unbounded_body_ends_at_the_signed_size(
        fresh, tls, servers, release_key, monkeypatch, chunked):
    size = 3 * 1000 * 1000
    headers = reply(release_key, manifest(size=size))
    body = endless_core(fresh, tls, servers, release_key, headers,
                        chunked=chunked)
    bodies = read_bodies(fresh, monkeypatch)
    assert refused_at_once(fresh, body).code == "130"
    # One byte past the signed size shows the body to be too long.
    assert bodies == [size + 1]


def test_a_refusals_body_is_read_only_in_part(fresh, tls, servers,
                                              release_key, monkeypatch):
    body = net_doubles.endless({"Content-Type": "application/json"})
    # A refusal's body begins as the server's own: the rest never comes.
    server = servers.scripted(otherwise=lambda handler: (
        handler.wfile.write(b"HTTP/1.1 503 Busy\r\nConnection: close\r\n\r\n"
                            b'{"code": "118", "pad": "'),
        body(handler)))
    fresh.CONFIG.update(server=server.url(), cert=tls["server_text"],
                        platform="mac")
    bodies = read_bodies(fresh, monkeypatch)
    with pytest.raises(fresh.Refused) as refused:
        fresh.fetch_core()
    assert refused.value.code == "199"      # cut short, so no JSON
    assert bodies == [fresh._REFUSAL_MOST]


# In a child: the loader with everything a fetch loads already loaded,
# its peak memory reset, then a fetch of each 600 MB answer in turn.
# Prints, for each, how far its peak rose over the size it had just
# before (kB), and that size.
MEMORY_CHILD = r'''
import json, sys
%s
given = json.loads(sys.stdin.read())
L.system_proxy = lambda: None
L.CONFIG.update(cert=given["cert"], platform="mac", release_key=given["key"])
L.CONFIG["server"] = given["servers"]["warm"]
try:
    L.fetch_core()      # loads TLS, the key's library and the rest
except L.Refused:
    pass

def status(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])

out = {}
for case, url in sorted(given["servers"].items()):
    if case == "warm":
        continue
    L.CONFIG["server"] = url
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")        # the peak starts again from the size now
    idle = status("VmRSS")
    try:
        L.fetch_core()
        code = "body"
    except L.Refused as refused:
        code = refused.code
    out[case] = {"code": code, "idle": idle, "rise": status("VmHWM") - idle}
print(json.dumps(out))
'''

MEMORY_CASES = {
    # case: (signed size, endless() settings)
    "unsigned, 600 MB announced": (None, dict(announce=BIG)),
    "signed 2 MB, 600 MB announced": (2000000, dict(announce=BIG)),
    "signed 2 MB, 600 MB without a length": (2000000, dict(size=BIG)),
    "signed 2 MB, 600 MB in chunks": (2000000, dict(size=BIG, chunked=True)),
}


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"),
                    reason="no /proc/self/clear_refs to reset the peak")
def test_peak_memory_on_a_600_mb_answer_stays_near_the_signed_size(
        app_python, tls, servers, release_key):
    urls = {}
    for case, (size, settings) in list(MEMORY_CASES.items()) + [
            ("warm", (0, dict(announce=BIG)))]:
        headers = (reply(release_key, manifest(size=size)) if size is not None
                   else {"X-Manifest": b64(manifest(size=BIG))})
        urls[case] = servers.scripted(
            otherwise=net_doubles.endless(headers, **settings)).url()
    given = {"servers": urls, "cert": tls["server_text"],
             "key": b64(raw_public(release_key))}
    done = subprocess.run(
        [app_python, "-I", "-c",
         MEMORY_CHILD % loader_module.import_lines("L")],
        input=json.dumps(given).encode(), capture_output=True, timeout=120,
        env=clean_env())
    assert done.returncode == 0, done.stderr.decode()
    seen = json.loads(done.stdout.decode().splitlines()[-1])
    for case, (size, _) in MEMORY_CASES.items():
        assert seen[case]["code"] == "130", (case, seen[case])
        # A few MB of buffers over the signed size; with room to spare,
        # and still a tenth of the answer's 600 MB.
        assert seen[case]["rise"] * 1024 < (size or 0) + 24e6, (case, seen)
