"""Record what the real loader writes while the demo core is used, as
seeds for the fuzz targets.

The loader is started as the host starts it, fetches the demo core from
the maker's server on 127.0.0.1 (keys and certificates made here, in a
temporary folder) and gets the events a person would send: the tabs,
consoles started and followed to the end, the settings changed, a name
typed and saved. Everything it writes on its standard output is kept
byte for byte: one file for the whole run and one per page.

    PYTHONPATH=.:tests/support /usr/bin/python3 fuzz/record_transcript.py fuzz/corpus/transcripts
"""

import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

import core_runs
import net_doubles
from maker import server

REPO = pathlib.Path(__file__).resolve().parents[1]

# The events sent, each after a new page that contains the words waited
# for (None: at once, for an event that changes nothing on the page).
STEPS = [
    ("Orvik Hub", ("click", "tab:consoles")),
    ("No consoles yet", ("click", "start")),
    ("done, pi is about", ("click", "tab:settings")),
    ("Show console details", ("check", "details", "0")),
    ("Show console details", ("choice", "count", "1")),
    ("Show console details", ("text", "name", "Ada  Lovelace")),
    (None, ("click", "save_name")),
    ("Saved:", ("click", "tab:home")),
    ("Hello", ("close",)),
]
WAIT = 60  # seconds for any one page


def record(folder):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        tls = net_doubles.make_certs(str(scratch))
        release, key = core_runs.release(
            scratch, core_folder=REPO / "maker" / "core", platform="mac")
        main = server.start(server.Settings(role="main", release=release,
                                            state=str(scratch)),
                            tls["server.pem"], tls["server.key"])
        root = scratch / "Orvik"
        root.mkdir()
        try:
            raw = _run(root, dict(core_runs.app_config(main.url, tls, key),
                                  root=str(root)))
        finally:
            main.stop()
    # The install folder's name is this run's own; a fixed one keeps the
    # seeds the same from one recording to the next.
    raw = raw.replace(str(root).encode(), b"/home/user/Orvik")
    (folder / "whole-run.txt").write_bytes(raw)
    pages = [page + b"end\n" for page in raw.split(b"end\n") if page]
    for number, page in enumerate(dict.fromkeys(pages), 1):
        (folder / ("page-%03d.txt" % number)).write_bytes(page)
    print("%d bytes, %d distinct pages in %s" % (len(raw), len(set(pages)),
                                                folder))


def _run(root, config):
    proc = subprocess.Popen(
        [sys.executable, "-I", "-c", core_runs.BOOT], cwd=str(root),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, env=core_runs.clean_env())
    proc.stdin.write(core_runs.boot_stream(config))
    proc.stdin.flush()
    raw = b""
    try:
        for words, event in STEPS:
            if words:
                raw = _read_until(proc, raw, words.encode())
            proc.stdin.write("\t".join(event).encode() + b"\n")
            proc.stdin.flush()
        proc.stdin.close()
        raw += proc.stdout.read()
        proc.wait(WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
    return raw


def _read_until(proc, raw, words):
    # Read until a complete page written after `raw` holds `words`.
    start = len(raw)
    deadline = time.monotonic() + WAIT
    fd = proc.stdout.fileno()
    while True:
        tail = raw[start:]
        last = tail.rfind(b"end\n")
        if last >= 0 and words in tail[tail.rfind(b"view\t", 0, last):last]:
            return raw
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit("no page with %r within %d s" % (words, WAIT))
        data = os.read(fd, 65536)
        if not data:
            raise SystemExit("the loader ended before a page with %r" % words)
        raw += data


if __name__ == "__main__":
    record(sys.argv[1] if len(sys.argv) > 1 else
           REPO / "fuzz" / "corpus" / "transcripts")
