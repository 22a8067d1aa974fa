"""The runtime's libraries as the ecosystem ships them: wheels from the
package index, one file per distribution, pinned by the lock file
maker/wheels.lock:

    # comment
    numpy-2.5.5-cp313-cp313-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl sha256:…

A wheel qualifies when one of its tags is for CPython 3.13 (cp313), for
the stable ABI (abi3) or for any Python 3 (py3-none-any: pure Python), on
x86_64 Linux of glibc 2.36 at most (manylinux_2_X, X ≤ 36).  They are
fetched with pip into the maker's cache, for that platform whatever
machine fetches, and checked there by their digests; the built
interpreter's own pip installs them offline.
"""

import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

from . import cpython
from .refusal import Refusal

__all__ = ["LOCK", "TOP_LEVEL", "GLIBC", "PYTHON", "Wheel", "read_lock", "check_tags", "fetch",
           "requirements", "relock", "install"]

LOCK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wheels.lock")

# What the runtime promises; the lock adds what these need.
TOP_LEVEL = ("numpy", "cryptography", "zstandard", "orjson")

# The newest glibc a wheel may ask for (Debian 12's), and the interpreter.
GLIBC = (2, 36)
PYTHON = ("3.13", "cp313")
ARCH = "x86_64"

_NAME = re.compile(r"(?P<name>[A-Za-z0-9_.]+)-(?P<version>[A-Za-z0-9_.!+]+)(-\d[A-Za-z0-9_.]*)?"
                   r"-(?P<python>[a-z0-9_.]+)-(?P<abi>[a-z0-9_.]+)-(?P<platform>[a-z0-9_.]+)\.whl\Z")


class Wheel:
    """One locked file: its name, digest and what its name says."""

    def __init__(self, file, sha256):
        found = _NAME.match(file)
        if not found or os.path.basename(file) != file:
            raise Refusal("not a wheel's file name: %r" % file)
        if not re.fullmatch(r"[0-9a-f]{64}", sha256):
            raise Refusal("%s: not a SHA-256 digest: %r" % (file, sha256))
        self.file = file
        self.sha256 = sha256
        self.name = found.group("name").lower().replace("_", "-")
        self.version = found.group("version")
        self.tags = [(p, a, s) for p in found.group("python").split(".") for a in found.group("abi").split(".")
                     for s in found.group("platform").split(".")]

    def __repr__(self):
        return "Wheel(%r)" % self.file


def check_tags(wheel):
    """*wheel* when one of its tags runs on the runtime; Refusal saying
    which tags it has otherwise."""
    for python, abi, platform in wheel.tags:
        if _python_ok(python, abi) and _platform_ok(platform):
            return wheel
    raise Refusal("%s runs on none of the runtime's tags (CPython 3.13 or the stable ABI, %s Linux with "
                  "glibc %d.%d at most)" % (wheel.file, ARCH, *GLIBC))


def _python_ok(python, abi):
    if abi == PYTHON[1]:
        return python == PYTHON[1]
    if abi == "abi3":
        found = re.fullmatch(r"cp3(\d+)", python)
        return bool(found) and int(found.group(1)) <= 13
    return abi == "none" and python in ("py3", PYTHON[1])


def _platform_ok(platform):
    if platform == "any":
        return True
    found = re.fullmatch(r"manylinux_(\d+)_(\d+)_" + ARCH, platform)
    if found:
        return (int(found.group(1)), int(found.group(2))) <= GLIBC
    return platform in ("manylinux2014_" + ARCH, "manylinux2010_" + ARCH, "manylinux1_" + ARCH)


def read_lock(path=LOCK):
    """The locked wheels, one per distribution, each checked."""
    wheels = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if len(words) != 2 or not words[1].startswith("sha256:"):
                raise Refusal("%s:%d: give a wheel's file name and sha256:DIGEST" % (path, number))
            wheel = check_tags(Wheel(words[0], words[1][len("sha256:"):]))
            if wheel.name in wheels:
                raise Refusal("%s:%d: %s is locked twice" % (path, number, wheel.name))
            wheels[wheel.name] = wheel
    missing = [name for name in TOP_LEVEL if name not in wheels]
    if missing:
        raise Refusal("%s locks no wheel of %s" % (path, ", ".join(missing)))
    return sorted(wheels.values(), key=lambda w: w.name)


def requirements(wheels):
    """pip's requirements text for exactly these files."""
    return "".join("%s==%s --hash=sha256:%s\n" % (w.name, w.version, w.sha256) for w in wheels)


def _pip_target():
    platforms = ["manylinux_2_%d_%s" % (minor, ARCH) for minor in range(GLIBC[1], 4, -1)]
    platforms += ["manylinux2014_" + ARCH, "manylinux2010_" + ARCH, "manylinux1_" + ARCH]
    return ([a for p in platforms for a in ("--platform", p)]
            + ["--python-version", PYTHON[0], "--implementation", "cp",
               "--abi", PYTHON[1], "--abi", "abi3", "--abi", "none", "--only-binary=:all:"])


def fetch(cache, wheels, say=None):
    """The folder of the cache that holds every one of *wheels*, fetched
    when missing and checked by digest."""
    folder = os.path.join(cache, "wheels")
    os.makedirs(folder, exist_ok=True)
    missing = [w for w in wheels if _sha256(os.path.join(folder, w.file)) != w.sha256]
    if missing:
        if say:
            say("fetching %s" % ", ".join(w.file for w in missing))
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as listed:
            listed.write(requirements(missing))
            listed.flush()
            _pip(["download", "--no-deps", "--require-hashes", "-d", folder, "-r", listed.name] + _pip_target())
    for w in wheels:
        if _sha256(os.path.join(folder, w.file)) != w.sha256:
            raise RuntimeError("%s: pip fetched no file of that name with the locked digest %s"
                               % (w.file, w.sha256))
    return folder


def install(build, cache, wheels, say=None):
    """A copy of the built interpreter *build* with *wheels* installed in its
    site-packages by its own pip, offline, inside its root; kept in the
    cache beside the build."""
    key = hashlib.sha256(requirements(wheels).encode()).hexdigest()[:16]
    tree = "%s-libs-%s" % (build.tree, key)
    with open(tree + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(tree):
            folder = fetch(cache, wheels, say)
            if say:
                say("installing the libraries with the built interpreter's pip")
            making = tempfile.mkdtemp(prefix=".libs-", dir=os.path.dirname(build.tree))
            try:
                os.rmdir(making)
                shutil.copytree(build.tree, making, symlinks=True)
                with open(os.path.join(making, ".requirements.txt"), "w") as f:
                    f.write(requirements(wheels))
                build.root.run([cpython.PREFIX + "/bin/python3", "-I", "-m", "pip", "install", "--no-index",
                                "--find-links", cpython.WHEELS, "--no-deps", "--require-hashes", "--no-compile",
                                "--disable-pip-version-check", "--no-warn-script-location",
                                "--root-user-action=ignore", "-r", cpython.PREFIX + "/.requirements.txt"],
                               "installing the libraries", env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                                                                "HOME": "/tmp", "PYTHONDONTWRITEBYTECODE": "1"},
                               mounts=[(making, cpython.PREFIX), (folder, cpython.WHEELS)])
                os.remove(os.path.join(making, ".requirements.txt"))
                os.rename(making, tree)
            finally:
                shutil.rmtree(making, ignore_errors=True)
    return cpython.Build(build.root, tree, build.optimised)


def relock(path=LOCK, say=None):
    """Write the lock anew: the newest wheels of TOP_LEVEL and of what they
    need, for the runtime's tags.  Returns the wheels."""
    with tempfile.TemporaryDirectory() as folder:
        _pip(["download", "-d", folder] + list(TOP_LEVEL) + _pip_target())
        wheels = [check_tags(Wheel(name, _sha256(os.path.join(folder, name))))
                  for name in sorted(os.listdir(folder)) if name.endswith(".whl")]
    text = ("# The runtime's libraries: one wheel per distribution and its SHA-256.\n"
            "# Written by `maker runtime --lock`; docs/runtime.md says when.\n")
    text += "".join("%s sha256:%s\n" % (w.file, w.sha256) for w in sorted(wheels, key=lambda w: w.name))
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    read_lock(tmp)
    os.replace(tmp, path)
    if say:
        say("locked %s" % ", ".join(w.file for w in wheels))
    return wheels


def _pip(args):
    try:
        done = subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check"] + args,
                              capture_output=True, text=True, timeout=900)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise RuntimeError("pip %s failed: %s" % (args[0], e))
    if done.returncode != 0:
        tail = (done.stderr.strip() or done.stdout.strip()).splitlines()[-5:]
        raise RuntimeError("pip %s failed (is python3-pip installed?): %s" % (args[0], " / ".join(tail)))
    return done.stdout


def _sha256(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except FileNotFoundError:
        return None
    return digest.hexdigest()
