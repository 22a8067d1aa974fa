"""File view overhead: file functions on a path outside the install
folder, and importing standard-library modules, once the loader's view
and importer are installed, against the same before it.

Everything that installs the view runs in child processes.  The calls
are timed in children that install the view and then put the real
functions and the view's in place by turns; the imports in a fresh
child per round and side, alternating.
"""

import os
import sys
import tempfile

import loader_runs as runs

ROUNDS = 5              # children for the calls
IMPORT_ROUNDS = 9       # children per side for the imports

# Pure-Python modules of the standard library that neither the loader
# nor unpacking and installing a core import; a child leaves out any
# that is already loaded and says so.
MODULES = ("argparse", "ast", "colorsys", "cmd", "code", "configparser",
           "csv", "dataclasses", "difflib", "dis", "fractions", "getopt",
           "gettext", "glob", "graphlib", "inspect", "logging", "mimetypes",
           "optparse", "pathlib", "pickle", "pprint", "queue", "shlex",
           "statistics", "textwrap", "timeit", "typing", "uuid", "zipfile",
           "plistlib", "sched", "html.parser", "xml.dom.minidom", "wave")

CALLS = r"""
import builtins, io, json, os, sys, timeit
root, archive, outside = sys.argv[1:4]
""" + "%s" + r"""
L.ROOT = root
with open(archive, "rb") as f:
    data = f.read()
path = outside

def read():
    with open(path, "rb") as f:
        f.read()

KINDS = {"os.stat": lambda: os.stat(path),
         "os.path.exists": lambda: os.path.exists(path),
         "open": read}
NUMBER = {"os.stat": 10000, "os.path.exists": 10000, "open": 3000}
real = (builtins.open, os.stat, os.path.exists)
L.unpack(data)
L.install()
assert os.stat is L._stat and L._rel(path) is None
view = (builtins.open, os.stat, os.path.exists)

def put(functions):
    builtins.open = io.open = functions[0]
    os.stat, os.path.exists = functions[1:]

# The real functions and the view's take turns in place, batch by batch,
# so that the machine's ups and downs reach both alike.
best = {"before": {}, "after": {}}
for _ in range(7):
    for kind, call in KINDS.items():
        for side, functions in (("before", real), ("after", view)):
            put(functions)
            took = timeit.timeit(call, number=NUMBER[kind]) / NUMBER[kind]
            best[side][kind] = min(best[side].get(kind, took), took)
put(view)
print(json.dumps(best))
"""

IMPORTS = r"""
import json, os, sys, time
side, root, archive = sys.argv[1:4]
modules = sys.argv[4:]
""" + "%s" + r"""
import linecache, tarfile, tokenize
L.ROOT = root
with open(archive, "rb") as f:
    L.unpack(f.read())
if side == "after":
    L.install()
else:
    os.chdir(root)      # as install() does
loaded = [m for m in modules if m in sys.modules]
began = time.perf_counter()
for name in modules:
    __import__(name)
took = time.perf_counter() - began
print(json.dumps({"took": took, "loaded": loaded}))
"""


def main():
    loader = runs.loader_path()
    prelude = runs.loader_import_lines(loader)
    with tempfile.TemporaryDirectory(prefix="orvik-bench-") as tmp:
        root = os.path.join(tmp, "Orvik")
        os.makedirs(os.path.join(root, "logs"))
        outside = os.path.join(tmp, "elsewhere", "data.txt")
        os.makedirs(os.path.dirname(outside))
        with open(outside, "wb") as f:
            f.write(b"settings = 1\n" * 300)
        archive = os.path.join(tmp, "core.tar.gz")
        with open(archive, "wb") as f:
            f.write(runs.tar(runs.module_tree(7, 40, packages=4, top="hub",
                                              low=1000, high=8000)))

        best = {}
        for _ in range(ROUNDS):
            got = runs.child(CALLS % prelude, root, archive, outside)
            for side in ("before", "after"):
                for kind, took in got[side].items():
                    key = (kind, side)
                    best[key] = min(best.get(key, took), took)
        for kind in ("os.stat", "os.path.exists", "open"):
            ours, anchor = best[(kind, "after")], best[(kind, "before")]
            print("%s outside the install folder: %.2f us with the view, "
                  "%.2f us without (best of %d children)" % (
                      kind, ours * 1e6, anchor * 1e6, ROUNDS))
            runs.result("file view " + kind, ours * 1e6, anchor * 1e6, "us",
                        "<= 1.3" if kind == "os.stat" else "<= 1.5",
                        digits=3)

        script = IMPORTS % prelude
        took = {"before": [], "after": []}
        for _ in range(IMPORT_ROUNDS):
            for side in ("after", "before"):
                got = runs.child(script, side, root, archive, *MODULES)
                if got["loaded"]:
                    raise RuntimeError("already loaded: %s" % got["loaded"])
                took[side].append(got["took"])
        ours, anchor = min(took["after"]), min(took["before"])
        print("importing %d standard modules: %.1f ms with the importer, "
              "%.1f ms without (best of %d fresh children; medians %.1f, "
              "%.1f)" % (len(MODULES), ours * 1e3, anchor * 1e3, IMPORT_ROUNDS,
                         runs.median(took["after"]) * 1e3,
                         runs.median(took["before"]) * 1e3))
        runs.result("file view stdlib imports", ours, anchor, "s", "<= 1.15")
    return 0


if __name__ == "__main__":
    sys.exit(main())
