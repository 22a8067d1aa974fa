"""The runtime packer: both parts unpack into a runtime that imports its
libraries only once the "libs" part is in place."""

import hashlib
import os
import posixpath
import re
import struct
import subprocess
import sys
import zipfile

import pytest

from conftest import PLATFORM, REPO
from runtime_for_tests import unpack
from maker import cpython, elf, index, place, runtime

IMPORTS = "import cryptography, numpy, orjson, zstandard"
# Debian's own interpreter, packed as it runs here: without orjson, which
# Debian 12 does not package.
DEBIAN = "/usr/bin/python3"
DEBIAN_LIBRARIES = {name: code for name, code in runtime.LIBRARIES.items() if name != "orjson"}


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """The maker's own runtime, as `maker runtime` packs it (scripts/test
    has built it before the tests start)."""
    out = str(tmp_path_factory.mktemp("runtime-release"))
    proc = subprocess.run(
        [sys.executable, "-m", "maker", "runtime", "--out", out,
         "--platform", PLATFORM],
        cwd=REPO, capture_output=True, text=True, timeout=3600)
    assert proc.returncode == 0, proc.stderr
    settings = dict(line.split("=", 1) for line in proc.stdout.split())
    entries = index.runtime_parts(index.read(out), PLATFORM)
    return {"out": out, "settings": settings, "entries": entries,
            "stderr": proc.stderr}


def python_in(folder, code):
    return subprocess.run([os.path.join(folder, "bin", "python3"), "-I", "-c",
                           code], capture_output=True, text=True, timeout=60)


def members_of(packed, part):
    with zipfile.ZipFile(os.path.join(packed["out"], packed["entries"][part]["file"])) as zf:
        return zf.namelist()


def test_command_prints_the_build_settings(packed):
    settings, entries = packed["settings"], packed["entries"]
    assert sorted(settings) == ["ORVIK_LIBS_SHA", "ORVIK_PYTHON_SHA",
                                "ORVIK_PYTHON_VERSION"]
    assert settings["ORVIK_PYTHON_VERSION"] == "3.13"
    for part, key in (("python", "ORVIK_PYTHON_SHA"), ("libs", "ORVIK_LIBS_SHA")):
        with open(os.path.join(packed["out"], entries[part]["file"]), "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == settings[key]
        # Each part says the oldest C library it runs on: Debian 12's at most.
        floor = tuple(int(n) for n in entries[part]["floor"].split("."))
        assert (2, 17) <= floor <= (2, 36)
        assert "needs glibc %s" % entries[part]["floor"] in packed["stderr"]
    assert "packed Python 3.13.5 from CPython 3.13.5" in packed["stderr"]


def test_round_trip(packed, tmp_path):
    folder = str(tmp_path / "runtime")
    unpack(os.path.join(packed["out"], packed["entries"]["python"]["file"]),
           folder)
    exe = os.path.join(folder, "bin", "python3")
    assert os.stat(exe).st_mode & 0o111 == 0o111
    site = os.path.join(folder, "lib", "python3.13", "site-packages")
    assert os.path.isdir(site) and os.listdir(site) == []

    before = python_in(folder, IMPORTS)
    assert before.returncode != 0
    assert "ModuleNotFoundError" in before.stderr
    # Neither the machine's packages nor the build's own pip are in reach.
    path = python_in(folder, "import sys; print(sys.prefix); print(sys.path); print(sys.version_info[:3])")
    assert path.stdout.splitlines()[0] == folder
    assert "dist-packages" not in path.stdout.splitlines()[1]
    assert path.stdout.splitlines()[2] == "(3, 13, 5)"
    assert python_in(folder, "import pip").returncode != 0
    # The modules built in are in, and bring no library beyond libc's own.
    names = python_in(folder, "import sys; print(*sys.builtin_module_names)").stdout.split()
    assert set(cpython.BUILT_IN) <= set(names)
    assert set(elf.read(exe).needed) <= {"libc.so.6", "libm.so.6"}
    # A position-dependent executable (ELF type ET_EXEC), not a PIE.
    with open(exe, "rb") as f:
        assert struct.unpack_from("<H", f.read(18), 16)[0] == 2

    unpack(os.path.join(packed["out"], packed["entries"]["libs"]["file"]), site)
    after = python_in(folder, IMPORTS + "\n"
                      "from cryptography.hazmat.primitives.asymmetric import "
                      "ed25519\n"
                      "k = ed25519.Ed25519PrivateKey.generate()\n"
                      "k.public_key().verify(k.sign(b'x'), b'x')\n"
                      "orjson.loads(orjson.dumps([1]))\n"
                      "print(numpy.__file__)")
    assert after.returncode == 0, after.stderr
    assert after.stdout.strip().startswith(site)


def test_archives_are_repeatable_and_carry_no_bytecode(packed, tmp_path):
    again = runtime.pack_runtime(str(tmp_path / "again"), PLATFORM)
    for part in ("python", "libs"):
        assert again[part]["sha256"] == packed["entries"][part]["sha256"]
    names = members_of(packed, "libs") + members_of(packed, "python")
    assert not [n for n in names if "__pycache__" in n or n.endswith(".pyc")]
    tops = {n.split("/")[0] for n in members_of(packed, "libs")}
    assert {"cryptography", "numpy", "orjson", "zstandard", "numpy.libs"} <= tops
    # What installs packages stays out: pip, ensurepip's wheels, metadata.
    assert not [n for n in names if n.split("/")[0] in ("pip", "setuptools") or ".dist-info" in n
                or "ensurepip/_bundled/" in n]


def test_no_library_is_packed_twice(packed):
    # A wheel's own libraries (numpy.libs/) stay where its RUNPATH finds
    # them; the two parts share the rest through lib/ alone.
    libraries = [posixpath.basename(n) for part in ("python", "libs") for n in members_of(packed, part)
                 if re.match(r"lib[^/]*\.so(\.|$)", posixpath.basename(n))]
    assert libraries and len(libraries) == len(set(libraries)), sorted(libraries)


def test_a_given_interpreter_is_packed_as_it_runs_here(tmp_path):
    # --python: Debian's interpreter, with the unchanged site and sysconfig
    # modules from its source package and the libraries Debian packages.
    info = runtime.probe(DEBIAN)
    found, left_out = runtime.find_libraries(DEBIAN, DEBIAN_LIBRARIES)
    assert not left_out
    py_members, carried = runtime.python_members(info, runtime.default_cache())
    folder = str(tmp_path / "runtime")
    archives = {part: tmp_path / (part + ".zip") for part in ("python", "libs")}
    archives["python"].write_bytes(runtime.pack_part(py_members, str(tmp_path)))
    archives["libs"].write_bytes(runtime.pack_part(runtime.libs_members(found, info, carried), str(tmp_path)))
    unpack(str(archives["python"]), folder)
    unpack(str(archives["libs"]), os.path.join(folder, "lib", "python" + info["version"], "site-packages"))
    done = python_in(folder, "import sys, cryptography, numpy, zstandard; print(sys.prefix, numpy.__file__)")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == folder and done.stdout.split()[1].startswith(folder + "/lib/")


def test_every_library_the_runtime_promises_is_packed():
    # orjson is no longer optional: an interpreter without it is refused.
    proc = subprocess.run([sys.executable, "-m", "maker", "runtime", "--out", "/nonexistent", "--python", DEBIAN],
                          cwd=REPO, capture_output=True, text=True, timeout=300)
    assert proc.returncode != 0 and "without orjson" in proc.stderr


def test_a_part_above_its_builds_c_library_is_refused(tmp_path, monkeypatch):
    class Older(place.OnThisMachine):
        def c_library(self):
            return (2, 1)

    monkeypatch.setattr(runtime, "LIBRARIES", DEBIAN_LIBRARIES)
    with pytest.raises(RuntimeError, match=r"the libs part of .* needs glibc 2\.\d+, newer than its build's 2\.1"):
        runtime.pack_runtime(str(tmp_path / "out"), PLATFORM, Older(DEBIAN))
    assert not os.path.exists(tmp_path / "out" / index.INDEX)


def test_missing_libraries_are_told_apart(tmp_path):
    found, left_out = runtime.find_libraries(libraries={
        "numpy": "import numpy",
        "no_such_library_here": "import no_such_library_here"})
    assert "numpy" in found["numpy"]
    assert "ModuleNotFoundError" in left_out["no_such_library_here"]


@pytest.mark.parametrize("files, expected", [
    ({"/etc/apt/sources.list.d/debian.sources":
      "Types: deb\nURIs: http://deb.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n"
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
      "# a comment\nTypes: deb-src\nURIs: http://src.example\nSuites: x\nComponents: main\n\n"
      "Types: deb\nEnabled: no\nURIs: http://off.example\nSuites: y\n"},
     "Types: deb-src\nURIs: http://deb.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n"
     "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"),
    ({"/etc/apt/sources.list":
      "deb [arch=amd64 signed-by=/k.gpg] http://deb.example/debian bookworm main contrib  # note\n"
      "deb-src http://src.example bookworm main\n#deb http://off.example bookworm main\n"},
     "Types: deb-src\nArchitectures: amd64\nSigned-By: /k.gpg\nURIs: http://deb.example/debian\n"
     "Suites: bookworm\nComponents: main contrib\n"),
    ({"/etc/apt/sources.list.d/x.list.disabled": "deb http://off.example bookworm main\n"}, ""),
])
def test_the_source_package_comes_from_the_machines_own_archives(files, expected):
    from maker import upstream
    assert upstream.apt_entries(files) == expected


def test_a_platform_word_must_name_this_machine():
    machine = os.uname().machine
    assert runtime.check_machine_platform("linux-" + machine) == "linux-" + machine
    for word, why in (("linux", "names no architecture"), ("linux-", "names no architecture"),
                      ("linux-sparc9", "this machine is " + machine), ("Linux x", "platform must be")):
        with pytest.raises(ValueError, match=why):
            runtime.check_machine_platform(word)


def test_packers_fetch_the_source_package_one_at_a_time(tmp_path, monkeypatch):
    # Two packers starting on a cold cache share apt's private state: the
    # second must wait for the first's fetch and take its tarball.
    import threading
    import time
    from maker import upstream
    inside, overlapped, fetched = [], [], []

    def fetch(source, version, cache, folder):
        overlapped.append(bool(inside))
        inside.append(1)
        time.sleep(0.2)
        fetched.append(source)
        inside.pop()
        return folder

    monkeypatch.setattr(upstream, "_fetched_tarball", fetch)
    threads = [threading.Thread(target=upstream._upstream_tarball, args=("python3.11", "3.11.2", str(tmp_path)))
               for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert fetched == ["python3.11", "python3.11"] and overlapped == [False, False]
