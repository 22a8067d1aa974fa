"""The first run on a clean Debian machine (12 or 13), as a person makes it.

A minimal Debian root (debootstrap --variant=minbase: no Python in it) gets
Orvik's package, built with the demo's settings, through
`apt-get install ./orvik_….deb`, which proves the package's Depends. The
window opens in that root, as a user of its own, on a virtual X server, and
the journey of as_a_person.py is walked against the maker's server on
loopback: Install Python, Install the libraries, Continue, Start consoles,
until all consoles are done. The reference pictures are drawn inside the
same root, so the fonts match. Afterwards the root still has no python3
package and nothing outside the install folder changed.

The minbase root of each suite is kept in the maker's cache (maker/
buildroot.py: one root per suite, made again when the mirror or the way
roots are made changes), apart from the packages apt downloads in it and
never with an installed Orvik; each run works on a fresh copy. Its apt
sources name the suite, its updates and its security suite on the mirror
this machine's apt sources name.

usage: clean_machine.py --artefacts FOLDER [--suite bookworm|trixie]
       (with the repository and tests/support on PYTHONPATH, as ctest starts it)

Exits 0 when the journey passed, 1 when it failed, 77 when this machine
cannot make such a root (not root, or no debootstrap, Xvfb, xdotool or
Pillow).
"""

import argparse
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import as_a_person
import clean_root
import desktop
from as_a_person import ROOT, Failed, Journey, Screen, quit_with_ctrl_q
from maker import buildroot, index, runtime

# The Debian releases users run: the current stable one and the one before.
SUITES = ("bookworm", "trixie")
SUITE = SUITES[0]
PYTHON = "/usr/bin/python3"
USER, UID = "person", 1000
HOME = "/home/" + USER
INSTALL_FOLDER = HOME + "/.local/share/Orvik"
PICTURES = "/tmp/pictures"     # inside the root
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
AS_ROOT = {"PATH": PATH, "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"}
# Paths whose changes are not the program's: the kernel's file systems,
# the temporary folders and apt's own download state.
NOT_COMPARED = ("/proc", "/dev", "/sys", "/tmp", "/run", "/var/tmp", "/var/cache/apt", "/var/lib/apt/lists",
                INSTALL_FOLDER)


def log(text):
    print("clean-machine: " + text, flush=True)


def cache_folder(suite):
    """Where the journeys keep what apt downloads for *suite*'s roots."""
    return os.path.join(runtime.default_cache(), "clean-machine", suite)


def minbase_root(suite):
    """The cached minbase root of *suite* (the maker's, made the way its
    build roots are: its apt sources name the suite, its updates and its
    security suite on this machine's Debian mirror) and the folder of the
    packages apt downloads in its copies."""
    root = buildroot.root_for(suite, (), runtime.default_cache(), say=log)
    archives = os.path.join(cache_folder(suite), "archives")
    os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
    return root.path, archives


def run(argv, what, timeout=600, **kwargs):
    done = subprocess.run(argv, capture_output=True, timeout=timeout, **kwargs)
    if done.returncode != 0:
        tail = (done.stderr or done.stdout or b"").decode(errors="replace").strip().splitlines()[-15:]
        raise Failed("%s failed (status %d): %s" % (what, done.returncode, "\n".join(tail)))
    return done.stdout.decode(errors="replace")


def in_root(root, argv, wd="/", user=False, env=None, mounts=()):
    """The argv that runs *argv* in *root* under chroot, with the machine's
    /dev and the (outside, inside) folders *mounts* bound in; as the root's
    user with *user*; with exactly the environment *env*."""
    prefix = ["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--init-groups"] if user else []
    environment = ["env", "-i"] + ["%s=%s" % kv for kv in sorted((env or {"PATH": PATH}).items())]
    return clean_root.command(root, prefix + environment + list(argv), wd, [("/dev", "/dev")] + list(mounts))


def listing(root):
    """Every path of the root outside NOT_COMPARED with what it is."""
    found = {}
    for top, dirs, files in os.walk(root):
        inside = top[len(root):] or "/"
        dirs[:] = [d for d in dirs if not os.path.join(inside, d).startswith(NOT_COMPARED)]
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            found[os.path.join(inside, name)] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_uid)
    return found


def processes_in(root):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if os.readlink("/proc/%s/root" % pid) == root:
                found.append(int(pid))
    return found


def demo_deployment(state, port, root, build=None):
    """Keys, the runtime (naming *build* when given) and the signed demo
    core in *state*, for a server on 127.0.0.1:*port*; the build settings
    of a host package for them.  A runtime part that needs a newer C
    library than the clean *root* has fails here, before anything is
    served."""
    maker = [PYTHON, "-m", "maker"]
    release_key = run(maker + ["keys", "--out", os.path.join(state, "keys")], "maker keys", cwd=ROOT).strip()
    settings = dict(line.split("=", 1) for line in
                    run(maker + ["runtime", "--out", os.path.join(state, "release")]
                        + (["--build", str(build)] if build is not None else []), "maker runtime",
                        cwd=ROOT).split())
    check_floors(os.path.join(state, "release"), root)
    run(maker + ["release", "--out", os.path.join(state, "release"), "--key",
                 os.path.join(state, "keys", "release.key")], "maker release", cwd=ROOT)
    settings.update(ORVIK_SERVER="https://127.0.0.1:%d" % port, ORVIK_RELEASE_KEY=release_key,
                    ORVIK_CERT_FILE=os.path.join(state, "keys", "server-cert.pem"))
    if build is not None:
        settings["ORVIK_BUILD_NUMBER"] = str(build)
    return settings


def c_library(root):
    """The glibc version of *root*'s libc6 package, as numbers."""
    version = run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"), "-W", "-f=${Version}",
                   "libc6"], "dpkg-query libc6")
    return tuple(int(n) for n in version.split("-")[0].split(".")[:2])


def check_floors(release, root):
    """Fail when a runtime part of *release* needs a newer glibc than the
    root has: a user would only meet it as "Error 136"."""
    have = c_library(root)
    parts = index.runtime_parts(index.read(release), index.default_platform())
    for part, entry in sorted(parts.items()):
        floor = tuple(int(n) for n in entry["floor"].split("."))
        if floor > have:
            raise Failed("the %s part needs glibc %s, but the clean root has %s" % (
                part, entry["floor"], ".".join(map(str, have))))


def build_package(state, settings):
    """The host's package built by scripts/package with *settings*, kept in
    *state* (the next build replaces build-package's own)."""
    log("scripts/package for %s%s" % (settings["ORVIK_SERVER"], ", build %s" % settings["ORVIK_BUILD_NUMBER"]
                                      if "ORVIK_BUILD_NUMBER" in settings else ""))
    built = run([os.path.join(ROOT, "scripts", "package")] + ["-D%s=%s" % item for item in sorted(settings.items())],
                "scripts/package", timeout=3600, cwd=ROOT)
    package = built.strip().splitlines()[-1]
    if not package.endswith(".deb") or not os.path.isfile(package):
        raise Failed("scripts/package made no package: %s" % built[-500:])
    kept = os.path.join(state, os.path.basename(package))
    shutil.copy(package, kept)
    return kept


def fresh_root(cached, folder):
    """A fresh copy of the cached minbase root at *folder*, with the
    machine's resolver and a user of its own."""
    log("a fresh copy of the minbase root")
    run(["cp", "-a", "--reflink=auto", cached, folder], "copying the root")
    shutil.copy("/etc/resolv.conf", os.path.join(folder, "etc/resolv.conf"))
    run(in_root(folder, ["useradd", "--create-home", "--uid", str(UID), USER], env=AS_ROOT), "useradd")
    return folder


def walk_first_run(root, artefacts):
    """Opens the window in *root* as its user on a virtual screen and walks
    the first-run journey to "All consoles are done.", then quits with
    Ctrl+Q; the pictures and the window's log go to *artefacts*."""
    os.makedirs(root + PICTURES, exist_ok=True)
    os.makedirs(root + "/tmp/.X11-unix", exist_ok=True)
    shutil.copy(os.path.join(ROOT, "build-package", "orvik-render"), os.path.join(root, "tmp"))
    screen = Screen(artefacts)
    window = None
    try:
        x11 = [("/tmp/.X11-unix", "/tmp/.X11-unix")]
        desktop = {"PATH": PATH, "HOME": HOME, "USER": USER, "LANG": "C.UTF-8", "DISPLAY": screen.display}
        # Qt's own logging (qt.network.*=true, say) into orvik.log, when asked for.
        desktop.update({name: os.environ[name] for name in ("QT_LOGGING_RULES",) if name in os.environ})
        window = subprocess.Popen(in_root(root, ["orvik"], wd=HOME, user=True, env=desktop, mounts=x11),
                                  stdin=subprocess.DEVNULL, stdout=open(os.path.join(artefacts, "orvik.log"), "wb"),
                                  stderr=subprocess.STDOUT, start_new_session=True)
        alive = lambda: window.poll() is None
        screen.find_window(as_a_person.START_WAIT, alive)
        render = in_root(root, ["/tmp/orvik-render"], env={"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8",
                                                           "QT_QPA_PLATFORM": "offscreen"})
        Journey(render, root + PICTURES, screen, alive, seen=PICTURES).run(INSTALL_FOLDER)
        quit_with_ctrl_q(screen, window, "Orvik (see orvik.log)", lambda: processes_in(root))
    finally:
        if window is not None and window.poll() is None:
            os.killpg(window.pid, signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                window.wait(20)
        screen.close()
        for picture in glob.glob(os.path.join(root + PICTURES, "*.png")):
            shutil.copy(picture, artefacts)


def stop_everything_in(root):
    for pid in processes_in(root):
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


def start_server(state, port):
    log_file = open(os.path.join(state, "server.log"), "wb")
    server = subprocess.Popen([PYTHON, "-m", "maker", "serve", "--role", "main", "--port", str(port),
                               "--cert", os.path.join(state, "keys", "server-cert.pem"),
                               "--key", os.path.join(state, "keys", "server-key.pem"),
                               "--release", os.path.join(state, "release"), "--state", os.path.join(state, "server")],
                              cwd=ROOT, stdout=subprocess.PIPE, stderr=log_file)
    if not server.stdout.readline().strip():
        raise Failed("the maker's server did not start (see %s)" % log_file.name)
    return server


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--suite", default=SUITE, choices=SUITES)
    options = parser.parse_args(argv)
    missing = [tool for tool in ("debootstrap", "Xvfb", "xdotool", "unshare") if not shutil.which(tool)]
    if os.geteuid() != 0:
        missing.append("root")
    if as_a_person.Image is None or missing:
        log("skipped: this machine lacks %s" % ", ".join(missing + (["Pillow"] if as_a_person.Image is None else [])))
        return 77

    artefacts = os.path.abspath(options.artefacts)
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    work = tempfile.mkdtemp(prefix="orvik-clean-machine-")
    state, root = os.path.join(work, "state"), os.path.join(work, "root")
    server = None
    try:
        cached, archives = minbase_root(options.suite)
        port = desktop.free_port()
        package = build_package(state, demo_deployment(state, port, cached))
        server = start_server(state, port)

        fresh_root(cached, root)
        shutil.copy(package, os.path.join(root, "tmp"))
        apt_mounts = [(archives, "/var/cache/apt/archives")]
        run(in_root(root, ["apt-get", "update", "-q"], env=AS_ROOT, mounts=apt_mounts), "apt-get update")
        name = os.path.basename(package)
        log("apt-get install ./%s in the root" % name)
        installed = run(in_root(root, ["apt-get", "install", "-y", "-q", "./" + name], wd="/tmp", env=AS_ROOT,
                                mounts=apt_mounts), "apt-get install", timeout=1800)
        with open(os.path.join(artefacts, "apt-get-install.log"), "w") as f:
            f.write(installed)
        if subprocess.run(in_root(root, ["dpkg-query", "-W", "python3"]), capture_output=True).returncode == 0:
            raise Failed("installing the package brought in Debian's python3")
        before = listing(root)

        walk_first_run(root, artefacts)

        after = listing(root)
        # The install folder's parents gain an entry when it is made.
        parents, path = set(), INSTALL_FOLDER
        while path != "/":
            path = os.path.dirname(path)
            parents.add(path)
        changed = sorted(p for p in set(before) | set(after)
                         if before.get(p) != after.get(p) and p not in parents)
        if changed:
            raise Failed("outside the install folder, the journey changed %s" % ", ".join(changed[:20]))
        if subprocess.run(in_root(root, ["dpkg-query", "-W", "python3"]), capture_output=True).returncode == 0:
            raise Failed("the root has Debian's python3 now")
        if not os.path.isfile(root + INSTALL_FOLDER + "/runtime/bin/python3"):
            raise Failed("no runtime in the install folder")
        log("the whole journey passed on a clean Debian %s root; pictures in %s" % (options.suite, artefacts))
        return 0
    except Failed as failure:
        log("FAILED: %s" % failure)
        return 1
    finally:
        stop_everything_in(root)
        if server is not None:
            server.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                server.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
