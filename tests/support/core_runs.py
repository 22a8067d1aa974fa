"""Running the loader as the host runs it, with core archives made here.

    BOOT          the host's boot line
    tar           a core archive from a table of members
    boot_stream   the chunks a loader reads: source, configuration, rest
    run_console   a loader in console mode running one core file
    App           a loader in application mode, page by page
    app_config    its configuration for a server with the test certificates
    tour_demo     the demo core's pages, as a person goes through them
    release       a signed core release the maker's server can serve
    RUNNING_CORE  a core that shows RUNNING_TEXT until the window closes
    clean_env     this environment without proxies, for child loaders
"""

import io
import json
import os
import select
import subprocess
import tarfile
import time

from loader_module import BOOT, baked_path

# Settings that keep a loader's connection checks on loopback: no backup,
# none of the maker's names, and a trace endpoint where nothing listens.
LOOPBACK_ONLY = {"BACKUP": {}, "SERVER_NAMES": (),
                 "INTERNET_CHECK": "https://127.0.0.1:1/cdn-cgi/trace"}

# A core that shows one line and waits for the window to close.
RUNNING_TEXT = "core running"
RUNNING_CORE = {"orvik_hub.py": b'''
def main(window, loader):
    window.show("Orvik", [("text", "t", 1, "", "core running")])
    while window.next(1.0) != ["close"]:
        pass
    return 0
'''}


def source(**constants):
    """The loader's source as the host pipes it, with module constants
    given new values (for short waits and loopback-only settings); each
    must exist."""
    text = baked_path().read_text(encoding="utf-8")
    lines = text.split("\n")
    for name, value in constants.items():
        hits = [i for i, line in enumerate(lines)
                if line.startswith(name + " = ")]
        assert len(hits) == 1, name
        i = hits[0]
        # A value may go on over further lines; drop those too.
        j = i + 1
        while j < len(lines) and lines[j].startswith((" ", ")", "}")):
            j += 1
        lines[i:j] = ["%s = %r" % (name, value)]
    return "\n".join(lines).encode("utf-8")


def tar(members, compression="gz"):
    """A tar archive of *members*: name -> bytes (a regular file), or a
    tuple ("symlink" | "hardlink", target) or ("dir",)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:" + compression) as archive:
        for name, what in members.items():
            info = tarfile.TarInfo(name)
            if isinstance(what, bytes):
                info.size = len(what)
                archive.addfile(info, io.BytesIO(what))
                continue
            kind = what[0]
            if kind == "dir":
                info.type = tarfile.DIRTYPE
            else:
                info.type = (tarfile.SYMTYPE if kind == "symlink"
                             else tarfile.LNKTYPE)
                info.linkname = what[1]
            archive.addfile(info)
    return out.getvalue()


def chunk(data):
    return b"%d\n" % len(data) + data


def boot_stream(config, rest=b"", src=None):
    src = src or source(**LOOPBACK_ONLY)
    return (chunk(src) + chunk(json.dumps(config).encode())
            + rest)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if "proxy" not in k.lower() and not k.startswith("ORVIK")}
    env.update(extra)
    return env


def run_console(python, root, archive, target, argv=(), config=None,
                env=None, timeout=30):
    """Run *target* from *archive* in a console loader whose pipe stays
    open until it ends; return (status, stdout bytes, stderr text)."""
    conf = {"root": str(root), "server": "https://127.0.0.1:9",
            "mode": "run", "target": target, "argv": list(argv),
            "numpy_first": False}
    conf.update(config or {})
    proc = subprocess.Popen([python, "-I", "-c", BOOT], cwd=str(root),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            env=env or clean_env())
    proc.stdin.write(boot_stream(conf, chunk(archive)))
    proc.stdin.flush()
    try:
        out, err = _drain(proc, timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        proc.stdin.close()
    return proc.returncode, out, err.decode("utf-8", "replace")


def _drain(proc, timeout):
    # Read both pipes until the child ends, without closing its stdin.
    out, err = b"", b""
    deadline = time.monotonic() + timeout
    fds = {proc.stdout.fileno(): "out", proc.stderr.fileno(): "err"}
    while fds:
        left = deadline - time.monotonic()
        assert left > 0, "child still running after %s s: %r %r" % (
            timeout, out, err)
        for fd in select.select(list(fds), [], [], left)[0]:
            data = os.read(fd, 65536)
            if not data:
                del fds[fd]
            elif fds[fd] == "out":
                out += data
            else:
                err += data
    proc.wait(timeout=max(deadline - time.monotonic(), 1))
    return out, err


def last_json(out):
    return json.loads(out.decode().strip().splitlines()[-1])


class App:
    """A loader started as the host starts it, in application mode."""

    def __init__(self, python, root, config, src=None, env=None, cwd=None):
        self.proc = subprocess.Popen(
            [python, "-I", "-c", BOOT], cwd=cwd or str(root), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or clean_env())
        self.proc.stdin.write(boot_stream(dict(config, root=str(root)),
                                          src=src))
        self.proc.stdin.flush()
        self.buffer = b""

    def page(self, timeout=15):
        """The next page as (seconds waited, [item fields]); None when no
        page came within *timeout* seconds."""
        began = time.monotonic()
        fd = self.proc.stdout.fileno()
        while b"end\n" not in self.buffer:
            left = began + timeout - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            data = os.read(fd, 65536)
            if not data:
                return None
            self.buffer += data
        text, self.buffer = self.buffer.split(b"end\n", 1)
        lines = [line.split("\t") for line in
                 text.decode().split("\n") if line.startswith("item\t")]
        return time.monotonic() - began, [line[1:] for line in lines]

    def page_with(self, words, timeout=15):
        """Skip pages until one whose texts contain *words*."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.page(max(deadline - time.monotonic(), 0.01))
            assert got is not None, "no page with %r" % (words,)
            if any(words in item[4] for item in got[1]):
                return got[1]

    def send(self, *fields):
        self.proc.stdin.write("\t".join(fields).encode() + b"\n")
        self.proc.stdin.flush()

    def close(self, timeout=15):
        """Close the window's pipe; return (status, stderr text)."""
        return self.wait(timeout)

    def wait(self, timeout=15):
        """Wait for the end (closing the pipe); (status, stderr text)."""
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate(timeout=5)
            raise
        return self.proc.returncode, err.decode("utf-8", "replace")


def app_config(server, tls, key):
    """The configuration of an App that reaches *server*, pinned to the
    test server's certificate, and takes releases signed with *key*."""
    return {"server": server, "cert": tls["server_text"], "release_key": key,
            "platform": "mac"}


def tour_demo(app, first_page=15):
    """Go through the demo core as a person does: its first page (within
    *first_page* seconds), then a console started and followed to its
    end."""
    page = app.page_with("Orvik Hub", timeout=first_page)
    assert any("unpacked into memory" in item[4] for item in page)
    app.send("click", "tab:consoles")
    app.page_with("No consoles yet")
    app.send("click", "start")
    app.page_with("done, pi is about", timeout=40)


def release(tmp, core_files=None, core_folder=None, platform="mac"):
    """Make keys, sign a core (a table of files, or a folder) and publish
    it; return (release folder, public key text)."""
    from maker import keys
    from maker import release as releasing
    made = keys.make_keys(str(tmp / "keys"))
    if core_folder is None:
        core_folder = tmp / "core"
        for name, data in core_files.items():
            path = core_folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    folder = tmp / "release"
    releasing.release_core(str(core_folder), made["release_key"],
                           str(folder), platform)
    return str(folder), made["public"]
