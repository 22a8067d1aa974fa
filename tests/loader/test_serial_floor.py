"""The rollback floor: the highest release serial accepted here, kept in
core-serial in the install folder, under a loader started as the host
starts it.

A missing file is a first start.  A file there that holds no serial
refuses every release, with a line of its own that names the file, and
a problem report, until the file is removed.  A higher serial that
cannot be written leaves the floor where it was, is reported, and the
release runs.
"""

import json
import os
import shlex
import shutil
import subprocess

import pytest

import loader_module
from core_runs import App, RUNNING_CORE as CORE, app_config as config


STARTING = [["head", "h", "1", "", "Starting Orvik...", ""],
            ["muted", "m", "1", "", "One moment.", ""]]
RUNNING = [["text", "t", "1", "", "core running", ""]]


@pytest.fixture(scope="module")
def release_5(tmp_path_factory):
    """The core above, signed as release serial 5: (folder, public key)."""
    from maker import keys
    from maker import release as releasing
    tmp = tmp_path_factory.mktemp("serial5")
    made = keys.make_keys(str(tmp / "keys"))
    core = tmp / "core"
    core.mkdir()
    for name, data in CORE.items():
        (core / name).write_bytes(data)
    folder = str(tmp / "release")
    releasing.release_core(str(core), made["release_key"], folder, "mac",
                           serial=5)
    return folder, made["public"]


def reports(main):
    path = os.path.join(main.settings.state, "reports.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line)["report"] for line in f]


def the_line(loader, root):
    """The retry page's line for 135, naming the file in *root*."""
    ours = loader._path(loader.SERIAL_FILE)
    assert ours in loader.HELP["135"]
    return "Error 135: " + loader.HELP["135"].replace(
        ours, str(root / "core-serial"))


# What stands at core-serial (None: a folder).
DAMAGED = {
    "empty": b"",
    "a folder": None,
    "garbage": b"five\n",
    "a number over 2^63-1": b"9223372036854775808\n",
    # Read whole: its first 64 bytes alone would be 10^63, below 5.
    "10^70": b"1" + b"0" * 70 + b"\n",
}


@pytest.mark.parametrize("case", list(DAMAGED), ids=list(DAMAGED))
def test_a_damaged_floor_refuses_with_its_own_line_until_removed(
        app_python, tmp_path, tls, servers, release_5, loader, case):
    folder, key = release_5
    main = servers.maker("main", release=folder)
    content = DAMAGED[case]
    root = tmp_path / "Orvik"
    root.mkdir()
    kept = root / "core-serial"
    if content is None:
        kept.mkdir()
    else:
        kept.write_bytes(content)
    app = App(app_python, root, config(main.url, tls, key))
    assert app.page()[1] == STARTING
    assert app.page()[1] == [
        ["error", "e", "1", "", the_line(loader, root), ""],
        ["button", "retry", "1", "", "Try again", ""]]
    assert reports(main) == [{"where": "handshake", "version": "",
                              "error": "refused 135"}]
    assert app.page(timeout=2.5) is None        # no retry by itself
    # What the line says to do: remove it, and Orvik starts again.
    if content is None:
        kept.rmdir()
    else:
        kept.unlink()
    app.send("click", "retry")
    assert app.page()[1] == STARTING
    assert app.page()[1] == RUNNING
    assert app.close()[0] == 0
    assert kept.read_text() == "5\n"
    assert len(reports(main)) == 1


def test_a_missing_floor_is_a_first_start(app_python, tmp_path, tls,
                                          servers, release_5):
    folder, key = release_5
    main = servers.maker("main", release=folder)
    app = App(app_python, tmp_path, config(main.url, tls, key))
    assert app.page()[1] == STARTING
    assert app.page()[1] == RUNNING
    assert app.close()[0] == 0
    assert (tmp_path / "core-serial").read_text() == "5\n"
    assert reports(main) == []


def _can_mount():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "true"],
                          capture_output=True, timeout=30).returncode == 0


needs_mounts = pytest.mark.skipif(
    not _can_mount(), reason="mounting in a namespace of its own needs root "
                             "(which ignores permission bits)")


def in_namespace(tmp_path, python, setup):
    """A program that runs *python* with its arguments in a mount
    namespace of its own, after the shell commands *setup*: what they
    mount is gone when it ends."""
    script = tmp_path / "python-in-namespace"
    inner = "set -e\n%s\nexec %s \"$@\"\n" % (setup, shlex.quote(python))
    script.write_text("#!/bin/sh\nexec unshare --mount --propagation "
                      "private /bin/sh -c %s sh \"$@\"\n" % shlex.quote(inner))
    script.chmod(0o755)
    return str(script)


def files_of_a_first_start(app_python, tmp_path, tls, main, key):
    """How many files a first start leaves in the install folder, the
    serial's besides."""
    root = tmp_path / "first"
    root.mkdir()
    app = App(app_python, root, config(main.url, tls, key))
    app.page_with("core running")
    assert app.close()[0] == 0
    return len(os.listdir(root)) - 1


@needs_mounts
@pytest.mark.parametrize("how", ["full disk", "read-only mount"])
def test_a_failed_write_runs_the_release_and_reports(
        app_python, tmp_path, tls, servers, release_5, how):
    folder, key = release_5
    main = servers.maker("main", release=folder)
    root = tmp_path / "Orvik"
    root.mkdir()
    kept = root / "core-serial"
    q = shlex.quote
    if how == "full disk":
        # A file system with inodes for the floor at serial 4 and for what
        # a first start writes, and none more: the new serial's file does
        # not fit.
        inodes = 2 + files_of_a_first_start(app_python, tmp_path, tls, main,
                                            key)
        setup = ("mount -t tmpfs -o size=1m,nr_inodes=%d orvik-full %s\n"
                 "printf '4\\n' > %s" % (inodes, q(str(root)), q(str(kept))))
        error = "No space left on device"
    else:
        # The floor at serial 4, mounted read-only over itself: it cannot
        # be replaced.
        kept.write_text("4\n")
        setup = "mount --bind -o ro %s %s" % (q(str(kept)), q(str(kept)))
        error = "Device or resource busy"
    python = in_namespace(tmp_path, app_python, setup)
    app = App(python, root, config(main.url, tls, key))
    assert app.page()[1] == STARTING
    assert app.page()[1] == RUNNING
    assert app.close()[0] == 0
    sent, = reports(main)
    assert sent["where"] == "core serial"
    assert sent["error"].startswith("serial 5 not kept in core-serial: ")
    assert error in sent["error"], sent
    if how == "read-only mount":
        assert kept.read_text() == "4\n"
        assert [name for name in os.listdir(root)
                if name.endswith(".tmp")] == []


def test_a_new_serial_reaches_the_disk_before_its_name_and_its_folder_after(
        python, tmp_path):
    if not shutil.which("strace"):
        pytest.skip("no strace")
    root = tmp_path / "Orvik"
    root.mkdir()
    script = loader_module.import_lines("L") + (
        "import sys\n"
        "L.ROOT = sys.argv[1]\n"
        "L._need('client')\n"
        "L._keep_serial(5, 4)\n")
    log = tmp_path / "trace"
    done = subprocess.run(
        ["strace", "-f", "-qq", "-o", str(log), "-e",
         "trace=openat,fsync,fdatasync,rename,renameat,renameat2",
         python, "-c", script, str(root)],
        capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert (root / "core-serial").read_text() == "5\n"
    calls = [" ".join(line.split(None, 1)[1].split())
             for line in log.read_text().splitlines()]
    steps = iter(calls)

    def then(test, what):
        # The next call after the ones found so far that passes *test*.
        for call in steps:
            if test(call):
                return call
        raise AssertionError("no %s in order in %r" % (what, calls))

    temp = then(lambda c: c.startswith("openat(") and ".core-serial." in c
                and "O_CREAT" in c, "temporary file")
    fd = temp.rsplit("= ", 1)[1]
    then(lambda c: c == "fsync(%s) = 0" % fd, "flush of the file")
    moved = then(lambda c: c.startswith("rename"), "rename")
    assert ".core-serial." in moved and '%s/core-serial"' % root in moved
    folder = then(lambda c: c.startswith("openat(") and '"%s"' % root in c
                  and "O_DIRECTORY" in c, "opening of the folder")
    fd = folder.rsplit("= ", 1)[1]
    then(lambda c: c == "fsync(%s) = 0" % fd, "flush of the folder")
