"""The report collector of `maker nginx`, in a process of its own.

``start`` opens the listening socket (loopback, a free port) and the report
folder, and starts ``python3 -m maker.collector`` with both descriptors.
The child imports what it needs, drops to the workers' user when it was
started as root (supplementary groups, group, then user), and only then
reads a report: the collector never takes a request as root.  It works in
the report folder through its descriptor, so the folders above it need
not be open to that user.  The collector is the reference server's
collector role: it reads each body itself, and ends one that is not
complete within its deadline.

Run as root, ``start`` hands a report folder that root created or owns to
the workers' user (it must write there); a folder of any other user is
refused, and so is a path through a symbolic link or a folder another
user could change (maker.folders): either could make root give away a
folder of its own.
"""

import argparse
import contextlib
import os
import signal
import socket
import stat
import subprocess
import sys

from . import folders, server
from .processes import end_process, end_with_parent
from .refusal import Refusal
from .site import user_name

__all__ = ["Collector", "start"]

STOP_WAIT = 5.0
_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_LOGS = (server.REPORT_LOG, server.REPORT_LOG + ".1")


class Collector:
    """A running collector child: ``port``, ``pid``, ``stop()``."""

    def __init__(self, state, uid, gid, report_limit, report_log_limit,
                 deadline):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        folder = None
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(256)
            self.port = listener.getsockname()[1]
            folder = _report_folder(state, uid, gid)
            command = [sys.executable, "-s", "-m", "maker.collector",
                       "--socket", str(listener.fileno()),
                       "--folder", str(folder), "--parent", str(os.getpid()),
                       "--report-limit", str(report_limit),
                       "--report-log-limit", str(report_log_limit),
                       "--deadline", str(deadline)]
            if os.geteuid() == 0:
                command += ["--uid", str(uid), "--gid", str(gid)]
            self.process = subprocess.Popen(
                command, cwd=_PACKAGE_PARENT, stdin=subprocess.DEVNULL,
                pass_fds=(listener.fileno(), folder))
        finally:
            listener.close()
            if folder is not None:
                os.close(folder)
        self.pid = self.process.pid

    def stop(self):
        end_process(self.process, STOP_WAIT)


def start(state, uid, gid, report_limit=65536, report_log_limit=16 << 20,
          deadline=10):
    """Start the collector for report folder *state*, to run as *uid* and
    *gid* (when this process is root; otherwise as this process)."""
    return Collector(state, uid, gid, report_limit, report_log_limit,
                     deadline)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m maker.collector")
    p.add_argument("--socket", type=int, required=True)
    p.add_argument("--folder", type=int, required=True)
    p.add_argument("--parent", type=int, required=True)
    p.add_argument("--uid", type=int)
    p.add_argument("--gid", type=int)
    p.add_argument("--report-limit", type=int, required=True)
    p.add_argument("--report-log-limit", type=int, required=True)
    p.add_argument("--deadline", type=float, required=True)
    args = p.parse_args(argv)
    listener = socket.socket(fileno=args.socket)
    os.fchdir(args.folder)
    os.close(args.folder)
    if args.uid is not None:
        if args.uid == 0:
            raise SystemExit("maker collector: never as root")
        os.setgroups([])
        os.setgid(args.gid)
        os.setuid(args.uid)
        if 0 in (os.getuid(), os.geteuid()) or os.getgroups():
            raise SystemExit("maker collector: could not leave root")
    # A change of user clears the signal the kernel sends when the parent
    # ends: asked for only now, and the parent checked, in case it ended
    # in between.
    end_with_parent()
    if os.getppid() != args.parent:
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    httpd = server.Server(server.Settings(
        role="collector", state=".", report_limit=args.report_limit,
        report_log_limit=args.report_log_limit,
        report_deadline=args.deadline), None, None, listener=listener)
    server.serve_until_stopped(httpd)
    return 0


def _report_folder(state, uid, gid):
    """The report folder, opened with no link followed on the way and
    every folder above it checked (maker.folders); made if missing.  As
    root, handed to the workers' user (with the logs in it) when root owns
    it."""
    root = os.geteuid() == 0
    fd, st = folders.open_path(state, (0, uid) if root else (os.geteuid(),),
                               0o700)
    try:
        if root and st.st_uid != uid:
            if st.st_uid != 0:
                raise Refusal(
                    "the report folder %s belongs to %s: give one of root's "
                    "or of %s's" % (state, user_name(st.st_uid),
                                    user_name(uid)))
            os.fchown(fd, uid, gid)
            for name in _LOGS:
                with contextlib.suppress(FileNotFoundError):
                    log = os.stat(name, dir_fd=fd, follow_symlinks=False)
                    if stat.S_ISREG(log.st_mode) and log.st_uid == 0:
                        os.chown(name, uid, gid, dir_fd=fd,
                                 follow_symlinks=False)
        return fd
    except BaseException:
        os.close(fd)
        raise


if __name__ == "__main__":
    sys.exit(main())
