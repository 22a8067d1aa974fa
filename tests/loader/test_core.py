"""Fetching the core and proving it before anything of it is used."""

import base64
import hashlib
import json

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey)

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
