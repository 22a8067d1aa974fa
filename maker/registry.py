"""Which `maker nginx` servers run on this machine, and what each serves.

Every running ``maker nginx`` keeps one record in a folder of its own
user, never in the site (whose owner could forge one) nor in a folder
others share (where anyone could take the name first):

    /run/orvik-maker/PORT-PID.json          for servers run by root
    /run/user/UID/orvik-maker/PORT-PID.json for servers run by user UID,
                                            when that runtime folder is theirs
    HOME/.local/state/orvik-maker/...       otherwise, HOME from the password
                                            database, when that home is theirs
    --records DIR                           given, for a user with neither

The folder depends on the user id alone, never on the environment: the
server and the publisher often run with different ones (sudo, cron, a
service unit).  A folder is believed only when it belongs to its user and
nobody else may write to it.  A record says which site the server serves (its real path),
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
import pwd
import stat
import time

from . import index
from .refusal import Refusal
from .site import user_name

__all__ = ["ROOT_FOLDER", "folder", "Record", "records", "wait_for"]

ROOT_FOLDER = "/run/orvik-maker"
RUNTIME = "/run/user/%d"           # a user's runtime folder, made at login
_NAME = "orvik-maker"
_STATE = os.path.join(".local", "state", _NAME)
_POLL = 0.02


def folder(uid=None, given=""):
    """The records' folder of user *uid* (default: this process's): *given*
    when there is one, else the first of the list above that is the
    user's.  Refusal, saying what to give, when none is."""
    uid = os.geteuid() if uid is None else uid
    if given:
        return os.path.abspath(given)
    if uid == 0:
        return ROOT_FOLDER
    if _believed(RUNTIME % uid, uid):
        return os.path.join(RUNTIME % uid, _NAME)
    home = _home(uid)
    if home and os.path.isabs(home) and _believed(home, uid):
        return os.path.join(home, _STATE)
    raise Refusal(
        "%s has no folder of its own for the records of running servers: "
        "neither %s nor its home (%s) is a folder only it may write; give "
        "one with --records DIR" % (user_name(uid), RUNTIME % uid, home))


class Record:
    """This process's record of one server; written whole at each change."""

    def __init__(self, site, host, port, given=""):
        path = folder(given=given)
        if os.geteuid() != 0 and not given:
            # The home's .local/state, for the last of the defaults.
            os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)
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


def records(given=""):
    """The records of live servers in root's folder and this process's
    user's (*given*, or as ``folder`` finds it)."""
    me = os.geteuid()
    folders = dict.fromkeys([(ROOT_FOLDER, 0), (folder(me, given), me)])
    found = []
    for path, uid in folders:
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


def wait_for(site, ident, wait, given=""):
    """Wait until every live server of *site* (a real path) serves release
    *ident*; how many do.  RuntimeError for one that refused it or did not
    take it within *wait* seconds.  *given*: this user's records' folder
    when one was given (--records)."""
    deadline = time.monotonic() + wait
    while True:
        mine = [r for r in records(given) if r.get("site") == site]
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


def _home(uid):
    """The home of *uid* as the password database gives it, not $HOME:
    the server and the publisher may run with different environments."""
    try:
        return pwd.getpwuid(uid).pw_dir
    except KeyError:
        return None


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
