"""Import from memory: a generated core of packages and modules of
realistic sizes, imported through the loader's importer from the
unpacked archive, against importing the same tree from disk with
python3 -B (compiled from source, as the loader does) and, reported
only, from disk with a warm bytecode cache.

Each import runs in a fresh child; the children import the loader and
unpack the archive alike, so that they start with the same modules
loaded, and only the memory side installs the importer.
"""

import os
import pathlib
import sys
import tempfile

import loader_runs as runs

MODULES = 220
ROUNDS = 7

CHILD = r"""
import json, os, sys, time
side, root, archive, tree = sys.argv[1:5]
""" + "%s" + r"""
import linecache, tarfile
L.ROOT = root
with open(archive, "rb") as f:
    L.unpack(f.read())
if side == "memory":
    L.install()
began = time.perf_counter()
import benchcore
took = time.perf_counter() - began
where = benchcore.p00.m000.__file__
assert where.startswith(root if side == "memory" else tree), where
print(json.dumps({"took": took, "modules": sum(
    1 for m in sys.modules if m.startswith("benchcore"))}))
"""


def write_tree(folder, files):
    for rel, data in files.items():
        path = pathlib.Path(folder, *rel.split("/"))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def main():
    files = runs.module_tree(11, MODULES)
    sizes = [len(data) for rel, data in files.items()
             if not rel.endswith("__init__.py")]
    script = CHILD % runs.loader_import_lines(runs.loader_path())
    with tempfile.TemporaryDirectory(prefix="orvik-bench-") as tmp:
        root = os.path.join(tmp, "Orvik")
        os.makedirs(root)
        cold, warm = os.path.join(tmp, "cold"), os.path.join(tmp, "warm")
        write_tree(cold, files)
        write_tree(warm, files)
        archive = os.path.join(tmp, "core.tar.gz")
        with open(archive, "wb") as f:
            f.write(runs.tar(files))
        print("core: %d modules of %d to %d bytes, %.1f MB of source" % (
            len(sizes), min(sizes), max(sizes), sum(sizes) / 1e6))

        # A disk side runs in its tree, -I but for -P: -c puts the working
        # directory first on sys.path.
        def run(side, flags):
            tree = warm if side == "warm" else cold
            got = runs.child(script, side, root, archive, tree, flags=flags,
                             cwd=None if side == "memory" else tree)
            assert got["modules"] == len(files) - 1 + 1, got
            return got["took"]

        run("warm", ("-E", "-s"))        # writes the bytecode cache
        took = {"memory": [], "cold": [], "warm": []}
        for _ in range(ROUNDS):
            took["memory"].append(run("memory", ("-I", "-B")))
            took["cold"].append(run("cold", ("-E", "-s", "-B")))
            took["warm"].append(run("warm", ("-E", "-s")))
        if any(pathlib.Path(cold).rglob("__pycache__")):
            raise RuntimeError("the -B tree got a bytecode cache")
        best = {side: min(values) for side, values in took.items()}
        print("import from memory %.0f ms, from disk with -B %.0f ms, from "
              "disk with bytecode %.0f ms (best of %d; medians %.0f, %.0f, "
              "%.0f)" % (best["memory"] * 1e3, best["cold"] * 1e3,
                         best["warm"] * 1e3, ROUNDS,
                         *(runs.median(took[s]) * 1e3
                           for s in ("memory", "cold", "warm"))))
        runs.result("import from memory", best["memory"], best["cold"], "s",
                    "<= 1.1")
        runs.result("import from memory vs bytecode", best["memory"],
                    best["warm"], "s", None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
