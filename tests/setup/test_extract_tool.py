"""orvik-extract: the host's extraction as Python tests reach it."""

import os
import stat
import subprocess

import pytest

import built
import zips as zip_writer

MISSING = built.missing(built.EXTRACT)
pytestmark = pytest.mark.skipif(MISSING is not None, reason=MISSING or "")


@pytest.fixture(scope="module")
def zips(tmp_path_factory):
    out = tmp_path_factory.mktemp("zips")
    subprocess.run(["/usr/bin/python3", zip_writer.__file__, str(out)], check=True, timeout=60)
    return out


def test_unpacks_into_a_new_folder_and_refuses_as_the_host_does(zips, tmp_path):
    dest = tmp_path / "a" / "b"
    built.extract(zips / "good.zip", dest)
    assert (dest / "bin" / "tool").read_bytes() == b"#!/bin/sh\necho tool\n"
    assert os.stat(dest / "bin" / "tool").st_mode & stat.S_IXUSR
    assert os.readlink(dest / "lib" / "tool") == "../bin/tool"

    for name in ("dotdot.zip", "damaged.zip"):
        with pytest.raises(RuntimeError, match="orvik-extract: .*%s" % name):
            built.extract(zips / name, tmp_path / name)
    assert not (tmp_path / "escaped").exists()

    usage = subprocess.run([built.EXTRACT, str(zips / "good.zip")], capture_output=True, text=True, timeout=60)
    assert usage.returncode == 2 and "usage" in usage.stderr
