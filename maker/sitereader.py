"""Reading a site's current release as the user nginx's workers run as.

``maker nginx`` runs this file's text as ``python3 -I - SITE OWNER USER``
under
that user, never as root: whatever it opens, those workers could open too,
so a link, a pipe or another user's file placed in the site reaches
nothing more than they could.  It walks the release that SITE/current
names without following any link, and prints one JSON object:

    {"id": ID, "release": SITE/releases/ID,
     "core": {PLATFORM: [X-MANIFEST, X-SIGNATURE]},
     "runtime": {PLATFORM: [PART, ...]}}

or ``{"error": TEXT}`` naming the path at fault.  Every entry of the
release, at every depth, must be a folder or a regular file of OWNER or
root that nobody else may write.  The header values are made here from
the release's PLATFORM.json and PLATFORM.sig (the manifest must name the
platform and the archive's size); the caller checks every value again,
since they come from files that OWNER may change.

Standard library only: the workers' user may not be able to read the
package this file belongs to.
"""

import base64
import errno
import json
import os
import re
import stat
import sys

WORD = re.compile(r"[a-z0-9][a-z0-9_-]{0,31}\Z")
RELEASE_ID = re.compile(r"[0-9a-f]{20}\Z")
RELEASES = "releases"
CURRENT = "current"
SMALL = 1 << 16       # bytes of a manifest or a signature file, at most
ENTRIES = 10000       # entries of one release, at most
DEPTH = 4             # folders below the release, at most
USER = "this user"    # who this runs as, for messages


class Refused(Exception):
    pass


def read(site, owner):
    """What the current release of *site* (a real path) holds; Refused
    for a release that cannot be served as it is."""
    release = os.path.join(site, RELEASES)
    with _Folder(None, site, site) as top:
        try:
            target = os.readlink(CURRENT, dir_fd=top.fd)
        except OSError as exc:
            raise Refused("%s: %s" % (os.path.join(site, CURRENT),
                                      _why(exc, "is not a link to a "
                                                "release")))
        name = target[len(RELEASES) + 1:]
        if target[:len(RELEASES) + 1] != RELEASES + "/" or \
                not RELEASE_ID.match(name):
            raise Refused("%s points to %r, not to a release of the site"
                          % (os.path.join(site, CURRENT), target))
        with top.folder(RELEASES, owner) as releases, \
                releases.folder(name, owner) as folder:
            release = folder.path
            entries = _walk(folder, owner, 0, [0])
            found = {"id": name, "release": release, "core": {},
                     "runtime": {}}
            core = entries.get("core")
            if isinstance(core, dict):
                with folder.folder("core", owner) as cores:
                    for platform in sorted(n[:-7] for n in core
                                           if n.endswith(".tar.gz")):
                        found["core"][platform] = _core(cores, platform,
                                                        owner)
            runtime = entries.get("runtime")
            if isinstance(runtime, dict):
                for platform, parts in sorted(runtime.items()):
                    if not isinstance(parts, dict):
                        continue
                    _word(platform, os.path.join(release, "runtime",
                                                 platform))
                    names = sorted(n[:-4] for n in parts if n.endswith(".zip"))
                    for part in names:
                        _word(part, os.path.join(release, "runtime",
                                                 platform, part + ".zip"))
                    if names:
                        found["runtime"][platform] = names
    if not found["core"] and not found["runtime"]:
        raise Refused("%s holds nothing to serve" % release)
    return found


def main(argv):
    global USER
    site, owner = argv[0], int(argv[1])
    USER = argv[2] if len(argv) > 2 else USER
    try:
        found = read(site, owner)
    except Refused as exc:
        found = {"error": str(exc)}
    sys.stdout.write(json.dumps(found))
    return 0


class _Folder:
    """A folder opened without following a link, relative to its parent."""

    def __init__(self, parent, name, path):
        # The site's own path is real (the caller resolved it): a link in
        # its place now is refused too.
        flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
        self.path = path
        try:
            self.fd = os.open(name, flags, dir_fd=parent)
        except OSError as exc:
            # A link met with O_NOFOLLOW | O_DIRECTORY may be "not a folder".
            if _is_link(parent, name):
                exc.errno = errno.ELOOP
            if parent is None and exc.errno == errno.EACCES:
                path = _closed(path)
            raise Refused("%s %s" % (path, _why(exc, "is not a folder")))

    def folder(self, name, owner):
        child = _Folder(self.fd, name, os.path.join(self.path, name))
        try:
            _owned(os.fstat(child.fd), child.path, owner)
        except BaseException:
            child.close()
            raise
        return child

    def file(self, name, owner):
        """An open descriptor of regular file *name* and its status."""
        path = os.path.join(self.path, name)
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
                         | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError as exc:
            raise Refused("%s %s" % (path, _why(exc, "cannot be opened")))
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            os.close(fd)
            raise Refused("%s is not a regular file" % path)
        try:
            _owned(st, path, owner)
        except BaseException:
            os.close(fd)
            raise
        return fd, st

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _walk(folder, owner, depth, count):
    """Every entry below *folder*: {name: {...} for a folder, None for a
    file}, each checked as _owned says; Refused for anything else."""
    entries = {}
    for name in sorted(os.listdir(folder.fd)):
        count[0] += 1
        path = os.path.join(folder.path, name)
        if count[0] > ENTRIES:
            raise Refused("%s holds more than %d entries" % (folder.path,
                                                              ENTRIES))
        st = os.stat(name, dir_fd=folder.fd, follow_symlinks=False)
        if stat.S_ISDIR(st.st_mode):
            if depth >= DEPTH:
                raise Refused("%s lies too deep" % path)
            with folder.folder(name, owner) as child:
                entries[name] = _walk(child, owner, depth + 1, count)
        elif stat.S_ISREG(st.st_mode):
            _owned(st, path, owner)
            entries[name] = None
        elif stat.S_ISLNK(st.st_mode):
            raise Refused("%s is a symbolic link" % path)
        else:
            raise Refused("%s is not a regular file or a folder" % path)
    return entries


def _core(cores, platform, owner):
    _word(platform, os.path.join(cores.path, platform + ".tar.gz"))
    fd, archive = cores.file(platform + ".tar.gz", owner)
    os.close(fd)
    manifest = _small(cores, platform + ".json", owner)
    signature = _small(cores, platform + ".sig", owner)
    path = os.path.join(cores.path, platform + ".json")
    try:
        fields = json.loads(manifest.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        raise Refused("%s is not a JSON manifest" % path)
    if not (isinstance(fields, dict) and fields.get("platform") == platform
            and fields.get("size") == archive.st_size
            and isinstance(fields.get("sha256"), str)
            and re.match(r"[0-9a-f]{64}\Z", fields["sha256"])):
        raise Refused("%s does not describe %s.tar.gz beside it (platform, "
                      "size and sha256)" % (path, platform))
    if len(signature) != 64:
        raise Refused("%s is not a signature of 64 bytes"
                      % os.path.join(cores.path, platform + ".sig"))
    return [base64.b64encode(manifest).decode("ascii"),
            base64.b64encode(signature).decode("ascii")]


def _small(folder, name, owner):
    fd, st = folder.file(name, owner)
    try:
        if st.st_size > SMALL:
            raise Refused("%s is larger than %d bytes"
                          % (os.path.join(folder.path, name), SMALL))
        return os.read(fd, SMALL + 1)
    finally:
        os.close(fd)


def _owned(st, path, owner):
    if st.st_uid not in (owner, 0):
        raise Refused("%s belongs to user %d, not to the site's owner (%d) "
                      "or root" % (path, st.st_uid, owner))
    if st.st_mode & 0o022:
        raise Refused("%s is writable by others than its owner (mode %o)"
                      % (path, stat.S_IMODE(st.st_mode)))


def _is_link(folder, name):
    try:
        return stat.S_ISLNK(os.stat(name, dir_fd=folder,
                                    follow_symlinks=False).st_mode)
    except OSError:
        return False


def _closed(path):
    """The first folder on the way to *path* that this user cannot enter
    or read (path itself when none is found)."""
    parts = path.split("/")
    for i in range(1, len(parts) + 1):
        folder = "/".join(parts[:i]) or "/"
        if not os.access(folder, os.X_OK) or \
                (i == len(parts) and not os.access(folder, os.R_OK)):
            return folder
    return path


def _word(word, path):
    if not WORD.match(word):
        raise Refused("%s: %r is not a platform or part word" % (path, word))


def _why(exc, otherwise):
    if exc.errno == errno.ELOOP:
        return "is a symbolic link"
    if exc.errno in (errno.EACCES, errno.EPERM):
        return "cannot be read by %s, the user nginx's workers run as" % USER
    if exc.errno == errno.ENOENT:
        return "is missing"
    if exc.errno == errno.ENOTDIR:
        return "is not a folder"
    return "%s (%s)" % (otherwise, os.strerror(exc.errno))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
