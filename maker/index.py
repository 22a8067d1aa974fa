"""The release folder and its index.

A release folder holds the files the server hands out and one file,
index.json, that says which file is what:

    {"core":    {PLATFORM: {"archive": NAME, "manifest": NAME,
                            "signature": NAME, "version": ..., "date": ...}},
     "runtime": {PLATFORM: {PART: {"file": NAME, "sha256": ..., "size": N,
                                   "version": "X.Y"}}}}

Every NAME is a plain file name inside the folder, chosen by this package.
The server looks platforms and parts up in the index and never builds a path
from what a client sent; it only opens names that the index holds.  New
files get names of their own (a digest in the name), the index is replaced
in one step, and only then are the files it no longer names removed, so a
reader always finds a consistent set.
"""

import contextlib
import fcntl
import json
import os
import re
import sys
import tempfile

from .refusal import Refusal, refused_as_given

__all__ = ["INDEX", "INDEX_LOCK", "CORE", "RUNTIME", "PLATFORM_WORD",
           "COMPILED", "default_platform", "check_platform", "read", "parse",
           "section_of", "core_entry", "runtime_parts", "runtime_entry",
           "add_to_release", "record", "file_path", "write_file", "locked"]

INDEX = "index.json"
INDEX_LOCK = ".index.lock"      # held by one writer of the index at a time
CORE = "core"                   # the index's sections
RUNTIME = "runtime"

# What a platform word may look like; it becomes part of file names.
PLATFORM_WORD = re.compile(r"[a-z0-9][a-z0-9_-]{0,31}\Z")

# Compiled Python, left out of every archive of a release (a name of a
# file or folder matching one): compiled at run time instead, since its
# bytes would depend on the packing machine.
COMPILED = ("__pycache__", "*.pyc", "*.pyo")


def default_platform():
    """The platform word of this machine, as the host's build uses it: "mac"
    on Apple systems, elsewhere the system and architecture, since one
    runtime serves one architecture ("linux-x86_64")."""
    if sys.platform == "darwin":
        return "mac"
    return "%s-%s" % (os.uname().sysname.lower(), os.uname().machine)


def check_platform(word):
    """Return *word* if it is a valid platform word, else raise Refusal."""
    if not isinstance(word, str) or not PLATFORM_WORD.match(word):
        raise Refusal("platform must be lower-case letters, digits, "
                      "'-' or '_' (at most 32): %r" % (word,))
    return word


def read(folder):
    """The index of *folder* as a dict; empty when there is none yet.

    A damaged index raises Refusal.
    """
    try:
        with open(os.path.join(folder, INDEX), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return {}
    return parse(data)


def parse(data):
    """The index in *data*, the bytes of an index file; Refusal unless
    they are a JSON object."""
    with refused_as_given():
        index = json.loads(data.decode("utf-8"))
    if not isinstance(index, dict):
        raise Refusal("%s is not a JSON object" % INDEX)
    return index


def section_of(index, name):
    """Section *name* (CORE or RUNTIME) of *index*, {PLATFORM: ...}; empty
    when it has none, Refusal when it is not a table."""
    node = index.get(name, {})
    if not isinstance(node, dict):
        raise Refusal("bad %s section in %s" % (name, INDEX))
    return node


def core_entry(index, platform):
    """The core entry of *platform* in *index*, or None."""
    return index.get(CORE, {}).get(platform)


def runtime_parts(index, platform):
    """{PART: entry} of *platform*'s runtime in *index*; empty when it has
    none."""
    return index.get(RUNTIME, {}).get(platform, {})


def runtime_entry(index, platform, part):
    """The entry of runtime part *part* of *platform* in *index*, or
    None."""
    parts = runtime_parts(index, platform)
    return parts.get(part) if isinstance(parts, dict) else None


def add_to_release(folder, section, keys, entry, files):
    """Put *entry* into the index under *section* and *keys*, atomically.

    *files* maps new file names to their bytes; they are written first.
    Files named only by the entry that is replaced are removed afterwards.
    Returns the entry.
    """
    return record(folder, section, keys, lambda index: (entry, files))


def record(folder, section, keys, make):
    """Like add_to_release, with the entry and its files made by
    *make(index)* from the index as it stands, all under one hold of the
    lock: what *make* reads no other writer changes before the entry is
    in (a release numbered after the folder's highest serial).  Returns
    the entry."""
    os.makedirs(folder, exist_ok=True)
    with locked(folder, INDEX_LOCK):
        index = read(folder)
        entry, files = make(index)
        for name, data in files.items():
            write_file(folder, name, data)
        node = index.setdefault(section, {})
        for key in keys[:-1]:
            node = node.setdefault(key, {})
        old = node.get(keys[-1])
        node[keys[-1]] = entry
        write_file(folder, INDEX,
                   (json.dumps(index, indent=2, sort_keys=True) + "\n")
                   .encode("utf-8"))
        still = _names(index)
        for name in _names(old) - still:
            with contextlib.suppress(OSError):
                os.remove(os.path.join(folder, name))
    return entry


def file_path(folder, name):
    """The path of file *name* of the index, or Refusal if it is not a
    plain file name inside the folder (a damaged or foreign index)."""
    if (not isinstance(name, str) or not name or name.startswith(".")
            or os.path.basename(name) != name or "\0" in name):
        raise Refusal("bad file name in index: %r" % (name,))
    return os.path.join(folder, name)


def write_file(folder, name, data, mode=0o644):
    """Write *data* to *folder*/*name* through a temporary file and a rename,
    so that no reader ever sees half a file."""
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise


@contextlib.contextmanager
def locked(folder, name):
    """Hold the lock file *name* of *folder* for the block.  Two packers
    writing the same index at once would lose one entry; two publishers of
    one site would each prune the other's release."""
    with open(os.path.join(folder, name), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _names(node):
    """Every file name an index node refers to."""
    names = set()
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("archive", "manifest", "signature", "file"):
                if isinstance(value, str):
                    names.add(value)
            else:
                names |= _names(value)
    return names
