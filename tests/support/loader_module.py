"""The loader imported by its path, as the tests and benchmarks use it: in
this process as a module of its own, or in a child interpreter.

    LOADER_PATH   loader/orvik_loader.py
    BOOT          the host's boot line, as the loader gives it
    baked_path    the loader as the host pipes it: the build's wrapping of
                  its sections (build/loader/orvik_loader.py)
    load          a new module from the loader's file, on each call
    import_lines  source that imports the loader in a child, before a script
    run_child     a script run in a child interpreter with the loader
"""

import importlib.util
import json
import os
import pathlib
import subprocess

LOADER_PATH = (pathlib.Path(__file__).resolve().parents[2]
               / "loader" / "orvik_loader.py")
REPO = LOADER_PATH.parents[1]
BUILD = pathlib.Path(os.environ.get("ORVIK_BUILD") or REPO / "build")
BAKED_PATH = BUILD / "loader" / "orvik_loader.py"


def baked_path():
    """The path of the loader as the host pipes it, its sections wrapped as
    text: the build's own file, made here by the same step when it is
    missing or older than the loader's file or the step."""
    step = REPO / "loader" / "wrap_sections.py"
    newest = max(LOADER_PATH.stat().st_mtime, step.stat().st_mtime)
    if not BAKED_PATH.exists() or BAKED_PATH.stat().st_mtime < newest:
        BAKED_PATH.parent.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["/usr/bin/python3", str(step), str(LOADER_PATH), str(BAKED_PATH)],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    return BAKED_PATH


def load(name, path=LOADER_PATH):
    """A module run afresh from the loader's file at *path*, named *name*
    and left out of sys.modules: what one test changes in it no other
    test sees."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Written once, in the loader; the boot test holds it to the expected text.
BOOT = load("orvik_loader_boot").BOOT


def import_lines(bind, path=LOADER_PATH, path_from=None, register=False):
    """Lines of a child script that import the loader as the module
    orvik_loader, bound to the name *bind*, without starting it.  The file
    is *path*, or where the child's Python expression *path_from* says
    (e.g. "sys.argv[1]"); with *register*, it is in sys.modules too, so
    that what it runs can import it by name."""
    where = path_from or repr(str(path))
    return ("import importlib.util, sys\n"
            "_spec = importlib.util.spec_from_file_location('orvik_loader', "
            "%s)\n"
            "%s = importlib.util.module_from_spec(_spec)\n"
            "%s"
            "_spec.loader.exec_module(%s)\n"
            "del _spec\n" % (where, bind,
                             "sys.modules['orvik_loader'] = %s\n" % bind
                             if register else "", bind))


def run_child(python, script, env=None, timeout=60):
    """Run *script* in a child interpreter with the loader importable as
    ``loader`` and return the JSON of its last output line."""
    prelude = "import json\n" + import_lines("loader")
    result = subprocess.run([python, "-c", prelude + script], env=env,
                            capture_output=True, timeout=timeout, cwd=REPO)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode().strip().splitlines()[-1])
