"""Child processes and ports, as the servers of the maker run them.

nginx, the collector and the reference server each start a child, end
it, or listen where a child may look; the ways they do so are here once.
"""

import contextlib
import signal
import socket
import subprocess
import sys
import time

__all__ = ["end_process", "end_with_parent", "free_port", "listening", "log"]


def end_process(process, wait):
    """End a child: asked first, then killed if it outlasts *wait* seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(wait)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(wait)


def end_with_parent(how=signal.SIGTERM):
    """Have the kernel send this process *how* when its parent ends (a
    child's preexec_fn, or called by the child itself).  A server left
    running by a parent killed outright would go on serving.  Linux only;
    elsewhere nothing changes."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, how)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def free_port(host):
    """A port nobody listens on at *host*, found by binding to port 0.
    Another program could take it before the caller does."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def listening(host, port, process, wait):
    """True once *host*:*port* takes a connection within *wait* seconds;
    False when it does not, or when *process* ends first."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        with contextlib.suppress(OSError):
            socket.create_connection((host, port), timeout=0.5).close()
            return True
        time.sleep(0.05)
    return False


def log(line):
    """*line* on standard error; dropped when it is closed or gone."""
    with contextlib.suppress(OSError, ValueError):
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
