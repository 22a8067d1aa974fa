"""What the runtime is built from: the locked wheels, the pinned source and
the build root's apt sources."""

import os
import subprocess
import sys
import time

import pytest

from conftest import REPO
from maker import buildroot, cpython, wheels

DIGEST = "ab" * 32


@pytest.mark.parametrize("name, runs", [
    ("numpy-2.5.5-cp313-cp313-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl", True),
    ("cryptography-51.0.1-cp311-abi3-manylinux_2_34_x86_64.whl", True),
    ("zstandard-0.26.0-cp313-cp313-manylinux2014_x86_64.manylinux_2_17_x86_64.whl", True),
    ("pycparser-3.12-py3-none-any.whl", True),
    ("orjson-3.13.0-cp313-cp313-manylinux_2_36_x86_64.whl", True),
    ("orjson-3.13.0-cp313-cp313-manylinux_2_38_x86_64.whl", False),     # a newer glibc than Debian 12's
    ("numpy-2.5.5-cp312-cp312-manylinux_2_28_x86_64.whl", False),        # another Python
    ("cryptography-51.0.1-cp314-abi3-manylinux_2_34_x86_64.whl", False),  # a newer stable ABI
    ("numpy-2.5.5-cp313-cp313-manylinux_2_28_aarch64.whl", False),
    ("numpy-2.5.5-cp313-cp313-musllinux_1_2_x86_64.whl", False),
    ("numpy-2.5.5-cp313-cp313t-manylinux_2_28_x86_64.whl", False),       # the free-threaded build
])
def test_a_wheel_is_taken_only_for_the_runtimes_tags(name, runs):
    wheel = wheels.Wheel(name, DIGEST)
    if runs:
        assert wheels.check_tags(wheel) is wheel
    else:
        with pytest.raises(ValueError, match="runs on none of the runtime's tags"):
            wheels.check_tags(wheel)


@pytest.mark.parametrize("text, why", [
    ("numpy-2.5.5-cp313-cp313-manylinux_2_28_x86_64.whl %s\n" % DIGEST, "sha256:DIGEST"),
    ("numpy-2.5.5-cp313-cp313-manylinux_2_28_x86_64.whl sha256:abc\n", "not a SHA-256"),
    ("numpy.tar.gz sha256:%s\n" % DIGEST, "not a wheel's file name"),
    ("numpy-2.5.5-cp313-cp313-manylinux_2_28_x86_64.whl sha256:%s\n"
     "numpy-2.5.4-cp313-cp313-manylinux_2_28_x86_64.whl sha256:%s\n" % (DIGEST, DIGEST), "locked twice"),
    ("# only numpy\nnumpy-2.5.5-cp313-cp313-manylinux_2_28_x86_64.whl sha256:%s\n" % DIGEST,
     "locks no wheel of cryptography, zstandard, orjson"),
])
def test_a_bad_lock_is_refused_with_its_line(tmp_path, text, why):
    lock = tmp_path / "wheels.lock"
    lock.write_text(text)
    with pytest.raises(ValueError, match=why):
        wheels.read_lock(str(lock))


def test_the_lock_names_one_file_per_distribution_for_pip():
    locked = wheels.read_lock()
    assert {"numpy", "cryptography", "cffi", "pycparser", "zstandard", "orjson"} <= {w.name for w in locked}
    lines = wheels.requirements(locked).splitlines()
    assert len(lines) == len(locked)
    assert all(line.count("==") == 1 and " --hash=sha256:" in line for line in lines)


def _uris(*names):
    return "".join("'http://mirror/p/python3.13/%s' %s 1 SHA256:x\n" % (name, name) for name in names)


@pytest.mark.parametrize("newest", [
    _uris("python3.13_3.13.5.orig.tar.xz", "python3.13_3.13.5-2+deb13u9.debian.tar.xz"),   # a new revision
    _uris("python3.13_3.13.9.orig.tar.xz", "python3.13_3.13.9-1.debian.tar.xz"),           # a new version
])
def test_a_pin_the_archive_no_longer_offers_stops_the_build(tmp_path, monkeypatch, newest):
    asked = []

    def apt(args, why, cwd):
        asked.append(args[-1])
        if "--print-uris" not in args:
            return ""
        if args[-1] != cpython.SOURCE_PACKAGE:
            raise RuntimeError("%s: E: Can not find version" % why)
        return newest

    monkeypatch.setattr(cpython, "_apt", apt)
    monkeypatch.setattr(buildroot, "machine_mirrors", lambda: ("http://mirror/debian", "http://mirror/security"))
    with pytest.raises(RuntimeError) as refused:
        cpython.sources(str(tmp_path), say=lambda text: None)
    assert ("no longer offers the pinned source, python3.13_3.13.5.orig.tar.xz and "
            "python3.13_3.13.5-%s.debian.tar.xz (python3.13=3.13.5-%s); it offers %s."
            % (cpython.REVISION, cpython.REVISION, ", ".join(line.split()[1] for line in newest.splitlines()))
            in str(refused.value))
    assert asked == ["update", "python3.13=3.13.5-" + cpython.REVISION, "python3.13"]
    sources = (tmp_path / "apt-trixie" / "sources.list.d" / "source.sources").read_text()
    assert "Types: deb-src\nURIs: http://mirror/debian\nSuites: trixie trixie-updates\n" in sources
    assert "URIs: http://mirror/security\nSuites: trixie-security\n" in sources


SERIES = """deb-locations.diff
# a comment
gchead-alignment.diff
CVE-2025-6069.patch
ssl-sni-crash.patch
CVE-2025-8194.patch -p1
ssl-reference-leak.patch
dict-use-after-free.patch
traverse-managed-dicts.patch
"""


def test_the_fixes_are_the_revisions_cve_patches_and_the_named_others_in_series_order():
    assert cpython.fixes(SERIES) == [
        "CVE-2025-6069.patch", "ssl-sni-crash.patch", "CVE-2025-8194.patch", "ssl-reference-leak.patch",
        "dict-use-after-free.patch", "traverse-managed-dicts.patch"]
    with pytest.raises(RuntimeError, match="no longer carries dict-use-after-free.patch: look at its patches again"):
        cpython.fixes(SERIES.replace("dict-use-after-free.patch\n", ""))


@pytest.mark.parametrize("files, expected", [
    ({"/etc/apt/sources.list.d/debian.sources":
      "Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n"
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
      "Types: deb\nURIs: http://mirror.example/debian-security\nSuites: bookworm-security\nComponents: main\n"},
     ("http://mirror.example/debian", "http://mirror.example/debian-security")),
    ({"/etc/apt/sources.list": "deb http://other.example/debian/ trixie main\n",
      "/etc/apt/sources.list.d/tool.list": "deb https://tools.example/apt stable main\n"},
     ("http://other.example/debian", "http://other.example/debian-security")),
])
def test_the_build_root_uses_the_machines_debian_mirror(files, expected):
    assert buildroot.machine_mirrors(files) == expected


def test_the_build_root_names_its_suite_its_updates_and_its_security_suite():
    text = buildroot.sources_text("bookworm", "http://m/debian", "http://m/debian-security")
    assert "Suites: bookworm bookworm-updates\n" in text and "Suites: bookworm-security\n" in text
    assert text.count("Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg") == 2


CALLER = """
import sys
from maker import buildroot
buildroot.Root("/", "bookworm").run(["sh", "-c", "sleep %s & sleep %s" % (sys.argv[1], sys.argv[1])],
                                    "a long step", timeout=float(sys.argv[2]))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a root of / is entered only as root")
@pytest.mark.parametrize("how", ["the step times out", "its caller is killed"])
def test_a_command_in_a_root_ends_with_everything_it_started(how):
    marker = "31.%d%d" % (os.getpid(), len(how))
    timeout = 1 if how == "the step times out" else 60
    caller = subprocess.Popen([sys.executable, "-c", CALLER, marker, str(timeout)], cwd=REPO,
                              stderr=subprocess.PIPE, text=True)
    try:
        if how == "its caller is killed":
            _wait_for(lambda: len(_running("sleep " + marker)) == 2)
            caller.kill()
        assert caller.wait(30) != 0
        _wait_for(lambda: not _running("sleep " + marker))
        assert not _running("sleep " + marker)
    finally:
        caller.kill()
        subprocess.run(["pkill", "-KILL", "-f", "^sleep " + marker + "$"])


def _wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)


def _running(command_line):
    found = subprocess.run(["pgrep", "-f", "^" + command_line + "$"], capture_output=True, text=True)
    return found.stdout.split()


STDLIB_SETUP = """\
*@MODULE_BUILDTYPE@*
@MODULE__JSON_TRUE@_json _json.c
@MODULE__MD5_TRUE@_md5 md5module.c -I$(srcdir)/Modules/_hacl/include _hacl/Hacl_Hash_MD5.c
@MODULE_ZLIB_TRUE@zlib zlibmodule.c
#@MODULE_XX_TRUE@xx xxmodule.c
"""


@pytest.mark.parametrize("modules, expected", [
    (("_json", "_md5"),
     "*static*\n_json _json.c\n_md5 md5module.c -I$(srcdir)/Modules/_hacl/include _hacl/Hacl_Hash_MD5.c\n"),
    (("_json", "xx"), None),    # only in a comment
    (("_js",), None),           # a prefix of a module is not that module
])
def test_the_modules_built_in_take_their_rules_from_the_standard_setup(modules, expected):
    if expected is None:
        with pytest.raises(RuntimeError, match="no rule for"):
            cpython.built_in_setup(STDLIB_SETUP, modules)
    else:
        assert cpython.built_in_setup(STDLIB_SETUP, modules) == expected

