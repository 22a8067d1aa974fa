"""Debian roots that the maker builds and probes in, one per suite.

A root is a minbase Debian (debootstrap --variant=minbase) whose apt sources
name SUITE, SUITE-updates and SUITE-security on the machine's own Debian
mirror, with the packages a job needs installed in it, never on the machine
itself.  Roots are kept in the maker's cache:

    roots/SUITE-KEY/root     KEY: the mirror, the packages and RECIPE

so a build depends on named inputs (the suite, the packages and what the
root's dpkg lists), whatever the machine it runs on has installed.  Making
or upgrading a root needs root (sudo when the maker is not root); running
in one uses a mount and PID namespace of its own, as the user when that
user may make them.
"""

import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from . import processes, upstream

__all__ = ["Root", "machine_mirrors", "sources_text", "root_for"]

# How roots are made: a new number makes every cached root again.
RECIPE = 2

# A root's /etc/hosts: the loopback names an installed system has.
HOSTS = "127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n"

# Beside each root: the packages it was made with.
_PACKAGES = "packages.json"

_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
_AS_ROOT = {"PATH": _PATH, "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"}


def machine_mirrors(files=None):
    """(mirror, security mirror) of Debian's archive, as this machine's apt
    sources (*files*: {path: text}) name them: the archive that serves the
    machine's release, and the one that serves its security suite (by
    default beside it, as Debian lays out its own)."""
    text = upstream.apt_entries(upstream.machine_sources() if files is None else files, types="deb")
    mirror = security = None
    for stanza in text.split("\n\n"):
        fields = dict(line.split(": ", 1) for line in stanza.splitlines() if ": " in line)
        suites = fields.get("Suites", "").split()
        uri = (fields.get("URIs", "").split() or [""])[0].rstrip("/")
        if not uri or not suites:
            continue
        if any(s.endswith("-security") for s in suites):
            security = security or uri
        elif _is_debian(uri, fields):
            mirror = mirror or uri
    if not mirror:
        raise RuntimeError("this machine's apt sources name no Debian mirror: the maker builds in a "
                           "Debian root from it")
    return mirror, security or mirror + "-security"


def _is_debian(uri, fields):
    keyring = fields.get("Signed-By", "")
    return uri.endswith("/debian") or "debian-archive-keyring" in keyring


def sources_text(suite, mirror, security, types="deb"):
    """deb822 apt sources for *suite*, its updates and its security suite."""
    keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    return ("Types: %s\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n\n"
            "Types: %s\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: %s\n"
            % (types, mirror, suite, suite, keyring, types, security, suite, keyring))


class Root:
    """A made root: where it is, and how to run programs in it."""

    def __init__(self, path, suite):
        self.path = path
        self.suite = suite

    def outside(self, path):
        """The machine's path of the root's *path*."""
        return self.path + path if path.startswith("/") else path

    def listing(self):
        """What the root's dpkg lists, one "package version" a line."""
        return subprocess.run(
            ["dpkg-query", "--admindir=" + self.outside("/var/lib/dpkg"), "-W",
             "-f=${Package} ${Version}\n"], capture_output=True, text=True, check=True, timeout=60).stdout

    def c_library(self):
        """The root's glibc version as numbers: (2, 36) on Debian 12."""
        for line in self.listing().splitlines():
            name, _, version = line.partition(" ")
            if name == "libc6":
                found = re.match(r"(\d+)\.(\d+)", version)
                if found:
                    return int(found.group(1)), int(found.group(2))
        raise RuntimeError("%s has no libc6 package" % self.path)

    def command(self, argv, env=None, mounts=(), wd="/"):
        """The argv that runs *argv* in the root, with exactly *env*, the
        machine's /dev, /proc of its own PID namespace, the machine's
        resolver, and the (outside, inside) folders of *mounts* bound in."""
        binds = [("/dev", "/dev")] + list(mounts)
        script = ['r=$0; w=$1; shift', 'mount -t proc proc "$r/proc"']
        for outside, inside in binds:
            script.append('mkdir -p "$r"%s && mount --rbind %s "$r"%s' % (_quote(inside), _quote(outside), _quote(inside)))
        script.append('exec chroot "$r" sh -c \'cd "$0" && exec "$@"\' "$w" "$@"')
        environment = ["env", "-i"] + ["%s=%s" % kv for kv in sorted((env or {"PATH": _PATH}).items())]
        userns = [] if os.geteuid() == 0 else ["--map-root-user"]
        # --kill-child: the namespace's first process, and with it all it
        # started, ends when unshare does (a build outlives no timeout).
        return (["unshare"] + userns + ["--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                                        "sh", "-c", " && ".join(script), self.path, wd]
                + environment + list(argv))

    def run(self, argv, what, env=None, mounts=(), wd="/", timeout=600, log=None):
        """Run *argv* in the root; RuntimeError naming *what* and the end of
        its output when it fails.  With *log* (a path), its output goes
        there; otherwise it is returned."""
        command = self.command(argv, env=env, mounts=mounts, wd=wd)
        return _run(command, what, timeout=timeout, log=log)


def root_for(suite, packages, cache, refresh=False, mount_points=(), say=None):
    """The cached root of *suite* with *packages* installed and the empty
    folders *mount_points* (made when missing; with *refresh*, upgraded
    from the suite's current packages)."""
    say = say or _say
    mirror, security = machine_mirrors()
    key = hashlib.sha256(json.dumps([RECIPE, suite, mirror, security, sorted(packages)]).encode()).hexdigest()[:16]
    folders = os.path.join(cache, "roots")
    os.makedirs(folders, mode=0o700, exist_ok=True)
    folder = os.path.join(folders, "%s-%s" % (suite, key))
    with open(os.path.join(folders, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        root = Root(os.path.join(folder, "root"), suite)
        if not os.path.isfile(root.outside("/etc/debian_version")):
            # A root that this one replaces: the same suite and packages,
            # made another way or from another mirror.  Roots of other
            # package sets stay.
            for old in glob.glob(os.path.join(folders, suite + "-*")):
                if old != folder and _packages_of(old) == sorted(packages):
                    _as_root(["rm", "-rf", "--one-file-system", old], "removing an old root")
            if os.path.isdir(folder):
                _as_root(["rm", "-rf", "--one-file-system", folder], "removing a half-made root")
            os.makedirs(folder)
            with open(os.path.join(folder, _PACKAGES), "w") as f:
                json.dump(sorted(packages), f)
            _make(root, mirror, security, packages, mount_points, say)
        elif refresh:
            say("upgrading the %s root from %s" % (suite, security))
            _apt(root, ["update"])
            _apt(root, ["upgrade"])
        return root


def _packages_of(folder):
    try:
        with open(os.path.join(folder, _PACKAGES)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _make(root, mirror, security, packages, mount_points, say):
    started = time.monotonic()
    making = root.path + ".new"
    say("making a Debian %s root with debootstrap from %s (once; a few minutes)" % (root.suite, mirror))
    _as_root(["debootstrap", "--variant=minbase", root.suite, making, mirror], "debootstrap", timeout=1800)
    made = Root(making, root.suite)
    # debootstrap writes no /etc/hosts, which an installed system has: without
    # it "localhost" does not resolve (the profile run's tests serve on it).
    _as_root(["sh", "-c", 'cat >"$0/etc/apt/sources.list.d/debian.sources" && : >"$0/etc/apt/sources.list" '
              '&& cp /etc/resolv.conf "$0/etc/resolv.conf" '
              '&& { [ -e "$0/etc/hosts" ] || printf "%s" "$1" >"$0/etc/hosts"; }', making, HOSTS],
             "writing the root's apt sources and hosts", input=sources_text(root.suite, mirror, security))
    _apt(made, ["update"])
    _apt(made, ["upgrade"])
    if packages:
        say("installing %d packages in the root" % len(packages))
        _apt(made, ["install", "--no-install-recommends"] + sorted(packages))
    _apt(made, ["clean"])
    if mount_points:
        # Made now, as root: a run as another user cannot add them later.
        _as_root(["mkdir", "-p"] + [making + p for p in mount_points], "making the root's mount points")
    _as_root(["mv", making, root.path], "keeping the root")
    say("the %s root is ready in %s (%.0f s)" % (root.suite, root.path, time.monotonic() - started))


def _apt(root, args):
    command = root.command(["apt-get", "-q", "-y"] + args, env=_AS_ROOT)
    if os.geteuid() == 0:
        return _run(command, "apt-get %s in the %s root" % (args[0], root.suite), timeout=1800)
    # Packages install as the root's real owner: no user namespace.
    return _as_root([a for a in command if a != "--map-root-user"], "apt-get %s in the %s root" % (args[0], root.suite), timeout=1800)


def _as_root(argv, what, timeout=600, input=None):
    sudo = [] if os.geteuid() == 0 else ["sudo", "--"]
    return _run(sudo + argv, what, timeout=timeout, input=input)


def _killed_with_parent():
    # unshare blocks SIGTERM while it waits for its child: only SIGKILL ends
    # it, and --kill-child then ends everything in its namespace.
    processes.end_with_parent(signal.SIGKILL)


def _run(argv, what, timeout=600, log=None, input=None):
    try:
        if log:
            with open(log, "ab") as out:
                done = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, timeout=timeout,
                                      input=input.encode() if input else None,
                                      preexec_fn=_killed_with_parent)
            with open(log, "rb") as f:
                f.seek(max(0, os.path.getsize(log) - 4000))
                output = f.read().decode(errors="replace")
        else:
            done = subprocess.run(argv, capture_output=True, timeout=timeout, input=input.encode() if input else None,
                                  preexec_fn=_killed_with_parent)
            output = (done.stdout + done.stderr).decode(errors="replace")
    except (OSError, subprocess.TimeoutExpired) as e:
        raise RuntimeError("%s failed: %s" % (what, e))
    if done.returncode != 0:
        tail = "\n".join(output.strip().splitlines()[-12:])
        raise RuntimeError("%s failed (status %d)%s:\n%s" % (what, done.returncode,
                                                              " (the whole log: %s)" % log if log else "", tail))
    return output


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _say(text):
    print("maker runtime: " + text, file=sys.stderr, flush=True)


def remove(path):
    """Remove a tree the maker made, whoever owns its files."""
    if os.path.lexists(path):
        try:
            shutil.rmtree(path)
        except PermissionError:
            _as_root(["rm", "-rf", "--one-file-system", path], "removing %s" % path)
