"""Programs of the host's build that Python tests run.

They are looked for in the build folder scripts/test builds, build/ at the
top of the repository, or the one named by ORVIK_BUILD; test programs sit
in the build's mirror of tests/ (orvik-settings and orvik-extract in
tests/setup/).
"""

import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ORVIK_BUILD") or os.path.join(REPO, "build")
EXTRACT = os.path.join(BUILD, "tests", "setup", "orvik-extract")


def missing(path):
    """Why *path* cannot be run, or None when it can: for a skip reason."""
    if os.access(path, os.X_OK):
        return None
    return "%s is not built (cmake --build %s --target %s)" % (path, BUILD, os.path.basename(path))


def extract(archive, destination):
    """Unpacks *archive* into *destination* (made when missing) exactly as
    the host does; raises RuntimeError with the tool's message when the
    host would refuse it."""
    done = subprocess.run([EXTRACT, str(archive), str(destination)], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip() or "orvik-extract exited with %d" % done.returncode)
