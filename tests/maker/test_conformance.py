"""What the host and the loader rely on, asked of both servers alike: the
reference server and nginx serving the same release as a published site.

Each server allows two runtime downloads per client before 429, and
reports of at most REPORT_LIMIT bytes.  Downloads come from addresses of
their own (127.0.0.N) so that tests do not share a client's allowance.
"""

import base64
import hashlib
import itertools
import json
import os
import socket
import ssl

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519

from conftest import PLATFORM, RUNTIME, TIMEOUT, start_nginx, start_reference
from maker import index, publish, server

REPORT_LIMIT = 1000
_clients = itertools.count(10)


def new_client():
    return "127.0.0.%d" % next(_clients)


class Deployment:
    """One server under test: where it listens and where its reports go."""

    def __init__(self, kind, running, reports):
        self.kind, self.running, self.reports = kind, running, reports
        self.port = running.port

    def logged(self):
        try:
            with open(self.reports, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


@pytest.fixture(scope="module", params=["reference", "nginx"])
def deployment(request, tmp_path_factory, made_keys, published, open_folder):
    state = str(tmp_path_factory.mktemp("state-" + request.param))
    if request.param == "reference":
        running = start_reference(
            made_keys, role="main", release=published["folder"], state=state,
            downloads_per_hour=2, report_limit=REPORT_LIMIT)
    else:
        site = open_folder("site")
        publish.publish_site(published["folder"], site)
        running = start_nginx(
            made_keys, site=site, state=state, workers="1", access_log=False,
            download_burst=2, downloads_per_minute=1, reports_per_minute=0,
            report_limit=REPORT_LIMIT)
    yield Deployment(request.param, running,
                     os.path.join(state, server.REPORT_LOG))
    running.stop()


def answer_of(body):
    answer = json.loads(body)
    assert isinstance(answer, dict) and isinstance(answer["error"], str), body
    return answer["code"]


def test_ping(deployment, fetch):
    status, headers, body = fetch(deployment, "/ping")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert json.loads(body) == {"ok": True, "role": "main"}


@pytest.mark.parametrize("method, path, headers, status, code", [
    ("GET", "/nothing", {}, 404, "199"),
    ("GET", "/core/linux.tar.gz", {}, 404, "199"),
    ("GET", "/index.json", {}, 404, "199"),
    ("POST", "/ping", {}, 405, "199"),
    ("POST", "/core", {"X-Platform": PLATFORM}, 405, "199"),
    ("GET", "/report", {}, 405, "199"),
    ("GET", "/core", {}, 404, "125"),
    ("GET", "/core", {"X-Platform": "win"}, 404, "125"),
    ("GET", "/core", {"X-Platform": PLATFORM.upper()}, 404, "125"),
    ("GET", "/core", {"X-Platform": "../" + PLATFORM}, 404, "125"),
    ("GET", "/runtime", {}, 400, "199"),
    ("GET", RUNTIME, {}, 400, "199"),
    ("GET", "/runtime?part=python", {}, 400, "199"),
    ("GET", RUNTIME + "&part=other", {}, 404, "125"),
    ("GET", "/runtime?platform=win&part=python", {}, 404, "125"),
    ("GET", "/runtime?platform=..&part=index.json", {}, 404, "125"),
    ("GET", RUNTIME + "&part=python%2F..", {}, 404, "125"),
])
def test_error_answers_are_json_with_a_code(deployment, fetch, method, path,
                                            headers, status, code):
    got, reply, body = fetch(deployment, path, method, headers=headers,
                             source=new_client())
    assert (got, answer_of(body)) == (status, code)
    assert reply["Content-Type"] == "application/json"
    assert int(reply["Content-Length"]) == len(body)
    assert "X-Manifest" not in reply


@pytest.mark.parametrize("part", ["python", "libs"])
def test_runtime_parts_with_their_lengths(deployment, fetch, published, part):
    entry = index.runtime_entry(index.read(published["folder"]), PLATFORM,
                                part)
    with open(os.path.join(published["folder"], entry["file"]), "rb") as f:
        expected = f.read()
    status, headers, body = fetch(
        deployment, "/runtime?platform=%s&part=%s" % (PLATFORM, part),
        source=new_client())
    assert status == 200
    assert headers["Content-Type"] == "application/zip"
    assert int(headers["Content-Length"]) == len(expected) == len(body)
    assert hashlib.sha256(body).digest() == hashlib.sha256(expected).digest()


@pytest.mark.parametrize("platform", [PLATFORM, "mac"])
def test_core_with_its_signed_manifest(deployment, fetch, published,
                                       made_keys, platform):
    entry = index.core_entry(index.read(published["folder"]), platform)
    with open(os.path.join(published["folder"], entry["manifest"]), "rb") as f:
        expected = f.read()
    status, headers, body = fetch(deployment, "/core",
                                  headers={"X-Platform": platform})
    assert status == 200
    manifest = base64.b64decode(headers["X-Manifest"], validate=True)
    signature = base64.b64decode(headers["X-Signature"], validate=True)
    assert manifest == expected
    key = ed25519.Ed25519PublicKey.from_public_bytes(
        base64.b64decode(made_keys["public"]))
    key.verify(signature, manifest)  # raises when it does not hold
    fields = json.loads(manifest)
    assert fields["platform"] == platform
    assert fields["size"] == len(body) == int(headers["Content-Length"])
    assert fields["sha256"] == hashlib.sha256(body).hexdigest()


def test_download_limit_per_client(deployment, fetch):
    client, path = new_client(), RUNTIME + "&part=libs"
    assert [fetch(deployment, path, source=client)[0]
            for _ in range(2)] == [200, 200]
    status, headers, body = fetch(deployment, path, source=client)
    assert (status, answer_of(body)) == (429, "124")
    assert headers["Content-Type"] == "application/json"
    # What is not a download still answers as itself.
    status, _, body = fetch(deployment, RUNTIME + "&part=x",
                            source=client)
    assert (status, answer_of(body)) == (404, "125")
    assert fetch(deployment, "/ping", source=client)[0] == 200
    assert fetch(deployment, "/core", headers={"X-Platform": PLATFORM},
                 source=client)[0] == 200
    # Another client has an allowance of its own.
    assert fetch(deployment, path, source=new_client())[0] == 200


def test_a_report_is_logged_as_one_json_line(deployment, fetch):
    report = {"where": "conformance", "error": "refused 130\nline two",
              "version": deployment.kind}
    status, headers, body = fetch(
        deployment, "/report", "POST", json.dumps(report).encode(),
        {"X-Platform": PLATFORM, "Content-Type": "application/json"})
    assert status == 200 and json.loads(body)["ok"] is True
    lines = [line for line in deployment.logged()
             if line["report"] == report]
    assert len(lines) == 1 and lines[0]["platform"] == PLATFORM
    assert lines[0]["time"].startswith("20")


@pytest.mark.parametrize("body, headers, status", [
    (b'{"a": "' + b"x" * REPORT_LIMIT + b'"}', {}, 413),
    (b"[1, 2]", {}, 400),
    (b"not json", {}, 400),
    (b'{"a": NaN}', {}, 400),
    (b"", {}, 400),
], ids=["too-large", "a-list", "not-json", "nan", "empty"])
def test_reports_past_the_limits_are_refused(deployment, fetch, body, headers,
                                             status):
    before = len(deployment.logged())
    got, reply, answer = fetch(deployment, "/report", "POST", body, headers)
    assert (got, answer_of(answer)) == (status, "199")
    assert reply["Content-Type"] == "application/json"
    assert len(deployment.logged()) == before
    assert fetch(deployment, "/ping")[0] == 200


@pytest.mark.parametrize("request_bytes, status", [
    (b"NONSENSE\r\n\r\n", 400),
    (b"GET /ping HTTP/7.1\r\nHost: x\r\n\r\n", 505),
    (b"POST /report HTTP/1.1\r\nHost: x\r\n\r\n", 411),
], ids=["request-line", "version", "report-without-length"])
def test_malformed_requests_get_a_json_error(deployment, tls, request_bytes,
                                             status):
    raw = socket.create_connection(("127.0.0.1", deployment.port),
                                   timeout=TIMEOUT)
    with tls.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
        conn.sendall(request_bytes)
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
            try:
                chunk = conn.recv(65536)
            except (ConnectionError, ssl.SSLError):
                break
            if not chunk:
                break
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    assert int(head.split(b" ", 2)[1]) == status, head
    assert answer_of(body) == "199"
    assert b"\r\nStrict-Transport-Security: %s\r\n" % server.HSTS.encode() \
        in head + b"\r\n"


@pytest.mark.parametrize("method, path, headers, body", [
    ("GET", "/ping", {}, None),
    ("GET", "/core", {"X-Platform": PLATFORM}, None),
    ("GET", "/core", {"X-Platform": "win"}, None),
    ("GET", RUNTIME + "&part=other", {}, None),
    ("GET", "/nothing", {}, None),
    ("POST", "/ping", {}, None),
    ("POST", "/report", {"Content-Type": "application/json"}, b"{}"),
    ("POST", "/report", {}, b"[]"),
])
def test_every_answer_asks_for_tls_and_names_no_version(
        deployment, fetch, method, path, headers, body):
    status, reply, _ = fetch(deployment, path, method, body, headers,
                             source=new_client())
    assert reply["Strict-Transport-Security"] == server.HSTS
    assert not any(c.isdigit() for c in reply.get("Server", "")), reply


# The intermediate profile: TLS 1.2 with forward-secret AEAD suites only,
# and TLS 1.3.  A client limited to something else is refused by the
# server (not by its own settings: the reasons show who refused).
@pytest.mark.parametrize("version, ciphers, speaks", [
    ("TLSv1_3", None, "TLSv1.3"),
    ("TLSv1_2", "ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2"),
    ("TLSv1_2", "ECDHE-ECDSA-AES256-GCM-SHA384", "TLSv1.2"),
    ("TLSv1_2", "ECDHE-ECDSA-CHACHA20-POLY1305", "TLSv1.2"),
    ("TLSv1_2", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
                "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", None),
    ("TLSv1_1", "DEFAULT:@SECLEVEL=0", None),
], ids=["tls1.3", "tls1.2-aes128gcm", "tls1.2-aes256gcm", "tls1.2-chacha",
        "tls1.2-cbc", "tls1.1"])
@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1_1:DeprecationWarning")
def test_tls_follows_the_intermediate_profile(deployment, made_keys, version,
                                              ciphers, speaks):
    context = ssl.create_default_context(cafile=made_keys["cert"])
    wanted = getattr(ssl.TLSVersion, version)
    context.minimum_version = min(wanted, ssl.TLSVersion.TLSv1_2)
    context.maximum_version = wanted
    if ciphers:
        context.set_ciphers(ciphers)
    raw = socket.create_connection(("127.0.0.1", deployment.port),
                                   timeout=TIMEOUT)
    try:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as conn:
            got = conn.version()
    except ssl.SSLError as exc:
        got = None
        assert exc.reason not in ("NO_PROTOCOLS_AVAILABLE",
                                  "NO_CIPHERS_AVAILABLE",
                                  "NO_CIPHER_MATCH"), exc
    finally:
        raw.close()
    assert got == speaks
