"""Consoles: the loader again, started by the core, ending with its
parent."""

import json
import subprocess
import time

import pytest

from core_runs import LOOPBACK_ONLY, source, tar

REPORT = b'''
import json, os, sys, orvik_loader
with open(os.path.join(orvik_loader.ROOT, "seen.json"), "w") as f:
    json.dump({"argv": sys.argv, "config": orvik_loader.CONFIG,
               "env": os.environ.get("ORVIK_T"),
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


@pytest.mark.parametrize("argv, numpy_first", [
    (["a", "b c"], False), (None, None)])
def test_a_console_runs_its_target_with_the_parents_settings(
        parent, tmp_path, python, argv, numpy_first):
    if numpy_first is False:
        parent.CONFIG["numpy_first"] = False
    child = parent.spawn("tools/report.py", argv, env={"ORVIK_T": "given"})
    assert finish(child) == 0
    seen = json.loads((tmp_path / "seen.json").read_text())
    target = str(tmp_path / "tools" / "report.py")
    has_numpy = subprocess.run([python, "-c", "import numpy"],
                               capture_output=True,
                               timeout=30).returncode == 0
    want_config = dict(parent.CONFIG, mode="run", target="tools/report.py",
                       argv=argv or [])
    assert seen == {"argv": [target] + (argv or []), "config": want_config,
                    "env": "given", "memory": "1",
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
