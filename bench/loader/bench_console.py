"""Console start and memory.

Start: from spawn() with a 10 MB core archive to the first line of the
console's target (it writes a marker into a pipe first thing), against
the interpreter importing numpy (python3 -I -c "import numpy", writing
the same marker right after the import).

On Orvik's own 3.13 runtime the same is measured again, the console and
the anchor both on that interpreter with its numpy.

Memory: the console's peak resident memory (VmHWM) over that of the
numpy-only interpreter.  Of that excess, the unpacked files are the
core itself; the rest, in units of the archive's size, is how many
copies of the archive the console held at once (the one it keeps to
pass on, plus whatever reading and unpacking it needed; the loader's
own code and modules count against it too).

The loader is imported here as a module, as the core holds it, to call
spawn(); nothing here installs the file view.  Children are ended by
closing their pipe, as when the parent goes away.
"""

import os
import select
import subprocess
import sys
import tempfile
import time

import loader_module
import loader_runs as runs

ARCHIVE_SIZE = 10 * 1000 * 1000
ROUNDS = 15
WAIT = 30.0             # seconds for one console to reach its target

TARGET = b"""import os
with open(os.environ["BENCH_MARKER"], "w") as marker:
    marker.write("up\\n")
import time
time.sleep(60)      # until the parent closes the pipe
"""

ANCHOR = ("import numpy, sys\n"
          "with open(sys.argv[1], 'w') as marker:\n"
          "    marker.write('up\\n')\n"
          "sys.stdin.read()\n")


def load_loader(root, port):
    loader = loader_module.load("orvik_loader_bench", runs.loader_path())
    loader.SOURCE = runs.loader_source()
    loader.ROOT = root
    loader.CONFIG.update(root=root, server="https://127.0.0.1:%d" % port,
                         platform="mac")
    return loader


def wait_marker(fd, proc, began):
    deadline = began + WAIT
    while True:
        left = deadline - time.perf_counter()
        if left <= 0:
            raise RuntimeError("no marker within %s s" % WAIT)
        if select.select([fd], [], [], min(left, 0.5))[0]:
            data = os.read(fd, 64)
            if data:
                return time.perf_counter()
        if proc.poll() is not None:
            raise RuntimeError("the child ended with %s" % proc.returncode)


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def one(tmp, n, start):
    """Start one child with *start*(marker path); return (seconds to its
    marker, its peak memory in kB)."""
    marker = os.path.join(tmp, "marker%d" % n)
    os.mkfifo(marker)
    fd = os.open(marker, os.O_RDONLY | os.O_NONBLOCK)
    try:
        began = time.perf_counter()
        proc = start(marker)
        try:
            took = wait_marker(fd, proc, began) - began
            peak = peak_kb(proc.pid)
        finally:
            proc.stdin.close()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
    finally:
        os.close(fd)
        os.unlink(marker)
    return took, peak


def measure_313(tmp, loader, console, root):
    """Start times of consoles and of the bare interpreter with numpy on
    Orvik's 3.13 runtime: the loader spawns its own interpreter, so it is
    pointed at that one."""
    def bare(marker):
        return subprocess.Popen(
            [runs.PYTHON_313, "-I", "-c", ANCHOR, marker], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root,
            env=runs.clean_env())

    executable = sys.executable
    sys.executable = runs.PYTHON_313
    try:
        got = {"console": [], "bare": []}
        n = 1000                    # past the markers of the first rounds
        one(tmp, n, console)
        for _ in range(ROUNDS):
            for name, start in (("console", console), ("bare", bare)):
                n += 1
                got[name].append(one(tmp, n, start)[0])
        return got
    finally:
        sys.executable = executable


def main():
    # No proxy in the environment that spawn() passes on.
    for key in [k for k in os.environ if "proxy" in k.lower()]:
        del os.environ[key]
    members = runs.mixed_core(3, ARCHIVE_SIZE - 250 * 1000, 60,
                              extra={"tools/target.py": TARGET})
    archive = runs.tar(members)
    unpacked = sum(map(len, members.values()))
    print("archive: %d members, %.1f MB packed, %.1f MB unpacked" % (
        len(members), len(archive) / 1e6, unpacked / 1e6))
    sock, port = runs.closed_port()
    try:
        with tempfile.TemporaryDirectory(prefix="orvik-bench-") as tmp:
            root = os.path.join(tmp, "Orvik")
            os.makedirs(root)
            loader = load_loader(root, port)

            def console(marker):
                return loader.spawn("tools/target.py", archive=archive,
                                    env={"BENCH_MARKER": marker})

            def bare(marker):
                return subprocess.Popen(
                    [runs.PYTHON, "-I", "-c", ANCHOR, marker],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, cwd=root,
                    env=runs.clean_env())

            got = {"console": [], "bare": []}
            n = 0
            one(tmp, n, console)        # warms the page cache for both
            for _ in range(ROUNDS):
                for name, start in (("console", console), ("bare", bare)):
                    n += 1
                    got[name].append(one(tmp, n, start))
            got313 = None
            if runs.PYTHON_313:
                got313 = measure_313(tmp, loader, console, root)
    finally:
        sock.close()
    start = {k: [t for t, _ in v] for k, v in got.items()}
    peak = {k: [p for _, p in v] for k, v in got.items()}
    ours, anchor = min(start["console"]), min(start["bare"])
    print("console start %.0f ms, interpreter with numpy %.0f ms (best of "
          "%d; medians %.0f, %.0f)" % (
              ours * 1e3, anchor * 1e3, ROUNDS,
              runs.median(start["console"]) * 1e3,
              runs.median(start["bare"]) * 1e3))
    runs.result("console start (10 MB archive)", ours, anchor, "s", "<= 1.5")
    if got313:
        ours313, anchor313 = min(got313["console"]), min(got313["bare"])
        print("console start on Orvik's 3.13 %.0f ms; its interpreter with "
              "numpy %.0f ms (best of %d)" % (
                  ours313 * 1e3, anchor313 * 1e3, ROUNDS))
        runs.result("console start (3.13, 10 MB archive)", ours313, anchor313,
                    "s", "<= 1.5")
    # The peak is the same in every round; the largest is the one judged.
    ours_kb, anchor_kb = max(peak["console"]), min(peak["bare"])
    print("console peak memory %.1f MB, numpy-only interpreter %.1f MB" % (
        ours_kb / 1e3, anchor_kb / 1e3))
    runs.result("console peak memory", ours_kb / 1e3, anchor_kb / 1e3, "MB",
                None)
    excess = (ours_kb - anchor_kb) * 1024
    copies = (excess - unpacked) / len(archive)
    print("over the numpy-only interpreter: %.1f MB; less the %.1f MB of "
          "unpacked files, %.2f copies of the %.1f MB archive" % (
              excess / 1e6, unpacked / 1e6, copies, len(archive) / 1e6))
    runs.result("console archive copies", copies, 1.0, "copies", "<= 2.0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
