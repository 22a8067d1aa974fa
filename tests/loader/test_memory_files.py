"""The core's files as the running core sees them: memory for reading,
the disk for status records and all writing, both in listings."""

import pytest

from core_runs import run_console, tar, last_json
from loader_module import run_child

PROBE = r'''
import glob, json, os, pathlib, stat, sys
import orvik_loader as L

def attempt(f):
    try:
        return f()
    except Exception as exc:
        return type(exc).__name__

root = L.ROOT
out = {}
with open("both.txt", "rb") as f:
    out["read both"] = f.read().decode()
with open("data/deep/c.txt") as f:
    out["read text"] = [f.read(), f.encoding]
out["read bytes path"] = open(b"both.txt", "rb").read().decode()
out["read pathlib"] = pathlib.Path(root, "data", "deep", "c.txt").read_text()
out["stat both size"] = [os.stat("both.txt").st_size,
                         os.path.getsize("both.txt")]
st = os.stat("data/deep/c.txt")
out["stat core file"] = [oct(st.st_mode), st.st_size, st.st_mtime,
                         st.st_nlink]
out["stat core folder"] = oct(os.lstat("data").st_mode)
out["getsize core folder"] = attempt(lambda: os.path.getsize("data"))
out["getsize nothing"] = attempt(lambda: os.path.getsize("nothing"))
out["listdir root"] = os.listdir(root)
out["listdir core folder"] = os.listdir("data")
out["listdir bytes"] = [n.decode() for n in os.listdir(b"data")]
with os.scandir("data") as it:
    out["scandir"] = [[e.name, e.path, e.is_dir(), e.is_file(),
                       e.is_symlink(), e.inode(), os.fspath(e)]
                      for e in it]
out["walk"] = [[top, dirs, files] for top, dirs, files in os.walk("data")]
out["glob"] = sorted(glob.glob("data/**/*.txt", recursive=True))
out["pathlib dir"] = [pathlib.Path("data").is_dir(),
                      sorted(p.name for p in pathlib.Path("pkg").iterdir())]
out["access"] = [os.access("data/deep/c.txt", os.R_OK),
                 os.access("data/deep/c.txt", os.X_OK),
                 os.access("data/deep/c.txt", os.W_OK),
                 os.access("data", os.R_OK)]
out["isfile isdir"] = [os.path.isfile("pkg/mod.py"), os.path.isdir("pkg"),
                       os.path.isfile("pkg"), os.path.isdir("pkg/mod.py"),
                       os.path.isfile("disk_only.txt")]
names = ["pkg/mod.py", "env", ".env", "x.py", "up.py", "pkg/__pycache__",
         "link", "hard", "emptydir", "disk_only.txt", "nothing"]
out["exists"] = {n: os.path.exists(n) for n in names}
out["dirs"] = {k: sorted(v) for k, v in L.DIRS.items()
               if k in ("", "data", "data/deep")}
out["sibling"] = open(root + "Old/both.txt").read()
os.makedirs(os.path.join(root, "build", "out"))
out["makedirs"] = [os.path.isdir(p) for p in ("build", "build/out")] + [
    stat.S_ISDIR(L._real["stat"]("build/out").st_mode),
    attempt(lambda: os.makedirs("build/out")),
    attempt(lambda: os.makedirs("build/out", exist_ok=True))]
os.makedirs("data/deep", exist_ok=True)
with open("data/deep/c.txt", "w") as f:
    f.write("written")
out["written"] = [open("data/deep/c.txt").read(),
                  L._real["open"]("data/deep/c.txt").read(),
                  os.path.getsize("data/deep/c.txt")]
out["memory"] = os.environ.get("ORVIK_IN_MEMORY")
print(json.dumps(out))
'''

MEMBERS = {
    "./pkg/__init__.py": b"",
    "pkg/mod.py": b"VALUE = 'core'\n",
    "both.txt": b"memory bytes",
    "data/deep/c.txt": b"abc",
    "build/keep.txt": b"k",
    ".env": b"E",
    "pkg/../x.py": b"dropped",
    "../up.py": b"kept",
    "pkg/__pycache__/mod.cpython-311.pyc": b"junk",
    "link": ("symlink", "both.txt"),
    "hard": ("hardlink", "both.txt"),
    "emptydir": ("dir",),
    "probe.py": PROBE.encode(),
}


@pytest.fixture
def install_folder(tmp_path):
    root = tmp_path / "Orvik"
    root.mkdir()
    (root / "both.txt").write_bytes(b"disk")
    (root / "disk_only.txt").write_bytes(b"d")
    (tmp_path / "OrvikOld").mkdir()
    (tmp_path / "OrvikOld" / "both.txt").write_text("sibling on disk")
    return root


def expected():
    return {
        "read both": "memory bytes",
        "read text": ["abc", "utf-8"],
        "read bytes path": "memory bytes",
        "read pathlib": "abc",
        "stat both size": [4, 4],
        "stat core file": ["0o100444", 3, 0.0, 1],
        "stat core folder": "0o40555",
        "getsize core folder": "FileNotFoundError",
        "getsize nothing": "FileNotFoundError",
        "listdir root": ["both.txt", "build", "data", "disk_only.txt", "env",
                         "pkg", "probe.py", "up.py"],
        "listdir core folder": ["deep"],
        "listdir bytes": ["deep"],
        "scandir": [["deep", "data/deep", True, False, False, 0,
                     "data/deep"]],
        "walk": [["data", ["deep"], []], ["data/deep", [], ["c.txt"]]],
        "glob": ["data/deep/c.txt"],
        "pathlib dir": [True, ["__init__.py", "mod.py"]],
        "access": [True, True, False, True],
        "isfile isdir": [True, True, False, False, True],
        "exists": {"pkg/mod.py": True, "env": True, ".env": False,
                   "x.py": False, "up.py": True, "pkg/__pycache__": False,
                   "link": False, "hard": False, "emptydir": False,
                   "disk_only.txt": True, "nothing": False},
        "dirs": {"": ["both.txt", "build", "data", "env", "pkg", "probe.py",
                      "up.py"],
                 "data": ["deep"], "data/deep": ["c.txt"]},
        "sibling": "sibling on disk",
        "makedirs": [True, True, True, "FileExistsError", None],
        # Written to the disk; reading still gives the memory bytes, the
        # size is the disk's.
        "written": ["abc", "written", 7],
        "memory": "1",
    }


def test_the_view_from_inside_a_running_core(python, install_folder):
    status, out, err = run_console(python, install_folder, tar(MEMBERS),
                                   "probe.py")
    assert status == 0, err
    seen = last_json(out)
    want = expected()
    assert {k: seen[k] for k in want} == want
    assert (install_folder / "build" / "out").is_dir()
    assert (install_folder / "data" / "deep" / "c.txt").read_text() \
        == "written"


SYMLINKED = r'''
import json, os, sys
import orvik_loader as L
real = os.path.realpath(L.ROOT)
print(json.dumps({
    "roots": list(L._roots()),
    "via link": open(os.path.join(L.ROOT, "a/b.txt")).read(),
    "via target": open(os.path.join(real, "a/b.txt")).read(),
    "rel": [L._rel(os.path.join(real, "a")), L._rel(L.ROOT + "/a/b.txt")],
    "own file": os.path.realpath(__file__),
    "isdir target": os.path.isdir(os.path.join(real, "a")),
}))
'''


def test_a_symlinked_install_folder_resolves_both_ways(python, tmp_path):
    real = tmp_path / "private" / "Orvik"
    real.mkdir(parents=True)
    link = tmp_path / "Orvik"
    link.symlink_to(real)
    archive = tar({"a/b.txt": b"in memory", "probe.py": SYMLINKED.encode()})
    status, out, err = run_console(python, link, archive, "probe.py")
    assert status == 0, err
    assert last_json(out) == {
        "roots": [str(link), str(real)],
        "via link": "in memory", "via target": "in memory",
        "rel": ["a", "a/b.txt"],
        # Resolving asks the view's lstat, which must not recurse.
        "own file": str(real / "probe.py"),
        "isdir target": True,
    }


BEFORE_UNPACK = r'''
import io, os
root = %r
loader.ROOT = root
real = dict(loader._real, exists=os.path.exists, isfile=os.path.isfile,
            isdir=os.path.isdir, getsize=os.path.getsize)
loader.install()
assert os.stat is loader._stat and open is loader._open
def answer(f, *a):
    try:
        r = f(*a)
        if hasattr(r, "read"):
            with r:
                return r.read()
        if isinstance(r, os.stat_result):
            return tuple(r)
        if not isinstance(r, (bool, int, str, bytes, type(None))):
            return sorted(e.name for e in r)
        return r
    except Exception as exc:
        return type(exc).__name__
paths = [root, root + "/f.txt", root + "/missing", "f.txt", b"f.txt", 3,
         "", None]
pairs = [("open", open), ("stat", os.stat), ("lstat", os.lstat),
         ("listdir", os.listdir), ("scandir", os.scandir),
         ("exists", os.path.exists), ("isfile", os.path.isfile),
         ("isdir", os.path.isdir), ("getsize", os.path.getsize)]
diff = [(name, repr(p)) for name, f in pairs for p in paths
        if answer(f, p) != answer(real[name], p)]
diff += [("access", repr(p)) for p in paths
         if answer(os.access, p, os.W_OK)
         != answer(real["access"], p, os.W_OK)]
os.makedirs(root + "/new/deeper")
print(json.dumps({"diff": diff, "made": os.path.isdir(root + "/new/deeper"),
                  "open is io.open": io.open is open}))
'''


def test_before_unpack_every_replaced_function_answers_as_the_real_one(
        python, tmp_path):
    (tmp_path / "f.txt").write_text("disk")
    result = run_child(python, BEFORE_UNPACK % str(tmp_path))
    assert result == {"diff": [], "made": True, "open is io.open": True}


SPELLINGS = r'''
import io, os, tarfile
base = %r
loader.ROOT = os.path.join(base, "Orvik")
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w") as archive:
    info = tarfile.TarInfo("pkg/mod.py")
    info.size = 1
    archive.addfile(info, io.BytesIO(b"x"))
loader.unpack(out.getvalue())
spellings = ["Orvik/pkg/mod.py", "Orvik/pkg/", "Orvik", "Orvik/",
             "x/../Orvik/pkg/mod.py", "./Orvik/pkg/mod.py",
             "Orvik/./pkg/mod.py", "Orvik//pkg/mod.py", "Orvik/pkg/x/..",
             "OrvikOld/pkg/mod.py", "elsewhere/pkg/mod.py",
             "Orvik/.pkg/mod.py"]
print(json.dumps({s: loader._rel(base + "/" + s) for s in spellings}
                 | {"///": loader._rel("//" + base + "/Orvik/pkg")}))
'''


def test_every_spelling_of_an_absolute_core_path_names_it(python, tmp_path):
    assert run_child(python, SPELLINGS % str(tmp_path)) == {
        "Orvik/pkg/mod.py": "pkg/mod.py", "Orvik/pkg/": "pkg",
        "Orvik": "", "Orvik/": "", "x/../Orvik/pkg/mod.py": "pkg/mod.py",
        "./Orvik/pkg/mod.py": "pkg/mod.py",
        "Orvik/./pkg/mod.py": "pkg/mod.py",
        "Orvik//pkg/mod.py": "pkg/mod.py", "Orvik/pkg/x/..": "pkg",
        "OrvikOld/pkg/mod.py": None, "elsewhere/pkg/mod.py": None,
        "Orvik/.pkg/mod.py": None, "///": "pkg"}


RELATIVE = r'''
import io, os, tarfile
base = %r

def core(*names):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as archive:
        for name in names:
            info = tarfile.TarInfo(name)
            info.size = 1
            archive.addfile(info, io.BytesIO(b"x"))
    return out.getvalue()

loader.ROOT = os.path.join(base, "Orvik")
os.makedirs(os.path.join(loader.ROOT, "pkg"))
loader.unpack(core("pkg/mod.py"))
os.chdir(os.path.join(loader.ROOT, "pkg"))
spellings = ["mod.py", ".", "..", "../pkg", "../../Orvik", "mod.py/",
             "./mod.py", "other.py", "../Orvik", "../pkg/../pkg/mod.py"]
got = {s: loader._rel(s) for s in spellings}
# A second core, and another install folder: what rules a path out
# follows both.
loader.unpack(core("new/thing.py"))
got["new core"] = [loader._rel(os.path.join(loader.ROOT, "new", "thing.py")),
                   loader._rel(os.path.join(loader.ROOT, "pkg", "mod.py"))]
loader.ROOT = os.path.join(base, "Other")
got["new root"] = [loader._rel(loader.ROOT), loader._rel("../../Other/new")]
print(json.dumps(got))
'''


def test_relative_spellings_and_a_new_core_or_root_name_their_paths(
        python, tmp_path):
    assert run_child(python, RELATIVE % str(tmp_path)) == {
        "mod.py": "pkg/mod.py", ".": "pkg", "..": "", "../pkg": "pkg",
        "../../Orvik": "", "mod.py/": "pkg/mod.py", "./mod.py": "pkg/mod.py",
        "other.py": None, "../Orvik": None,
        "../pkg/../pkg/mod.py": "pkg/mod.py",
        "new core": ["new/thing.py", None], "new root": ["", "new"]}
