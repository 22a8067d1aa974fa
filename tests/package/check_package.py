"""Checks Orvik as a desktop application: its metadata, its Debian package,
and the package's program started from a temporary root.

usage: check_package.py --layout LAYOUT metadata
       check_package.py --layout LAYOUT deb --build BUILD --out FOLDER
       check_package.py --layout LAYOUT lintian --out FOLDER
       check_package.py --layout LAYOUT installed --out FOLDER --render ORVIK_RENDER

LAYOUT is the build tree's packaging/layout.json (the application id, the
version and where the generated files are). ctest starts it with tests/e2e
(for as_a_person) and tests/support on PYTHONPATH.

metadata   the desktop entry under desktop-file-validate, the metainfo under
           appstreamcli validate --no-net (with no info but those named in
           APPSTREAM_INFOS), and the macOS Info.plist, each naming the same
           application.
deb        makes the package with cpack from BUILD's compiled host into
           FOLDER, checks its fields, its dependencies and its file list, and
           unpacks it into FOLDER/root, where its manual page must read
           without a warning and its changelog name its version.
lintian    Debian's checker on FOLDER's package, as an unprivileged user
           (nobody, when run as root): no error, no warning, and only the
           informational tags named in LINTIAN_INFOS.
installed  starts FOLDER/root/usr/bin/orvik on a private virtual X server
           with a temporary home, checks that its window shows the setup
           page as orvik-render draws it and that it stays up, then ends it
           and checks that it exits.

Exits 0 when the checks pass, 1 when one fails, 77 when this machine lacks
a tool the check needs (the test is then skipped).
"""

import argparse
import gzip
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

import as_a_person  # the virtual screen and the picture comparison

SKIP = 77
START_WAIT = 60    # seconds for the installed program's window and setup page
ALIVE_WAIT = 3     # seconds it must stay up on the setup page
QUIT_WAIT = 30     # seconds for it to end after SIGTERM
CPACK_WAIT = 540   # seconds for cpack, which first brings the build tree up to date
LINTIAN_WAIT = 240

# The informational notes appstreamcli validate may give on the metainfo,
# each with why it stays; any other fails the check.
APPSTREAM_INFOS = {
    # The default id lies under the placeholder domain .test, which the
    # validator does not know as a domain; a maker's own id does not.
    "cid-maybe-not-rdns": "the default id test.orvik.Orvik is under the placeholder domain .test",
}

# The informational tags lintian may give on the package, each with why it
# stays; any other, and any warning or error, fails the check.
LINTIAN_INFOS = {
    # cpack strips with plain strip, which keeps the compilers' notes; a
    # few hundred bytes that change nothing the program does.
    "binary-has-unneeded-section": "cpack's strip keeps the .comment section",
    # The host is compiled with CMake's Release flags, not with those
    # dpkg-buildflags gives Debian's own packages (-z now, _FORTIFY_SOURCE).
    "hardening-no-bindnow": "linked without -z now: CMake's Release flags",
    "hardening-no-fortify-functions": "compiled without _FORTIFY_SOURCE: CMake's Release flags",
}

# The libraries the host links, by the Debian packages that hold them.
LIBRARY_PACKAGES = ("libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6", "libssl3", "libarchive13")


class Failed(Exception):
    """A check did not hold."""


class Missing(Exception):
    """A tool the check needs is not on this machine."""


def log(text):
    print("package: " + text, flush=True)


def need(*tools):
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        raise Missing(", ".join(missing))


def run(arguments, timeout=60, **options):
    result = subprocess.run(arguments, capture_output=True, timeout=timeout, **options)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def desktop_entry(path):
    """The [Desktop Entry] group's keys."""
    values, group = {}, None
    with open(path, encoding="utf-8") as entry:
        for line in entry:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                values[key.strip()] = value.strip()
    return values


# metadata

def check_metadata(layout):
    need("desktop-file-validate", "appstreamcli")
    app_id = layout["app_id"]
    problems = []

    status, out, err = run(["desktop-file-validate", layout["desktop"]])
    complaints = [line for line in (out + err).splitlines() if "error:" in line or "warning:" in line]
    if status != 0 or complaints:
        problems.append("desktop-file-validate: %s" % ((out + err).strip() or "status %d" % status))
    entry = desktop_entry(layout["desktop"])
    if entry.get("Exec", "").split()[:1] != ["orvik"] or entry.get("Icon") != app_id:
        problems.append("the desktop entry starts %r with icon %r, not orvik with %s"
                        % (entry.get("Exec"), entry.get("Icon"), app_id))
    if os.path.basename(layout["desktop"]) != app_id + ".desktop":
        problems.append("the desktop entry is not named after %s" % app_id)

    status, out, err = run(["appstreamcli", "validate", "--no-net", "--no-color", layout["metainfo"]])
    if status != 0:
        problems.append("appstreamcli validate: %s" % (out + err).strip())
    # Each note reads "I: ID:LINE: TAG DETAIL".
    infos = [line for line in out.splitlines() if line.startswith("I: ")]
    unnamed = [line for line in infos if line.split()[2:3] and line.split()[2] not in APPSTREAM_INFOS]
    if unnamed:
        problems.append("appstreamcli validate notes what check_package.py does not name: %s" % "; ".join(unnamed))
    component = ElementTree.parse(layout["metainfo"]).getroot()
    launchable = component.find("launchable[@type='desktop-id']")
    if component.findtext("id") != app_id or launchable is None or launchable.text != app_id + ".desktop":
        problems.append("the metainfo does not name %s and its desktop entry" % app_id)
    if not component.findtext("screenshots/screenshot/image", "").startswith("https://"):
        problems.append("the metainfo has no screenshot address")

    with open(layout["plist"], "rb") as plist_file:
        plist = plistlib.load(plist_file)
    wanted = {"CFBundleIdentifier": app_id, "CFBundleExecutable": "orvik", "CFBundlePackageType": "APPL",
              "CFBundleShortVersionString": layout["version"], "NSHighResolutionCapable": True}
    for key, value in wanted.items():
        if plist.get(key) != value:
            problems.append("Info.plist: %s is %r, not %r" % (key, plist.get(key), value))
    minimum = tuple(int(part) for part in str(plist.get("LSMinimumSystemVersion", "0")).split("."))
    if minimum < (14, 0):
        problems.append("Info.plist: LSMinimumSystemVersion %r is below 14.0" % plist.get("LSMinimumSystemVersion"))

    svg = ElementTree.parse(layout["svg"]).getroot()
    box = svg.get("viewBox", "").split()
    if not svg.tag.endswith("svg") or len(box) != 4 or box[2] != box[3]:
        problems.append("the icon is not a square SVG (viewBox %r)" % svg.get("viewBox"))

    if problems:
        raise Failed("\n  ".join(problems))
    log("the desktop entry, the metainfo and the Info.plist are valid and name %s" % app_id)


# deb

def expected_files(layout):
    app_id = layout["app_id"]
    icons = "./usr/share/icons/hicolor/"
    files = {"./usr/bin/orvik", "./usr/share/applications/%s.desktop" % app_id,
             "./usr/share/metainfo/%s.metainfo.xml" % app_id, icons + "scalable/apps/%s.svg" % app_id}
    files.update(icons + "%dx%d/apps/%s.png" % (size, size, app_id) for size in layout["icon_sizes"])
    files.update({"./usr/share/man/man1/orvik.1.gz", "./usr/share/doc/orvik/copyright",
                  "./usr/share/doc/orvik/changelog.gz"})
    return files


def check_deb(layout, build, out):
    need("cpack", "dpkg-deb", "dpkg-shlibdeps", "file")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    log("cpack -G DEB from %s into %s" % (build, out))
    status, stdout, stderr = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB",
                                  "-B", out], timeout=CPACK_WAIT, cwd=out)
    debs = [name for name in os.listdir(out) if name.endswith(".deb")]
    if status != 0 or len(debs) != 1:
        raise Failed("cpack made %s (status %d):\n%s%s" % (debs or "no package", status, stdout, stderr))
    deb = os.path.join(out, debs[0])
    problems = []

    _, fields, _ = run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture", "Depends", "Maintainer"])
    fields = dict(line.split(": ", 1) for line in fields.splitlines() if ": " in line)
    _, architecture, _ = run(["dpkg", "--print-architecture"])
    for key, value in (("Package", "orvik"), ("Version", layout["package_version"]), ("Architecture", architecture.strip())):
        if fields.get(key) != value:
            problems.append("%s is %r, not %r" % (key, fields.get(key), value))
    depends = {alternative.strip().split(" ")[0]
               for clause in fields.get("Depends", "").split(",") for alternative in clause.split("|")}
    missing = [package for package in LIBRARY_PACKAGES
               if package not in depends and package + "t64" not in depends]
    if missing:
        problems.append("Depends lacks %s: %r" % (", ".join(missing), fields.get("Depends")))
    if not fields.get("Maintainer"):
        problems.append("no Maintainer")

    _, listing, _ = run(["dpkg-deb", "--contents", deb])
    entries = [line.split() for line in listing.splitlines() if line.strip()]
    files = {entry[5]: entry[0] for entry in entries if not entry[0].startswith("d")}
    unexpected = sorted(set(files) - expected_files(layout))
    absent = sorted(expected_files(layout) - set(files))
    if unexpected:
        problems.append("files that are not the product's: %s" % ", ".join(unexpected))
    if absent:
        problems.append("files missing: %s" % ", ".join(absent))
    if files.get("./usr/bin/orvik", "")[3:4] != "x":
        problems.append("usr/bin/orvik is not executable (%s)" % files.get("./usr/bin/orvik"))

    root = os.path.join(out, "root")
    status, _, stderr = run(["dpkg", "-x", deb, root])
    if status != 0:
        problems.append("dpkg -x: %s" % stderr.strip())
    else:
        problems += unpacked_documentation_problems(layout, root)
    if status == 0 and as_a_person.Image is not None:
        for size in layout["icon_sizes"]:
            png = os.path.join(root, "usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, layout["app_id"]))
            if os.path.exists(png) and as_a_person.Image.open(png).size != (size, size):
                problems.append("%s is %r" % (png, as_a_person.Image.open(png).size))

    if problems:
        raise Failed("%s:\n  %s" % (deb, "\n  ".join(problems)))
    log("%s: %d files, Depends: %s" % (os.path.basename(deb), len(files), fields["Depends"]))


def unpacked_documentation_problems(layout, root):
    """What is wrong with the manual page and the changelog unpacked in *root*."""
    problems = []
    manual = os.path.join(root, "usr/share/man/man1/orvik.1.gz")
    if os.path.exists(manual):
        # As lintian reads a manual page: every warning of groff and man counts.
        status, _, stderr = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", manual],
                                env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
        if status != 0 or stderr.strip():
            problems.append("man --warnings -l orvik.1.gz (status %d): %s" % (status, stderr.strip()))
    changelog = os.path.join(root, "usr/share/doc/orvik/changelog.gz")
    if os.path.exists(changelog):
        with gzip.open(changelog, "rt", encoding="utf-8") as text:
            first = text.readline().strip()
        if not first.startswith("orvik (%s) " % layout["package_version"]):
            problems.append("the changelog begins %r, not with version %s" % (first, layout["package_version"]))
    return problems


# lintian

def check_lintian(out):
    need("lintian")
    debs = [name for name in os.listdir(out) if name.endswith(".deb")] if os.path.isdir(out) else []
    if len(debs) != 1:
        # package.deb makes it, unless that was skipped for want of a tool.
        raise Missing("the package in %s" % out)
    with tempfile.TemporaryDirectory(prefix="orvik-lintian-") as work:
        os.chmod(work, 0o755)
        deb = os.path.join(work, debs[0])
        shutil.copyfile(os.path.join(out, debs[0]), deb)
        os.chmod(deb, 0o644)
        command = ["lintian", "--fail-on", "error,warning", "--display-info", "--no-cfg", deb]
        if os.geteuid() == 0:
            # Lintian refuses to be run as root, and a user's checker should not be.
            need("setpriv")
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--reset-env"] + command
        status, stdout, stderr = run(command, timeout=LINTIAN_WAIT, cwd=work)
    tags = [line for line in stdout.splitlines() if line[:3] in ("E: ", "W: ", "I: ")]
    unnamed = [line for line in tags if line.startswith(("E: ", "W: "))
               or line.split()[2:3] and line.split()[2] not in LINTIAN_INFOS]
    if status != 0 or unnamed:
        raise Failed("lintian (status %d) says what check_package.py does not name:\n  %s%s"
                     % (status, "\n  ".join(unnamed), ("\n" + stderr.strip()) if stderr.strip() else ""))
    log("lintian: no error, no warning; infos named: %s" % (", ".join(sorted({
        line.split()[2] for line in tags})) or "none"))


# installed

def check_installed(layout, out, render):
    need("Xvfb", "xdotool")
    if as_a_person.Image is None:
        raise Missing("Pillow")
    root = os.path.join(out, "root")
    program = os.path.join(root, "usr/bin/orvik")
    if not os.access(program, os.X_OK):
        # package.deb makes it, unless that was skipped for want of a tool.
        raise Missing("the unpacked package %s" % program)
    problems = []
    status, linked, _ = run(["ldd", program])
    if status != 0 or "not found" in linked:
        problems.append("ldd %s:\n%s" % (program, linked))
    if shutil.which("readelf"):
        _, dynamic, _ = run(["readelf", "-d", program])
        paths = [line for line in dynamic.splitlines() if "RPATH" in line or "RUNPATH" in line]
        if paths:
            problems.append("the installed program searches for libraries in: %s" % "; ".join(paths))
    if problems:
        raise Failed("\n  ".join(problems))

    artefacts = os.path.join(out, "installed")
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    home = tempfile.mkdtemp(prefix="orvik-installed-")
    screen = process = None
    try:
        screen = as_a_person.Screen(artefacts)
        os.makedirs(os.path.join(home, "tmp"))
        env = {key: value for key, value in os.environ.items()
               if key not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY") and not key.startswith("XDG_")}
        env.update(DISPLAY=screen.display, HOME=home, TMPDIR=os.path.join(home, "tmp"))
        log("starting %s on display %s" % (program, screen.display))
        process = subprocess.Popen([program], cwd=home, env=env, stdin=subprocess.DEVNULL,
                                   stdout=open(os.path.join(artefacts, "orvik.log"), "wb"),
                                   stderr=subprocess.STDOUT, start_new_session=True)
        alive = lambda: process.poll() is None
        try:
            screen.find_window(START_WAIT, alive)
            journey = as_a_person.Journey(render, artefacts, screen, alive)
            journey.wait_for(journey.reference("setup", ["--setup", "none"]), START_WAIT)
        except as_a_person.Failed as failure:
            raise Failed("%s%s" % (failure, "" if alive() else " (it ended with status %s)" % process.returncode))

        # Desktops tie the window to its menu entry by its class, exactly.
        wm_class = desktop_entry(layout["desktop"]).get("StartupWMClass")
        if wm_class and shutil.which("xprop"):
            _, shown, _ = run(["xprop", "-id", screen.window, "WM_CLASS"], env=dict(env, DISPLAY=screen.display))
            classes = [part.strip().strip('"') for part in shown.partition("=")[2].split(",")]
            if classes[-1:] != [wm_class]:
                raise Failed("the window's class is %r, not the desktop entry's StartupWMClass %r"
                             % (shown.strip(), wm_class))
        if not os.path.isdir(os.path.join(home, ".local/share/Orvik")):
            raise Failed("no install folder in the temporary home's ~/.local/share")
        time.sleep(ALIVE_WAIT)
        if not alive():
            raise Failed("it ended by itself on the setup page (status %s)" % process.returncode)

        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(QUIT_WAIT)
        except subprocess.TimeoutExpired:
            raise Failed("it did not end within %d s of SIGTERM" % QUIT_WAIT)
        if status != 0:
            raise Failed("it ended with status %d after SIGTERM (see %s/orvik.log)" % (status, artefacts))
        log("the installed orvik showed the setup page and ended on request; pictures in %s" % artefacts)
    finally:
        if process is not None and process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(10)
        if screen is not None:
            screen.close()
        shutil.rmtree(home, ignore_errors=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layout", required=True)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("metadata")
    deb = commands.add_parser("deb")
    deb.add_argument("--build", required=True)
    deb.add_argument("--out", required=True)
    commands.add_parser("lintian").add_argument("--out", required=True)
    installed = commands.add_parser("installed")
    installed.add_argument("--out", required=True)
    installed.add_argument("--render", required=True)
    options = parser.parse_args(argv)
    with open(options.layout, encoding="utf-8") as layout_file:
        layout = json.load(layout_file)
    try:
        if options.command == "metadata":
            check_metadata(layout)
        elif options.command == "deb":
            check_deb(layout, os.path.abspath(options.build), os.path.abspath(options.out))
        elif options.command == "lintian":
            check_lintian(os.path.abspath(options.out))
        else:
            check_installed(layout, os.path.abspath(options.out), options.render)
    except Missing as missing:
        log("skipped: this machine lacks %s" % missing)
        return SKIP
    except (Failed, subprocess.TimeoutExpired) as failure:
        log("FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
