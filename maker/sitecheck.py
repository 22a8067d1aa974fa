"""What a site and its release must be before nginx serves them.

``check_site`` checks every folder from / down to the site, so that none
but its owner and root could change what is served; ``read_release``
reads the current release as the workers' user (maker.sitereader) and
checks every value again, since the site's owner may have written any of
it; ``workers_user`` says who the workers run as, never root.
"""

import base64
import dataclasses
import json
import os
import pwd
import re
import stat
import subprocess
import sys

from . import index
from .nginxconf import conf_text
from .refusal import Refusal, refused_as_given
from .site import RELEASES, user_name

__all__ = ["WORKERS_USER", "READ_WAIT", "READER_PYTHON", "Release",
           "workers_user", "check_site", "read_release"]

WORKERS_USER = "www-data"   # the workers' user when run as root
READ_WAIT = 30.0     # seconds for reading a release as the workers' user
READER_PYTHON = "/usr/bin/python3"

_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "sitereader.py")
_RELEASE_ID = re.compile(r"[0-9a-f]{20}\Z")
_BASE64 = re.compile(r"[A-Za-z0-9+/]{4,8192}={0,2}\Z")


@dataclasses.dataclass
class Release:
    """One release of a site, as checked: its ID, its folder (a real path
    below the site), {platform: (X-Manifest, X-Signature)} and
    {platform: [part, ...]}."""
    id: str
    root: str
    cores: dict
    runtime: dict


def workers_user(name=""):
    """The password entry of the user nginx's workers (and the collector)
    run as: *name* or www-data when this process is root, never root
    itself; otherwise this process's own user."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.geteuid())
    name = name or WORKERS_USER
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        raise Refusal("no user %r for nginx's workers: give one with "
                      "--user" % name)
    if entry.pw_uid == 0 or entry.pw_gid == 0:
        raise Refusal("nginx's workers never run as root or its group: "
                      "give another user than %r" % name)
    return entry


def check_site(site):
    """The real path of *site* and the uid of its owner, once every folder
    from / down to it has passed: owned by root or that owner, and
    writable by nobody else, but for a sticky folder (such as /tmp) just
    above a folder of the owner's or root's.  Refusal naming the
    folder at fault."""
    real = os.path.realpath(site)
    try:
        st = os.stat(real)
    except OSError as exc:
        raise Refusal("%s: %s" % (site, os.strerror(exc.errno)))
    if not stat.S_ISDIR(st.st_mode):
        raise Refusal("%s is not a folder" % site)
    conf_text(real)
    owner = st.st_uid
    chain = ["/"] + ["/" + "/".join(real.split("/")[1:i + 1])
                     for i in range(1, real.count("/") + 1)]
    chain = [c for i, c in enumerate(chain) if c not in chain[:i]]
    for i, path in enumerate(chain):
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            raise Refusal("%s changed while it was checked" % path)
        if st.st_uid not in (0, owner):
            raise Refusal(
                "%s belongs to %s, who could replace the site %s: only its "
                "owner (%s) and root may own the folders above it"
                % (path, user_name(st.st_uid), real, user_name(owner)))
        if st.st_mode & 0o022:
            below = chain[i + 1] if i + 1 < len(chain) else None
            if below and st.st_mode & stat.S_ISVTX and \
                    os.lstat(below).st_uid in (0, owner):
                continue
            raise Refusal(
                "%s is writable by others than its owner and root (mode %o)"
                ": refused, since they could change what is served"
                % (path, stat.S_IMODE(st.st_mode)))
    return real, owner


def read_release(site, owner, user):
    """The current release of *site* (a real path, as check_site gives),
    read by a child running as *user* (a password entry; as this process
    when it is not root) and checked value by value.  Refusal for a
    release that cannot be served as it is, naming the path."""
    with open(_READER, "rb") as f:
        source = f.read()
    extra = {}
    if os.geteuid() == 0:
        extra = {"user": user.pw_uid, "group": user.pw_gid,
                 "extra_groups": []}
    # This interpreter may lie where that user cannot go (under root's
    # home): Debian's is the one to fall back on.
    why = "no interpreter"
    for python in dict.fromkeys((sys.executable, READER_PYTHON)):
        try:
            done = subprocess.run(
                [python, "-I", "-", site, str(owner), user.pw_name],
                input=source, capture_output=True, timeout=READ_WAIT,
                cwd="/", env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"},
                **extra)
        except OSError as exc:
            why = "%s: %s" % (python, exc)
            continue
        try:
            found = json.loads(done.stdout.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            found = None
        if not done.returncode and isinstance(found, dict):
            break
        why = done.stderr.decode("utf-8", "replace").strip()[-500:]
    else:
        raise RuntimeError("reading the release of %s as %s failed: %s"
                           % (site, user.pw_name, why))
    if "error" in found:
        raise Refusal(str(found["error"]))
    return _checked(found, site)


def _checked(found, site):
    """A Release from what the reader printed, every value checked again:
    it was read from files the site's owner may change."""
    ident = found.get("id")
    if not isinstance(ident, str) or not _RELEASE_ID.match(ident):
        raise Refusal("the current release of %s has no release ID"
                      % site)
    root = os.path.join(site, RELEASES, ident)
    if found.get("release") != root:
        raise Refusal("the current release of %s is not below it" % site)
    conf_text(root)
    cores, runtime = {}, {}
    for platform, values in _items(found.get("core")):
        index.check_platform(platform)
        if not (isinstance(values, list) and len(values) == 2 and
                all(isinstance(v, str) and _BASE64.match(v)
                    for v in values)):
            raise Refusal("%s: the header values of %s are not base64"
                          % (root, platform))
        with refused_as_given():
            manifest = json.loads(base64.b64decode(values[0], validate=True))
            signature = base64.b64decode(values[1], validate=True)
        if not (isinstance(manifest, dict) and
                manifest.get("platform") == platform and
                len(signature) == 64):
            raise Refusal("%s: the manifest or the signature of %s is "
                          "damaged" % (root, platform))
        cores[platform] = tuple(values)
    for platform, parts in _items(found.get("runtime")):
        index.check_platform(platform)
        if not isinstance(parts, list):
            raise Refusal("%s: bad runtime parts" % root)
        runtime[platform] = [index.check_platform(p) for p in parts]
    if not cores and not runtime:
        raise Refusal("%s holds nothing to serve" % root)
    return Release(ident, root, cores, runtime)


def _items(node):
    if not isinstance(node, dict):
        raise Refusal("the release's reader gave no table")
    return sorted(node.items())
