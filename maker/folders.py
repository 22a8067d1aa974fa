"""Folders reached from / down without following a symbolic link.

A tool run as root that writes below a path must not be steered elsewhere
by whoever can change a folder on the way: ``open_path`` opens every
component relative to the one above it with O_NOFOLLOW | O_DIRECTORY
(O_NOFOLLOW alone guards only the last one) and checks each folder it
passes as ``sitecheck.check_site`` does: owned by root or this process's
user, and writable by nobody else, but for a sticky folder (such as /tmp)
just above a folder of an accepted owner's.  The caller works through the
descriptor it gets, so the path is never looked up again.
"""

import errno
import os
import stat

from .refusal import Refusal
from .site import user_name

__all__ = ["open_path", "open_below", "make_below"]

_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def open_path(path, last_owners, mode=None):
    """(descriptor, status) of folder *path* (made with *mode* where
    missing, when given), every folder above it checked as said above.
    *last_owners*: the owners accepted for the folder itself (it is not
    refused for another: the caller says why, in its own words).
    Refusal naming the path at fault."""
    path = os.path.abspath(path)
    owners = {0, os.geteuid()}
    fd = os.open("/", _FOLDER)
    st = os.fstat(fd)
    here = "/"
    try:
        names = [name for name in path.split("/") if name]
        for i, name in enumerate(names):
            last = i == len(names) - 1
            if st.st_uid not in owners:
                raise Refusal(
                    "%s belongs to %s, who could replace what lies below it "
                    "(%s): only %s may own the folders above it"
                    % (here, user_name(st.st_uid), path, " and ".join(
                        dict.fromkeys(map(user_name, (0, os.geteuid()))))))
            child, child_st = _step(fd, name, os.path.join(here, name), mode)
            accepted = last_owners if last else owners
            if st.st_mode & 0o022 and not (
                    st.st_mode & stat.S_ISVTX and child_st.st_uid in accepted) \
                    and not (last and child_st.st_uid not in last_owners):
                os.close(child)
                raise Refusal(
                    "%s is writable by others than its owner and root (mode "
                    "%o): refused, since they could replace %s"
                    % (here, stat.S_IMODE(st.st_mode), path))
            os.close(fd)
            fd, st, here = child, child_st, os.path.join(here, name)
        return fd, st
    except BaseException:
        os.close(fd)
        raise


def open_below(folder_fd, name, path, mode=None):
    """(descriptor, status) of folder *name* in the folder open as
    *folder_fd*, not followed if it is a link; made with *mode* when
    missing and *mode* is given.  Refusal naming *path*."""
    return _step(folder_fd, name, path, mode)


def make_below(folder_fd, name, data, mode=0o644):
    """Write *data* as file *name* of the folder open as *folder_fd*: a new
    file (O_EXCL | O_NOFOLLOW: nothing planted under its temporary name is
    written through), then renamed over *name* in one step."""
    partial = ".%s.%d.partial" % (name, os.getpid())
    try:
        os.unlink(partial, dir_fd=folder_fd)
    except FileNotFoundError:
        pass
    except IsADirectoryError:
        raise Refusal("%s is in the way of a file" % partial)
    out = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL
                  | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=folder_fd)
    try:
        with os.fdopen(out, "wb", closefd=False) as f:
            f.write(data)
        os.fchmod(out, mode)
        os.close(out)
        out = None
        os.rename(partial, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
    except BaseException:
        if out is not None:
            os.close(out)
        try:
            os.unlink(partial, dir_fd=folder_fd)
        except OSError:
            pass
        raise


def _step(fd, name, path, mode):
    made = False
    try:
        child = os.open(name, _FOLDER, dir_fd=fd)
    except FileNotFoundError:
        if mode is None:
            raise Refusal("%s: no such folder" % path)
        os.mkdir(name, mode, dir_fd=fd)
        made = True
        child = _open_folder(fd, name, path)
    except OSError as exc:
        raise _refusal(exc, fd, name, path)
    if made:
        os.fchmod(child, mode)      # whatever the umask
    return child, os.fstat(child)


def _open_folder(fd, name, path):
    try:
        return os.open(name, _FOLDER, dir_fd=fd)
    except OSError as exc:
        raise _refusal(exc, fd, name, path)


def _refusal(exc, fd, name, path):
    # A link met with O_NOFOLLOW | O_DIRECTORY may say "not a folder".
    try:
        if stat.S_ISLNK(os.stat(name, dir_fd=fd,
                                follow_symlinks=False).st_mode):
            exc.errno = errno.ELOOP
    except OSError:
        pass
    if exc.errno == errno.ELOOP:
        return Refusal("%s is a symbolic link: refused, links are not "
                          "followed here" % path)
    if exc.errno == errno.ENOTDIR:
        return Refusal("%s is not a folder" % path)
    return exc
