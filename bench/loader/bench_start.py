"""Loader start: from launching the interpreter with the boot line and
the configuration, as the host does, to the end line of the starting
page, against the bare interpreter (python3 -I -c pass).

The configuration's server is a loopback port on which nothing listens:
the loader's fetch after the starting page fails at once, and the child
is killed as soon as the page is complete.
"""

import os
import select
import subprocess
import sys
import tempfile
import time

import loader_runs as runs

ROUNDS = 21
PAGE_WAIT = 20.0        # seconds for one starting page
INTERPRETERS = [("", runs.PYTHON), (" (3.13)", runs.PYTHON_313)]


def output_until(proc, began, enough):
    """Read the child's standard output until enough(seen) holds or the
    output ends; return what was read and the seconds since *began*.
    Both sides are timed by their output, as select() sees it: a wait
    for the process with a time-out would poll it, in steps growing to
    50 ms, and round its end up to the next step."""
    seen = b""
    fd = proc.stdout.fileno()
    deadline = began + PAGE_WAIT
    while not enough(seen):
        left = deadline - time.perf_counter()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError("no output in time: %r" % seen)
        data = os.read(fd, 65536)
        if not data:
            break
        seen += data
    return seen, time.perf_counter() - began


def loader_start(python, root, stream, env):
    """Seconds from launch to the starting page's end line."""
    began = time.perf_counter()
    proc = subprocess.Popen([python, "-I", "-c", runs.BOOT], cwd=root,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        proc.stdin.write(stream)
        proc.stdin.flush()
        seen, took = output_until(proc, began, lambda s: b"\nend\n" in s)
    finally:
        proc.kill()
        proc.wait(10)
        proc.stdin.close()
        proc.stdout.close()
    if b"\nend\n" not in seen or b"Starting Orvik..." not in seen:
        raise RuntimeError("not the starting page: %r" % seen)
    return took


def bare_start(python, root, env):
    """Seconds from launch to the end of the bare interpreter, whose
    output ends when it does."""
    began = time.perf_counter()
    proc = subprocess.Popen([python, "-I", "-c", "pass"], cwd=root,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        _, took = output_until(proc, began, lambda s: False)
    finally:
        proc.stdout.close()
        if proc.wait(10):
            raise RuntimeError("the bare interpreter failed")
    return took


def measure(python, root, stream, env):
    ours, anchor = [], []
    loader_start(python, root, stream, env)      # devices.json now exists
    for _ in range(ROUNDS):
        ours.append(loader_start(python, root, stream, env))
        anchor.append(bare_start(python, root, env))
    return ours, anchor


def main():
    sock, port = runs.closed_port()
    env = runs.clean_env()
    try:
        with tempfile.TemporaryDirectory(prefix="orvik-bench-") as tmp:
            root = os.path.join(tmp, "Orvik")
            os.makedirs(root)
            stream = runs.boot_stream(runs.host_config(root, port))
            for label, python in INTERPRETERS:
                if not python or not os.access(python, os.X_OK):
                    continue
                ours, anchor = measure(python, root, stream, env)
                print("loader start%s: best %.1f ms (median %.1f), bare "
                      "interpreter best %.1f ms (median %.1f), %d rounds" % (
                          label, min(ours) * 1e3, runs.median(ours) * 1e3,
                          min(anchor) * 1e3, runs.median(anchor) * 1e3,
                          ROUNDS))
                runs.result("loader start" + label, min(ours), min(anchor),
                            "s", "<= 1.6")
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
