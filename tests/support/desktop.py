"""A desktop of the test's own: a virtual X server, and the real host on it
with a stand-in loader from tests/support/scenario_loader.py, in an install
folder made for the run. Shared by the tests that watch the window as the
X server and assistive technology see it."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCENARIOS = os.path.join(TESTS, "support", "scenario_loader.py")
PYTHON = "/usr/bin/python3"
SKIP = 77


class Skip(Exception):
    """This machine lacks what the test needs."""


def need(*programs):
    for program in programs:
        if not shutil.which(program):
            raise Skip("%s is not installed" % program)


class VirtualScreen:
    """An Xvfb of its own; `display` is its name (":N")."""

    def __init__(self, folder, size=(1280, 1024)):
        need("Xvfb")
        self.size = size
        read, write = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % size, "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(folder, "xvfb.log"), "wb"))
        os.close(write)
        with os.fdopen(read) as numbers:
            number = numbers.readline().strip()
        if not number.isdigit():
            self.close()
            raise RuntimeError("Xvfb did not start (see xvfb.log)")
        self.display = ":" + number

    def close(self):
        self.server.terminate()
        try:
            self.server.wait(10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()


class AccessibilityBus:
    """A D-Bus session bus of its own with the accessibility bus on it, for
    the display `display`; `address` is the session bus's address."""

    LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
    WAIT = 30.0  # seconds for the accessibility bus to answer

    def __init__(self, folder, display, env=None):
        need("dbus-daemon", "dbus-send")
        if not os.path.exists(self.LAUNCHER):
            raise Skip("at-spi2-core is not installed")
        self.processes = []
        read, write = os.pipe()
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write],
                                  pass_fds=(write,), env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.processes.append(daemon)
        os.close(write)
        with os.fdopen(read) as lines:
            self.address = lines.readline().strip()
        if not self.address:
            self.close()
            raise RuntimeError("the session bus did not start")
        bus_env = dict(env or os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.processes.insert(0, subprocess.Popen(
            [self.LAUNCHER, "--launch-immediately"], env=bus_env, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(folder, "bus.log"), "wb")))
        # An application looks for the accessibility bus once, when it
        # starts: the bus must answer before anything else is started.
        deadline = time.monotonic() + self.WAIT
        while subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                              "org.a11y.Bus.GetAddress"], env=bus_env, capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the accessibility bus did not start (see bus.log)")
            time.sleep(0.1)

    def close(self):
        for process in self.processes:
            stop(process)


class WindowManager:
    """openbox on `display`, so that a window that opens is activated and
    takes the keyboard focus, as on a desktop."""

    def __init__(self, folder, display, env=None):
        need("openbox", "xprop")
        self.process = subprocess.Popen(
            ["openbox", "--sm-disable"], env=dict(env or os.environ, DISPLAY=display),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(folder, "openbox.log"), "wb"))
        deadline = time.monotonic() + AccessibilityBus.WAIT
        while b"window id" not in subprocess.run(
                ["xprop", "-root", "-display", display, "_NET_SUPPORTING_WM_CHECK"], capture_output=True).stdout:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("openbox did not start (see openbox.log)")
            time.sleep(0.1)

    def close(self):
        stop(self.process)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def working_in(folder):
    """Processes whose working folder is `folder` or inside it."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + os.sep):
            found.append(int(pid))
    return found


def stop_group(process, seconds=20):
    """Ends a process started in a group of its own, with all it started."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)


def kill_working_in(folder):
    """Kills whatever still works in `folder`: nothing a test started may outlive it."""
    for pid in working_in(folder):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


def stop(process, seconds=10):
    """Ends a process this test started: politely, then for good."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Host:
    """The host on `display`, its runtime installed as a stand-in loader
    playing `scenario`. `folder` is the install folder."""

    def __init__(self, orvik, scenario, display, python_sha, libs_sha, env=None):
        self.home = tempfile.mkdtemp(prefix="orvik-desktop-")
        data = os.path.join(self.home, "data")
        self.folder = os.path.join(data, "Orvik")
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(os.path.join(runtime, "bin"))
        interpreter = os.path.join(runtime, "bin", "python3")
        with open(interpreter, "w") as f:
            f.write('#!/bin/sh\nexec %s -I %s %s "$@"\n' % (PYTHON, SCENARIOS, scenario))
        os.chmod(interpreter, 0o700)
        for part, sha in (("python", python_sha), ("libs", libs_sha)):
            open(os.path.join(runtime, ".orvik-%s-%s" % (part, sha[:16])), "w").close()
        environment = dict(os.environ, DISPLAY=display, HOME=self.home, XDG_DATA_HOME=data,
                           QT_QPA_PLATFORM="xcb")
        # Debian's xkbcommon, which the X platform loads, reads past a
        # string's end in a way AddressSanitizer's strict string checks
        # flag; the host's own code stays checked with everything else.
        if "ASAN_OPTIONS" in environment:
            environment["ASAN_OPTIONS"] = ":".join(
                option for option in environment["ASAN_OPTIONS"].split(":")
                if not option.startswith("strict_string_checks"))
        environment.update(env or {})
        self.process = subprocess.Popen([orvik], env=environment, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.home, "orvik.log"), "wb"))

    def seen(self, name):
        try:
            with open(os.path.join(self.folder, "scenario", name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for(self, condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return condition()

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)
