"""The first run as a person who listens makes it: `scripts/run` opens the
real window on a virtual X server with a window manager, a screen reader
(Orca) reads it over an accessibility bus of the test's own, and this
script uses the window by the keyboard alone through xdotool.

Each step of the walk presses keys and waits, with a bound, for the words
Orca must say (in order; it may say more), failing on words it must not
say and on any empty utterance. The walk: Tab round the setup page and
back with shift+Tab; Install with the maker's server stopped (heard as an
error, the focus staying in its card); Install again with the server
started afresh on the same port, then the libraries; Continue; and Start
consoles on the demo core's page until all consoles are done. Then the
host alone, with a stand-in loader (tests/support/scenario_loader.py
burst) that answers a press with twenty pages 50 ms apart, each changing
one error line: the first alert is heard at once and the nineteen after it
as one notice that counts them and ends with the latest.

Orca's debug log, the transcript of what it said step by step, and the
run's log (the window's and the servers') are kept in the artefacts
folder; on failure the transcript is printed with the step that failed.

usage: listening.py --artefacts FOLDER [--orvik PATH --python-sha SHA --libs-sha SHA]
       (with tests/support on PYTHONPATH, as ctest starts it; the burst is
       heard when the host of a build is given)

Exits 0 when the walk passed, 1 when it failed, 77 when this machine has
no Xvfb, openbox, xdotool, D-Bus, AT-SPI, speech-dispatcher or Orca, or
already runs Orca for this user (the test is then skipped).
"""

import argparse
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import desktop
import screen_reader
import transcript
from transcript import Words

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
START_WAIT = 600      # seconds: scripts/run may build build-demo/ first
FOCUS_WAIT = 30       # seconds for Orca to speak what the window or a key focused
FAILURE_WAIT = 60     # seconds for an install to fail with the server down
INSTALL_WAIT = 240    # seconds for each installation
CORE_WAIT = 120       # seconds from Continue to the demo core
CONSOLES_WAIT = 180   # seconds for the demo's consoles to be done
SERVER_WAIT = 30      # seconds for the server to stop or answer
POLL = 0.1
# Words no Tab stop may say: a stop that is only a frame around others.
FILLER = ("filler", "scroll pane")


class Failed(Exception):
    """A step of the walk did not go as it should."""


def log(text):
    print("listening: " + text, flush=True)


@dataclass(frozen=True)
class Step:
    name: str
    keys: tuple          # pressed one after the other on the window
    words: Words         # what Orca must and must not say for them
    wait: float = FOCUS_WAIT
    server: str = ""     # "down" or "up": the maker's server before the keys


def walk(python_version, site):
    """The steps, for the build's Python version and emulator site."""
    def progress(part):
        return ("Downloading " + part, "Installing " + part)

    hub = ("Orvik Hub", "Consoles", "Start consoles", "Update")  # any of the demo core's page
    python = ("Python " + python_version, "Install Python", "Not installed")
    warning = "Not found. Orvik plays in MuMu Player Pro"
    emulator = ("Open " + site, warning)
    check = ("Check again", warning)
    disabled = ("Install the libraries", "Continue")  # no stop: not yet possible
    tab = dict(not_heard=FILLER + disabled)
    # Progress is heard as it goes, but paced: not every step of a download.
    install = dict(not_heard=("Error",), at_most=(("Downloading", 12),))
    return (
        Step("the window opens", (), Words(heard=("Orvik",))),
        # Wherever the window put the focus (on its first control, or on
        # nothing yet), shift+Tab goes to the last stop.
        Step("shift+Tab to the last stop, Check again", ("shift+Tab",), Words(heard=check, **tab)),
        Step("Tab wraps round to the first stop, Install Python", ("Tab",), Words(heard=python, **tab)),
        Step("Tab to the emulator's card", ("Tab",), Words(heard=emulator, **tab)),
        Step("Tab to Check again", ("Tab",), Words(heard=check, **tab)),
        Step("Tab wraps round to Install Python again", ("Tab",), Words(heard=python, **tab)),
        Step("shift+Tab wraps back to Check again", ("shift+Tab",), Words(heard=check, **tab)),
        Step("shift+Tab to the emulator's card", ("shift+Tab",), Words(heard=emulator, **tab)),
        Step("shift+Tab back to Install Python", ("shift+Tab",), Words(heard=python, **tab)),
        Step("Install with the server down", ("space",),
             Words(heard=("Error 131",), not_heard=("Open " + site,)), FAILURE_WAIT, server="down"),
        # The focus goes on to the next step: the libraries' button, then,
        # with the libraries in, the emulator's card.
        Step("Install with the server up", ("space",),
             Words(heard=(progress("Python"), "Installed"), also=("Install the libraries",), **install),
             INSTALL_WAIT, server="up"),
        Step("Install the libraries", ("space",),
             Words(heard=(progress("the libraries"), "Installed"), also=("Open " + site,), **install),
             INSTALL_WAIT),
        Step("Tab to Check again, last", ("Tab",), Words(heard=check, not_heard=FILLER)),
        Step("Tab to Continue", ("Tab",), Words(heard=("Continue",), not_heard=FILLER)),
        Step("Continue to the demo core", ("space",), Words(heard=(hub,)), CORE_WAIT),
        # Wherever the page put the focus, shift+Tab goes to its last stop.
        Step("shift+Tab to the last stop, Update", ("shift+Tab",), Words(heard=("Update",), not_heard=FILLER)),
        Step("shift+Tab to Start consoles", ("shift+Tab",),
             Words(heard=("Start consoles",), not_heard=FILLER + ("Stop consoles",))),
        # Start goes off while the consoles work: the focus stays in its card.
        Step("Start consoles", ("space",),
             Words(heard=("All consoles are done.",), not_heard=("Update push button",)), CONSOLES_WAIT),
    )


# The maker's server that scripts/run started.

class Server:
    """The reference server scripts/run started (in session `session`) on
    `port`: stopped, and started again with the same command line in the
    same folder, so that the window's baked address stays right."""

    def __init__(self, session, port, log_path):
        self.port = port
        self.log_path = log_path
        self.pid = self._find(session)
        with open("/proc/%d/cmdline" % self.pid, "rb") as f:
            self.command = [part.decode() for part in f.read().split(b"\0") if part]
        self.cwd = os.readlink("/proc/%d/cwd" % self.pid)
        self.ours = None

    def _find(self, session):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.getsid(int(pid)) != session:
                    continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read().split(b"\0")
            except OSError:
                continue
            if b"maker" in command and b"serve" in command and str(self.port).encode() in command:
                return int(pid)
        raise Failed("scripts/run's server on port %d was not found" % self.port)

    def answers(self):
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=1):
            return True
        return False

    def _until(self, answering, what):
        deadline = time.monotonic() + SERVER_WAIT
        while self.answers() != answering:
            if time.monotonic() > deadline:
                raise Failed("the server did not %s in %d s (see %s)" % (what, SERVER_WAIT, self.log_path))
            time.sleep(POLL)

    def down(self):
        log("stop the server on port %d" % self.port)
        if self.ours is not None:
            desktop.stop(self.ours)
            self.ours = None
        else:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
        self._until(False, "stop")

    def up(self):
        log("start the server again on port %d" % self.port)
        with open(self.log_path, "ab") as server_log:
            self.ours = subprocess.Popen(self.command, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                         stdout=server_log, stderr=server_log)
        self._until(True, "answer")

    def close(self):
        if self.ours is not None:
            desktop.stop(self.ours)


# The walk.

class Listener:
    """Presses the steps' keys on the window and judges what Orca says."""

    def __init__(self, reader, window, display, server, alive):
        self.reader = reader
        self.window = window
        self.display = display
        self.server = server
        self.alive = alive
        self.marks = []   # (where in what Orca said a step began, its name)
        self.failure = ""

    def key(self, name):
        subprocess.run(["xdotool", "key", "--window", self.window, name],
                       env=dict(os.environ, DISPLAY=self.display), capture_output=True, timeout=30)

    def run(self, steps):
        """Walks the steps; a step with no keys listens from where the one
        before it stopped (the first: from Orca's first words)."""
        start = 0
        for step in steps:
            if step.server:
                getattr(self.server, step.server)()
            log(step.name + ("" if not step.keys else " (%s)" % " ".join(step.keys)))
            if step.keys:
                start = len(self.reader.said())
            self.marks.append((start, step.name))
            for name in step.keys:
                self.key(name)
            start += self.listen(step, start)

    def listen(self, step, start):
        """Waits for the step's words; how many utterances they took."""
        deadline = time.monotonic() + step.wait
        while True:
            verdict = transcript.judge(step.words, self.reader.said()[start:])
            if verdict.done:
                return verdict.used
            why = verdict.wrong
            if not why and not self.alive():
                why = "scripts/run ended (see run.log)"
            if not why and not self.reader.alive():
                why = "Orca ended (see orca.log)"
            if not why and time.monotonic() > deadline:
                why = "%s not heard within %d s" % (verdict.missing, step.wait)
            if why:
                self.failure = "%s: %s" % (step.name, why)
                raise Failed(self.failure)
            time.sleep(POLL)

    def transcript(self):
        """Everything Orca said, under the step it came in."""
        said = self.reader.said()
        lines = []
        for number, utterance in enumerate(said + [None]):
            lines += ["== " + name for where, name in self.marks if where == number]
            if utterance is not None:
                lines.append("   '%s'" % utterance)
        if self.failure:
            lines.append("!! FAILED: " + self.failure)
        return "\n".join(lines) + "\n"


def burst():
    """The steps of the burst of alerts, on the stand-in loader's page."""
    return (
        Step("the stand-in's window opens on its button", (), Words(heard=("Start the burst",))),
        # Paced: the first alert at once, the nineteen after it in one
        # notice, the latest last; none of those between on its own.  Orca
        # also reads the error row itself once, when it appears, with the
        # text it has by then ("alert 5 failed" on a slow machine).
        Step("a burst of twenty alerts", ("space",),
             Words(heard=("1 failed", "19 new alerts", "20 failed"),
                   not_heard=("notification 5 failed", "notification 10 failed"), at_most=(("alert ", 1),))),
    )


def find_window(display, wait, alive):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and alive():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Orvik$"],
                               env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=30)
        if found.returncode == 0 and found.stdout.split():
            return found.stdout.split()[0].decode()
        time.sleep(POLL * 5)
    raise Failed("no Orvik window appeared%s" % ("" if alive() else ": scripts/run ended (see run.log)"))


def build_settings():
    """The settings build-demo/ was configured with, as the setup page names them."""
    with open(os.path.join(ROOT, "build-demo", "baked.settings")) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--orvik", help="the host of a build, for the burst of alerts")
    parser.add_argument("--python-sha", default="")
    parser.add_argument("--libs-sha", default="")
    options = parser.parse_args(argv)
    folder = os.path.abspath(options.artefacts)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    home = tempfile.mkdtemp(prefix="orvik-listening-")
    started = []      # what to close at the end, last first
    run = server = listener = None
    try:
        desktop.need("xdotool")
        for name in ("tmp", "data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(home, name), mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SPEECHD_ADDRESS")}
        env.update(HOME=home, TMPDIR=os.path.join(home, "tmp"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "runtime"))
        try:
            screen = desktop.VirtualScreen(folder)
            started.append(screen)
            env["DISPLAY"] = screen.display
            started.append(desktop.WindowManager(folder, screen.display, env))
            bus = desktop.AccessibilityBus(folder, screen.display, env)
            started.append(bus)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
            reader = screen_reader.ScreenReader(folder, env)
            started.append(reader)
        except RuntimeError as why:
            raise Failed(str(why))

        port = desktop.free_port()
        log("scripts/run --port %d on display %s" % (port, screen.display))
        run = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--port", str(port)],
                               env=dict(env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"), stdin=subprocess.DEVNULL,
                               stdout=open(os.path.join(folder, "run.log"), "wb"), stderr=subprocess.STDOUT,
                               start_new_session=True)
        alive = lambda: run.poll() is None
        window = find_window(screen.display, START_WAIT, alive)
        server = Server(run.pid, port, os.path.join(folder, "server.log"))
        settings = build_settings()
        listener = Listener(reader, window, screen.display, server, alive)
        listener.run(walk(settings["pythonVersion"], settings["emulatorSite"]))
        if options.orvik:
            desktop.stop_group(run)
            run = None
            # On the same accessibility bus, in an install folder of its own.
            bus = {k: env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR") if k in env}
            host = desktop.Host(options.orvik, "burst", screen.display, options.python_sha, options.libs_sha,
                                env=dict(bus, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"))
            started.append(host)
            alive = lambda: host.process.poll() is None  # noqa: E731
            listener.window = find_window(screen.display, FOCUS_WAIT, alive)
            listener.alive = alive
            listener.run(burst())
        log("the whole walk was heard as it should be; the transcript is in %s" % folder)
        return 0
    except desktop.Skip as why:
        log("skipped: %s" % why)
        return desktop.SKIP
    except Failed as failure:
        if listener is not None:
            print(listener.transcript(), end="", flush=True)
        log("FAILED: %s" % failure)
        return 1
    finally:
        if listener is not None:
            with open(os.path.join(folder, "transcript.txt"), "w") as f:
                f.write(listener.transcript())
        if run is not None:
            desktop.stop_group(run)
        if server is not None:
            server.close()
        desktop.kill_working_in(home)
        for thing in reversed(started):
            thing.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
