"""The runtime the tests run on: the maker's own (`maker runtime`, built or
taken from the maker's cache), packed once before any test starts, so that
no test waits on a build inside its own time limit, and unpacked into the
cache as the host installs it: the loader's tests run on its interpreter.

usage: /usr/bin/python3 tests/support/runtime_for_tests.py [--optimised]
       prints ORVIK_MAKER_CACHE=FOLDER (the maker's cache, for the tests
       that give themselves a home of their own) and ORVIK_EXTRA_PYTHONS=PATH
       (the unpacked bin/python3), one a line, for the shell to export;
       what the maker says goes to standard error.
       --optimised: the build releases ship (bench/run measures it)
"""

import fcntl
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from maker import index, runtime  # noqa: E402


def unpack(archive, dest):
    """Unpack a part as the host's installer does: folders and regular
    files with their permission bits, nothing outside *dest*."""
    top = os.path.realpath(dest)
    with zipfile.ZipFile(archive) as zf:
        for info in zf.infolist():
            target = os.path.realpath(os.path.join(dest, info.filename))
            if not (target == top or target.startswith(top + os.sep)):
                raise ValueError("%s: %s leads out of the folder" % (archive, info.filename))
            if stat.S_IFMT(info.external_attr >> 16) not in (stat.S_IFDIR, stat.S_IFREG):
                raise ValueError("%s: %s is neither a file nor a folder" % (archive, info.filename))
            if info.is_dir():
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with zf.open(info) as src, open(target, "wb") as out:
                shutil.copyfileobj(src, out)
            os.chmod(target, (info.external_attr >> 16) & 0o777)


def installed_runtime(cache=None, optimised=False):
    """The bin/python3 of the maker's runtime, unpacked in the cache."""
    cache = cache or runtime.default_cache()
    folder = os.path.join(cache, "test-runtime" + ("-optimised" if optimised else ""))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        release = os.path.join(folder, "release")
        done = subprocess.run([sys.executable, "-m", "maker", "runtime", "--out", release]
                              + (["--optimised"] if optimised else []), cwd=ROOT,
                              stdout=subprocess.PIPE, text=True, timeout=3600)
        if done.returncode != 0:
            raise SystemExit("runtime_for_tests: maker runtime failed (status %d)" % done.returncode)
        entries = index.runtime_parts(index.read(release), index.default_platform())
        python, libs = entries["python"], entries["libs"]
        place = os.path.join(folder, "%s-%s" % (python["sha256"][:16], libs["sha256"][:16]))
        if not os.path.isdir(place):
            making = tempfile.mkdtemp(prefix=".unpacking-", dir=folder)
            try:
                unpack(os.path.join(release, python["file"]), making)
                unpack(os.path.join(release, libs["file"]),
                       os.path.join(making, "lib", "python" + python["version"], "site-packages"))
                for old in os.listdir(folder):
                    if old not in ("release", ".lock") and not old.startswith("."):
                        shutil.rmtree(os.path.join(folder, old), ignore_errors=True)
                os.rename(making, place)
            finally:
                shutil.rmtree(making, ignore_errors=True)
        return os.path.join(place, "bin", "python3")


if __name__ == "__main__":
    python = installed_runtime(optimised="--optimised" in sys.argv[1:])
    print("ORVIK_MAKER_CACHE=%s" % runtime.default_cache())
    print("ORVIK_EXTRA_PYTHONS=%s" % python)
