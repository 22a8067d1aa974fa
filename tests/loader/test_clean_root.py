"""The packed runtime on a machine that has nothing but the C library.

A root holds the files of Debian's libc6 (and libgcc-s1); the two parts of
the maker's own runtime are unpacked into it by the host's own extraction
code, at two places (one with a space in its path), and everything runs
there under chroot: the interpreter with its standard library and the
libraries, and the loader, started by the host's boot line, reaching the
maker's server on loopback.
"""

import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import zipfile

import pytest

import built
import clean_root
from core_runs import App, LOOPBACK_ONLY, app_config, release, source, tour_demo

from maker import elf
from maker import runtime as packer

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(os.path.dirname(HERE), "support", "runtime_check.py")
CORE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "maker", "core")
PLACES = ["/opt/orvik/runtime", "/home/some one/.local/share/Orvik/runtime"]

pytestmark = pytest.mark.skipif(bool(clean_root.missing() or built.missing(built.EXTRACT)),
                                reason=str(clean_root.missing() or built.missing(built.EXTRACT)))


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """Both parts, packed once per run (the maker keeps them in its cache)."""
    out = tmp_path_factory.mktemp("runtime-release")
    result = packer.pack_runtime(str(out))
    return {part: os.path.join(out, result[part]["file"]) for part in ("python", "libs")} | {
        "version": result["version"]}


def install(root, place, python_zip, libs_zip, version):
    """Unpack the parts into *place* inside *root* as the host installs them."""
    folder = root + place
    built.extract(python_zip, folder)
    if libs_zip:
        built.extract(libs_zip, os.path.join(folder, "lib", "python" + version, "site-packages"))
    return folder


@pytest.fixture(scope="module")
def root(packed, tmp_path_factory):
    root = str(tmp_path_factory.mktemp("clean-root"))
    clean_root.make_root(root)
    for place in PLACES:
        install(root, place, packed["python"], packed["libs"], packed["version"])
    shutil.copy(CHECK, os.path.join(root, "tmp", "runtime_check.py"))
    return root


def run_in(root, argv, wd="/", env=None, timeout=120, input=None):
    return subprocess.run(clean_root.command(root, argv, wd), capture_output=True, timeout=timeout, input=input,
                          env=env if env is not None else {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})


def check(root, place, *options):
    done = run_in(root, [place + "/bin/python3", "-I", "/tmp/runtime_check.py"] + list(options))
    return done.returncode, done.stdout.decode(), done.stderr.decode(errors="replace")


def test_the_root_has_no_python(root):
    assert not [p for p in ("usr/bin/python3", "usr/lib/python3") if os.path.lexists(os.path.join(root, p))]
    assert not glob.glob(os.path.join(root, "usr/lib/*/libpython3*"))
    assert run_in(root, ["/usr/bin/python3", "-c", "pass"]).returncode != 0


@pytest.mark.parametrize("place", PLACES)
def test_the_runtime_stands_on_its_own(root, place, packed):
    status, out, err = check(root, place)
    assert status == 0, err
    found = json.loads(out)
    assert found["version"][:2] == [3, 13]
    site = "%s/lib/python%s/site-packages" % (place, packed["version"])
    assert found["prefix"] == found["base_prefix"] == place
    assert found["purelib"] == site and found["site"] == [site]
    assert found["numpy"].startswith(site + "/numpy/")
    # Every standard module with a compiled part, among them the ones the
    # loader and its libraries lean on.
    assert {"_ssl", "_hashlib", "_sqlite3", "_ctypes", "_lzma", "_bz2", "_decimal", "_uuid"} <= set(found["imported"])


def test_a_runtime_that_leans_on_the_system_fails_there(root, packed, tmp_path):
    # The old layout: the executable beside a pyvenv.cfg naming the system's.
    archive = tmp_path / "venv-style.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        for name, data, mode in (("bin/python3", open(os.path.realpath(sys.executable), "rb").read(), 0o755),
                                 ("pyvenv.cfg", b"home = /usr/bin\ninclude-system-site-packages = false\n", 0o644)):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (stat.S_IFREG | mode) << 16
            zf.writestr(info, data)
    install(root, "/opt/venv-style", str(archive), packed["libs"], packed["version"])
    status, _, err = check(root, "/opt/venv-style")
    assert status != 0 and err


def test_no_file_leads_out_of_the_runtime(packed, tmp_path):
    for part in ("python", "libs"):
        with zipfile.ZipFile(packed[part]) as zf:
            assert "pyvenv.cfg" not in zf.namelist()
            for info in zf.infolist():
                kind = stat.S_IFMT(info.external_attr >> 16)
                assert kind in (stat.S_IFREG, stat.S_IFDIR), info.filename  # no links at all
    folder = install(str(tmp_path), "/runtime", packed["python"], packed["libs"], packed["version"])
    elves = 0
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            if not elf.is_elf(path):
                continue
            elves += 1
            info = elf.read(path)
            assert not info.rpath, path
            for entry in info.runpath:  # $ORIGIN expanded
                assert os.path.realpath(entry).startswith(folder + os.sep), (path, entry)
    assert elves > 50
    with open(os.path.join(folder, "lib", "python" + packed["version"], "sitecustomize.py"), "rb") as f:
        assert b"/usr/" not in f.read()


def test_the_loader_runs_the_demo_core_in_the_root(root, packed, tls, servers, tmp_path):
    folder, key = release(tmp_path, core_folder=CORE)
    server = servers.maker(release=folder)
    place = PLACES[1]
    data = place.rsplit("/", 1)[0]
    os.makedirs(root + data, exist_ok=True)
    wrapper = tmp_path / "python-in-root"
    wrapper.write_text("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(
        "'%s'" % a for a in clean_root.command(root, [place + "/bin/python3"], wd=data)))
    wrapper.chmod(0o755)
    app = App(str(wrapper), data, app_config(server.url, tls, key), src=source(**LOOPBACK_ONLY), cwd=str(tmp_path),
              env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    try:
        tour_demo(app, first_page=60)
    finally:
        status, err = app.close()
    assert status == 0, err


def test_a_named_server_is_trusted_through_the_store_where_the_system_keeps_it(root, tls, servers):
    # The runtime's TLS library looks in the folder it was built with
    # (Debian's); this root keeps its store where other systems do.
    double = servers.scripted(answers={"/ping": (200, {"Content-Type": "application/json"}, b'"up"')})
    bundle = os.path.join(root, "etc/pki/tls/certs/ca-bundle.crt")
    with open(os.path.join(root, "tmp", "orvik_loader.py"), "wb") as f:
        f.write(source(**LOOPBACK_ONLY))
    script = ("import importlib.util, sys\n"
              "spec = importlib.util.spec_from_file_location('orvik_loader', '/tmp/orvik_loader.py')\n"
              "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
              "m.CONFIG.update({'platform': 'x', 'server': 'https://127.0.0.1:9'})\n"
              "try:\n"
              "    print(m.call('/ping', server=sys.argv[1], timeout=5)[0].decode())\n"
              "except m.Refused as e:\n"
              "    print(e.code)\n")
    # localhost: a name, which /etc/hosts maps to 127.0.0.1.
    ask = [PLACES[0] + "/bin/python3", "-I", "-c", script, double.url("localhost")]
    os.makedirs(os.path.dirname(bundle), exist_ok=True)
    shutil.copy(tls["ca.pem"], bundle)
    try:
        reached = run_in(root, ask)
    finally:
        os.remove(bundle)
    refused = run_in(root, ask)
    assert reached.stdout.decode().strip() == '"up"', reached.stderr.decode()
    assert refused.stdout.decode().strip() == "131", refused.stderr.decode()
    assert len(double.requests) == 1
