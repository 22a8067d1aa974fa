"""Packing the runtime the host installs: the "python" and "libs" parts.

The interpreter is the maker's own build of CPython (cpython.py) with the
locked wheels installed (wheels.py), probed inside its Debian root
(place.py); `--python PATH` packs a given interpreter as it runs here.

The "python" part is an interpreter laid out as a tree that runs wherever it
is unpacked, on any machine with its build root's C library or newer:

    bin/python3                  the interpreter (RUNPATH $ORIGIN/../lib)
    lib/*.so*                    every shared library the interpreter and its
                                 compiled modules load, beyond the C library
    lib/pythonX.Y/               the standard library, lib-dynload included;
                                 sys.prefix follows from where bin/python3
                                 stands, since lib/pythonX.Y/os.py is there
    lib/pythonX.Y/site-packages/ empty: the "libs" part goes here

The "libs" part holds what goes into that site-packages folder: the
libraries of LIBRARIES with the modules they load at run time from outside
the standard library, the shared libraries a wheel carries beside its
package (NAME.libs/, found through the package's own $ORIGIN RUNPATH), and
in orvik.libs/ the shared libraries they need that neither the wheels nor
the "python" part carry.  No library is packed twice: the two parts share
one only through the runtime's lib/.

Each part's floor is the newest C library version any of its files asks
for; a part whose floor is above its build root's C library is refused.

Left out of the standard library (STDLIB_LEFT_OUT): its tests, what only
builds or installs packages, what Debian adds for its own packages, and what
needs a display toolkit the runtime does not carry.  A Debian interpreter
gets its unchanged site.py and sysconfig.py back (see upstream.py); since
its site module is frozen into the executable as Debian changed it, the
runtime also carries a sitecustomize.py that names lib/pythonX.Y/
site-packages (runtime_files/).

Both parts are ZIP archives that keep unix permission bits, built the same
way every time (sorted members, fixed dates, the same patchelf edits) so
that their SHA-256 digests, which the host is built with, stay put while
the inputs do.  A packed pair is kept in a cache keyed on every input.
"""

import fcntl
import fnmatch
import hashlib
import io
import json
import os
import posixpath
import shutil
import stat
import sys
import tempfile
import zipfile

from . import cpython, elf, index, place, upstream, wheels
from .refusal import Refusal, refused_as_given

__all__ = ["LIBRARIES", "ZIP_DATE", "STDLIB_LEFT_OUT",
           "LIBS_FOLDER", "default_cache", "check_machine_platform",
           "probe", "find_libraries", "python_members", "libs_members",
           "pack_part", "pack_runtime"]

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

# What of the standard library stays out, with the reason: patterns on a
# path relative to it, matched against the whole path and against its end
# (so "tests" leaves out every folder of that name).
STDLIB_LEFT_OUT = {
    "test": "the standard library's own tests",
    "tests": "tests of single packages",
    "idlelib": "the IDE, which needs Tk",
    "tkinter": "Tk bindings: the runtime carries no Tcl/Tk",
    "turtle.py": "needs Tk",
    "turtledemo": "needs Tk",
    "lib-dynload/_tkinter.*": "needs Tk",
    "lib-dynload/_test*": "test-only extension modules",
    "lib-dynload/_ctypes_test.*": "test-only extension modules",
    "lib-dynload/xxlimited*": "test-only extension modules",
    "lib-dynload/_xxtestfuzz.*": "test-only extension modules",
    "lib-dynload/xxsubtype.*": "test-only extension modules",
    "ensurepip/_bundled": "wheels for installing pip, which nothing here does",
    "config-*": "static library and makefiles for building extensions; "
                "on Debian a link that leads out of the tree",
    "distutils": "builds and installs packages (Debian's copy is changed "
                 "for Debian's own layout)",
    "_distutils_system_mod.py": "Debian's addition for its own layout",
    "site-packages": "the interpreter's own installed packages",
    "dist-packages": "Debian's folder for its own packages",
    "sitecustomize.py": "Debian's link into /etc",
    "EXTERNALLY-MANAGED": "Debian's marker for its own interpreter",
    **dict.fromkeys(index.COMPILED, "compiled at run time instead; the bytes "
                                     "would depend on the packing machine"),
}

# Where the python part keeps OpenSSL's loadable providers (the legacy
# algorithms), under lib/: OpenSSL looks for them in the folder it was built
# with, so the start-up hook names this one.
OPENSSL_MODULES = "ossl-modules"

# Where the libs part keeps the shared libraries its modules load.
LIBS_FOLDER = "orvik.libs"
# A file at the top of the python part that names its build, when asked.
BUILD_FILE = "orvik-build"

# What of the libraries stays out.
_LIBS_LEFT_OUT = index.COMPILED + ("tests",)

# The runtime's start-up hook: names its site-packages where the
# interpreter's frozen site module would not (Debian's), and its OpenSSL's
# provider modules.
_SITECUSTOMIZE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "runtime_files", "sitecustomize.py")

ZIP_DATE = (1980, 1, 1, 0, 0, 0)
_LEVEL = 9

# Runs in the interpreter being packed: says where its pieces are.
_PROBE = r"""
import json, os, sys, sysconfig
dynload = [p for p in sys.path if os.path.basename(p) == "lib-dynload"]
print(json.dumps({
    "version": "%d.%d" % sys.version_info[:2],
    "full": "%d.%d.%d" % sys.version_info[:3],
    "executable": os.path.realpath(getattr(sys, "_base_executable", "")
                                   or sys.executable),
    "stdlib": os.path.dirname(os.path.realpath(os.__file__)),
    "dynload": os.path.realpath(dynload[0]) if dynload else None,
    "multiarch": sysconfig.get_config_var("MULTIARCH") or "",
    "debian_layout": "posix_local" in getattr(sysconfig, "_INSTALL_SCHEMES", {}),
    "site_frozen": getattr(sys.modules["site"].__spec__, "origin", "") == "frozen",
}))
"""

# Runs in the interpreter being packed: imports each library in turn and
# reports the top-level modules from outside the standard library that each
# one loaded, with where they live.
_LIBRARY_PROBE = r"""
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


class Member:
    """One file or folder of a part: its name in the archive, where its
    bytes come from (a path, or data), its mode, and for an ELF file the
    RUNPATH to give it (None: leave it as it is)."""

    def __init__(self, name, path=None, data=None, mode=0o644, runpath=None):
        self.name = name
        self.path = path
        self.data = data
        self.mode = mode
        self.runpath = runpath

    @property
    def is_dir(self):
        return self.name.endswith("/")

    def identity(self):
        """What the member's bytes depend on, for the cache key."""
        if self.path is not None:
            st = os.stat(self.path)
            source = [self.path, st.st_size, st.st_mtime_ns]
        elif self.data is not None:
            source = hashlib.sha256(self.data).hexdigest()
        else:
            source = None
        return [self.name, source, self.mode, self.runpath]


def default_cache():
    """The maker's cache folder: build roots, builds, wheels, sources and
    packed runtimes.  ORVIK_MAKER_CACHE names it outright (scripts/test
    does, so that tests which give themselves a home of their own still
    find the runtime it made)."""
    if os.environ.get("ORVIK_MAKER_CACHE"):
        return os.environ["ORVIK_MAKER_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(
        os.path.expanduser("~"), ".cache")
    return os.path.join(base, "orvik-maker")


def check_machine_platform(word):
    """Return *word* when the runtime packed on this machine can serve it:
    a system and an architecture ("linux-x86_64"), the architecture this
    machine's.  Otherwise Refusal."""
    index.check_platform(word)
    system, sep, arch = word.partition("-")
    machine = os.uname().machine
    if not sep or not arch:
        raise Refusal("platform %r names no architecture: the runtime is "
                      "packed for one (this machine: %s-%s)"
                      % (word, system, machine))
    if arch != machine:
        raise Refusal("platform %r is for %s, but this machine is %s: "
                      "the runtime is packed from this machine's files"
                      % (word, arch, machine))
    return word


def probe(python=None):
    """Where the interpreter keeps its pieces (a dict), as paths of this
    machine.  *python*: a path (this interpreter when none) or a place."""
    where = _place(python)
    with refused_as_given():
        info = json.loads(where.run(_PROBE))
    for key in ("executable", "stdlib", "dynload"):
        if info[key]:
            info[key] = where.outside(info[key])
    return info


def find_libraries(python=None, libraries=None):
    """Import the libraries in a child of *python* (a path, this
    interpreter when none, or a place) and return (found, left_out).

    found maps each library to {top-level module: [paths]}; left_out maps
    each library that failed to import to its error text.
    """
    where = _place(python)
    libraries = LIBRARIES if libraries is None else libraries
    with refused_as_given():
        report = json.loads(where.run(_LIBRARY_PROBE, json.dumps(libraries)))
    found = {n: {top: [where.outside(p) for p in paths] for top, paths in r["modules"].items()}
             for n, r in report.items() if "modules" in r}
    left_out = {n: r["error"] for n, r in report.items() if "error" in r}
    return found, left_out


def python_members(info, cache, where=None):
    """The "python" part's members, and the names of the shared libraries
    it carries in lib/, for the interpreter described by *info* (probed
    at the place *where*, this machine when none)."""
    where = where or place.OnThisMachine(info["executable"])
    xy = info["version"]
    stdlib = "lib/python%s" % xy
    members = [Member("bin/"), Member("lib/"),
               Member("bin/python3", info["executable"], mode=0o755)]
    members += _tree(info["stdlib"], stdlib, _stdlib_left_out)
    if info["dynload"] and not _inside(info["dynload"], info["stdlib"]):
        members += _tree(info["dynload"], stdlib + "/lib-dynload",
                         lambda rel: _stdlib_left_out("lib-dynload/" + rel))
    members.append(Member(stdlib + "/site-packages/"))
    if info["debian_layout"]:
        originals = upstream.unpatched_files(info["executable"], cache)
        for m in members:
            rel = m.name[len(stdlib) + 1:]
            if rel in originals:
                m.path, m.data = None, originals[rel]
    elves = [m for m in members if m.path and elf.is_elf(m.path)]
    folders = where.library_folders(info["multiarch"])
    libraries = elf.closure([m.path for m in elves], folders, sysroot=where.sysroot)
    modules = _openssl_modules(libraries)
    if modules:
        members.append(Member("lib/" + OPENSSL_MODULES + "/"))
        members += modules
        elves += modules
        libraries = elf.closure([m.path for m in elves], folders, sysroot=where.sysroot)
    for name, path in sorted(libraries.items()):
        members.append(Member("lib/" + name, path, mode=0o755))
        elves.append(members[-1])
    carried = set(libraries)
    for m in elves:
        m.runpath = _runpath_for(m, "", ["lib"], carried)
    members.append(Member(stdlib + "/sitecustomize.py", _SITECUSTOMIZE))
    return _sorted(members), carried


def libs_members(found, info, provided, where=None):
    """The "libs" part's members for what find_libraries() found: names
    relative to site-packages.  *provided*: the shared libraries the
    "python" part carries in lib/."""
    where = where or place.OnThisMachine(info["executable"])
    members = {}
    # A wheel's own shared libraries, beside its package: their folder on
    # this machine → their folder in the part.
    bundled = {}
    for modules in found.values():
        for paths in modules.values():
            for path in paths:
                for m in _tree(path, os.path.basename(path), _libs_left_out):
                    members[m.name] = m
                if os.path.isdir(path) and os.path.isdir(path + ".libs"):
                    name = os.path.basename(path) + ".libs"
                    bundled[os.path.realpath(path + ".libs")] = name
                    for m in _tree(path + ".libs", name, _libs_left_out):
                        members[m.name] = m
    members = list(members.values())
    elves = [m for m in members if not m.is_dir and elf.is_elf(m.path)]
    carried_by_wheels = {posixpath.basename(m.name) for m in elves
                         if any(m.name.startswith(name + "/") for name in bundled.values())}
    libraries = elf.closure([m.path for m in elves], where.library_folders(info["multiarch"]),
                            provided=set(provided) | carried_by_wheels, sysroot=where.sysroot)
    if libraries:
        members.append(Member(LIBS_FOLDER + "/"))
    for name, path in sorted(libraries.items()):
        members.append(Member(LIBS_FOLDER + "/" + name, path, mode=0o755))
        elves.append(members[-1])
    # Paths inside the runtime, from where site-packages stands in it.
    site = "lib/python%s/site-packages/" % info["version"]
    kept = {outside: site + name for outside, name in bundled.items()}
    for m in elves:
        m.runpath = _runpath_for(m, site, [site + LIBS_FOLDER, "lib"],
                                 set(libraries) | set(provided), kept)
    return _sorted(members)


def pack_part(members, work):
    """A part's ZIP bytes for its members (python_members() or
    libs_members()); ELF files are edited on copies in the folder *work*."""
    return _zip(members, work)


def interpreter(cache=None, optimised=False, refresh_root=False, say=None):
    """The place of the maker's own interpreter with the locked libraries:
    built, or taken from the cache."""
    cache = cache or default_cache()
    built = cpython.build(cache, optimised=optimised, refresh_root=refresh_root, say=say)
    return place.InBuildRoot(wheels.install(built, cache, wheels.read_lock(), say))


def floor(members):
    """The newest C library version that any ELF file of *members* asks for,
    as numbers ((2, 34) for glibc 2.34)."""
    return max([elf.c_library_version(m.path) for m in members
                if m.path and not m.is_dir and elf.is_elf(m.path)] or [()])


def pack_runtime(out, platform=None, python=None, cache=None, build=None, optimised=False,
                 refresh_root=False, say=None):
    """Pack both parts into the release folder *out* and publish them: of
    the interpreter *python* (a path or a place) when given, else of the
    maker's own build (optimised with *optimised*).  With *build*, the
    python part names it in BUILD_FILE at its top: a runtime of its own
    bytes.

    Returns a dict: "version" (X.Y), "full" (X.Y.Z), "python" and "libs"
    (their index entries, with "unpacked": the bytes they unpack to, and
    "floor": the oldest glibc they run on, "2.36"), "libraries" (what was
    packed: library → top-level modules), "shared" (part → the shared
    libraries it carries), "packed_from" (what was packed) and "cached"
    (True when the archives came from the cache).
    """
    platform = check_machine_platform(platform or index.default_platform())
    cache = cache or default_cache()
    if python is None:
        where = interpreter(cache, optimised=optimised, refresh_root=refresh_root, say=say)
    else:
        where = _place(python)
    info = probe(where)
    found, left_out = find_libraries(where)
    if left_out:
        raise RuntimeError("cannot pack the libraries of %s without %s: %s" % (
            where, ", ".join(sorted(left_out)),
            "; ".join(left_out[m] for m in sorted(left_out))))
    py_members, carried = python_members(info, cache, where)
    if build is not None:
        py_members.append(Member(BUILD_FILE, data=("%s\n" % build).encode("utf-8")))
    lib_members = libs_members(found, info, carried, where)
    floors = {"python": floor(py_members), "libs": floor(lib_members)}
    ceiling = where.c_library()
    for part, needed in sorted(floors.items()):
        if needed > ceiling:
            raise RuntimeError("the %s part of %s needs glibc %s, newer than its build's %s: it would not run "
                               "where it was built" % (part, where, _dotted(needed), _dotted(ceiling)))

    key = _cache_key(platform, info, where.identity(), py_members, lib_members)
    entry_dir = os.path.join(cache, "runtime", key)
    os.makedirs(os.path.dirname(entry_dir), mode=0o700, exist_ok=True)
    # One packer at a time packs a pair; the others wait and take it.
    with open(os.path.join(cache, "runtime", ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        parts, cached = _from_cache(entry_dir)
        if parts is None:
            with tempfile.TemporaryDirectory(prefix="orvik-pack-") as work:
                parts = {"python": pack_part(py_members, work),
                         "libs": pack_part(lib_members, work)}
            _to_cache(entry_dir, parts)
    xy = info["version"]
    result = {"version": xy, "full": info["full"], "cached": cached, "packed_from": str(where),
              "libraries": {n: sorted(m) for n, m in found.items()},
              "shared": {"python": sorted(carried),
                         "libs": sorted(m.name[len(LIBS_FOLDER) + 1:]
                                        for m in lib_members
                                        if m.name.startswith(LIBS_FOLDER + "/")
                                        and not m.is_dir)}}
    for part in ("python", "libs"):
        data = parts[part]
        digest = hashlib.sha256(data).hexdigest()
        entry = {"file": "runtime-%s-%s-%s.zip" % (platform, part, digest[:16]),
                 "sha256": digest, "size": len(data), "version": xy, "floor": _dotted(floors[part])}
        index.add_to_release(out, index.RUNTIME, [platform, part], entry,
                             {entry["file"]: data})
        result[part] = dict(entry, unpacked=_unpacked_size(data))
    return result


def _dotted(version):
    return ".".join(map(str, version)) or "any"


def _place(python):
    if python is None or isinstance(python, str):
        return place.OnThisMachine(python or sys.executable)
    return python


def _openssl_modules(libraries):
    """Members for the provider modules of the OpenSSL among *libraries*:
    they stand in ossl-modules/ beside libcrypto wherever OpenSSL's own
    build puts them."""
    crypto = libraries.get("libcrypto.so.3")
    if not crypto:
        return []
    folder = os.path.join(os.path.dirname(crypto), OPENSSL_MODULES)
    if not os.path.isdir(folder):
        return []
    return [Member("lib/%s/%s" % (OPENSSL_MODULES, name),
                   os.path.realpath(os.path.join(folder, name)), mode=0o755)
            for name in sorted(os.listdir(folder)) if name.endswith(".so")]


def _stdlib_left_out(rel):
    return any(fnmatch.fnmatchcase(rel, p) or fnmatch.fnmatchcase(rel, "*/" + p)
               for p in STDLIB_LEFT_OUT)


def _libs_left_out(rel):
    base = posixpath.basename(rel)
    return any(fnmatch.fnmatchcase(base, p) for p in _LIBS_LEFT_OUT)


def _tree(path, name, left_out):
    """Members for the file or tree *path*, named *name* and below; the
    predicate *left_out* sees "/"-separated paths relative to the tree.
    Links to files are followed when they stay inside the tree and left out
    when they lead elsewhere; links to folders are left out."""
    if os.path.isfile(path):
        return [Member(name, path, mode=_mode(path))]
    root = os.path.realpath(path)
    out = [Member(name + "/")]
    for top, dirs, files in os.walk(path):
        rel_top = os.path.relpath(top, path)
        rel_top = "" if rel_top == "." else rel_top.replace(os.sep, "/") + "/"
        kept = []
        for d in sorted(dirs):
            if left_out(rel_top + d) or os.path.islink(os.path.join(top, d)):
                continue
            kept.append(d)
            out.append(Member("%s/%s%s/" % (name, rel_top, d)))
        dirs[:] = kept
        for f in sorted(files):
            full = os.path.join(top, f)
            if left_out(rel_top + f) or not os.path.isfile(full):
                continue
            if os.path.islink(full) and not _inside(full, root):
                continue
            out.append(Member("%s/%s%s" % (name, rel_top, f),
                              os.path.realpath(full), mode=_mode(full)))
    return out


def _inside(path, root):
    real = os.path.realpath(path)
    root = os.path.realpath(root)
    return real == root or real.startswith(root + os.sep)


def _mode(path):
    return 0o755 if os.stat(path).st_mode & 0o111 else 0o644


def _runpath_for(member, prefix, folders, carried, kept=None):
    """The RUNPATH *member* gets: its own folders that lead to a packed
    library tree (*kept*: such folders on this machine → their place in the
    runtime), then *folders* (paths inside the runtime) when it needs one
    of the *carried* libraries.  Any other RUNPATH it came with names the
    build's folders and goes.  None: leave it as it is."""
    info = elf.read(member.path)
    own = info.runpath or info.rpath
    keep = []
    for folder in own:
        inside = (kept or {}).get(os.path.realpath(folder))
        if inside and inside not in keep:
            keep.append(inside)
    if any(n in carried for n in info.needed):
        keep += [f for f in folders if f not in keep]
    if not keep:
        return "" if own else None
    return elf.runpath(prefix + member.name, keep)


def _sorted(members):
    """Members in name order, one per name (the last one given wins)."""
    return sorted({m.name: m for m in members}.values(), key=lambda m: m.name)


def _zip(members, work):
    """ZIP bytes of the members; ELF files are copied into *work* and given
    their RUNPATH there first."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        for n, m in enumerate(members):
            info = zipfile.ZipInfo(m.name, date_time=ZIP_DATE)
            info.create_system = 3  # unix, so the mode bits are read back
            if m.is_dir:
                info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
                zf.writestr(info, b"")
                continue
            info.external_attr = (stat.S_IFREG | m.mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, _bytes(m, work, n), compresslevel=_LEVEL)
    return out.getvalue()


def _bytes(member, work, n):
    if member.data is not None:
        return member.data
    if member.runpath is None:
        with open(member.path, "rb") as f:
            return f.read()
    copy = os.path.join(work, "%d-%s" % (n, posixpath.basename(member.name)))
    shutil.copyfile(member.path, copy)
    elf.set_runpath(copy, member.runpath)
    with open(copy, "rb") as f:
        return f.read()


def _unpacked_size(data):
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        return sum(i.file_size for i in zf.infolist())


def _cache_key(platform, info, where, *member_lists):
    here = os.path.dirname(os.path.abspath(__file__))
    sources = []
    for name in ("runtime.py", "elf.py", "upstream.py", "place.py",
                 "runtime_files/sitecustomize.py"):
        with open(os.path.join(here, name), "rb") as f:
            sources.append(hashlib.sha256(f.read()).hexdigest())
    patchelf = shutil.which("patchelf")
    text = json.dumps({
        "platform": platform, "info": info, "sources": sources, "where": where,
        "patchelf": _identity(patchelf) if patchelf else None,
        "members": [[m.identity() for m in ms] for ms in member_lists],
    }, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


def _identity(path):
    st = os.stat(path)
    return [os.path.realpath(path), st.st_size, st.st_mtime_ns]


def _from_cache(folder):
    try:
        parts = {}
        for part in ("python", "libs"):
            with open(os.path.join(folder, part + ".zip"), "rb") as f:
                parts[part] = f.read()
        return parts, True
    except OSError:
        return None, False


def _to_cache(folder, parts):
    """Keep the packed pair; a half-written entry is never seen, since the
    folder appears in one rename."""
    parent = os.path.dirname(folder)
    tmp = tempfile.mkdtemp(prefix=".new-", dir=parent)
    for part, data in parts.items():
        with open(os.path.join(tmp, part + ".zip"), "wb") as f:
            f.write(data)
    try:
        os.rename(tmp, folder)
    except OSError:
        shutil.rmtree(tmp, ignore_errors=True)  # another packer was first
