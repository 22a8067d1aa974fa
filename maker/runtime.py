"""Packing the runtime the host installs: the "python" and "libs" parts.

The "python" part is the interpreter this module runs under, laid out as a
virtual environment that stands on its own folder:

    bin/python3                   a copy of the real executable (mode 0755)
    pyvenv.cfg                    home = the real executable's folder, so the
                                  standard library is found there; system
                                  site-packages switched off
    lib/pythonX.Y/site-packages/  empty: the "libs" part goes here

The "libs" part holds what goes into that site-packages folder: the
libraries of LIBRARIES, each with the modules it loads at run time from
outside the standard library (cryptography, for one, needs cffi's compiled
backend on some systems).  Those are found by importing the libraries in a
child interpreter and looking at what it loaded.

Both parts are ZIP archives that keep unix permission bits, built the same
way every time (sorted members, fixed dates) so that their SHA-256 digests,
which the host is built with, stay put while the interpreter does.
"""

import hashlib
import io
import json
import os
import stat
import subprocess
import sys
import zipfile

from . import index

__all__ = ["LIBRARIES", "OPTIONAL", "ZIP_DATE", "find_libraries",
           "pack_python", "pack_libs", "pack_runtime"]

# Library → code that makes it load everything it needs at run time.
LIBRARIES = {
    "cryptography": (
        "from cryptography.hazmat.primitives.asymmetric import ed25519\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "from cryptography import x509\n"
        "k = ed25519.Ed25519PrivateKey.generate()\n"
        "k.public_key().verify(k.sign(b'x'), b'x')\n"),
    "numpy": "import numpy\nnumpy.arange(4).sum()\n",
    "zstandard": "import zstandard\nzstandard.ZstdCompressor().compress(b'x')\n",
    "orjson": "import orjson\norjson.dumps({})\n",
}

# Libraries that may be missing: the archive is made without them.
OPTIONAL = {"orjson"}

ZIP_DATE = (1980, 1, 1, 0, 0, 0)
_LEVEL = 6
_SKIP_DIRS = {"__pycache__"}
_SKIP_SUFFIXES = (".pyc", ".pyo")

# Runs in a child interpreter: imports each library in turn and reports the
# top-level modules from outside the standard library that each one loaded,
# with where they live.
_PROBE = r"""
import json, os, sys
wanted = json.loads(sys.argv[1])
std = set(sys.stdlib_module_names) | set(sys.builtin_module_names)
seen = set(sys.modules)
out = {}
for name, code in wanted.items():
    try:
        exec(compile(code, "<probe %s>" % name, "exec"), {})
    except Exception as e:
        out[name] = {"error": "%s: %s" % (type(e).__name__, e)}
        continue
    tops = {}
    for mod in sorted(set(sys.modules) - seen):
        top = mod.partition(".")[0]
        if top in std or top in tops:
            continue
        m = sys.modules.get(top)
        paths = list(getattr(m, "__path__", None) or [])
        if not paths and getattr(m, "__file__", None):
            paths = [m.__file__]
        if paths:
            tops[top] = [os.path.realpath(p) for p in paths]
    seen = set(sys.modules)
    out[name] = {"modules": tops}
print(json.dumps(out))
"""


def find_libraries(python=None, libraries=None):
    """Import the libraries in a child of *python* (this interpreter when
    none) and return (found, left_out).

    found maps each library to {top-level module: [paths]}; left_out maps
    each library that failed to import to its error text.
    """
    python = python or sys.executable
    libraries = LIBRARIES if libraries is None else libraries
    # -I: the runtime runs isolated, so only what an isolated interpreter
    # sees counts (no PYTHONPATH, no user site folder).
    proc = subprocess.run(
        [python, "-I", "-c", _PROBE, json.dumps(libraries)],
        capture_output=True, text=True, timeout=120, check=False)
    if proc.returncode != 0:
        raise RuntimeError("library probe failed: %s" % proc.stderr.strip())
    report = json.loads(proc.stdout)
    found = {n: r["modules"] for n, r in report.items() if "modules" in r}
    left_out = {n: r["error"] for n, r in report.items() if "error" in r}
    return found, left_out


def pack_python(version=None):
    """The "python" part's ZIP bytes for this interpreter."""
    exe = os.path.realpath(getattr(sys, "_base_executable", "")
                           or sys.executable)
    xy = "%d.%d" % sys.version_info[:2]
    full = version or "%d.%d.%d" % sys.version_info[:3]
    cfg = ("home = %s\n"
           "include-system-site-packages = false\n"
           "version = %s\n" % (os.path.dirname(exe), full)).encode("utf-8")
    with open(exe, "rb") as f:
        binary = f.read()
    site = "lib/python%s/site-packages/" % xy
    members = [
        ("bin/", None, 0o755),
        ("bin/python3", binary, 0o755),
        ("lib/", None, 0o755),
        ("lib/python%s/" % xy, None, 0o755),
        (site, None, 0o755),
        ("pyvenv.cfg", cfg, 0o644),
    ]
    return _zip(members)


def pack_libs(found):
    """The "libs" part's ZIP bytes for what find_libraries() found."""
    files = {}
    for modules in found.values():
        for top, paths in modules.items():
            for path in paths:
                _collect(path, files)
                # Wheels keep a package's own shared libraries beside it.
                libs = path + ".libs"
                if os.path.isdir(path) and os.path.isdir(libs):
                    _collect(libs, files)
    members = []
    for name in sorted(files):
        path = files[name]
        with open(path, "rb") as f:
            data = f.read()
        mode = 0o755 if os.stat(path).st_mode & 0o111 else 0o644
        members.append((name, data, mode))
    return _zip(members)


def pack_runtime(out, platform=None):
    """Pack both parts into the release folder *out* and publish them.

    Returns a dict: "version" (X.Y), "python" and "libs" (their index
    entries), "libraries" (what was packed: library → top-level modules)
    and "left_out" (library → why).
    """
    platform = index.check_platform(platform or index.default_platform())
    found, left_out = find_libraries()
    missing = sorted(set(left_out) - OPTIONAL)
    if missing:
        raise RuntimeError("cannot pack the libraries without %s: %s" % (
            ", ".join(missing), "; ".join(left_out[m] for m in missing)))
    xy = "%d.%d" % sys.version_info[:2]
    result = {"version": xy, "left_out": left_out,
              "libraries": {n: sorted(m) for n, m in found.items()}}
    for part, data in (("python", pack_python()), ("libs", pack_libs(found))):
        digest = hashlib.sha256(data).hexdigest()
        entry = {"file": "runtime-%s-%s-%s.zip" % (platform, part, digest[:16]),
                 "sha256": digest, "size": len(data), "version": xy}
        index.publish(out, "runtime", [platform, part], entry,
                      {entry["file"]: data})
        result[part] = entry
    return result


def _collect(path, files):
    """Add the file *path*, or the files of the tree *path*, to *files*
    (archive name → path), named relative to the folder that holds it."""
    base = os.path.dirname(path)
    if os.path.isfile(path):
        files[os.path.basename(path)] = path
        return
    for top, dirs, names in os.walk(path):
        dirs[:] = [d for d in dirs if d not in _SKIP_DIRS]
        for name in names:
            full = os.path.join(top, name)
            if name.endswith(_SKIP_SUFFIXES) or not os.path.isfile(full):
                continue
            files[os.path.relpath(full, base).replace(os.sep, "/")] = full


def _zip(members):
    """ZIP bytes of (name, data or None for a folder, mode) members."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=ZIP_DATE)
            info.create_system = 3  # unix, so the mode bits are read back
            if data is None:
                info.external_attr = (stat.S_IFDIR | mode) << 16 | 0x10
                zf.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                zf.writestr(info, data, compresslevel=_LEVEL)
    return out.getvalue()
