"""Consoles: the loader again, started by the core, ending with its
parent."""

import json
import subprocess
import sys
import time

import pytest

import loader_module
from core_runs import LOOPBACK_ONLY, source, tar

REPORT = b'''
import json, os, sys, orvik_loader
with open(os.path.join(orvik_loader.ROOT, "seen.json"), "w") as f:
    json.dump({"argv": sys.argv, "config": orvik_loader.CONFIG,
               "env": os.environ.get("ORVIK_T"),
               "tunables": os.environ.get("GLIBC_TUNABLES"),
               "memory": os.environ.get("ORVIK_IN_MEMORY"),
               "numpy": "numpy" in sys.modules,
               "main": sys.modules["__main__"].__file__}, f)
'''

WORK = b'''
import os, time, orvik_loader
open(os.path.join(orvik_loader.ROOT, "working"), "w").close()
while True:
    time.sleep(0.01)
'''


@pytest.fixture
def parent(fresh, tmp_path, python, monkeypatch):
    """This process as a loader holding a core, ready to spawn."""
    monkeypatch.setattr(fresh, "SOURCE", source(**LOOPBACK_ONLY))
    monkeypatch.setattr(fresh, "ROOT", str(tmp_path))
    monkeypatch.setattr(fresh.sys, "executable", python)
    monkeypatch.setenv("ORVIK_T", "parent")
    fresh.CONFIG.clear()
    fresh.CONFIG.update(root=str(tmp_path), server="https://127.0.0.1:1",
                        version="7.1", mode="app", target="old",
                        argv=["old"])
    fresh.ARCHIVE[0] = tar({"tools/report.py": REPORT, "work.py": WORK})
    return fresh


def finish(child, timeout=20):
    try:
        return child.wait(timeout)
    finally:
        child.kill()
        child.wait(5)
        child.stdin.close()


@pytest.mark.parametrize("argv, numpy_first, tunables", [
    (["a", "b c"], False, "glibc.malloc.arena_max=2"), (None, None, None)])
def test_a_console_runs_its_target_with_the_parents_settings(
        parent, tmp_path, python, monkeypatch, argv, numpy_first, tunables):
    if numpy_first is False:
        parent.CONFIG["numpy_first"] = False
    if tunables:
        monkeypatch.setenv("GLIBC_TUNABLES", tunables)
    else:
        monkeypatch.delenv("GLIBC_TUNABLES", raising=False)
    child = parent.spawn("tools/report.py", argv, env={"ORVIK_T": "given"})
    assert finish(child) == 0
    seen = json.loads((tmp_path / "seen.json").read_text())
    target = str(tmp_path / "tools" / "report.py")
    has_numpy = subprocess.run([python, "-c", "import numpy"],
                               capture_output=True,
                               timeout=30).returncode == 0
    want_config = dict(parent.CONFIG, mode="run", target="tools/report.py",
                       argv=argv or [])
    # The allocator's settings are the parent's, or else huge pages.
    want_tunables = tunables or ("glibc.malloc.hugetlb=1"
                                 if sys.platform.startswith("linux") else None)
    assert seen == {"argv": [target] + (argv or []), "config": want_config,
                    "env": "given", "tunables": want_tunables, "memory": "1",
                    "numpy": has_numpy and numpy_first is None,
                    "main": target}


def test_a_console_ends_with_its_parents_pipe_even_mid_work(parent,
                                                            tmp_path):
    parent.CONFIG["numpy_first"] = False
    child = parent.spawn("work.py")
    deadline = time.monotonic() + 20
    while not (tmp_path / "working").exists():
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.02)
    child.stdin.close()     # what the parent's end does
    began = time.monotonic()
    assert child.wait(10) == 0
    assert time.monotonic() - began < 1.0


NEST = b'''
import orvik_loader
child = orvik_loader.spawn("tools/report.py", ["nested"])
assert child.wait(20) == 0
'''


def test_a_console_hands_on_the_archive_it_received(parent, tmp_path):
    parent.CONFIG["numpy_first"] = False
    parent.ARCHIVE[0] = tar({"tools/report.py": REPORT, "tools/nest.py": NEST})
    assert finish(parent.spawn("tools/nest.py")) == 0
    seen = json.loads((tmp_path / "seen.json").read_text())
    assert seen["argv"][1:] == ["nested"]


ARCHIVE_READS = {
    # name: (how the input reaches the child, the archive sent after the
    # first chunk)
    "pipe": ("pipe", bytes(range(256)) * 12000),
    "pipe, small": ("pipe", b"tiny"),
    "file": ("file", b"y" * 200000),
    "empty": ("pipe", b""),
    "input ends early": ("short", b"z" * 100000),
}


@pytest.mark.parametrize("case", ARCHIVE_READS)
def test_the_archive_chunk_is_read_whole_whatever_the_input(
        case, python, tmp_path):
    """The archive chunk comes out as the bytes that were sent, whether
    standard input is a pipe (mapped from a memory file on Linux) or a
    file, with the chunk before it already buffered and the bytes after
    it left for the parent watcher.  An input that ends early gives what
    there was, as a plain read would."""
    how, archive = ARCHIVE_READS[case]
    size = len(archive) + (1000 if how == "short" else 0)
    stream = (b"5\nfirst" + b"%d\n" % size + archive
              + (b"" if how == "short" else b"after"))
    got = tmp_path / "got"
    script = loader_module.import_lines("loader") + (
        "import json, sys\n"
        "loader._need('consoles')\n"
        "first = loader._chunk()\n"
        "archive = loader._archive_chunk()\n"
        "with open(sys.argv[1], 'wb') as f:\n"
        "    f.write(archive)\n"
        "print(json.dumps({'first': first.decode(),\n"
        "                  'kind': type(archive).__name__,\n"
        "                  'rest': sys.stdin.buffer.read().decode()}))\n")
    args = [python, "-c", script, str(got)]
    if how == "file":
        (tmp_path / "stream").write_bytes(stream)
        with open(tmp_path / "stream", "rb") as stdin:
            out = subprocess.run(args, stdin=stdin, capture_output=True,
                                 timeout=60)
    else:
        out = subprocess.run(args, input=stream, capture_output=True,
                             timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    seen = json.loads(out.stdout.decode().splitlines()[-1])
    assert got.read_bytes() == archive
    assert seen["first"] == "first"
    assert seen["rest"] == ("" if how == "short" else "after")
    if how == "pipe" and archive and sys.platform.startswith("linux"):
        assert seen["kind"] == "mmap"


AS_BYTES = b'''
import hashlib, json, os, orvik_loader
held = orvik_loader.ARCHIVE
before = type(list.__getitem__(held, 0)).__name__
archive = held[0]
got = {"held": before, "type": type(archive).__name__,
       "sha256": hashlib.sha256(archive).hexdigest(),
       "plus": len(archive + b""), "gzip": archive.startswith(b"\\x1f\\x8b"),
       "find": archive.find(b"\\x1f\\x8b"), "head": archive[:2].hex(),
       "same": held[0] is archive and held[-1] is archive,
       "after": type(list.__getitem__(held, 0)).__name__,
       "read": [type(a).__name__ for a in (list(held) + held[:] + held.copy()
                                          + [held.pop()])]}
held.append(archive)
with open(os.path.join(orvik_loader.ROOT, "bytes.json"), "w") as f:
    json.dump(got, f)
# The console hands on what it now holds as bytes.
assert orvik_loader.spawn("tools/report.py", ["nested"]).wait(20) == 0
'''


def test_a_console_gives_the_core_its_archive_as_bytes(parent, tmp_path):
    import hashlib
    parent.CONFIG["numpy_first"] = False
    archive = tar({"tools/report.py": REPORT, "tools/bytes.py": AS_BYTES,
                   "filler.bin": bytes(range(256)) * 4000})
    parent.ARCHIVE[0] = archive
    assert finish(parent.spawn("tools/bytes.py")) == 0
    got = json.loads((tmp_path / "bytes.json").read_text())
    # On Linux the console keeps it in a memory file for its unpacking,
    # until the core first reads it.
    held = "mmap" if sys.platform.startswith("linux") else "bytes"
    assert got == {"held": held, "type": "bytes",
                   "sha256": hashlib.sha256(archive).hexdigest(),
                   "plus": len(archive), "gzip": True, "find": 0,
                   "head": "1f8b", "same": True, "after": "bytes",
                   "read": ["bytes"] * 4}
    seen = json.loads((tmp_path / "seen.json").read_text())
    assert seen["argv"][1:] == ["nested"]
