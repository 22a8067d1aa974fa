"""Importing the core from memory, and real packages running from it."""

import os
import pathlib

import pytest

from core_runs import last_json, run_console, tar

PROBE = r'''
import importlib.resources, json, os, pkgutil, sys, traceback
import both_kinds, ns_only.mod, email, six, latin, deep.inner, boom
import res_pkg
out = {
    "argv": sys.argv, "main": sys.modules["__main__"].__file__,
    "path0": sys.path[0], "cwd": os.getcwd(),
    "package over module": [both_kinds.X, both_kinds.__file__,
                            both_kinds.__path__],
    "namespace": [list(ns_only.__path__), ns_only.mod.VALUE,
                  ns_only.__spec__.origin],
    "installed package wins over a core folder": email.__file__.startswith(
        os.path.dirname(os.__file__)),
    "core shadows installed": six.__file__,
    "source encoding": [latin.S, latin.__loader__.get_source("latin")
                        .splitlines()[1]],
    "loader from a core module": deep.inner.same,
    "resources": [importlib.resources.files("res_pkg").joinpath(
                      "data/info.txt").read_text(),
                  importlib.resources.files("res_pkg").joinpath(
                      "data").is_dir(),
                  sorted(p.name for p in importlib.resources.files(
                      "res_pkg").joinpath("data").iterdir()),
                  pkgutil.get_data("res_pkg", "data/info.txt").decode()],
}
try:
    import no_such_module_anywhere
except ModuleNotFoundError as exc:
    out["missing"] = [exc.name, type(sys.meta_path[-1]).__name__]
try:
    boom.fail()
except ValueError:
    out["traceback"] = traceback.format_exc().splitlines()
print(json.dumps(out))
'''

MEMBERS = {
    "app/probe.py": PROBE.encode(),
    "both_kinds/__init__.py": b"X = 'package'\n",
    "both_kinds.py": b"X = 'module'\n",
    "ns_only/mod.py": b"VALUE = 'namespace'\n",
    "email/fake.py": b"",
    "six.py": b"CORE = True\n",
    "latin.py": "# -*- coding: latin-1 -*-\nS = '\xe9t\xe9'\n".encode(
        "latin-1"),
    "deep/__init__.py": b"",
    "deep/inner.py": b"import orvik_loader, sys\n"
                     b"same = orvik_loader is sys.modules['orvik_loader'] "
                     b"and 'deep/inner.py' in orvik_loader.FILES\n",
    "boom.py": b"def fail():\n    raise ValueError('boom')  # core line\n",
    "res_pkg/__init__.py": b"",
    "res_pkg/data/info.txt": b"data from memory",
    "res_pkg/data/more.txt": b"",
}


def test_imports_from_memory(python, tmp_path):
    root = tmp_path / "Orvik"
    root.mkdir()
    status, out, err = run_console(python, root, tar(MEMBERS),
                                   "app/probe.py", ["a", "b"])
    assert status == 0, err
    seen = last_json(out)
    r = str(root)
    lines = seen.pop("traceback")
    at = lines.index('  File "%s/boom.py", line 2, in fail' % r)
    assert lines[at + 1] == "    raise ValueError('boom')  # core line"
    assert seen == {
        "argv": [r + "/app/probe.py", "a", "b"],
        "main": r + "/app/probe.py",
        "path0": r + "/app", "cwd": r,
        "package over module": ["package", r + "/both_kinds/__init__.py",
                                [r + "/both_kinds"]],
        "namespace": [[r + "/ns_only"], "namespace", None],
        "installed package wins over a core folder": True,
        "core shadows installed": r + "/six.py",
        "source encoding": ["\xe9t\xe9", "S = '\xe9t\xe9'"],
        "loader from a core module": True,
        "resources": ["data from memory", True, ["info.txt", "more.txt"],
                      "data from memory"],
        "missing": ["no_such_module_anywhere", "Namespaces"],
    }


def test_an_uncaught_error_shows_the_core_line_and_ends_with_1(python,
                                                               tmp_path):
    archive = tar({"main.py": b"import boom\nboom.fail()\n",
                   "boom.py": MEMBERS["boom.py"]})
    status, out, err = run_console(python, tmp_path, archive, "main.py")
    assert status == 1
    assert "    raise ValueError('boom')  # core line\n" in err
    assert "    boom.fail()\n" in err


def test_a_traceback_counts_lines_as_python_does(python, tmp_path):
    # Form feeds, group separators and line separators in a comment end
    # no line for Python; a traceback must not count them either.
    boom = ("# page one\x0c page two \x1d \u2028 \x85 still line 1\r\n"
            "def fail():\r"
            "    raise ValueError('boom')  # line 3\n").encode("utf-8")
    archive = tar({"main.py": b"import boom\nboom.fail()\n", "boom.py": boom})
    status, out, err = run_console(python, tmp_path, archive, "main.py")
    assert status == 1
    assert ('boom.py", line 3, in fail\n'
            "    raise ValueError('boom')  # line 3\n") in err, err


DIST = pathlib.Path("/usr/lib/python3/dist-packages/packaging")

USE_PACKAGING = r'''
import importlib.resources, json
import packaging
from packaging.version import Version
from packaging.specifiers import SpecifierSet
from packaging.requirements import Requirement
print(json.dumps({
    "file": packaging.__file__,
    "compare": Version("1.10") > Version("1.9"),
    "contains": SpecifierSet(">=1.0,<2").contains("1.4"),
    "requirement": str(Requirement("name[extra]>=2; python_version>'3'")),
    "py.typed": importlib.resources.files("packaging").joinpath(
        "py.typed").is_file(),
}))
'''


@pytest.mark.skipif(not (DIST / "version.py").is_file(),
                    reason="Debian's packaging is not installed")
def test_an_installed_pure_python_package_runs_from_memory(python,
                                                           tmp_path):
    members = {"use.py": USE_PACKAGING.encode()}
    for path in DIST.rglob("*"):
        if path.is_file() and "__pycache__" not in path.parts:
            members["packaging/" + path.relative_to(DIST).as_posix()] = \
                path.read_bytes()
    status, out, err = run_console(python, tmp_path, tar(members), "use.py")
    assert status == 0, err
    assert last_json(out) == {
        "file": os.path.join(str(tmp_path), "packaging", "__init__.py"),
        "compare": True, "contains": True,
        "requirement": 'name[extra]>=2; python_version > "3"',
        "py.typed": True,
    }
