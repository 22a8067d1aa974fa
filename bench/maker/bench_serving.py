"""The maker's servers under load: nginx serving the published site beside
the reference server serving the same release folder, both on 127.0.0.1
with the same certificate, measured one after the other in one run.

Four loads, each a fixed time of wrk (Debian's) against each server:

    ping    PING_CLIENTS connections asking /ping (a small answer)
    core    CORE_CLIENTS connections fetching /core (a few MB, TLS bound)
    slow    the core load while SLOW_CLIENTS connections trickle a request
            header one byte a second, holding their connections open
    bodies  the core load while SLOW_BODIES reports, each from a loopback
            address of its own, trickle their body one byte every
            BODY_EVERY seconds (inside nginx's 15 s between reads); after
            the report deadline (10 s) and some slack, how many are still
            open

For each: requests a second, the 99th-percentile latency, errors (socket
errors and answers other than 2xx), and whether the slow clients starved
the others (errors, or a p99 over twice the one without them).  wrk opens
all its connections from 127.0.0.1: nginx runs with
--connections-per-client above PING_CLIENTS.  wrk shares
the two cores with the server, so requests a second are also given net of
it: requests per CPU second that the server's processes spent.  Every loop
is bounded in count and time: wrk by its duration and time-out, the slow
clients by the same deadline.  Only loopback is reached.
"""

import contextlib
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from maker import keys, publish, release

REPO = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))

PYTHON = "/usr/bin/python3"
WRK = shutil.which("wrk") or "/usr/bin/wrk"
HOST = "127.0.0.1"
SECONDS = 8             # each wrk run of /core
PING_SECONDS = 12       # longer: a thousand TLS handshakes open the run
WRK_TIMEOUT = 5         # seconds before wrk counts a request as timed out
PING_CLIENTS = 1000
CORE_CLIENTS = 50
SLOW_CLIENTS = 300
SLOW_BODIES = 300
BODY_EVERY = 10         # seconds between two bytes of a slow report body
REPORT_DEADLINE = 10    # the servers' default for a whole report body
CORE_PADDING = 3 << 20  # incompressible bytes added to the demo core
START_WAIT = 20.0


def main():
    if not os.access(WRK, os.X_OK):
        print("bench_serving: wrk is missing (scripts/deps installs it)")
        return 1
    with tempfile.TemporaryDirectory(prefix="orvik-bench-serving-") as tmp:
        made = keys.make_keys(os.path.join(tmp, "keys"))
        core = os.path.join(tmp, "core")
        shutil.copytree(os.path.join(REPO, "maker", "core"), core)
        with open(os.path.join(core, "orvik_hub", "padding.bin"), "wb") as f:
            f.write(os.urandom(CORE_PADDING))
        folder = os.path.join(tmp, "release")
        entry = release.release_core(core, made["release_key"], folder,
                                     "linux", "bench")
        # Run as root, nginx's workers (www-data) must be able to read it.
        os.chmod(tmp, 0o755)
        site = os.path.join(tmp, "site")
        publish.publish_site(folder, site)
        print("core archive: %.1f MB" % (entry["size"] / 1e6))
        common = ["--port", "0", "--cert", made["cert"],
                  "--key", made["cert_key"]]
        servers = [
            ("reference", ["serve", "--release", folder, "--downloads-per-hour",
                           "0", "--state", os.path.join(tmp, "ref-state")]),
            ("nginx", ["nginx", "--site", site, "--downloads-per-minute", "0",
                       "--connections-per-client", str(2 * PING_CLIENTS),
                       "--state", os.path.join(tmp, "nginx-state")]),
        ]
        rows = {}
        for name, arguments in servers:
            with Server(arguments + common) as running:
                rows[name] = measure(running)
    print_table(rows)
    report(rows)
    return 0


def measure(running):
    url = "https://%s:%d" % (HOST, running.port)
    ping = wrk(url + "/ping", PING_CLIENTS, running.pid, PING_SECONDS)
    core = wrk(url + "/core", CORE_CLIENTS, running.pid)
    slow = SlowClients(running.port, SLOW_CLIENTS, SECONDS + 5)
    try:
        held_before = slow.open()
        loaded = wrk(url + "/core", CORE_CLIENTS, running.pid)
    finally:
        held_after = slow.close()
    loaded["held"] = "%d of %d, %d at the end" % (held_before, SLOW_CLIENTS,
                                                  held_after)
    bodies = SlowBodies(running.port, SLOW_BODIES, running.pid)
    try:
        opened = bodies.open()
        memory = tree_rss(running.pid)  # while all are held
        during = wrk(url + "/core", CORE_CLIENTS, running.pid)
        during["open_after"] = bodies.open_after(REPORT_DEADLINE + 3)
    finally:
        bodies.close()
    during["opened"] = opened
    during["held"] = "%d of %d opened (%.0f KiB each), %d open after %d s" % (
        opened, SLOW_BODIES, (memory - bodies.rss_before) / 1024 / max(
            opened, 1), during["open_after"], REPORT_DEADLINE + 3)
    return {"ping": ping, "core": core, "slow": loaded, "bodies": during}


def wrk(url, clients, server_pid, seconds=SECONDS):
    """One bounded wrk run; its figures as a dict."""
    threads = 2
    cpu_before = cpu_seconds(server_pid)
    wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(
        [WRK, "-t%d" % threads, "-c%d" % max(clients, threads),
         "-d%ds" % seconds, "--timeout", "%ds" % WRK_TIMEOUT, "--latency",
         "-H", "X-Platform: linux", url],
        capture_output=True, text=True, timeout=seconds + WRK_TIMEOUT + 30)
    cpu = cpu_seconds(server_pid) - cpu_before
    wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    harness = (wrk_after.ru_utime + wrk_after.ru_stime
               - wrk_before.ru_utime - wrk_before.ru_stime)
    text = done.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), "
                              r"write (\d+), timeout (\d+)", text)
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    requests = re.search(r"(\d+) requests in", text)
    errors = (sum(map(int, socket_errors.groups())) if socket_errors else 0)
    errors += int(non_2xx.group(1)) if non_2xx else 0
    scale = {"us": 1e-6, "ms": 1e-3, "s": 1.0}
    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "p99": float(p99.group(1)) * scale[p99.group(2)] if p99 else None,
        "errors": errors,
        "requests": int(requests.group(1)) if requests else 0,
        "per_cpu": (int(requests.group(1)) / cpu) if requests and cpu else 0,
        "cpu": cpu, "harness": harness,
        "wrk": text if done.returncode or not rps else "",
    }


class Server:
    """`python3 -m maker ARGS` on a free port, until the block ends."""

    def __init__(self, arguments):
        self.arguments = arguments

    def __enter__(self):
        self.process = subprocess.Popen(
            [PYTHON, "-m", "maker"] + self.arguments, cwd=REPO,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = [""]
        reader = threading.Thread(
            target=lambda: line.__setitem__(0, self.process.stdout.readline()),
            daemon=True)
        reader.start()
        reader.join(START_WAIT)
        if not line[0].strip().isdigit():
            self.__exit__()
            raise RuntimeError("maker %s did not start" % self.arguments[0])
        self.port, self.pid = int(line[0]), self.process.pid
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(15)


class SlowClients:
    """Connections that complete TLS, start a request and then send one
    header byte a second until *seconds* have passed or close() is called."""

    def __init__(self, port, count, seconds):
        self.port, self.count, self.seconds = port, count, seconds
        self.conns, self.stop = [], threading.Event()
        self.thread = None

    def open(self):
        """Open them all (each bounded); how many the server took."""
        tls = ssl.create_default_context()
        tls.check_hostname, tls.verify_mode = False, ssl.CERT_NONE
        for _ in range(self.count):
            try:
                raw = socket.create_connection((HOST, self.port), timeout=5)
                conn = tls.wrap_socket(raw)
                conn.sendall(b"GET /core HTTP/1.1\r\nHost: bench\r\n"
                             b"X-Platform: linux\r\nX-Slow: ")
                self.conns.append(conn)
            except OSError:
                pass
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()
        return len(self.conns)

    def close(self):
        """Stop trickling; how many connections were still open."""
        self.stop.set()
        self.thread.join(self.seconds + 5)
        alive = 0
        for conn in self.conns:
            try:
                conn.setblocking(False)
                try:
                    alive += conn.recv(1) != b""
                except ssl.SSLWantReadError:
                    alive += 1
            except OSError:
                pass
            finally:
                conn.close()
        return alive

    def _trickle(self):
        deadline = time.monotonic() + self.seconds
        while not self.stop.wait(1.0) and time.monotonic() < deadline:
            for conn in self.conns:
                try:
                    conn.sendall(b"a")
                except OSError:
                    pass


class SlowBodies:
    """Reports, each from a loopback address of its own, whose bodies
    come one byte every BODY_EVERY seconds until the server ends them."""

    def __init__(self, port, count, server_pid):
        self.port, self.count, self.server_pid = port, count, server_pid
        self.conns, self.stop = [], threading.Event()
        self.thread = None
        self.rss_before = 0

    def open(self):
        """Open them all (each bounded); how many the server took."""
        tls = ssl.create_default_context()
        tls.check_hostname, tls.verify_mode = False, ssl.CERT_NONE
        self.rss_before = tree_rss(self.server_pid)
        for n in range(self.count):
            source = "127.0.%d.%d" % (1 + n // 250, 1 + n % 250)
            try:
                raw = socket.create_connection((HOST, self.port), timeout=5,
                                               source_address=(source, 0))
                conn = tls.wrap_socket(raw)
                conn.sendall(b"POST /report HTTP/1.1\r\nHost: bench\r\n"
                             b"Content-Type: application/json\r\n"
                             b"Content-Length: 65536\r\n\r\n{")
                self.conns.append(conn)
            except OSError:
                pass
        self.opened_at = time.monotonic()
        self.thread = threading.Thread(target=self._trickle, daemon=True)
        self.thread.start()
        return len(self.conns)

    def open_after(self, seconds):
        """Wait until *seconds* after the last one opened; how many the
        server has neither answered nor closed by then."""
        wait = self.opened_at + seconds - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        return sum(1 for conn in self.conns if _still_open(conn))

    def close(self):
        self.stop.set()
        if self.thread is not None:
            self.thread.join(BODY_EVERY + 5)
        for conn in self.conns:
            with contextlib.suppress(OSError):
                conn.close()

    def _trickle(self):
        while not self.stop.wait(BODY_EVERY):
            for conn in self.conns:
                try:
                    conn.sendall(b" ")
                except (OSError, ValueError):
                    pass


def _still_open(conn):
    """True when the server has sent nothing on *conn* and not closed it."""
    try:
        conn.setblocking(False)
        conn.recv(1)  # an answer, or the end: either way it was ended
        return False
    except ssl.SSLWantReadError:
        return True
    except OSError:
        return False


def tree_rss(pid):
    """Resident bytes of the server's processes (*pid* and below)."""
    total = 0
    for child in [pid] + descendants(pid):
        try:
            with open("/proc/%d/statm" % child) as f:
                total += int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except OSError:
            pass
    return total


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    parents[int(entry)] = int(f.read().rsplit(b")", 1)[1]
                                              .split()[1])
            except (OSError, ValueError, IndexError):
                continue
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        kids = [p for p, parent in parents.items() if parent == current]
        found += kids
        todo += kids
    return found


def cpu_seconds(pid):
    """CPU seconds spent so far by *pid* and every process below it."""
    tick = os.sysconf("SC_CLK_TCK")
    stats = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            stats[int(entry)] = (int(fields[1]),
                                 int(fields[11]) + int(fields[12]))
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        total += stats.get(current, (0, 0))[1]
        todo += [p for p, (parent, _) in stats.items() if parent == current]
    return total / tick


def starved(row, load="slow"):
    base, loaded = row["core"], row[load]
    return bool(loaded["errors"] or loaded["rps"] == 0 or base["p99"] is None
                or loaded["p99"] is None or loaded["p99"] > 2 * base["p99"])


def print_table(rows):
    print("%-10s %-6s %10s %12s %14s %10s %8s  %s" % (
        "server", "load", "req/s", "req/CPU-s", "CPU srv/wrk", "p99",
        "errors", "slow clients held"))
    for name, row in rows.items():
        for load in ("ping", "core", "slow", "bodies"):
            r = row[load]
            print("%-10s %-6s %10.0f %12.0f %14s %10s %8d  %s" % (
                name, load, r["rps"], r["per_cpu"],
                "%.1f/%.1f s" % (r["cpu"], r["harness"]),
                "-" if r["p99"] is None else "%.1f ms" % (r["p99"] * 1e3),
                r["errors"], r.get("held", "")))
            if r["wrk"]:
                print(r["wrk"])
        print("%-10s the slow clients %s the others, the slow report bodies "
              "%s" % (name, "starved" if starved(row) else "did not starve",
                      "starved them" if starved(row, "bodies")
                      else "did not"))


def result(name, ours, anchor, unit, ratio, target):
    import json
    print("RESULT " + json.dumps({"name": name, "ours": ours,
                                  "anchor": anchor, "unit": unit,
                                  "ratio": ratio, "target": target}))


def report(rows):
    ref, ngx = rows["reference"], rows["nginx"]

    def ratio(a, b):
        return a / b if b else float("inf")

    # Judged net of the harness: wrk spends about as much CPU per request
    # as nginx does, on the same two cores, so the raw rate caps nginx near
    # half the machine while the reference server is held by its own cost.
    result("maker /ping req/s at %d clients, nginx over reference"
           % PING_CLIENTS, ngx["ping"]["rps"], ref["ping"]["rps"], "req/s",
           ratio(ngx["ping"]["rps"], ref["ping"]["rps"]), None)
    result("maker /ping req per server CPU second, nginx over reference",
           ngx["ping"]["per_cpu"], ref["ping"]["per_cpu"], "req/CPU-s",
           ratio(ngx["ping"]["per_cpu"], ref["ping"]["per_cpu"]), ">= 10")
    # Counts, not ratios: the figure judged is nginx's own count.
    result("maker /ping errors at %d clients (nginx's count)" % PING_CLIENTS,
           ngx["ping"]["errors"], ref["ping"]["errors"], "",
           ngx["ping"]["errors"], "<= 0")
    result("maker /core req/s at %d clients, nginx over reference"
           % CORE_CLIENTS, ngx["core"]["rps"], ref["core"]["rps"], "req/s",
           ratio(ngx["core"]["rps"], ref["core"]["rps"]), None)
    for name, row in (("nginx", ngx), ("reference", ref)):
        if row["core"]["p99"] and row["slow"]["p99"]:
            result("maker /core p99 with %d slow clients over without (%s)"
                   % (SLOW_CLIENTS, name), row["slow"]["p99"],
                   row["core"]["p99"], "s",
                   row["slow"]["p99"] / row["core"]["p99"],
                   "<= 2.0" if name == "nginx" else None)
    result("maker /core errors with %d slow clients (nginx's count)"
           % SLOW_CLIENTS, ngx["slow"]["errors"], ref["slow"]["errors"], "",
           ngx["slow"]["errors"], "<= 0")
    for name, row in (("nginx", ngx), ("reference", ref)):
        if row["core"]["p99"] and row["bodies"]["p99"]:
            result("maker /core p99 with %d slow report bodies over without "
                   "(%s)" % (SLOW_BODIES, name), row["bodies"]["p99"],
                   row["core"]["p99"], "s",
                   row["bodies"]["p99"] / row["core"]["p99"],
                   "<= 1.5" if name == "nginx" else None)
    result("maker /core errors with %d slow report bodies (nginx's count)"
           % SLOW_BODIES, ngx["bodies"]["errors"], ref["bodies"]["errors"], "",
           ngx["bodies"]["errors"], "<= 0")
    result("maker slow report bodies open %d s on (nginx's count of %d)"
           % (REPORT_DEADLINE + 3, ngx["bodies"]["opened"]),
           ngx["bodies"]["open_after"], ref["bodies"]["open_after"], "",
           ngx["bodies"]["open_after"], "<= 0")


if __name__ == "__main__":
    sys.exit(main())
