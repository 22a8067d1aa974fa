"""Which packages of an apt repository's pool the maker placed itself.

The site's owner may differ from whoever runs ``maker apt`` (root, say),
and anything in the site may have been planted by them: a package
dropped into the pool, one changed in place.  So the pool is never
believed on its own.  Each package the tool places is recorded, with its
SHA-256 and its fields, in a record among the maker's keys, beside the
archive key (owner-only, never in the site, whose owner could forge it):

    KEYS/archive-pools/DIGEST.json   DIGEST: of the site's path
        {"site": PATH, "packages": {NAME: {"sha256": ..., "Package": ...,
                                           "Version": ..., "Architecture": ...}},
         "publications": [["main/binary-amd64/SHA256", ...], ...]}

The publications are the indices of the last few Release files signed,
oldest first, each as FOLDER/SHA256: their by-hash copies are what stays
served for a client that read an earlier InRelease.

A repository made before there was a record is adopted once: exactly the
pool files its current Packages lists, when its InRelease verifies with
the archive key and every digest on the way matches.  ``check_pool``
then holds the pool to the record: a file missing, extra or changed is
refused, naming its path, before anything is signed.
"""

import errno
import hashlib
import json
import os
import re
import stat
import subprocess
import tempfile

from .refusal import Refusal, refused_as_given
from .site import user_name

__all__ = ["RECORDS", "read", "publications", "write", "adopt", "check_pool", "digest_of"]

RECORDS = "archive-pools"
_CHUNK = 1 << 20
_WAIT = 120


def read(keys, site):
    """The record of *site* in the keys folder *keys*: {NAME: fields}, or
    None when there is none."""
    record = _load(keys, site)
    return None if record is None else record["packages"]


def publications(keys, site):
    """The publications the record of *site* holds, oldest first: lists of
    FOLDER/SHA256 (none without a record)."""
    record = _load(keys, site)
    return [] if record is None else record["publications"]


def write(keys, site, packages, publications=()):
    """Replace the record of *site* with *packages* and *publications* in
    one step, owner-only."""
    folder = os.path.join(keys, RECORDS)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    data = json.dumps({"site": site, "packages": packages, "publications": [sorted(p) for p in publications]},
                      indent=1, sort_keys=True).encode("utf-8")
    fd, partial = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(partial, _path(keys, site))
    except BaseException:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise


def adopt(dists_fd, keyring, pool_prefix):
    """The packages a repository made without a record lists, as a record:
    read from the Packages files that the InRelease in the folder open as
    *dists_fd* (dists/SUITE) names, when it verifies with the public key
    file *keyring* and their digests match; empty otherwise (then every
    file in the pool is extra).  *pool_prefix*: "pool/COMPONENT/"."""
    inrelease = _read_file(dists_fd, "InRelease")
    if inrelease is None:
        return {}
    with tempfile.TemporaryDirectory() as work:
        signed, text = os.path.join(work, "InRelease"), os.path.join(work, "Release")
        with open(signed, "wb") as f:
            f.write(inrelease)
        done = subprocess.run(["gpgv", "--keyring", os.path.abspath(keyring), "--output", text, signed],
                              capture_output=True, timeout=_WAIT)
        if done.returncode != 0:
            return {}
        with open(text, "rb") as f:
            release = f.read().decode("utf-8", "replace")
    sums = release.split("\nSHA256:\n", 1)[1] if "\nSHA256:\n" in release else ""
    found = {}
    for digest, _, name in re.findall(r"^ ([0-9a-f]{64}) +(\d+) (\S+)$", sums.split("\n\n")[0], re.M):
        if not re.fullmatch(r"[a-z0-9]+/binary-[a-z0-9-]+/Packages", name):
            continue
        data = _read_below(dists_fd, name)
        if data is None or hashlib.sha256(data).hexdigest() != digest:
            return {}
        for stanza in filter(None, data.decode("utf-8", "replace").split("\n\n")):
            fields = dict(re.findall(r"^([A-Za-z0-9-]+): (.*)$", stanza, re.M))
            filename = fields.get("Filename", "")
            if not filename.startswith(pool_prefix) or "/" in filename[len(pool_prefix):]:
                continue
            found[filename[len(pool_prefix):]] = {key: fields.get(key, "") for key in (
                "SHA256", "Package", "Version", "Architecture")}
    return {name: dict(sha256=fields.pop("SHA256"), **fields) for name, fields in found.items()}


def check_pool(pool_fd, pool_path, packages):
    """Refuse (Refusal naming the path) unless the pool open as
    *pool_fd* holds exactly the files of the record *packages*, each a
    regular file of this user's with the recorded digest."""
    present = sorted(os.listdir(pool_fd))
    for name in present:
        path = os.path.join(pool_path, name)
        if name not in packages:
            raise Refusal("%s was not placed by maker apt: refused, nothing signed; remove it" % path)
        if digest_of(pool_fd, name, path) != packages[name]["sha256"]:
            raise Refusal("%s changed since maker apt placed it: refused, nothing signed" % path)
    for name in sorted(set(packages) - set(present)):
        raise Refusal("%s is missing from the pool: refused, nothing signed" % os.path.join(pool_path, name))


def digest_of(folder_fd, name, path):
    """The SHA-256 of regular file *name* of this user's in the folder open
    as *folder_fd*, read without following a link."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder_fd)
    except OSError as exc:
        if exc.errno in (errno.ELOOP, errno.ENXIO):
            raise Refusal("%s is not a regular file: refused, nothing signed" % path)
        raise
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise Refusal("%s is not a regular file: refused, nothing signed" % path)
        if st.st_uid != os.geteuid():
            raise Refusal("%s belongs to %s: refused, nothing signed" % (path, user_name(st.st_uid)))
        digest = hashlib.sha256()
        while True:
            chunk = os.read(fd, _CHUNK)
            if not chunk:
                return digest.hexdigest()
            digest.update(chunk)
    finally:
        os.close(fd)


def _load(keys, site):
    try:
        with open(_path(keys, site), "rb") as f, refused_as_given():
            record = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        return None
    # A record from before publications were kept has none.
    if isinstance(record, dict):
        record.setdefault("publications", [])
    if not isinstance(record, dict) or not isinstance(record.get("packages"), dict) \
            or not isinstance(record["publications"], list) or not all(isinstance(p, list) and all(isinstance(i, str) for i in p) for p in record["publications"]):
        raise Refusal("%s is not a record of packages" % _path(keys, site))
    return record


def _path(keys, site):
    return os.path.join(keys, RECORDS, hashlib.sha256(site.encode()).hexdigest()[:32] + ".json")


def _read_below(folder_fd, name):
    # A file some folders below, no link followed; None when it is not there.
    parts = name.split("/")
    fds = []
    try:
        current = folder_fd
        for part in parts[:-1]:
            current = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=current)
            fds.append(current)
        return _read_file(current, parts[-1])
    except OSError:
        return None
    finally:
        for fd in fds:
            os.close(fd)


def _read_file(folder_fd, name):
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder_fd)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        with os.fdopen(os.dup(fd), "rb") as f:
            return f.read()
    finally:
        os.close(fd)
