"""What the loader benchmarks share.

    BOOT, boot_stream   the host's boot line and the chunks it writes
    loader_path         the loader under test (--loader=PATH overrides it)
    clean_env           this environment without proxies, for children
    closed_port         a loopback port on which nothing listens
    child               run a script in a child interpreter, bounded
    python_module       the text of a generated module of about a size
    module_tree         a generated package tree: core path -> bytes
    mixed_core          a tar.gz of text and incompressible members
    tar                 a tar archive of a table of members
    result              print one figure as a RESULT line

Benchmarks run under /usr/bin/python3 from the repository root, with it
and tests/support on PYTHONPATH (bench/run sets it); nothing here talks to
anything but loopback.
"""

import io
import json
import os
import pathlib
import random
import socket
import subprocess
import sys
import tarfile

import interpreters
import loader_module

REPO = pathlib.Path(__file__).resolve().parents[2]
PYTHON = sys.executable
PYTHON_313 = interpreters.PYTHON_313  # None where this machine has no 3.13

BOOT = loader_module.BOOT

# A certificate-shaped text for the configuration; the benchmarks never
# connect to anything that would check it.
FAKE_CERT = ("-----BEGIN CERTIFICATE-----\n"
             + "\n".join(["MIIB" + "A" * 60] * 18)
             + "\n-----END CERTIFICATE-----\n")
FAKE_KEY = "MCowBQYDK2VwAyEA" + "A" * 28


def loader_path():
    """The loader source under test: loader/orvik_loader.py as the host
    pipes it (its sections wrapped by the build), or the file given as
    --loader=PATH (to compare with an earlier version)."""
    for arg in sys.argv[1:]:
        if arg.startswith("--loader="):
            return pathlib.Path(arg.split("=", 1)[1]).resolve()
    return loader_module.baked_path()


def loader_source():
    return loader_path().read_bytes()


def chunk(data):
    return b"%d\n" % len(data) + data


def host_config(root, port):
    """The configuration as the host writes it (compact JSON)."""
    return json.dumps({"root": str(root),
                       "server": "https://127.0.0.1:%d" % port,
                       "cert": FAKE_CERT, "release_key": FAKE_KEY,
                       "platform": "mac"}, separators=(",", ":")).encode()


def boot_stream(config_bytes, rest=b""):
    return chunk(loader_source()) + chunk(config_bytes) + rest


def clean_env(**extra):
    """This environment without proxies or our own variables: a child
    loader must not find a proxy to talk to."""
    env = {k: v for k, v in os.environ.items()
           if "proxy" not in k.lower() and not k.startswith("ORVIK")}
    env.update(extra)
    return env


def closed_port():
    """A bound, never listening loopback socket and its port: connecting
    there is refused at once, and no one else can take the port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock, sock.getsockname()[1]


def child(script, *args, python=PYTHON, flags=("-I",), timeout=120, cwd=None):
    """Run *script* (text) in a child interpreter with *args*, in the
    folder *cwd* (or this one); return the JSON its last output line
    holds."""
    proc = subprocess.run([python, *flags, "-c", script, *map(str, args)],
                          capture_output=True, timeout=timeout,
                          env=clean_env(), cwd=cwd)
    if proc.returncode != 0:
        raise RuntimeError("child failed (%d): %s" % (
            proc.returncode, proc.stderr.decode("utf-8", "replace")[-2000:]))
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


def loader_import_lines(path):
    """Lines of a child script that import the loader at *path* as the
    module orvik_loader, without starting it."""
    return loader_module.import_lines("L", path, register=True)


def result(name, ours, anchor, unit, target, digits=4):
    """Print one figure; the ratio is ours over the anchor."""
    ratio = ours / anchor if anchor else float("inf")
    print("RESULT " + json.dumps({
        "name": name, "ours": round(ours, digits),
        "anchor": round(anchor, digits), "unit": unit,
        "ratio": round(ratio, 3), "target": target}), flush=True)
    return ratio


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    if len(values) % 2:
        return values[middle]
    return (values[middle - 1] + values[middle]) / 2

#---------------------------------------------------------
# Generated cores
#---------------------------------------------------------
_SYLLABLES = ("ka", "lo", "mi", "ren", "tas", "vo", "quel", "dar", "ip",
              "sen", "gru", "fa", "zet", "nor", "bi", "cha", "ul", "wex")
_WORDS = ("the", "value", "of", "each", "frame", "is", "read", "once",
          "before", "a", "move", "when", "card", "elixir", "state", "an",
          "error", "returns", "none", "tower", "lane", "score", "timer")


def _name(rng, parts=2):
    return "".join(rng.choice(_SYLLABLES) for _ in range(parts))


def _sentence(rng, n):
    return " ".join(rng.choice(_WORDS) for _ in range(n)).capitalize() + "."


def _function(rng, name, indent=""):
    args = sorted({_name(rng) for _ in range(rng.randint(1, 4))})
    a = args[0]
    i = indent + "    "
    lines = ["%sdef %s(%s):" % (indent, name, ", ".join(args)),
             '%s"""%s"""' % (i, _sentence(rng, rng.randint(5, 14)))]
    local = _name(rng)
    lines.append("%s%s = %d" % (i, local, rng.randint(0, 999)))
    for _ in range(rng.randint(3, 9)):
        kind = rng.randrange(6)
        n = rng.randint(2, 97)
        other = _name(rng)
        if kind == 0:
            lines += ["%sfor %s in range(%d):" % (i, other, n),
                      "%s    %s += (%s * %d) %% %d" % (
                          i, local, other, rng.randint(2, 31), n + 1)]
        elif kind == 1:
            lines += ["%sif %s and %s > %d:" % (i, a, local, n),
                      "%s    %s = %s - %d" % (i, local, local, n),
                      "%selse:" % i,
                      "%s    %s = min(%s, %d)" % (i, local, local, n * 3)]
        elif kind == 2:
            lines.append("%s%s = [x * %d for x in range(%d) if x %% %d]" % (
                i, other, rng.randint(2, 9), n, rng.randint(2, 5)))
            lines.append("%s%s += len(%s)" % (i, local, other))
        elif kind == 3:
            lines += ["%stry:" % i,
                      "%s    %s = {%r: %d, %r: %d}[%r]" % (
                          i, other, _name(rng), n, _name(rng), n + 1,
                          _name(rng)),
                      "%sexcept KeyError:" % i,
                      "%s    %s = None" % (i, other)]
        elif kind == 4:
            lines.append('%s%s = f"{%s}-%d-{%s!r}"' % (i, other, local, n, a))
        else:
            lines.append("%s%s = %s(%s, %d)" % (
                i, local, rng.choice(("max", "min", "pow")), local, n % 7))
    lines.append("%sreturn %s" % (i, local))
    return lines


def _class(rng, name):
    lines = ["class %s:" % name,
             '    """%s"""' % _sentence(rng, rng.randint(6, 16)), "",
             "    LIMIT = %d" % rng.randint(1, 500), ""]
    lines += ["    def __init__(self, %s=None):" % _name(rng),
              "        self.items = []", "        self.count = 0", ""]
    for _ in range(rng.randint(2, 6)):
        lines += _function(rng, "m_" + _name(rng), "    ")
        lines.append("")
    return lines


def python_module(rng, size, imports=()):
    """The text of a module of about *size* bytes: imports, a table,
    functions and classes."""
    lines = ['"""%s"""' % _sentence(rng, 12), "",
             "import collections", "import functools", "import os",
             "import re", ""]
    lines += ["import %s" % name for name in imports]
    lines += ["", "TABLE = {"]
    for _ in range(rng.randint(4, 20)):
        lines.append("    %r: (%d, %r)," % (
            _name(rng, 3), rng.randint(0, 10**6), _sentence(rng, 4)))
    lines += ["}", "PATTERN = re.compile(r'%s[0-9]+')" % _name(rng), ""]
    total = sum(len(line) + 1 for line in lines)
    while total < size:
        block = (_class(rng, "C" + _name(rng)) if rng.random() < 0.3
                 else _function(rng, "f_" + _name(rng)))
        block += ["", ""]
        lines += block
        total += sum(len(line) + 1 for line in block)
    return "\n".join(lines) + "\n"


def module_tree(seed, count, packages=10, top="benchcore", low=2000,
                high=40000):
    """A package tree of *count* modules (sizes spread between *low* and
    *high* bytes, log-uniform) in *packages* sub-packages of *top*, each
    importing a few earlier ones; importing *top* imports all of them.
    Return {core path: bytes}."""
    rng = random.Random(seed)
    files = {}
    done = []
    per = [count // packages + (1 if i < count % packages else 0)
           for i in range(packages)]
    for p, n in enumerate(per):
        package = "%s.p%02d" % (top, p)
        names = []
        for m in range(n):
            module = "%s.m%03d" % (package, m)
            size = int(low * (high / low) ** rng.random())
            imports = rng.sample(done, min(len(done), rng.randint(0, 3)))
            files[module.replace(".", "/") + ".py"] = python_module(
                rng, size, imports).encode()
            done.append(module)
            names.append(module)
        files[package.replace(".", "/") + "/__init__.py"] = (
            "".join("import %s\n" % name for name in names)).encode()
    files[top + "/__init__.py"] = "".join(
        "import %s.p%02d\n" % (top, p) for p in range(packages)).encode()
    return files


def tar(members, mode="w:gz", level=9):
    """A tar archive (bytes) of *members*: core path -> bytes."""
    out = io.BytesIO()
    kwargs = {"compresslevel": level} if mode.endswith("gz") else {}
    with tarfile.open(fileobj=out, mode=mode, **kwargs) as archive:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def mixed_core(seed, binary_bytes, text_modules, extra=None):
    """Members of a core: *text_modules* generated modules and about
    *binary_bytes* of incompressible files (models, images) in pieces of
    50 KB to 2 MB, plus *extra* members."""
    rng = random.Random(seed)
    members = module_tree(seed, text_modules,
                          packages=max(1, text_modules // 25), top="hub")
    left, i = binary_bytes, 0
    while left > 0:
        size = min(left, int(50000 * 40 ** rng.random()))
        members["hub/assets/a%03d.bin" % i] = rng.randbytes(size)
        left -= size
        i += 1
    members.update(extra or {})
    return members
