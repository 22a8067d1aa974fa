"""Shared libraries of ELF files: what they need, where the system keeps it,
and pointing them at copies beside them.

A packed runtime carries every shared library its programs load except the
C library's own, so it runs on any machine that has that C library.  What a
file needs is read from its dynamic section (DT_NEEDED); each name is looked
up the way the dynamic loader does (the file's own RPATH or RUNPATH, then
the system's library folders); the copies' RUNPATHs are set relative to
$ORIGIN with patchelf, so that they are found wherever the runtime is
unpacked.

The files may belong to another system tree (a build root): given its
*sysroot*, absolute folders and links are taken inside that tree.
"""

import glob
import os
import posixpath
import subprocess

from elftools.common.exceptions import ELFError
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

from .refusal import Refusal

__all__ = ["ElfInfo", "C_LIBRARY", "is_elf", "read", "library_folders", "real_path",
           "resolve", "closure", "runpath", "set_runpath", "c_library_version"]

# The C library's own shared objects (glibc): every machine has them, and
# they must match each other and the machine's kernel interface, so they are
# never copied.  Names as they appear in DT_NEEDED.
C_LIBRARY = frozenset({
    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "ld-linux-armhf.so.3",
    "ld-linux.so.2", "ld64.so.2", "ld-linux-riscv64-lp64d.so.1",
    "libc.so.6", "libm.so.6", "libmvec.so.1", "libpthread.so.0",
    "libdl.so.2", "librt.so.1", "libresolv.so.2", "libutil.so.1",
    "libanl.so.1", "libBrokenLocale.so.1", "libthread_db.so.1",
    "libc_malloc_debug.so.0", "libnsl.so.1",
    "libnss_files.so.2", "libnss_dns.so.2", "libnss_compat.so.2",
    "libnss_hesiod.so.2", "libnss_db.so.2",
})

_MAGIC = b"\x7fELF"


class ElfInfo:
    """What the dynamic loader reads of one file."""

    def __init__(self, path, machine, elfclass, needed, rpath, runpath):
        self.path = path
        self.machine = machine
        self.elfclass = elfclass
        self.needed = needed      # DT_NEEDED names, in order
        self.rpath = rpath        # DT_RPATH folders, $ORIGIN expanded
        self.runpath = runpath    # DT_RUNPATH folders, $ORIGIN expanded


def is_elf(path):
    """True when *path* is a regular file that begins like an ELF file."""
    try:
        with open(path, "rb") as f:
            return f.read(4) == _MAGIC
    except OSError:
        return False


def read(path, sysroot=None):
    """The ElfInfo of *path*; Refusal when it is not a readable ELF.
    Absolute RPATH and RUNPATH folders are taken inside *sysroot*."""
    try:
        with open(path, "rb") as f:
            elf = ELFFile(f)
            needed, rpath, runpath = [], [], []
            for section in elf.iter_sections():
                if not isinstance(section, DynamicSection):
                    continue
                for tag in section.iter_tags():
                    if tag.entry.d_tag == "DT_NEEDED":
                        needed.append(tag.needed)
                    elif tag.entry.d_tag == "DT_RPATH":
                        rpath += _folders(tag.rpath, path, sysroot)
                    elif tag.entry.d_tag == "DT_RUNPATH":
                        runpath += _folders(tag.runpath, path, sysroot)
            return ElfInfo(path, elf["e_machine"], elf.elfclass, needed,
                           rpath, runpath)
    except (ELFError, OSError) as e:
        raise Refusal("%s: not a readable ELF file (%s)" % (path, e))


def library_folders(multiarch=None, conf="/etc/ld.so.conf", sysroot=None):
    """The system's library folders, in the dynamic loader's order: those of
    ld.so.conf (with its includes), then the built-in ones; with *sysroot*,
    those of that tree (*conf* is then inside it)."""
    folders = []
    _read_conf((sysroot or "") + conf, folders, set(), sysroot)
    triplets = [multiarch] if multiarch else []
    for top in ("/lib", "/usr/lib"):
        folders += [os.path.join(top, t) for t in triplets]
    folders += ["/lib64", "/usr/lib64", "/lib", "/usr/lib"]
    seen, out = set(), []
    for folder in folders:
        if folder not in seen:
            seen.add(folder)
            out.append((sysroot or "") + folder)
    return out


def real_path(path, sysroot=None):
    """The real path of *path*, its links followed; with *sysroot*, as
    inside that tree (an absolute link target starts at the tree), so the
    result never leaves it."""
    if not sysroot:
        return os.path.realpath(path)
    sysroot = os.path.realpath(sysroot)
    if not path.startswith(sysroot + os.sep):
        return os.path.realpath(path)
    rest = path[len(sysroot) + 1:].split(os.sep)
    done = []
    hops = 0
    while rest:
        part = rest.pop(0)
        if part in ("", "."):
            continue
        if part == "..":
            done = done[:-1]
            continue
        here = os.path.join(sysroot, *done, part)
        if os.path.islink(here):
            hops += 1
            if hops > 40:
                raise Refusal("%s: too many links" % path)
            target = os.readlink(here)
            if target.startswith("/"):
                done = []
            rest = [p for p in target.split("/")] + rest
            continue
        done.append(part)
    return os.path.join(sysroot, *done)


def resolve(name, info, folders, sysroot=None):
    """The path of the library *name* that the loader would give *info*:
    its RPATH (when it has no RUNPATH), its RUNPATH, then *folders*; only a
    file of the same ELF class and machine counts.  None when not found."""
    search = (info.rpath if not info.runpath else []) + info.runpath + folders
    for folder in search:
        path = real_path(os.path.join(folder, name), sysroot)
        if not os.path.isfile(path):
            continue
        try:
            found = read(path, sysroot)
        except ValueError:
            continue
        if (found.machine, found.elfclass) == (info.machine, info.elfclass):
            return path
    return None


def closure(paths, folders, provided=(), sysroot=None):
    """Every library that the ELF files *paths* load, directly or through
    each other, beyond the C library and the names in *provided*.

    Returns {name: real path}.  A name that cannot be found raises
    Refusal naming it and the file that needs it.
    """
    found = {}
    todo = [read(p, sysroot) for p in paths]
    while todo:
        info = todo.pop()
        for name in info.needed:
            if name in C_LIBRARY or name in provided or name in found:
                continue
            path = resolve(name, info, folders, sysroot)
            if path is None:
                raise Refusal("%s needs %s, which is on none of %s"
                              % (info.path, name, ", ".join(folders)))
            found[name] = path
            todo.append(read(path, sysroot))
    return found


def runpath(member, folders):
    """The RUNPATH that makes the file at *member* find libraries in
    *folders*: "/"-separated paths inside one tree, each given relative to
    the file's own folder through $ORIGIN."""
    here = posixpath.dirname(member)
    parts = []
    for folder in folders:
        rel = posixpath.relpath(folder, here or ".")
        parts.append("$ORIGIN" if rel == "." else "$ORIGIN/" + rel)
    return ":".join(parts)


def set_runpath(path, value):
    """Give the file at *path* exactly the RUNPATH *value* (an empty value
    removes it, and any RPATH with it)."""
    if value:
        args = ["patchelf", "--set-rpath", value, path]
    else:
        args = ["patchelf", "--remove-rpath", path]
    try:
        proc = subprocess.run(args, capture_output=True, text=True,
                              timeout=60, check=False)
    except FileNotFoundError:
        raise RuntimeError("patchelf is not installed: the runtime's "
                           "libraries are pointed at each other with it "
                           "(Debian's package patchelf)")
    if proc.returncode != 0:
        raise RuntimeError("patchelf failed on %s: %s"
                           % (path, proc.stderr.strip()))


def _folders(text, path, sysroot=None):
    origin = os.path.dirname(real_path(path, sysroot))
    out = []
    for part in text.split(":"):
        if part.startswith("/") and sysroot:
            out.append(sysroot + part)
        elif part:
            out.append(part.replace("$ORIGIN", origin)
                       .replace("${ORIGIN}", origin))
    return out


def _read_conf(path, folders, seen, sysroot=None):
    """Add the folders of an ld.so.conf file, following its includes."""
    real = os.path.realpath(path)
    if real in seen:
        return
    seen.add(real)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return
    for line in lines:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("include"):
            pattern = line.split(None, 1)[1] if " " in line else ""
            if not os.path.isabs(pattern):
                pattern = os.path.join(os.path.dirname(path), pattern)
            elif sysroot:
                pattern = sysroot + pattern
            for conf in sorted(glob.glob(pattern)):
                _read_conf(conf, folders, seen, sysroot)
        elif os.path.isabs(line):
            folders.append(line)


def c_library_version(path):
    """The newest C library symbol version that *path* asks for, as a
    tuple of numbers ((2, 34) for GLIBC_2.34); () when it asks for none."""
    newest = ()
    with open(path, "rb") as f:
        for section in ELFFile(f).iter_sections():
            if not isinstance(section, GNUVerNeedSection):
                continue
            for _, auxiliaries in section.iter_versions():
                for aux in auxiliaries:
                    name = aux.name
                    if name.startswith("GLIBC_") and name[6:].replace(".", "").isdigit():
                        newest = max(newest, tuple(int(n) for n in name[6:].split(".")))
    return newest
