"""Packing and signing a core release.

A release is three things, stored in the release folder for one platform:

    the archive    a tar.gz of the core folder's files (no __pycache__, no
                   compiled files), members relative to the folder
    the manifest   UTF-8 JSON: platform, size, sha256 (lower-case hex of the
                   archive), version and date; in a folder that numbers its
                   releases also serial, an integer that only grows
    the signature  64 bytes: Ed25519 over the manifest's exact bytes

The server sends the archive as the body of /core and the manifest and
signature, base64-encoded, in its X-Manifest and X-Signature headers.  The
archive is deterministic: the same files give the same bytes.

Numbering is opt in: the first release made with a serial starts it, and
from then on every release into that folder gets one more than the
highest the folder has had.  A loader that has accepted a numbered
release refuses any with a lower serial, or none, so an old signed
release can no longer be served in place of the newest.  The serial is
chosen, and the manifest signed, while the index's lock is held (the
archive is packed before): two releases at once never share a serial,
and serials grow in the order the releases are recorded.
"""

import datetime
import fnmatch
import gzip
import hashlib
import io
import json
import os
import tarfile

from . import index
from .keys import load_release_key
from .refusal import Refusal

__all__ = ["NEXT", "SERIAL_MOST", "pack_core", "make_manifest",
           "last_serial", "release_core"]

# release_core(serial=NEXT): one more than the folder's highest serial.
NEXT = "next"
# The highest serial there can be: loaders read a serial as a whole number
# of at most 63 bits, and refuse a release with a larger one.
SERIAL_MOST = 2 ** 63 - 1


def pack_core(folder):
    """The tar.gz bytes of the regular files below *folder*.

    Members are sorted, carry "/"-separated paths relative to *folder* and
    no owner or time, so that packing the same files twice gives the same
    bytes.  Symbolic links, compiled files and __pycache__ are left out.
    """
    paths = []
    for top, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not _compiled(d))
        for name in files:
            path = os.path.join(top, name)
            if _compiled(name) or os.path.islink(path):
                continue
            if os.path.isfile(path):
                paths.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    if not paths:
        raise Refusal("no files to pack in %s" % folder)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for rel in sorted(paths):
            with open(os.path.join(folder, *rel.split("/")), "rb") as f:
                data = f.read()
            info = tarfile.TarInfo(rel)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0, filename="") as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def make_manifest(archive, platform, version, date=None, serial=None):
    """The manifest bytes for *archive*, with keys in a fixed order; the
    serial only when there is one."""
    if date is None:
        date = datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%SZ")
    manifest = {
        "platform": platform,
        "size": len(archive),
        "sha256": hashlib.sha256(archive).hexdigest(),
        "version": version,
        "date": date,
    }
    if serial is not None:
        manifest["serial"] = serial
    return json.dumps(manifest, separators=(",", ":")).encode("utf-8")


def last_serial(out):
    """The highest serial among the release folder's cores, or None while
    it numbers none."""
    return _highest(index.read(out))


def _highest(idx):
    cores = idx.get(index.CORE)
    serials = [entry.get("serial") for entry in
               (cores.values() if isinstance(cores, dict) else ())
               if isinstance(entry, dict)]
    serials = [n for n in serials if type(n) is int]
    return max(serials) if serials else None


def _compiled(name):
    return any(fnmatch.fnmatchcase(name, p) for p in index.COMPILED)


def _serial_for(idx, serial):
    # The serial of the next release into the folder of index *idx*: None,
    # NEXT or a number asked for; a folder that numbers its releases
    # numbers them all.
    last = _highest(idx)
    if serial is None:
        if last is None:
            return None
        serial = NEXT
    if serial == NEXT:
        serial = 1 if last is None else last + 1
        if serial > SERIAL_MOST:
            raise Refusal("the folder's highest serial, %d, is the last "
                          "there can be" % last)
        return serial
    if type(serial) is not int or not 1 <= serial <= SERIAL_MOST:
        raise Refusal("serial must be a whole number from 1 to 2^63-1: "
                      "%.40r" % (serial,))
    if last is not None and serial <= last:
        # A loader that took the last one would refuse this one.
        raise Refusal("serial %d is not above %d, the folder's highest"
                      % (serial, last))
    return serial


def release_core(core, key_path, out, platform, version=None, serial=None):
    """Pack *core*, sign it with the key in *key_path* and publish it in the
    release folder *out* for *platform*.  *serial*: NEXT to number it (one
    more than the folder's highest), a number above that, or None (no
    serial, unless the folder numbers its releases already).  Returns the
    index entry, with the manifest's fields added for the caller's
    convenience."""
    index.check_platform(platform)
    key = load_release_key(key_path)
    if serial is not None and serial != NEXT:
        _serial_for({}, serial)     # a bad number refused before packing
    archive = pack_core(core)
    now = datetime.datetime.now(datetime.timezone.utc)
    if version is None:
        version = now.strftime("%Y.%m.%d.%H%M%S")

    def signed(idx):
        # Chosen and signed under the index's lock: two releases at once
        # read the highest serial one after the other, never both before.
        number = _serial_for(idx, serial)
        manifest = make_manifest(archive, platform, version,
                                 now.strftime("%Y-%m-%dT%H:%M:%SZ"), number)
        # The name carries the manifest's digest: a new release never
        # writes over the files of the one being served.
        stem = "core-%s-%s" % (platform,
                               hashlib.sha256(manifest).hexdigest()[:16])
        entry = {
            "archive": stem + ".tar.gz",
            "manifest": stem + ".json",
            "signature": stem + ".sig",
            "version": version,
            "date": json.loads(manifest)["date"],
        }
        if number is not None:
            entry["serial"] = number
        return entry, {entry["archive"]: archive,
                       entry["manifest"]: manifest,
                       entry["signature"]: key.sign(manifest)}

    entry = index.record(out, index.CORE, [platform], signed)
    return dict(entry, platform=platform, size=len(archive),
                sha256=hashlib.sha256(archive).hexdigest())
