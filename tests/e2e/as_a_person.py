"""The first-run journey as a person makes it: `scripts/run` opens the real
window on a virtual X server, and this script looks at the screen and
presses the buttons with the mouse through xdotool.

Before each press it compares the window with orvik-render's picture of the
page it expects (the setup page in that state, then the demo core's first
page, then that page once its consoles are done) and presses where
orvik-render says the button is. The screenshots,
the reference pictures and the run's log are kept in the artefacts folder.
Ctrl+Q ends it, which must stop the loader, its server and everything else.

usage: as_a_person.py --render ORVIK_RENDER --artefacts FOLDER
       (with tests/support on PYTHONPATH, as ctest starts it)

Exits 0 when the journey passed, 1 when it failed, 77 when this machine
has no Xvfb, xdotool or Pillow (the test is then skipped).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import desktop

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCREEN = (1280, 1024)
START_WAIT = 600      # seconds: scripts/run may build build-demo/ first
INSTALL_WAIT = 240    # seconds for each installation
CORE_WAIT = 120       # seconds from Continue to the demo core
CONSOLES_WAIT = 180   # seconds for the demo's consoles to be done
QUIT_WAIT = 60        # seconds for everything to end after Ctrl+Q
POLL = 0.5            # seconds between looks at the screen
# A pixel differs when a channel is off by more than this; a picture
# matches when fewer than this share of its pixels differ (text rendered
# on another platform plugin may shift a little, and the setup page names
# the demo's Python version where orvik-render names the build's).
PIXEL_TOLERANCE = 48
MATCH_SHARE = 0.02

try:
    from PIL import Image, ImageChops, ImageGrab
except ImportError:  # pragma: no cover - depends on the machine
    Image = None


class Failed(Exception):
    """A step of the journey did not happen."""


def log(text):
    print("as-a-person: " + text, flush=True)


# Pictures.

def difference_share(shot, reference):
    """The share of pixels that differ between two pictures of one size;
    1.0 when the sizes differ."""
    if shot.size != reference.size:
        return 1.0
    diff = ImageChops.difference(shot.convert("RGB"), reference.convert("RGB")).convert("L")
    differing = sum(diff.point(lambda v: 255 if v > PIXEL_TOLERANCE else 0).histogram()[255:])
    return differing / float(shot.size[0] * shot.size[1])


class Reference:
    """orvik-render's picture of one page and where its buttons are.

    *render* is the command that runs orvik-render (a list), and *seen*
    the artefacts folder as that command sees it: another root's renderer
    writes its pictures under that root."""

    def __init__(self, render, folder, name, arguments, page_lines=None, seen=None):
        self.path = os.path.join(folder, name + "-expected.png")
        drawn = os.path.join(seen or folder, name + "-expected.png")
        result = subprocess.run(list(render) + ["--scale", "1", "--geometry", "-o", drawn] + arguments,
                                input=page_lines, capture_output=True, timeout=60)
        if result.returncode != 0:
            raise Failed("orvik-render failed for %s: %s" % (name, result.stderr.decode(errors="replace")))
        self.name = name
        self.image = Image.open(self.path).convert("RGB")
        self.places = {}
        for line in result.stdout.decode().splitlines():
            ident, x, y, width, height = line.split(" ")
            self.places[ident] = (int(x), int(y), int(width), int(height))

    def centre(self, ident):
        if ident not in self.places:
            raise Failed("the %s page has no %s" % (self.name, ident))
        x, y, width, height = self.places[ident]
        return x + width // 2, y + height // 2


def hub_page_lines(install_folder, consoles_done=False):
    """The demo core's first page for this install folder, as page lines;
    with *consoles_done*, as it stands once the consoles are done."""
    result = subprocess.run(["/usr/bin/python3", "-m", "maker", "page", "--root", install_folder]
                            + (["--consoles-done"] if consoles_done else []),
                            cwd=ROOT, capture_output=True, timeout=60)
    if result.returncode != 0:
        raise Failed("maker page failed: %s" % result.stderr.decode(errors="replace"))
    return result.stdout


# The screen.

class Screen(desktop.VirtualScreen):
    """A virtual X server of its own, and the one Orvik window on it."""

    def __init__(self, folder):
        try:
            super().__init__(folder, SCREEN)
        except RuntimeError as why:
            raise Failed(str(why))
        self.window = None

    def xdotool(self, *arguments):
        result = subprocess.run(["xdotool"] + list(arguments), capture_output=True, timeout=30,
                                env=dict(os.environ, DISPLAY=self.display))
        return result.stdout.decode().strip() if result.returncode == 0 else None

    def find_window(self, wait, alive):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and alive():
            found = self.xdotool("search", "--onlyvisible", "--name", "^Orvik$")
            if found:
                self.window = found.split()[0]
                return
            time.sleep(POLL)
        raise Failed("no Orvik window appeared")

    def window_box(self):
        shell = self.xdotool("getwindowgeometry", "--shell", self.window) or ""
        values = dict(line.split("=", 1) for line in shell.splitlines() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            raise Failed("the window's geometry could not be read: %r" % shell)

    def shot(self):
        x, y, width, height = self.window_box()
        return ImageGrab.grab(bbox=(x, y, x + width, y + height), xdisplay=self.display), (x, y)

    def press(self, origin, point):
        self.xdotool("mousemove", str(origin[0] + point[0]), str(origin[1] + point[1]), "click", "1")
        # Away from the window, so that no button shows the pointer over it.
        self.xdotool("mousemove", str(SCREEN[0] - 1), str(SCREEN[1] - 1))


class Journey:
    """The first run, step by step: Install Python, Install the libraries,
    Continue, Start consoles, until all consoles are done."""

    def __init__(self, render, folder, screen, alive, seen=None):
        self.render = render if isinstance(render, list) else [render]
        self.folder = folder
        self.seen = seen
        self.screen = screen
        self.alive = alive
        self.steps = 0

    def reference(self, name, arguments, page_lines=None):
        return Reference(self.render, self.folder, name, arguments, page_lines, self.seen)

    def wait_for(self, reference, wait, rather_than=None):
        """Looks at the window until it shows the reference page, and is
        nearer to it than to the page *rather_than* (one that differs from
        it in a line of text only); returns the window's origin. Keeps the
        last screenshot either way."""
        self.steps += 1
        kept = os.path.join(self.folder, "%d-%s.png" % (self.steps, reference.name))
        deadline = time.monotonic() + wait
        share, shot = 1.0, None
        while time.monotonic() < deadline and self.alive():
            shot, origin = self.screen.shot()
            share = difference_share(shot, reference.image)
            if share < MATCH_SHARE and (rather_than is None or share < difference_share(shot, rather_than.image)):
                shot.save(kept)
                log("the window shows the %s page (%dx%d, %.2f%% of pixels differ from orvik-render's)"
                    % (reference.name, shot.size[0], shot.size[1], 100 * share))
                return origin
            time.sleep(POLL)
        if shot is not None:
            shot.save(kept)
        raise Failed("the window did not show the %s page%s (last: %s, %.1f%% differ; see %s)"
                     % (reference.name, "" if self.alive() else ": scripts/run ended",
                        "x".join(map(str, shot.size)) if shot else "nothing", 100 * share, kept))

    def press(self, origin, reference, ident, text):
        log("press %s" % text)
        self.screen.press(origin, reference.centre(ident))

    def run(self, install_folder):
        fresh = self.reference("setup", ["--setup", "none"])
        origin = self.wait_for(fresh, START_WAIT)
        self.press(origin, fresh, "install_python", "Install Python")
        python = self.reference("setup-python", ["--setup", "python"])
        origin = self.wait_for(python, INSTALL_WAIT)
        self.press(origin, python, "install_libs", "Install the libraries")
        both = self.reference("setup-libs", ["--setup", "python,libs"])
        origin = self.wait_for(both, INSTALL_WAIT)
        self.press(origin, both, "continue", "Continue")
        hub = self.reference("hub", [], hub_page_lines(install_folder))
        origin = self.wait_for(hub, CORE_WAIT)
        self.press(origin, hub, "start", "Start consoles")
        done = self.reference("hub-consoles-done", [], hub_page_lines(install_folder, consoles_done=True))
        self.wait_for(done, CONSOLES_WAIT, rather_than=hub)


def quit_with_ctrl_q(screen, process, what, still_working):
    """Presses Ctrl+Q on the window: *process* (named *what*) must end with
    status 0, and still_working() (the processes left behind) come to
    nothing, each within QUIT_WAIT."""
    log("press Ctrl+Q")
    screen.xdotool("windowfocus", "--sync", screen.window)
    screen.xdotool("key", "--window", screen.window, "ctrl+q")
    try:
        status = process.wait(QUIT_WAIT)
    except subprocess.TimeoutExpired:
        raise Failed("%s did not end within %d s of Ctrl+Q" % (what, QUIT_WAIT))
    if status != 0:
        raise Failed("%s ended with status %d" % (what, status))
    deadline = time.monotonic() + QUIT_WAIT
    while still_working() and time.monotonic() < deadline:
        time.sleep(POLL)
    if still_working():
        raise Failed("left working after Ctrl+Q: %s" % still_working())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--render", required=True)
    parser.add_argument("--artefacts", required=True)
    options = parser.parse_args(argv)
    missing = [tool for tool in ("Xvfb", "xdotool") if not shutil.which(tool)]
    if Image is None or missing:
        log("skipped: this machine lacks %s" % ", ".join(missing + (["Pillow"] if Image is None else [])))
        return 77

    folder = os.path.abspath(options.artefacts)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    home = tempfile.mkdtemp(prefix="orvik-person-")
    install_folder = os.path.join(home, "data", "Orvik")
    screen = run = None
    try:
        screen = Screen(folder)
        env = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
        os.makedirs(os.path.join(home, "tmp"))
        env.update(DISPLAY=screen.display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   TMPDIR=os.path.join(home, "tmp"))
        port = desktop.free_port()
        log("scripts/run --port %d on display %s" % (port, screen.display))
        run = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--port", str(port)], env=env,
                               stdin=subprocess.DEVNULL, stdout=open(os.path.join(folder, "run.log"), "wb"),
                               stderr=subprocess.STDOUT, start_new_session=True)
        alive = lambda: run.poll() is None
        screen.find_window(START_WAIT, alive)
        Journey(options.render, folder, screen, alive).run(install_folder)

        quit_with_ctrl_q(screen, run, "scripts/run (see run.log)", lambda: desktop.working_in(install_folder))
        log("the whole journey passed; pictures in %s" % folder)
        return 0
    except Failed as failure:
        log("FAILED: %s" % failure)
        return 1
    finally:
        if run is not None:
            desktop.stop_group(run)
        desktop.kill_working_in(home)
        if screen is not None:
            screen.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
