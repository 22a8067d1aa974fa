"""Where the interpreter being packed runs while the packer probes it.

    OnThisMachine  a given interpreter, run as it is on this machine
                   (`maker runtime --python PATH`)
    InBuildRoot    the maker's own build, run inside its Debian root with
                   its tree bound at cpython.PREFIX: what it imports and the
                   libraries it loads are the root's, whatever this machine
                   has installed

Both run code in the interpreter, say where the paths it reports are on
this machine, where the dynamic loader would look for libraries, and which
C library the result may ask for at most.
"""

import hashlib
import os
import subprocess

from . import cpython, elf

__all__ = ["OnThisMachine", "InBuildRoot"]


class OnThisMachine:
    sysroot = None

    def __init__(self, python):
        self.python = python

    def run(self, code, *args):
        # -I: the runtime runs isolated, so only what an isolated
        # interpreter sees counts (no PYTHONPATH, no user site folder).
        return _checked([self.python, "-I", "-c", code] + list(args), self.python)

    def outside(self, path):
        return path

    def library_folders(self, multiarch):
        return elf.library_folders(multiarch)

    def c_library(self):
        name, _, version = os.confstr("CS_GNU_LIBC_VERSION").partition(" ")
        return tuple(int(n) for n in version.split(".")[:2])

    def identity(self):
        return None

    def __str__(self):
        return self.python


class InBuildRoot:
    def __init__(self, build):
        self.build = build
        self.sysroot = build.root.path

    def run(self, code, *args):
        argv = [self.build.python, "-I", "-c", code] + list(args)
        command = self.build.root.command(argv, env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
                                          mounts=self.build.mounts())
        return _checked(command, str(self))

    def outside(self, path):
        if path == cpython.PREFIX or path.startswith(cpython.PREFIX + "/"):
            return self.build.tree + path[len(cpython.PREFIX):]
        return self.build.root.outside(path)

    def library_folders(self, multiarch):
        return elf.library_folders(multiarch, sysroot=self.sysroot)

    def c_library(self):
        return self.build.root.c_library()

    def identity(self):
        return hashlib.sha256(self.build.root.listing().encode()).hexdigest()

    def __str__(self):
        return "CPython %s%s built in the %s root" % (cpython.VERSION, " (optimised)" if self.build.optimised else "",
                                                    self.build.root.suite)


def _checked(argv, what):
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=300, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise RuntimeError("cannot run %s: %s" % (what, e))
    if proc.returncode != 0:
        raise RuntimeError("probing %s failed: %s" % (what, proc.stderr.strip()))
    return proc.stdout
