"""The runtime's interpreter: CPython built from its upstream source in a
Debian 12 root.

The source is the upstream tarball that Debian's archive carries as the
orig tarball of its python3.13 source package, fetched with apt (whose
signed index vouches for it) from Debian 13's source suites and checked
against the pin below, with the upstream security fixes that Debian's
revision of the package carries applied (its CVE patches and ALSO_FIXES;
none of its own layout patches).  It is configured with a static
libpython, so that bin/python3 needs only the C library.  The extension
modules that need nothing more are built into it (BUILT_IN); the others
link the root's libraries (OpenSSL, SQLite, libffi, ...), which the packer
carries.

    plain      ./configure, make: what the tests and CI use
    optimised  --enable-optimizations --with-lto: what releases ship; GCC's
               LTO runs partitioned (-flto=auto), which configure would
               otherwise turn off (-flto-partition=none) at several times
               the build time

Each build is kept in the maker's cache, keyed on the pin, the options,
the root's package listing and RECIPE:

    cpython/KEY/        the installed tree (prefix PREFIX inside the root)

Moving the pin: docs/runtime.md.
"""

import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from . import buildroot

__all__ = ["VERSION", "TARBALL", "TARBALL_SHA256", "REVISION", "PACKAGING", "PACKAGING_SHA256", "SUITE",
           "BUILD_DEPENDS", "PREFIX", "BUILT_IN", "Build", "sources", "build", "built_in_setup", "fixes"]

# The pin: the upstream version and its tarball as Debian's archive has it.
VERSION = "3.13.5"
TARBALL = "python3.13_%s.orig.tar.xz" % VERSION
TARBALL_SHA256 = "93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640"
# Debian's revision of the package, whose patches carry the security fixes
# made upstream since the version's release.
REVISION = "2+deb13u5"
PACKAGING = "python3.13_%s-%s.debian.tar.xz" % (VERSION, REVISION)
PACKAGING_SHA256 = "a51f456e654ce2c9b40cc1db8005e5041cdb0b2c3aa96ab0871c49fe95280366"
# Upstream fixes among the revision's patches that are not named after
# their CVE: crashes, a use-after-free and reference leaks.
ALSO_FIXES = ("ssl-sni-crash.patch", "ssl-reference-leak.patch", "dict-use-after-free.patch",
              "traverse-managed-dicts.patch")
# The pinned version's release day (2025-06-11), as seconds since 1970.
RELEASED = 1749600000
SOURCE_PACKAGE = "python3.13"
SOURCE_SUITE = "trixie"

# The suite built in: its C library is the oldest the runtime runs on.
SUITE = "bookworm"

# What the build needs in the root.  No Tk: the runtime carries no display
# toolkit.
BUILD_DEPENDS = (
    "gcc", "make", "binutils", "libc6-dev", "pkg-config", "xz-utils", "patch",
    "libssl-dev", "libffi-dev", "zlib1g-dev", "libbz2-dev", "liblzma-dev",
    "libsqlite3-dev", "libreadline-dev", "libncurses-dev", "uuid-dev",
    "libgdbm-dev", "libgdbm-compat-dev",
)

# Where the interpreter is installed inside the root; it runs from any
# folder it is moved to, since its prefix follows bin/python3.
PREFIX = "/opt/orvik-python"
_SOURCE = "/build"
# Where the wheels are bound in for their install.
WHEELS = "/wheels"

# How a build is made beyond its options: a new number builds anew.
RECIPE = 4

# Extension modules compiled into bin/python3 instead of lib-dynload: the
# ones that need no library beyond libc, libm and CPython's own copies
# (expat, HACL).  Their calls into the core, and the core's into them, then
# go without the PLT, and the link-time optimisation and the profile see
# across them (json, math, struct, pickle among them).
BUILT_IN = (
    "array", "_bisect", "_blake2", "_csv", "_datetime", "_elementtree", "_heapq", "_json",
    "_md5", "_opcode", "_pickle", "_posixsubprocess", "_random", "_sha1", "_sha2", "_sha3",
    "_socket", "_statistics", "_struct", "cmath", "fcntl", "grp", "math", "pyexpat", "select",
    "syslog", "unicodedata",
)

# bin/python3 is a position-dependent executable, as Debian's own is: its
# code indexes the core's static tables (small ints, opcode tables, the
# runtime state) in one instruction where position-independent code needs
# two and a register, and loads no relocations for them.  Only the
# executables are linked so (LINKCC); the shared modules stay
# position-independent, since -fPIC comes after these flags.
POSITION_DEPENDENT = ("CFLAGS_NODIST=-fno-pie", "LINKCC=gcc -no-pie")

CONFIGURE = ("--prefix=" + PREFIX, "--disable-test-modules", "--without-system-libmpdec",
             "--with-ensurepip=install") + POSITION_DEPENDENT
OPTIMISED = ("--enable-optimizations", "--with-lto")


class Build:
    """A built interpreter: the root it was built in and where the
    installed tree is on this machine."""

    def __init__(self, root, tree, optimised):
        self.root = root
        self.tree = tree
        self.optimised = optimised

    def mounts(self):
        """The tree bound at PREFIX, for running it in the root."""
        return [(self.tree, PREFIX)]

    @property
    def python(self):
        return PREFIX + "/bin/python3"


def build(cache, optimised=False, refresh_root=False, say=None):
    """The interpreter, built now or taken from the cache."""
    say = say or _say
    root = buildroot.root_for(SUITE, BUILD_DEPENDS, cache, refresh=refresh_root,
                              mount_points=(PREFIX, _SOURCE, WHEELS), say=say)
    tarball, packaging = sources(cache, say)
    recipe = [RECIPE, TARBALL_SHA256, PACKAGING_SHA256, ALSO_FIXES, CONFIGURE, BUILT_IN,
              OPTIMISED if optimised else (), root.listing()]
    key = hashlib.sha256(json.dumps(recipe).encode()).hexdigest()[:24]
    builds = os.path.join(cache, "cpython")
    os.makedirs(builds, mode=0o700, exist_ok=True)
    tree = os.path.join(builds, key)
    # One lock per build: a long optimised build keeps no other waiting.
    if not os.path.isfile(os.path.join(tree, "bin", "python3")):
        with open(tree + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.isfile(os.path.join(tree, "bin", "python3")):
                _build(root, tarball, packaging, tree, optimised, say)
    return Build(root, tree, optimised)


def _build(root, tarball, packaging, tree, optimised, say):
    kind = "optimised (PGO and LTO)" if optimised else "plain"
    say("building CPython %s, %s, in the %s root (%s)" % (
        VERSION, kind, root.suite, "about 25 minutes on 2 cores" if optimised else "about 4 minutes on 2 cores"))
    started = time.monotonic()
    parent = os.path.dirname(tree)
    work = tempfile.mkdtemp(prefix=".build-", dir=parent)
    installed = tempfile.mkdtemp(prefix=".tree-", dir=parent)
    log = tree + ".log"
    open(log, "w").close()
    try:
        subprocess.run(["tar", "-xJf", tarball, "-C", work, "--no-same-owner"], check=True, timeout=600)
        top = [name for name in os.listdir(work) if os.path.isdir(os.path.join(work, name))]
        if len(top) != 1:
            raise RuntimeError("%s does not unpack into one folder" % tarball)
        source = os.path.join(work, top[0])
        mounts = [(source, _SOURCE), (installed, PREFIX)]
        # The build's date in sys.version is the pin's, not today's: the
        # same inputs give the same bytes (an optimised build's follow its
        # profile run, which differs from one run to the next).
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/tmp",
               "SOURCE_DATE_EPOCH": str(RELEASED)}
        _apply_fixes(root, packaging, source, env, log, say)
        with open(os.path.join(source, "Modules", "Setup.stdlib.in"), encoding="utf-8") as f:
            setup_local = built_in_setup(f.read(), BUILT_IN)
        with open(os.path.join(source, "Modules", "Setup.local"), "w", encoding="utf-8") as f:
            f.write(setup_local)
        if optimised:
            _partition_lto(os.path.join(source, "configure"))
        jobs = str(len(os.sched_getaffinity(0)))
        steps = [("configure", ["./configure"] + list(CONFIGURE) + (list(OPTIMISED) if optimised else [])),
                 ("make", ["make", "-j" + jobs]),
                 ("make install", ["make", "install"])]
        for name, argv in steps:
            say("%s (%.0f s so far; log: %s)" % (name, time.monotonic() - started, log))
            root.run(argv, name + " of CPython", env=env, mounts=mounts, wd=_SOURCE, timeout=5400, log=log)
        _trim(installed)
        say("stripping")
        elves = [p for p in _files(installed) if _is_elf(p)]
        inside = [PREFIX + p[len(installed):] for p in elves]
        root.run(["strip", "--strip-unneeded"] + inside, "strip", env=env, mounts=mounts, log=log)
        os.rename(installed, tree)
        say("built in %.0f s" % (time.monotonic() - started))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(installed, ignore_errors=True)


def _apply_fixes(root, packaging, source, env, log, say):
    """Apply the security fixes of Debian's revision (the tarball
    *packaging*) to *source*, in the order of its series."""
    patches = os.path.join(source, ".fixes")
    os.makedirs(patches)
    subprocess.run(["tar", "-xJf", packaging, "-C", patches, "--no-same-owner", "--strip-components=2",
                    "debian/patches"], check=True, timeout=600)
    with open(os.path.join(patches, "series"), encoding="utf-8") as f:
        names = fixes(f.read())
    say("applying the %d security fixes of Debian's revision %s" % (len(names), REVISION))
    for name in names:
        root.run(["patch", "-p1", "--forward", "--batch", "--no-backup-if-mismatch",
                  "-i", "%s/.fixes/%s" % (_SOURCE, name)],
                 "applying %s of Debian's revision %s" % (name, REVISION),
                 env=env, mounts=[(source, _SOURCE)], wd=_SOURCE, log=log)
    shutil.rmtree(patches)


def fixes(series):
    """The patches of a quilt *series* to apply: those named after a CVE and
    ALSO_FIXES, in the series' order."""
    names = [line.split()[0] for line in series.splitlines() if line.strip() and not line.startswith("#")]
    missing = [name for name in ALSO_FIXES if name not in names]
    if missing:
        raise RuntimeError("Debian's revision %s no longer carries %s: look at its patches again "
                           "(docs/runtime.md, moving the pin)" % (REVISION, ", ".join(missing)))
    return [name for name in names if name.startswith("CVE-") or name in ALSO_FIXES]


def built_in_setup(stdlib_setup, modules):
    """The Modules/Setup.local that builds *modules* into the interpreter:
    their lines of Setup.stdlib.in (whose first rule for a module wins over
    the later ones), without configure's marks, under *static*."""
    lines = {}
    for line in stdlib_setup.splitlines():
        found = re.match(r"@MODULE_\w+_TRUE@((\w+)\s.*)$", line)
        if found and found.group(2) in modules:
            lines[found.group(2)] = found.group(1)
    missing = [name for name in modules if name not in lines]
    if missing:
        raise RuntimeError("Setup.stdlib.in has no rule for %s: look at the modules built in again"
                           % ", ".join(missing))
    return "*static*\n" + "".join(lines[name] + "\n" for name in modules)


def _partition_lto(configure):
    """Let GCC partition the link-time optimisation: configure asks for one
    partition, which serialises the whole link."""
    with open(configure, encoding="utf-8") as f:
        text = f.read()
    changed = text.replace("-flto-partition=none", "-flto=auto")
    if changed == text:
        raise RuntimeError("%s no longer asks for -flto-partition=none: look at its LTO flags again" % configure)
    with open(configure, "w", encoding="utf-8") as f:
        f.write(changed)


def _trim(tree):
    """What no runtime needs: the static library, the manual pages, and
    the ELF tools' and the build's leftovers."""
    for pattern in ("lib/libpython*.a", "lib/python*/config-*/*.a", "share/man", "lib/pkgconfig"):
        for path in glob.glob(os.path.join(tree, pattern)):
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def _files(tree):
    for top, _, files in os.walk(tree):
        for name in files:
            path = os.path.join(top, name)
            if not os.path.islink(path):
                yield path


def _is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def sources(cache, say=None):
    """The pinned tarball and Debian's packaging of it, fetched into the
    cache once and checked."""
    say = say or _say
    folder = os.path.join(cache, "sources")
    os.makedirs(folder, exist_ok=True)
    pins = ((TARBALL, TARBALL_SHA256), (PACKAGING, PACKAGING_SHA256))
    paths = [os.path.join(folder, name) for name, _ in pins]
    with open(os.path.join(folder, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not all(os.path.isfile(path) and _sha256(path) == digest for path, (_, digest) in zip(paths, pins)):
            _fetch(cache, folder, say)
            for path, (name, digest) in zip(paths, pins):
                if _sha256(path) != digest:
                    os.remove(path)
                    raise RuntimeError("%s from Debian's archive does not have the pinned SHA-256 %s"
                                       % (name, digest))
    return paths


def _fetch(cache, folder, say):
    mirror, security = buildroot.machine_mirrors()
    state = os.path.join(cache, "apt-" + SOURCE_SUITE)
    lists = os.path.join(state, "lists")
    parts = os.path.join(state, "sources.list.d")
    for d in (os.path.join(lists, "partial"), parts, os.path.join(state, "cache", "archives", "partial")):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(parts, "source.sources"), "w") as f:
        f.write(buildroot.sources_text(SOURCE_SUITE, mirror, security, types="deb-src"))
    options = ["-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + parts,
               "-o", "Dir::State::Lists=" + lists, "-o", "Dir::Cache=" + os.path.join(state, "cache"), "-q"]
    if os.geteuid() == 0:
        # The cache is the maker's own folder, which apt's download user
        # may not enter; the files are still checked against the index.
        options += ["-o", "APT::Sandbox::User=root"]
    why = "cannot fetch CPython's source (%s of %s) from Debian's archive" % (TARBALL, SOURCE_PACKAGE)
    say("fetching %s and %s from %s's sources on %s" % (TARBALL, PACKAGING, SOURCE_SUITE, mirror))
    _apt(options + ["update"], why, folder)
    asked = "%s=%s-%s" % (SOURCE_PACKAGE, VERSION, REVISION)
    # Asked from the state's folder, which holds none of the files, apt
    # names all of them, not only those the sources folder lacks.
    try:
        uris = _apt(options + ["source", "--print-uris", asked], why, state)
    except RuntimeError:
        uris = ""
    if not {TARBALL, PACKAGING} <= set(_tarballs(uris)):
        offered = _tarballs(_apt(options + ["source", "--print-uris", SOURCE_PACKAGE], why, state))
        raise RuntimeError("Debian's archive no longer offers the pinned source, %s and %s (%s); it offers %s. "
                           "Move the pin in maker/cpython.py as docs/runtime.md says."
                           % (TARBALL, PACKAGING, asked, ", ".join(offered) or "no tarball of " + SOURCE_PACKAGE))
    _apt(options + ["source", "--download-only", asked], why, folder)


def _tarballs(uris):
    """The orig and packaging tarballs that `apt-get source --print-uris` names."""
    return re.findall(r"\s(%s_[^\s]+\.(?:orig|debian)\.tar\.[a-z0-9]+)\s" % re.escape(SOURCE_PACKAGE), uris)


def _apt(args, why, cwd):
    try:
        done = subprocess.run(["apt-get"] + args, capture_output=True, text=True, timeout=900, cwd=cwd)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise RuntimeError("%s (%s)" % (why, e))
    if done.returncode != 0:
        tail = (done.stderr.strip() or done.stdout.strip()).splitlines()[-3:]
        raise RuntimeError("%s: %s" % (why, " / ".join(tail)))
    return done.stdout


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _say(text):
    print("maker runtime: " + text, file=sys.stderr, flush=True)
