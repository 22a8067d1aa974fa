"""Which `maker nginx` servers run on this machine, and what each serves.

Every running ``maker nginx`` keeps one record in a folder of its own
user, never in the site (whose owner could forge one):

    /run/orvik-maker/PORT-PID.json      for servers run by root
    /tmp/orvik-maker-UID/PORT-PID.json  for servers run by user UID

A folder is believed only when it belongs to its user and nobody else may
write to it.  A record says which site the server serves (its real path),
the release it serves now and the last one it refused, with why:

    {"pid": ..., "started": ..., "site": ..., "port": ..., "host": ...,
     "serving": ID, "refused": {"id": ID, "why": TEXT} or null}

The server itself notices when the site's ``current`` changes and loads the
release (a publisher who is not root cannot signal a master that is), so
publish only reads these records (``nginx.wait_until_served``): it waits
until every server of its site, among root's and its own user's, says it
serves the new release.
"""

import contextlib
import json
import os
import stat
import time

from . import index

__all__ = ["ROOT_FOLDER", "folder", "Record", "records", "wait_for"]

ROOT_FOLDER = "/run/orvik-maker"
_USER_FOLDER = "/tmp/orvik-maker-%d"
_POLL = 0.02


def folder(uid=None):
    """The records' folder of user *uid* (default: this process's)."""
    uid = os.geteuid() if uid is None else uid
    return ROOT_FOLDER if uid == 0 else _USER_FOLDER % uid


class Record:
    """This process's record of one server; written whole at each change."""

    def __init__(self, site, host, port):
        path = folder()
        with contextlib.suppress(FileExistsError):
            os.mkdir(path, 0o755 if os.geteuid() == 0 else 0o700)
        if not _believed(path, os.geteuid()):
            raise RuntimeError("%s is not a folder of this user's that only "
                               "it may write: servers cannot be recorded"
                               % path)
        self.folder = path
        _forget_the_gone(path)
        self.name = "%d-%d.json" % (port, os.getpid())
        self.fields = {"pid": os.getpid(), "started": _started(os.getpid()),
                       "site": site, "host": host, "port": port,
                       "serving": None, "refused": None}

    def update(self, **fields):
        self.fields.update(fields)
        index.write_file(self.folder, self.name,
                         json.dumps(self.fields).encode("utf-8"))

    def remove(self):
        with contextlib.suppress(OSError):
            os.remove(os.path.join(self.folder, self.name))


def records(uids=None):
    """The records of live servers in the folders of *uids* (default: root
    and this process's user)."""
    if uids is None:
        uids = sorted({0, os.geteuid()})
    found = []
    for uid in uids:
        path = folder(uid)
        if not _believed(path, uid):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(".json") or name.startswith("."):
                continue
            try:
                with open(os.path.join(path, name), "rb") as f:
                    record = json.loads(f.read(1 << 16))
                pid, started = int(record["pid"]), record["started"]
            except (OSError, ValueError, KeyError, TypeError):
                continue
            if started is not None and _started(pid) == started:
                found.append(record)
    return found


def wait_for(site, ident, wait):
    """Wait until every live server of *site* (a real path) serves release
    *ident*; how many do.  RuntimeError for one that refused it or did not
    take it within *wait* seconds."""
    deadline = time.monotonic() + wait
    while True:
        mine = [r for r in records() if r.get("site") == site]
        late = []
        for record in mine:
            refused = record.get("refused") or {}
            if refused.get("id") == ident:
                raise RuntimeError("maker nginx on port %s refused release "
                                   "%s: %s" % (record.get("port"), ident,
                                               refused.get("why")))
            if record.get("serving") != ident:
                late.append(record)
        if not late:
            return len(mine)
        if time.monotonic() > deadline:
            raise RuntimeError(
                "maker nginx on port %s did not take release %s within "
                "%.0f s; its log says why" % (
                    ", ".join(str(r.get("port")) for r in late), ident, wait))
        time.sleep(_POLL)


def _forget_the_gone(path):
    """Remove the records of servers killed before they could."""
    for name in os.listdir(path):
        try:
            with open(os.path.join(path, name), "rb") as f:
                record = json.loads(f.read(1 << 16))
            gone = _started(int(record["pid"])) != record["started"]
        except (OSError, ValueError, KeyError, TypeError):
            gone = name.endswith(".json")
        if gone:
            with contextlib.suppress(OSError):
                os.remove(os.path.join(path, name))


def _believed(path, uid):
    """True for a real folder of *uid* that nobody else may write."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(st.st_mode) and st.st_uid == uid
            and not st.st_mode & 0o022)


def _started(pid):
    """When *pid* started (clock ticks since boot), so that a record whose
    process ended and whose pid was reused names no live server; None when
    there is no such process."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None
