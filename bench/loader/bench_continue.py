"""Continue to the core's first page: from launching the loader as the
host does (boot line, source, configuration) to the end line of the
core's first page, against a plain script doing the same work with the
standard library: urllib fetching /core over the same TLS from the same
server, the same Ed25519 check of the manifest, tarfile extracting the
archive into a folder in memory (/dev/shm where there is one), and
importing the core from there with -B; its first page goes out in the
same lines.

Both fetch from the maker's reference server, run here on 127.0.0.1 with
a certificate and a release key made for this run.  A second set of
runs, untimed, records where each side's time goes, step by step.  The
loader imports its network and signature modules where it first uses
them, so its fetch and verify steps hold imports that the plain script
makes up front.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import loader_runs as runs

ROUNDS = 7
PAGE_WAIT = 60.0        # seconds for one run to reach the core's page
MARK = "core ready"     # the core's first page says this

# The core: a package tree the entry imports, a few megabytes of data
# files, and an entry whose first page reads one of them.
HUB = ('''
import json, os
import hubtree

def main(window, loader):
    folder = os.path.dirname(__file__)
    with open(os.path.join(folder, "pages.json")) as f:
        pages = json.load(f)
    window.show("Orvik", [("text", "t", 1, "", pages["first"]),
                          ("button", "go", 1, "", "Go")])
    while window.next(1.0) != ["close"]:
        pass
    return 0
''').encode()

# The plain script's window: the same lines on standard output.
PLAIN = r'''
import time
T = {"start": time.time()}
import base64, hashlib, importlib, io, json, os, ssl, sys, tarfile, urllib.request
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PublicKey)
T["imports"] = time.time()
url, cert, key, platform, folder = sys.argv[1:6]


class Window:
    def show(self, title, items):
        lines = ["view\t" + title] + [
            "\t".join(["item", kind, ident, "1" if enabled else "0", value,
                       text, ""]) for kind, ident, enabled, value, text
            in items] + ["end"]
        sys.stdout.write("\n".join(lines) + "\n")
        sys.stdout.flush()
        T["page"] = time.time()
        sys.stderr.write(json.dumps(T) + "\n")
        sys.stderr.flush()

    def next(self, timeout):
        return ["close"]


context = ssl.create_default_context(cafile=cert)
request = urllib.request.Request(url + "/core",
                                 headers={"X-Platform": platform})
with urllib.request.urlopen(request, context=context, timeout=60) as reply:
    data = reply.read()
    headers = reply.headers
T["fetch"] = time.time()
manifest = base64.b64decode(headers["X-Manifest"], validate=True)
Ed25519PublicKey.from_public_bytes(base64.b64decode(key)).verify(
    base64.b64decode(headers["X-Signature"], validate=True), manifest)
manifest = json.loads(manifest)
assert (manifest["platform"] == platform and manifest["size"] == len(data)
        and manifest["sha256"] == hashlib.sha256(data).hexdigest())
T["verify"] = time.time()
with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as archive:
    if hasattr(tarfile, "data_filter"):
        archive.extractall(folder, filter="data")
    else:
        archive.extractall(folder)
T["unpack"] = time.time()
importlib.invalidate_caches()   # the core's files are new since the start
import orvik_hub
T["import"] = time.time()
orvik_hub.main(Window(), None)
'''

# The loader, run as the host runs it but with its steps timed: the
# source is compiled and run as a module of its own, so that the entry
# does not start, its functions are wrapped, and app() is called.
STEPS = r'''
import sys, time
T = {"start": time.time()}
r = sys.stdin.buffer
_orvik_src = r.read(int(r.readline()))
code = compile(_orvik_src, "orvik", "exec")
T["compile"] = time.time()
import json, os, types
L = types.ModuleType("orvik_loader")
sys.modules["orvik_loader"] = L
exec(code, L.__dict__)
T["top level"] = time.time()

def timed(name, function):
    def wrapper(*args, **kwargs):
        T.setdefault(name + " from", time.time())
        try:
            return function(*args, **kwargs)
        finally:
            T[name] = time.time()
    return wrapper

for name in ("call", "fetch_core", "unpack", "install"):
    setattr(L, name, timed(name, getattr(L, name)))
show = L.Window.show

def shown(self, title, items):
    show(self, title, items)
    T.setdefault("starting page", time.time())
    if any(%r in str(item[4]) for item in items):
        T["page"] = time.time()
        os.write(2, json.dumps(T).encode() + b"\n")
        os._exit(0)

L.Window.show = shown
sys.exit(L.app())
''' % MARK


def make_core(folder):
    """The core's files in *folder*; return their total size."""
    members = runs.mixed_core(17, 3 * 1000 * 1000, 1)
    members = {rel: data for rel, data in members.items()
               if rel.startswith("hub/assets/")}
    members.update(runs.module_tree(19, 120, packages=6, top="hubtree"))
    members["orvik_hub/__init__.py"] = HUB
    members["orvik_hub/pages.json"] = json.dumps({"first": MARK}).encode()
    for rel, data in members.items():
        path = os.path.join(folder, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return sum(map(len, members.values()))


def start_server(tmp, keys, release):
    proc = subprocess.Popen(
        [runs.PYTHON, "-m", "maker", "serve", "--role", "main", "--port",
         "0", "--host", "127.0.0.1", "--cert", keys["cert"], "--key",
         keys["cert_key"], "--release", release, "--state",
         os.path.join(tmp, "state"), "--downloads-per-hour", "0"],
        cwd=str(runs.REPO), stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, env=runs.clean_env())
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    if not ready:
        proc.kill()
        raise RuntimeError("the maker's server did not start")
    return proc, int(proc.stdout.readline())


def until_page(proc, began):
    """Read the child's output up to the end of the core's first page;
    return the seconds since *began*."""
    seen = b""
    fd = proc.stdout.fileno()
    deadline = began + PAGE_WAIT
    while True:
        at = seen.find(MARK.encode())
        if at >= 0 and b"\nend\n" in seen[at:]:
            return time.perf_counter() - began
        left = deadline - time.perf_counter()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError("no core page: %r" % seen[-500:])
        data = os.read(fd, 65536)
        if not data:
            raise RuntimeError("the child ended: %r" % seen[-500:])
        seen += data


def finish(proc, ends=False):
    """End the child, or when it *ends* by itself wait for that; return
    its standard error."""
    if ends:
        try:
            proc.wait(PAGE_WAIT)
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait(10)
    err = proc.stderr.read()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            pipe.close()
    return err.decode("utf-8", "replace")


# Both sides on Orvik's own runtime where the machine has it, as users run.
PYTHON = runs.PYTHON_313 or runs.PYTHON


def ours(root, stream, script=runs.BOOT):
    # The step-timing script ends by itself once it has written its times.
    began = time.perf_counter()
    launched = time.time()
    proc = subprocess.Popen([PYTHON, "-I", "-c", script], cwd=root,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=runs.clean_env())
    try:
        proc.stdin.write(stream)
        proc.stdin.flush()
        took = until_page(proc, began)
    finally:
        err = finish(proc, ends=script is not runs.BOOT)
    return took, launched, err


def plain(ram, args):
    folder = tempfile.mkdtemp(prefix="orvik-core-", dir=ram)
    try:
        began = time.perf_counter()
        launched = time.time()
        # -I but for -P: -c puts the working directory, where the core is
        # extracted, first on sys.path.
        proc = subprocess.Popen(
            [PYTHON, "-E", "-s", "-B", "-c", PLAIN, *args, folder],
            cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=runs.clean_env())
        try:
            took = until_page(proc, began)
        finally:
            # Its window's next() says "close" at once: it ends by itself.
            err = finish(proc, ends=True)
    finally:
        shutil.rmtree(folder)
    return took, launched, err


def shares(launched, err, order):
    """Each step's share of the run, from the times the child wrote."""
    marks = json.loads(err.strip().splitlines()[-1])
    total = marks["page"] - launched
    out, last = [], launched
    for step, key in order:
        at = marks[key]
        out.append("%s %.0f ms (%.0f%%)" % (step, (at - last) * 1e3,
                                            100 * (at - last) / total))
        last = at
    return "%.0f ms: " % (total * 1e3) + ", ".join(out)


OURS_STEPS = [("interpreter", "start"), ("compile", "compile"),
              ("top level", "top level"), ("starting page", "starting page"),
              ("fetch", "call"), ("verify", "fetch_core"),
              ("unpack", "unpack"), ("install", "install"),
              ("import and first page", "page")]
PLAIN_STEPS = [("interpreter", "start"), ("imports", "imports"),
               ("fetch", "fetch"), ("verify", "verify"),
               ("extract", "unpack"), ("import", "import"),
               ("first page", "page")]


def main():
    from maker import keys as making_keys
    from maker import release as releasing
    ram = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(prefix="orvik-bench-") as tmp:
        keys = making_keys.make_keys(os.path.join(tmp, "keys"))
        core = os.path.join(tmp, "core")
        size = make_core(core)
        release = os.path.join(tmp, "release")
        releasing.release_core(core, keys["release_key"], release, "mac")
        archive = [name for name in os.listdir(release)
                   if name.endswith(".tar.gz")][0]
        print("core: %.1f MB of files, %.1f MB packed" % (
            size / 1e6, os.path.getsize(os.path.join(release, archive)) / 1e6))
        server, port = start_server(tmp, keys, release)
        try:
            url = "https://127.0.0.1:%d" % port
            with open(keys["cert"]) as f:
                cert = f.read()
            root = os.path.join(tmp, "Orvik")
            os.makedirs(root)
            config = json.dumps({"root": root, "server": url, "cert": cert,
                                 "release_key": keys["public"],
                                 "platform": "mac"}).encode()
            stream = runs.boot_stream(config)
            args = (url, keys["cert"], keys["public"], "mac")
            ours(root, stream)          # devices.json now exists
            plain(ram, args)
            took = {"ours": [], "plain": []}
            for _ in range(ROUNDS):
                took["ours"].append(ours(root, stream)[0])
                took["plain"].append(plain(ram, args)[0])
            # Where the time goes: the fastest of three timed runs a side.
            steps = {}
            for side, run, order in (
                    ("ours", lambda: ours(root, stream, STEPS), OURS_STEPS),
                    ("plain", lambda: plain(ram, args), PLAIN_STEPS)):
                best = min((run() for _ in range(3)), key=lambda r: r[0])
                steps[side] = shares(best[1], best[2], order)
        finally:
            server.terminate()
            server.wait(10)
            server.stdout.close()
    best = {side: min(values) for side, values in took.items()}
    print("continue to the core's first page %.0f ms, plain script %.0f ms "
          "(best of %d; medians %.0f, %.0f)" % (
              best["ours"] * 1e3, best["plain"] * 1e3, ROUNDS,
              runs.median(took["ours"]) * 1e3,
              runs.median(took["plain"]) * 1e3))
    print("steps, loader: " + steps["ours"])
    print("steps, plain script: " + steps["plain"])
    runs.result("continue to the core's first page", best["ours"],
                best["plain"], "s", "<= 1.3")
    return 0


if __name__ == "__main__":
    sys.exit(main())
