"""Tampered core releases against fetch_core on a loopback server: every
byte of the manifest and the signature, a sample of the body's, cut
bodies, replays and header spellings; and, in a loader started as the
host starts it, no tampered release ever runs the core."""

import base64
import json
import os
import subprocess

import pytest

import loader_module
import net_doubles
from core_runs import App, app_config, clean_env


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Releases of one core signed with one key: version 1 and 2 for
    "mac", 2 for "win", and 2 signed with another key.  The core leaves
    the file ``marker`` when its package is imported."""
    from maker import index, keys, release
    tmp = tmp_path_factory.mktemp("tamper")
    marker = tmp / "core-ran"
    core = tmp / "core"
    (core / "orvik_hub").mkdir(parents=True)
    key = keys.make_keys(str(tmp / "keys"))
    other = keys.make_keys(str(tmp / "other-keys"))
    got = {"key": key["public"], "marker": marker}
    for name, version, platform, signer in (
            ("old", "1", "mac", key), ("new", "2", "mac", key),
            ("win", "2", "win", key), ("other", "2", "mac", other)):
        (core / "orvik_hub" / "__init__.py").write_text(
            "open(%r, 'w').write(%r)\n"
            "def main(window, loader):\n"
            "    return 0\n" % (str(marker), version))
        out = str(tmp / ("release-" + name))
        entry = release.release_core(str(core), signer["release_key"], out,
                                     platform, version)
        got[name] = {part: open(index.file_path(out, entry[part]), "rb")
                     .read() for part in ("manifest", "signature", "archive")}
    assert got["old"]["archive"] != got["new"]["archive"]
    return got


def b64(data):
    return base64.b64encode(data).decode()


# Runs in a child: a loopback server of net_doubles, the loader, and every
# variant of the reply in one loop.  Prints {group: [outcome, ...]}, an
# outcome being the refusal's code, "body" when fetch_core returned what
# was served, or the name of any other exception.
CHILD = r'''
import base64, json, sys
import net_doubles
%s
given = json.loads(sys.stdin.read())
raw = {k: {p: base64.b64decode(v) for p, v in r.items()}
       for k, r in given["releases"].items()}
new = raw["new"]
L._CONNECT_WAIT = L._ADDRESS_WAIT = 2.0
L.system_proxy = lambda: None
server = net_doubles.Scripted(given["certfile"], given["keyfile"])
L.CONFIG.update(server=server.url(), cert=given["ca"], platform="mac",
                release_key=given["key"])

class Pairs:
    """Headers as a list of (name, value), so that a name can repeat."""
    def __init__(self, pairs):
        self.pairs = pairs
    def items(self):
        return self.pairs

def b64(data):
    return base64.b64encode(data).decode()

def outcome(headers, body):
    server.answers["/core"] = (200, headers, body)
    try:
        got = L.fetch_core()
    except L.Refused as exc:
        return exc.code
    except Exception as exc:
        return type(exc).__name__
    return "body" if got == body else "other bytes"

def reply(manifest=new["manifest"], signature=new["signature"],
          body=new["archive"], names=("X-Manifest", "X-Signature")):
    return outcome({names[0]: b64(manifest), names[1]: b64(signature)}, body)

def flipped(data, at):
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)

body = new["archive"]
samples = sorted({0, len(body) - 1} | set(range(0, len(body), max(len(body) // 32, 1))))
m, s = b64(new["manifest"]), b64(new["signature"])
results = {
    "manifest": [reply(manifest=flipped(new["manifest"], i))
                 for i in range(len(new["manifest"]))],
    "signature": [reply(signature=flipped(new["signature"], i))
                  for i in range(len(new["signature"]))],
    "body": [reply(body=flipped(body, i)) for i in samples],
    "cut body": [reply(body=body[:n])
                 for n in (0, 1, len(body) // 2, len(body) - 1)],
    "longer body": [reply(body=body + b"\0")],
    "other key": [reply(**{k: raw["other"][v] for k, v in (
        ("manifest", "manifest"), ("signature", "signature"),
        ("body", "archive"))})],
    "other key, our manifest": [reply(signature=raw["other"]["signature"])],
    "other platform": [reply(raw["win"]["manifest"], raw["win"]["signature"],
                             raw["win"]["archive"])],
    "older release": [reply(raw["old"]["manifest"], raw["old"]["signature"],
                            raw["old"]["archive"])],
    "older manifest, newer body": [reply(raw["old"]["manifest"],
                                         raw["old"]["signature"])],
    "newer manifest, older body": [reply(body=raw["old"]["archive"])],
    "names in other cases": [
        reply(names=names) for names in (
            ("x-manifest", "x-signature"), ("X-MANIFEST", "X-SIGNATURE"),
            ("x-MaNiFeSt", "X-signature"))],
    "names twice, same values": [outcome(Pairs(
        [("X-Manifest", m), ("X-Signature", s), ("x-manifest", m),
         ("X-Signature", s)]), body)],
    "names twice, a forged value second": [outcome(Pairs(
        [("X-Manifest", m), ("X-Signature", s),
         ("X-Manifest", b64(b'{"platform":"mac"}')),
         ("X-Signature", b64(bytes(64)))]), body)],
    "names twice, a forged value first": [outcome(Pairs(
        [("X-Manifest", b64(flipped(new["manifest"], 20))),
         ("X-Signature", b64(bytes(64))),
         ("X-Manifest", m), ("X-Signature", s)]), body)],
}
server.stop()

# A server that announces the whole body, sends half of it and hangs up.
cutting = net_doubles.Scripted(
    given["certfile"], given["keyfile"],
    otherwise=net_doubles.cut_short(body, {"X-Manifest": m, "X-Signature": s}))
L.CONFIG["server"] = cutting.url()
try:
    L.fetch_core()
    results["connection cut mid-body"] = ["body"]
except L.Refused as exc:
    results["connection cut mid-body"] = [exc.code]
cutting.stop()
print(json.dumps(results))
''' % loader_module.import_lines("L")

# The child imports net_doubles, which imports the maker's modules.
CHILD_PATH = os.pathsep.join([str(loader_module.REPO), os.path.dirname(net_doubles.__file__)])

ALL_130 = {"manifest", "signature", "body", "cut body", "longer body",
           "other key", "other key, our manifest", "other platform",
           "older manifest, newer body", "newer manifest, older body"}
PASSES = {
    # Unnumbered releases (no serial) say nothing of which is the newest:
    # a correctly signed older one is a valid release, and is taken.
    "older release": ["body"],
    # Header names ignore case, as HTTP has it.
    "names in other cases": ["body"] * 3,
    "names twice, same values": ["body"],
}


def test_every_tampered_reply_is_refused(app_python, made, tls):
    given = {"releases": {k: {p: b64(v) for p, v in made[k].items()}
                          for k in ("old", "new", "win", "other")},
             "key": made["key"], "ca": tls["server_text"],
             "certfile": tls["server.pem"], "keyfile": tls["server.key"]}
    # Not isolated (-I): the child finds net_doubles through PYTHONPATH.
    result = subprocess.run([app_python, "-s", "-c", CHILD],
                            input=json.dumps(given).encode(),
                            capture_output=True, timeout=120,
                            env=clean_env(PYTHONPATH=CHILD_PATH))
    assert result.returncode == 0, result.stderr.decode()
    seen = json.loads(result.stdout.decode().splitlines()[-1])
    assert len(seen["manifest"]) == len(made["new"]["manifest"])
    assert len(seen["signature"]) == 64
    for group in ALL_130:
        assert set(seen[group]) == {"130"}, (group, seen[group])
    for group, outcomes in PASSES.items():
        assert seen[group] == outcomes, group
    # A repeated header is read once; whichever copy is read, what passes
    # is a signed release and nothing else.
    for group in ("names twice, a forged value second",
                  "names twice, a forged value first"):
        assert set(seen[group]) <= {"130", "body"}, (group, seen[group])
    # A reply that ends early is a failed reading: the server counts as
    # not reached, as when the connection fails.
    assert seen["connection cut mid-body"] == ["131"]
    assert not made["marker"].exists()


def flip(data, at):
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


def test_no_tampered_release_runs_the_core(app_python, made, tls, servers,
                                           tmp_path, loader):
    new = made["new"]
    variants = [
        ("manifest byte", flip(new["manifest"], 5), new["signature"],
         new["archive"]),
        ("signature byte", new["manifest"], flip(new["signature"], 0),
         new["archive"]),
        ("body byte", new["manifest"], new["signature"],
         flip(new["archive"], len(new["archive"]) // 2)),
        ("cut body", new["manifest"], new["signature"], new["archive"][:-1]),
        ("other key", *(made["other"][p] for p in
                        ("manifest", "signature", "archive"))),
        ("other platform", *(made["win"][p] for p in
                             ("manifest", "signature", "archive"))),
        # Last, the release itself: the marker shows the core would run.
        ("sound", new["manifest"], new["signature"], new["archive"]),
    ]
    server = servers.scripted()
    config = app_config(server.url(), tls, made["key"])
    error = "Error 130: " + loader.HELP["130"]
    for name, manifest, signature, body in variants:
        server.answers["/core"] = (200, {"X-Manifest": b64(manifest),
                                         "X-Signature": b64(signature)}, body)
        root = tmp_path / name.replace(" ", "-")
        root.mkdir()
        app = App(app_python, root, config, env=clean_env())
        try:
            assert app.page() is not None, name          # starting page
            if name == "sound":
                assert app.wait()[0] == 0
                assert made["marker"].read_text() == "2"
                break
            page = app.page()
            assert page is not None and page[1][0][4] == error, name
        finally:
            if app.proc.poll() is None:
                app.close()
        assert not made["marker"].exists(), name
    made["marker"].unlink()
