"""Publishing a release folder as a static site (laid out as maker.site says).

The endpoints the host and the loader reach are files plus one small
collector, so any web server or object store can serve them.
``publish_site`` copies a release folder (the one ``serve --release``
reads) into a folder of the site's own, switches ``current`` to it in one
step, waits until every ``maker nginx`` of the site serves it, and then
removes releases older than the previous one.

The release folder is read without following a symbolic link anywhere
below it (see ``open_below``), and only the copies get a mode (0644;
folders 0755): publishing never changes a file of the release folder, and
a link to a private file is refused rather than served.  A release's ID is
a digest of what it holds, so publishing an unchanged folder again changes
nothing.  publish writes only into a site of its own user.
"""

import base64
import contextlib
import datetime
import errno
import hashlib
import json
import os
import shutil
import stat
import tempfile

from . import index, nginx, registry
from .site import (ARCHIVE, CORE, CURRENT, MANIFEST, PART, PREVIOUS,
                   RELEASES, RUNTIME, SIGNATURE, SITE_LOCK, SUMMARY,
                   X_MANIFEST, X_SIGNATURE, user_name)
from .refusal import Refusal

__all__ = ["RELOAD_WAIT", "publish_site", "release_files", "open_below"]

RELOAD_WAIT = 10.0          # seconds for running servers to take a release
_SMALL = 1 << 16            # bytes of a manifest or a signature, at most
_INDEX_LIMIT = 16 << 20     # bytes of an index, at most
_COPY = 1 << 20             # bytes copied in one step


def publish_site(release, site, now=None, reload_wait=RELOAD_WAIT,
                 records=""):
    """Publish the release folder *release* as the current release of
    *site*.  Returns {"id", "path", "changed", "reloaded"}: "reloaded" is
    the number of running servers that took the release.  *records*: this
    user's folder of the registry of running servers, when one is given
    (maker.registry)."""
    release, site = os.path.abspath(release), os.path.abspath(site)
    registry.folder(given=records)  # no folder of one's own: said at once
    _own_folder(site)
    _own_folder(os.path.join(site, RELEASES))
    with index.locked(site, SITE_LOCK), _Source(release) as source:
        opened = _open_all(source, release_files(source))
        try:
            ident = _release_id(opened)
            target = os.path.join(site, RELEASES, ident)
            if _link(site, CURRENT) == ident and os.path.isdir(target):
                return {"id": ident, "path": target, "changed": False,
                        "reloaded": 0}
            if not os.path.isdir(target):
                _lay_out(release, opened, target, now)
        finally:
            for fd, _ in opened.values():
                os.close(fd)
        old = _link(site, CURRENT)
        if old and old != ident:
            _switch(site, PREVIOUS, old)
        _switch(site, CURRENT, ident)
        reloaded = nginx.wait_until_served(site, ident, reload_wait,
                                             records)
        keep = {ident, _link(site, PREVIOUS)}
        for name in os.listdir(os.path.join(site, RELEASES)):
            if name not in keep:
                shutil.rmtree(os.path.join(site, RELEASES, name),
                              ignore_errors=True)
        return {"id": ident, "path": target, "changed": True,
                "reloaded": reloaded}


def release_files(release):
    """What the release folder holds, as a site lays it out:
    {"core": {PLATFORM: {...}}, "runtime": {PLATFORM: {PART: {...}}}},
    each entry naming its source file(s) in the folder.  *release* is a
    path or an open _Source.  Raises Refusal for a folder with nothing
    to publish or a damaged index."""
    if not isinstance(release, _Source):
        with _Source(os.path.abspath(release)) as source:
            return release_files(source)
    idx = release.index()
    files = {"core": {}, "runtime": {}}
    cores = index.section_of(idx, index.CORE)
    for platform, entry in sorted(cores.items()):
        index.check_platform(platform)
        if not isinstance(entry, dict):
            raise Refusal("bad core entry for %s" % platform)
        files["core"][platform] = {
            key: _name(entry.get(key))
            for key in ("archive", "manifest", "signature")}
    runtime = index.section_of(idx, index.RUNTIME)
    for platform, parts in sorted(runtime.items()):
        index.check_platform(platform)
        if not isinstance(parts, dict):
            raise Refusal("bad runtime entry for %s" % platform)
        for part, entry in sorted(parts.items()):
            index.check_platform(part)  # a part name becomes a file name too
            if not isinstance(entry, dict):
                raise Refusal("bad runtime entry for %s/%s"
                              % (platform, part))
            files["runtime"].setdefault(platform, {})[part] = {
                "file": _name(entry.get("file"))}
    if not files["core"] and not files["runtime"]:
        raise Refusal("nothing to publish in %s: run `release` and "
                      "`runtime` first" % release.path)
    return files


def open_below(folder_fd, name, path=None):
    """A descriptor of regular file *name* ("/"-separated, relative) below
    the folder open as *folder_fd*, and its status, with no symbolic link
    followed on the way: each folder is opened with O_NOFOLLOW |
    O_DIRECTORY relative to the one above it (O_NOFOLLOW alone guards only
    the last component), the file with O_NOFOLLOW relative to its folder,
    without blocking (a pipe is refused, not waited on).  Refusal,
    naming *path* (default *name*), for a link, anything but a folder on
    the way, or anything but a regular file at the end."""
    path = path or name
    parts = name.split("/")
    if not all(parts) or any(p in (".", "..") for p in parts):
        raise Refusal("bad file name: %r" % name)
    current, opened = folder_fd, []
    try:
        for part in parts[:-1]:
            current = _open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
                            | os.O_CLOEXEC, current, path)
            opened.append(current)
        fd = _open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
                   | os.O_CLOEXEC, current, path)
    finally:
        for folder in opened:
            os.close(folder)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        os.close(fd)
        raise Refusal("%s is not a regular file: only regular files are "
                      "published" % path)
    return fd, st


# Private helpers.

class _Source:
    """The release folder, open; its files are opened through open_below.
    The folder's own path may pass through links: it is the caller's."""

    def __init__(self, path):
        self.path = path
        try:
            self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY
                              | os.O_CLOEXEC)
        except FileNotFoundError:
            raise Refusal("nothing to publish in %s: run `release` and "
                          "`runtime` first" % path)
        except NotADirectoryError:
            raise Refusal("%s is not a release folder" % path)

    def open(self, name):
        return open_below(self.fd, name, os.path.join(self.path, name))

    def index(self):
        """The folder's index, read through a descriptor as the files are;
        empty when there is none."""
        try:
            fd, st = self.open(index.INDEX)
        except FileNotFoundError:
            return {}
        try:
            data = _small(fd, st, index.INDEX, _INDEX_LIMIT)
        finally:
            os.close(fd)
        return index.parse(data)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def _open(name, flags, dir_fd, path):
    try:
        return os.open(name, flags, dir_fd=dir_fd)
    except OSError as exc:
        # A link met with O_NOFOLLOW | O_DIRECTORY may be "not a folder".
        with contextlib.suppress(OSError):
            if stat.S_ISLNK(os.stat(name, dir_fd=dir_fd,
                                    follow_symlinks=False).st_mode):
                exc.errno = errno.ELOOP
        if exc.errno == errno.ELOOP:
            raise Refusal("%s: %r is a symbolic link; links in a release "
                          "folder are refused" % (path, name))
        if exc.errno == errno.ENOTDIR:
            raise Refusal("%s: %r is not a folder" % (path, name))
        if exc.errno == errno.ENXIO:
            raise Refusal("%s is not a regular file: only regular files "
                          "are published" % path)
        raise


def _open_all(source, files):
    """Every source file opened (see open_below), keyed as
    "core/PLATFORM/archive" (or manifest, signature) and
    "runtime/PLATFORM/PART"."""
    opened = {}
    try:
        for platform, entry in files["core"].items():
            for key, name in entry.items():
                opened["core/%s/%s" % (platform, key)] = source.open(name)
        for platform, parts in files["runtime"].items():
            for part, entry in parts.items():
                opened["runtime/%s/%s" % (platform, part)] = \
                    source.open(entry["file"])
    except BaseException:
        for fd, _ in opened.values():
            os.close(fd)
        raise
    return opened


def _release_id(opened):
    """A digest of the files' names, sizes and times: the same release
    folder gives the same ID without reading every archive."""
    digest = hashlib.sha256()
    for key in sorted(opened):
        fd, st = opened[key]
        digest.update(("%s %d %d\n" % (key, st.st_size,
                                       st.st_mtime_ns)).encode())
        if key.endswith(("/manifest", "/signature")):
            digest.update(_small(fd, st, key))
    return digest.hexdigest()[:20]


def _lay_out(release, opened, target, now):
    """Write the release's folder under a temporary name, then rename it:
    a server never sees half of it."""
    tmp = tempfile.mkdtemp(prefix=".tmp-", dir=os.path.dirname(target))
    try:
        os.chmod(tmp, 0o755)
        summary = {"release": release, "core": {}, "runtime": {},
                   "published": (now or datetime.datetime.now(
                       datetime.timezone.utc)).strftime("%Y-%m-%dT%H:%M:%SZ")}
        cores = sorted({key.split("/")[1] for key in opened
                        if key.startswith("core/")})
        folder = os.path.join(tmp, CORE)
        if cores:
            _folder(folder)
        for platform in cores:
            key = "core/%s/" % platform
            archive = opened[key + "archive"]
            manifest = _small(*opened[key + "manifest"], key + "manifest")
            signature = _small(*opened[key + "signature"], key + "signature")
            summary["core"][platform] = _manifest(manifest, platform,
                                                  archive[1].st_size)
            _copy(archive, os.path.join(folder, platform + ARCHIVE))
            for suffix, data in ((MANIFEST, manifest), (SIGNATURE, signature),
                                 (X_MANIFEST, base64.b64encode(manifest)),
                                 (X_SIGNATURE, base64.b64encode(signature))):
                index.write_file(folder, platform + suffix, data)
        for key in sorted(k for k in opened if k.startswith("runtime/")):
            _, platform, part = key.split("/")
            folder = os.path.join(tmp, RUNTIME, platform)
            if not os.path.isdir(folder):
                if not os.path.isdir(os.path.dirname(folder)):
                    _folder(os.path.dirname(folder))
                _folder(folder)
            _copy(opened[key], os.path.join(folder, part + PART))
            summary["runtime"].setdefault(platform, {})[part] = \
                opened[key][1].st_size
        index.write_file(tmp, SUMMARY, (json.dumps(
            summary, indent=2, sort_keys=True) + "\n").encode("utf-8"))
        os.rename(tmp, target)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


def _copy(source, dest):
    """Copy the open file *source* ((fd, status)) to the new file *dest*
    through its descriptor; only the copy gets a mode of its own."""
    fd, st = source
    out = os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                  | os.O_CLOEXEC, 0o600)
    try:
        done = 0
        while done < st.st_size:
            count = min(_COPY, st.st_size - done)
            try:
                step = os.copy_file_range(fd, out, count, done, done)
            except OSError as exc:
                if exc.errno not in (errno.EXDEV, errno.ENOSYS, errno.EINVAL,
                                     errno.EOPNOTSUPP, errno.EPERM):
                    raise
                data = os.pread(fd, count, done)
                step = os.pwrite(out, data, done) if data else 0
            if not step:
                break
            done += step
        if done != st.st_size or os.fstat(fd).st_size != st.st_size:
            raise Refusal("%s changed while it was published" % dest)
        os.fchmod(out, 0o644)
    finally:
        os.close(out)


def _small(fd, st, what, limit=_SMALL):
    if st.st_size > limit:
        raise Refusal("%s is larger than %d bytes" % (what, limit))
    return os.pread(fd, limit + 1, 0)


def _manifest(data, platform, size):
    """The manifest's fields; Refusal unless it names *platform* and
    the archive's *size* (a server checks the same before serving)."""
    try:
        fields = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        fields = None
    if not (isinstance(fields, dict) and fields.get("platform") == platform
            and fields.get("size") == size):
        raise Refusal("the manifest of %s does not describe its archive "
                      "(platform and size)" % platform)
    return fields


def _name(name):
    """A file name of the index, checked as index.file_path checks it."""
    index.file_path("", name)
    return name


def _folder(path):
    os.mkdir(path, 0o755)
    os.chmod(path, 0o755)  # whatever the umask


def _own_folder(path):
    """Make folder *path* (0755), or check that it is one of this user's:
    publish writes only into a site of its own."""
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, 0o755)
        os.chmod(path, 0o755)
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode):
        raise Refusal("%s is not a folder" % path)
    if st.st_uid != os.geteuid():
        raise Refusal("%s belongs to %s: publish as that user"
                      % (path, user_name(st.st_uid)))


def _link(site, name):
    """The release ID a link of the site points to, or None."""
    try:
        return os.path.basename(os.readlink(os.path.join(site, name)))
    except OSError:
        return None


def _switch(site, name, ident):
    """Point link *name* at release *ident* in one step (a rename)."""
    tmp = os.path.join(site, ".%s.%d" % (name, os.getpid()))
    with contextlib.suppress(FileNotFoundError):
        os.remove(tmp)
    os.symlink(os.path.join(RELEASES, ident), tmp)
    os.replace(tmp, os.path.join(site, name))
