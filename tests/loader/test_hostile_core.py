"""Hostile core archives through unpack, in a child process: nothing of
them reaches the disk, what cannot be a core file is dropped, and a
damaged archive raises (the process then ends with status 1) instead of
hanging or being taken for a sound one."""

import gzip
import hashlib
import io
import json
import random
import subprocess
import tarfile

import pytest

import loader_module
from core_runs import clean_env, run_console

# Runs unpack over each archive of the boot-stream-like chunks on standard
# input ("length\n" + bytes) and prints one JSON list of results.  The
# modules unpack needs are imported first, so that the audit hook sees
# only what unpack itself does.
CHILD = r'''
import gzip, bz2, lzma, tarfile, zlib, hashlib, importlib.util, json, os, sys
sys.dont_write_bytecode = True
''' + loader_module.import_lines("loader") + r'''
root, tmp = sys.argv[1], sys.argv[2]
loader.ROOT = root

def snapshot():
    seen = {}
    for top in (root, tmp, os.getcwd()):
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                seen[path] = [st.st_mode, st.st_size]
    return seen

CHANGING = ("os.mkdir", "os.symlink", "os.link", "os.rename", "os.remove",
            "os.rmdir", "os.chmod", "os.chown", "os.utime", "os.truncate",
            "os.mkfifo", "os.mknod", "shutil.copyfile", "tempfile.mkstemp",
            "tempfile.mkdtemp")
WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_TRUNC
watching = [False]
writes = []

def hook(event, args):
    if not watching[0]:
        return
    if event == "open":
        path, mode, flags = args
        if (isinstance(mode, str) and set(mode) & set("wax+")) or (
                mode is None and flags & WRITE_FLAGS):
            writes.append([event, repr(path)])
    elif event in CHANGING:
        writes.append([event, repr(args[0])])

sys.addaudithook(hook)
archives = []
stream = sys.stdin.buffer
while True:
    line = stream.readline()
    if not line:
        break
    archives.append(stream.read(int(line)))
results = []
for archive in archives:
    before = snapshot()
    watching[0] = True
    try:
        loader.unpack(archive)
        error = None
    except Exception as exc:
        error = type(exc).__name__
    watching[0] = False
    files = loader.FILES
    results.append({
        "error": error, "count": len(files),
        "files": {k: [len(v), hashlib.sha256(v).hexdigest()]
                  for k, v in files.items()} if len(files) < 100 else {},
        "dirs": sorted(loader.DIRS) if len(loader.DIRS) < 100 else [],
        "writes": writes[:], "same": snapshot() == before,
        "memory": os.environ.get("ORVIK_IN_MEMORY")})
    del writes[:]
print(json.dumps(results))
'''


def unpacked(python, tmp_path, *archives):
    """Results of unpack for each archive, in one child whose install
    folder, temporary folder and working folder are fresh ones."""
    root, tmp, cwd = (tmp_path / "Orvik", tmp_path / "tmp", tmp_path / "cwd")
    for folder in (root, tmp, cwd):
        folder.mkdir(exist_ok=True)
    (root / "servers.json").write_text("{}")
    stdin = b"".join(b"%d\n" % len(a) + a for a in archives)
    result = subprocess.run(
        [python, "-I", "-c", CHILD, str(root), str(tmp)], input=stdin,
        capture_output=True, cwd=str(cwd), timeout=120,
        env=clean_env(TMPDIR=str(tmp)))
    assert result.returncode == 0, result.stderr.decode()
    results = json.loads(result.stdout.decode().splitlines()[-1])
    for one in results:
        # Nothing of any archive reached the disk, sound or not.
        assert one["writes"] == [] and one["same"], one
    return results


def tar(members, mode="w:gz"):
    """A tar archive of (name, kind, data) members, in order: kind "file"
    (data the bytes), "symlink" or "hardlink" (data the target), "dir",
    "chr", "blk" or "fifo"."""
    types = {"symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
             "dir": tarfile.DIRTYPE, "chr": tarfile.CHRTYPE,
             "blk": tarfile.BLKTYPE, "fifo": tarfile.FIFOTYPE}
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode=mode,
                      format=tarfile.PAX_FORMAT) as archive:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
                continue
            info.type = types[kind]
            if kind in ("symlink", "hardlink"):
                info.linkname = data
            archive.addfile(info)
    return out.getvalue()


def f(name, data=b"x"):
    return (name, "file", data)


def digest(files):
    return {k: [len(v), hashlib.sha256(v).hexdigest()] for k, v in files.items()}


def ancestors(files):
    out = {""}
    for name in files:
        parts = name.split("/")
        out.update("/".join(parts[:i]) for i in range(1, len(parts)))
    return sorted(out)


# Members, and the core files they must leave.  Names are made relative
# by removing leading "." and "/"; a ".." component after that drops the
# member; only regular files are kept; the later of two files wins.
CASES = {
    "absolute names": (
        [f("/etc/orvik-core.py"), f("//abs/y.py", b"y")],
        {"etc/orvik-core.py": b"x", "abs/y.py": b"y"}),
    "dot-dot at every depth": (
        [f("../a.py", b"1"), f("../../b.py", b"2"), f("./../c.py", b"3"),
         f("a/../d.py"), f("a/../../e.py"), f("a/b/../../../g.py"),
         f("a/b/c/../../../../h.py"), f("a/.."), f("a/b/.."),
         ("../up", "dir", None)],
        {"a.py": b"1", "b.py": b"2", "c.py": b"3"}),
    "links": (
        [f("ok.txt", b"ok"), ("abs", "symlink", "/etc/passwd"),
         ("rel", "symlink", "../../outside"), ("up", "symlink", ".."),
         f("up/through.py", b"t"), ("hard", "hardlink", "ok.txt"),
         ("hardabs", "hardlink", "/etc/passwd"),
         ("hardup", "hardlink", "../../outside")],
        # A member "through" a link is a plain core path: there is no link.
        {"ok.txt": b"ok", "up/through.py": b"t"}),
    "special members": (
        [("dev/null", "chr", None), ("disk", "blk", None),
         ("pipe", "fifo", None), ("empty", "dir", None), f("keep.py")],
        {"keep.py": b"x"}),
    "duplicate names": (
        [f("f", b"one"), f("f", b"two"), ("d", "dir", None), f("d", b"d"),
         f("g", b"g"), ("g", "symlink", "/etc/passwd"),
         ("h", "hardlink", "/etc/passwd"), f("h", b"h"), f("h/i", b"i")],
        {"f": b"two", "d": b"d", "g": b"g", "h": b"h", "h/i": b"i"}),
    # A backslash is part of a name, never a separator, so these are
    # single names that no path reaches.
    "backslash names": (
        [f("..\\x.py"), f("a\\..\\..\\y.py"), f("C:\\z.py")],
        {"\\x.py": b"x", "a\\..\\..\\y.py": b"x", "C:\\z.py": b"x"}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_members_stay_in_memory_and_are_dropped(python, tmp_path,
                                                        case):
    members, files = CASES[case]
    [one] = unpacked(python, tmp_path, tar(members))
    assert one["error"] is None
    assert one["files"] == digest(files)
    # Dropped members leave no folder behind either.
    assert one["dirs"] == ancestors(files)
    assert one["memory"] == "1"


BOMB = 64 << 20


@pytest.fixture(scope="module")
def large():
    """20,000 small members, and 64 MiB of zeros packed into 64 KiB."""
    many = tar([f("m/%05d.py" % i, b"%d" % i) for i in range(20000)])
    bomb = io.BytesIO()
    with tarfile.open(fileobj=bomb, mode="w:gz") as archive:
        info = tarfile.TarInfo("bomb.bin")
        info.size = BOMB
        archive.addfile(info, io.BytesIO(bytes(BOMB)))
    return many, bomb.getvalue()


def test_many_members_and_a_moderate_bomb(python, tmp_path, large):
    assert len(large[1]) < BOMB // 500
    got_many, got_bomb = unpacked(python, tmp_path, *large)
    assert got_many["error"] is None and got_many["count"] == 20000
    assert got_bomb["error"] is None
    assert got_bomb["files"] == digest({"bomb.bin": bytes(BOMB)})


def sound_core():
    rng = random.Random(7)
    return tar([f("orvik_hub/__init__.py", b"VALUE = 1\n" * 200),
                f("orvik_hub/data.bin", bytes(rng.randrange(256)
                                              for _ in range(6000))),
                f("tool.py", b"print('tool')\n" * 50)])


def test_a_truncated_archive_raises(python, tmp_path):
    whole = sound_core()
    cuts = [whole[:len(whole) * tenth // 10] for tenth in range(10)]
    results = unpacked(python, tmp_path, *cuts)
    assert [r["error"] for r in results] == (
        ["ReadError"] + ["EOFError"] * 9)


def damaged(whole, at, mask=0xFF):
    data = bytearray(whole)
    data[at] ^= mask
    return bytes(data)


def test_a_damaged_gzip_header_raises(python, tmp_path):
    whole = sound_core()
    # The magic number, the method, and the flags byte (FEXTRA/FNAME/...
    # set where nothing follows).
    results = unpacked(python, tmp_path, damaged(whole, 0), damaged(whole, 2),
                       damaged(whole, 3, 0x1E))
    assert all(r["error"] for r in results), results


def test_a_corrupted_gzip_body_raises(python, tmp_path):
    whole = sound_core()
    # The middle of the archive lies in the random member, which deflate
    # stores as it is; the last 8 bytes are the CRC-32 and the length.
    results = unpacked(python, tmp_path, damaged(whole, len(whole) // 2),
                       damaged(whole, len(whole) - 8),
                       damaged(whole, len(whole) - 1))
    assert [bool(r["error"]) for r in results] == [True] * 3, results


def test_a_console_given_a_damaged_archive_ends_with_status_1(python,
                                                              tmp_path):
    # The console's core would leave a marker file; it never runs.
    root = tmp_path / "Orvik"
    root.mkdir()
    marker = tmp_path / "ran"
    whole = tar([f("run.py", b"open(%r, 'w').close()\n" % str(marker)),
                 f("pad.bin", random.Random(3).randbytes(4000))])
    status, _, err = run_console(python, root, whole[:len(whole) // 2],
                                 "run.py", timeout=30)
    assert status == 1, err
    assert "EOFError" in err
    assert not marker.exists()
    # The same archive whole does run.
    status, _, err = run_console(python, root, whole, "run.py", timeout=30)
    assert (status, marker.exists()) == (0, True), err


def test_every_form_of_gzip_the_standard_reader_takes_unpacks_alike(
        python, tmp_path):
    # The archive is inflated block by block: members larger than a
    # block, a gzip stream in two members, zero padding after it, and the
    # other compressions, which the standard reader opens.
    rng = random.Random(11)
    members = [f("big/random.bin", rng.randbytes(3 << 20)),
               f("big/text.py", b"VALUE = 'same line'\n" * 300000),
               f("small.py", b"x = 1\n")]
    plain = tar(members, "w")
    whole = tar(members)
    split = len(plain) // 3
    two = gzip.compress(plain[:split]) + gzip.compress(plain[split:])
    forms = [whole, two, whole + bytes(1000), plain, tar(members, "w:bz2"),
             tar(members, "w:xz")]
    results = unpacked(python, tmp_path, *forms)
    expected = digest({name: data for name, _, data in members})
    assert [(r["error"], r["files"]) for r in results] == (
        [(None, expected)] * len(forms))
    # Anything but padding after the stream is a damaged archive.
    [after] = unpacked(python, tmp_path, whole + b"junk")
    assert after["error"]
