"""Keys, release packing and signing, and a release as the loader checks it."""

import base64
import io
import ipaddress
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ed25519

from conftest import PLATFORM, REPO, TIMEOUT

import interpreters
import loader_module
from maker import index, keys, release

PYTHON_313 = interpreters.PYTHON_313


class Unproven(Exception):
    pass


def verify(public_key, headers, body, platform):
    """Check a /core answer with the loader's own fetch_core, given the
    answer as its reply, in an install folder of its own; return the
    manifest's fields, or raise Unproven with the loader's code."""
    loader = loader_module.load("_release_check_loader")
    with tempfile.TemporaryDirectory() as root:
        loader.CONFIG = {"release_key": public_key, "platform": platform, "root": root}
        loader.ROOT = root
        loader.call = lambda path, **kw: answer(body, headers, **kw)
        try:
            loader.fetch_core()
        except loader.Refused as refusal:
            raise Unproven(refusal.code)
    return json.loads(base64.b64decode(headers["X-Manifest"]))


def answer(body, headers, accept=None, **kw):
    """What the loader's call() returns for a reply of *headers* and
    *body*: the head goes to *accept* first, which bounds the body."""
    headers = dict(headers)
    most = accept(200, headers) if accept else None
    return (body if most is None else body[:most]), headers


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_keys_are_private_and_kept(tmp_path):
    folder = str(tmp_path / "k")
    made = keys.make_keys(folder)
    assert mode(folder) == 0o700
    assert mode(made["release_key"]) == 0o600
    assert mode(made["cert_key"]) == 0o600
    raw = base64.b64decode(made["public"], validate=True)
    assert len(made["public"]) == 44 and len(raw) == 32
    with open(os.path.join(folder, keys.RELEASE_PUB)) as f:
        assert f.read().strip() == made["public"]
    # The public text belongs to the private key.
    private = keys.load_release_key(made["release_key"])
    ed25519.Ed25519PublicKey.from_public_bytes(raw).verify(
        private.sign(b"m"), b"m")
    with open(made["cert"], "rb") as f:
        cert = f.read()
    again = keys.make_keys(folder)
    assert again["public"] == made["public"] and again["made"] == []
    with open(made["cert"], "rb") as f:
        assert f.read() == cert
    forced = keys.make_keys(folder, force=True)
    assert forced["public"] != made["public"]
    assert mode(forced["release_key"]) == 0o600


def test_certificate_names_the_loopback_address(made_keys):
    with open(made_keys["cert"], "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    names = cert.extensions.get_extension_for_class(
        x509.SubjectAlternativeName).value
    assert ipaddress.ip_address("127.0.0.1") in names.get_values_for_type(
        x509.IPAddress)
    assert cert.issuer == cert.subject


_CLIENT = r"""
import socket, ssl, sys
cert, port, strict = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
if strict:
    ctx = ssl.create_default_context(cafile=cert)
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_verify_locations(cadata=open(cert).read())
    ctx.check_hostname = False
with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
    with ctx.wrap_socket(s, server_hostname="127.0.0.1") as t:
        t.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
        print(t.recv(100).split(b"\r\n")[0].decode())
"""


@pytest.mark.parametrize("python", [sys.executable, PYTHON_313])
@pytest.mark.parametrize("strict", ["1", "0"])
def test_certificate_is_trusted_as_the_only_anchor(serve, made_keys, python,
                                                   strict):
    # Newer interpreters verify strictly by default; the pinned form is the
    # one the loader uses for a server addressed by IP address.
    if not python:
        pytest.skip("no 3.13 interpreter on this machine")
    srv = serve()
    out = subprocess.run(
        [python, "-I", "-c", _CLIENT, made_keys["cert"], str(srv.port),
         strict], capture_output=True, text=True, timeout=TIMEOUT)
    assert out.stdout.strip().endswith(" 200 OK"), out.stderr


def test_pack_leaves_out_compiled_files_and_is_repeatable(tmp_path):
    core = tmp_path / "core"
    (core / "orvik_hub" / "__pycache__").mkdir(parents=True)
    (core / "orvik_hub" / "__init__.py").write_text("def main(w, l): pass\n")
    (core / "orvik_hub" / "__pycache__" / "x.cpython-311.pyc").write_bytes(b"c")
    (core / "orvik_hub" / "old.pyc").write_bytes(b"c")
    (core / "orvik_hub" / "data.txt").write_text("d")
    os.symlink("/etc/hostname", core / "orvik_hub" / "link.txt")
    first = release.pack_core(str(core))
    os.utime(core / "orvik_hub" / "__init__.py", (1, 1))
    assert release.pack_core(str(core)) == first
    with tarfile.open(fileobj=io.BytesIO(first), mode="r:gz") as tar:
        members = tar.getmembers()
    assert [m.name for m in members] == ["orvik_hub/__init__.py",
                                         "orvik_hub/data.txt"]
    assert all(m.isfile() for m in members)


def test_demo_core_archive_has_the_entry_module(published):
    entry = published["core"]
    with open(os.path.join(published["folder"], entry["archive"]), "rb") as f:
        data = f.read()
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        names = tar.getnames()
    assert "orvik_hub/__init__.py" in names
    assert not [n for n in names if "__pycache__" in n or n.endswith(".pyc")]


def test_served_release_verifies_as_the_loader_reads_it(serve, fetch,
                                                        made_keys):
    status, headers, body = fetch(serve(), "/core",
                                  headers={"X-Platform": PLATFORM})
    assert status == 200
    assert int(headers["Content-Length"]) == len(body)
    fields = verify(made_keys["public"], headers, body, PLATFORM)
    assert fields["version"] == "1.0.0" and fields["date"].endswith("Z")
    assert fields["sha256"] == fields["sha256"].lower()


def _flip(text):
    raw = bytearray(base64.b64decode(text))
    raw[len(raw) // 2] ^= 1
    return base64.b64encode(bytes(raw)).decode()


def _resign(key, manifest):
    return {"X-Manifest": base64.b64encode(manifest).decode(),
            "X-Signature": base64.b64encode(key.sign(manifest)).decode()}


@pytest.mark.parametrize("tamper", [
    "manifest", "signature", "no signature", "body", "other key",
    "platform", "size", "upper-case digest", "not an object",
])
def test_tampering_is_detected(serve, fetch, made_keys, tamper):
    status, headers, body = fetch(serve(), "/core",
                                  headers={"X-Platform": PLATFORM})
    headers = {k: headers[k] for k in ("X-Manifest", "X-Signature")}
    manifest = base64.b64decode(headers["X-Manifest"])
    fields = json.loads(manifest)
    own = keys.load_release_key(made_keys["release_key"])
    if tamper == "manifest":
        headers["X-Manifest"] = _flip(headers["X-Manifest"])
    elif tamper == "signature":
        headers["X-Signature"] = _flip(headers["X-Signature"])
    elif tamper == "no signature":
        del headers["X-Signature"]
    elif tamper == "body":
        body = body[:-1] + bytes([body[-1] ^ 1])
    elif tamper == "other key":
        headers = _resign(ed25519.Ed25519PrivateKey.generate(), manifest)
    elif tamper == "platform":
        headers = _resign(own, json.dumps(dict(fields, platform="win")).encode())
    elif tamper == "size":
        headers = _resign(own, json.dumps(dict(fields, size=len(body) + 1))
                          .encode())
    elif tamper == "upper-case digest":
        headers = _resign(own, json.dumps(dict(fields, sha256=fields["sha256"]
                                               .upper())).encode())
    elif tamper == "not an object":
        headers = _resign(own, json.dumps([fields]).encode())
    with pytest.raises(Unproven) as refused:
        verify(made_keys["public"], headers, body, PLATFORM)
    assert refused.value.args[0] == "130"


def test_a_new_release_replaces_the_old_one(serve, fetch, made_keys, tmp_path):
    folder = str(tmp_path / "rel")
    core = tmp_path / "core"
    shutil.copytree(os.path.join(REPO, "maker", "core"), core,
                    ignore=shutil.ignore_patterns("__pycache__"))
    old = release.release_core(str(core), made_keys["release_key"], folder,
                               PLATFORM, "1")
    (core / "extra.txt").write_text("new")
    new = release.release_core(str(core), made_keys["release_key"], folder,
                               PLATFORM, "2")
    assert index.core_entry(index.read(folder), PLATFORM)["version"] == "2"
    left = set(os.listdir(folder))
    assert old["archive"] not in left and new["archive"] in left
    assert old["manifest"] not in left and old["signature"] not in left
    srv = serve(release=folder)
    status, headers, body = fetch(srv, "/core",
                                  headers={"X-Platform": PLATFORM})
    assert verify(made_keys["public"], headers, body, PLATFORM)["version"] == "2"


def test_a_folder_numbers_its_releases_once_asked(made_keys, tmp_path):
    folder = str(tmp_path / "rel")
    core = os.path.join(REPO, "maker", "core")

    def publish(serial, platform=PLATFORM):
        entry = release.release_core(core, made_keys["release_key"], folder,
                                     platform, serial=serial)
        with open(index.file_path(folder, entry["manifest"]), "rb") as f:
            return entry.get("serial"), json.loads(f.read()).get("serial")

    assert publish(None) == (None, None)            # opt in: none yet
    assert publish(release.NEXT) == (1, 1)
    assert publish(None) == (2, 2)                  # numbered from now on
    assert publish(None, "mac") == (3, 3)           # one count per folder
    assert publish(10) == (10, 10)
    for below in (10, 4, 0, True, "7"):
        with pytest.raises(ValueError):
            publish(below)
    assert release.last_serial(folder) == 10
    # Serials are whole numbers of at most 63 bits, as loaders read them.
    for over in (2 ** 63, 10 ** 70):
        with pytest.raises(ValueError, match="2\\^63-1"):
            publish(over)
    assert publish(2 ** 63 - 1) == (2 ** 63 - 1, 2 ** 63 - 1)
    with pytest.raises(ValueError, match="last there can be"):
        publish(release.NEXT)
    with pytest.raises(ValueError, match="last there can be"):
        publish(None)       # numbered, so the next one would be past it
    assert release.last_serial(folder) == 2 ** 63 - 1


def test_bad_platform_words_are_refused(made_keys, tmp_path):
    for word in ("", "Mac", "../x", "a/b", "x" * 40):
        with pytest.raises(ValueError):
            release.release_core(os.path.join(REPO, "maker", "core"),
                                 made_keys["release_key"], str(tmp_path), word)


def test_keys_and_release_commands(tmp_path, serve, fetch):
    run = lambda *args: subprocess.run(
        [sys.executable, "-m", "maker", *args], cwd=REPO, capture_output=True,
        text=True, timeout=60)
    out = run("keys", "--out", str(tmp_path / "k"))
    assert out.returncode == 0, out.stderr
    public = out.stdout.strip()
    assert len(public) == 44 and len(base64.b64decode(public)) == 32
    out = run("release", "--key", str(tmp_path / "k" / "release.key"),
              "--out", str(tmp_path / "r"), "--platform", "mac",
              "--version", "7")
    assert out.returncode == 0, out.stderr
    assert "platform=mac version=7" in out.stdout
    srv = serve(release=str(tmp_path / "r"))
    status, headers, body = fetch(srv, "/core", headers={"X-Platform": "mac"})
    assert verify(public, headers, body, "mac")["version"] == "7"
    out = run("release", "--platform", "Bad/word")
    assert out.returncode == 2 and "platform" in out.stderr
    numbered = ("release", "--key", str(tmp_path / "k" / "release.key"),
                "--out", str(tmp_path / "r"), "--platform", "mac")
    out = run(*numbered, "--serial")
    assert out.returncode == 0 and out.stdout.endswith(" serial=1\n"), out
    status, headers, body = fetch(srv, "/core", headers={"X-Platform": "mac"})
    assert verify(public, headers, body, "mac")["serial"] == 1
    out = run(*numbered, "--serial", "1")
    assert out.returncode == 1 and "not above 1" in out.stderr
    out = run(*numbered, "--serial", "0")
    assert out.returncode == 2 and "whole number" in out.stderr
    for command in ("serve", "keys", "release", "runtime"):
        assert run(command, "--help").returncode == 0


def _release_in_turn(core, key, folder, platform, start, log):
    # A child: waits for the others, then releases; every index it writes
    # is noted with the serials it then holds, in the order of the writes.
    real_write = index.write_file

    def noted(where, name, data, mode=0o644):
        real_write(where, name, data, mode)
        if name == index.INDEX:
            cores = index.section_of(index.parse(data), index.CORE)
            serials = [e["serial"] for e in cores.values()]
            with open(log, "a") as f:
                f.write("%s %d\n" % (platform, max(serials)))

    index.write_file = noted
    start.wait(TIMEOUT)
    release.release_core(core, key, folder, platform, serial=release.NEXT)


def test_releases_at_once_get_distinct_serials_in_the_order_recorded(
        made_keys, tmp_path):
    import multiprocessing
    core = tmp_path / "core"
    core.mkdir()
    # Large enough that packing takes a while: the window a serial read
    # outside the lock would leave open.
    (core / "data.bin").write_bytes(os.urandom(4 << 20))
    folder, log = str(tmp_path / "rel"), str(tmp_path / "log")
    platforms = ["p%d" % n for n in range(4)]
    fork = multiprocessing.get_context("fork")
    start = fork.Barrier(len(platforms))
    children = [fork.Process(target=_release_in_turn, args=(
        str(core), made_keys["release_key"], folder, p, start, log))
        for p in platforms]
    for child in children:
        child.start()
    for child in children:
        child.join(60)
        assert child.exitcode == 0
    cores = index.section_of(index.read(folder), index.CORE)
    assert sorted(e["serial"] for e in cores.values()) == [1, 2, 3, 4]
    with open(log) as f:
        recorded = [line.split() for line in f.read().splitlines()]
    assert [int(serial) for _, serial in recorded] == [1, 2, 3, 4]
    # Each release's own serial is the one it recorded, in its signed
    # manifest as in the index.
    for platform, serial in recorded:
        with open(index.file_path(folder, cores[platform]["manifest"])) as f:
            assert json.load(f)["serial"] == int(serial) == \
                cores[platform]["serial"]
