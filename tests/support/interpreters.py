"""The interpreters the loader must run on, found in one place: Debian's
3.11, which every machine here has, and the product's own 3.13 runtime,
which scripts/test unpacks before the tests start and names in
ORVIK_EXTRA_PYTHONS (paths, separated by the path separator). Under CI
a missing 3.13 is a failure, not a skip.

Run as a script, prints one line saying which ran.
"""

import os
import subprocess

PRIMARY = "/usr/bin/python3"
EXTRA = "ORVIK_EXTRA_PYTHONS"


def _version(path):
    """"X.Y" of the interpreter at path, or None when it does not run."""
    if not path or not os.access(path, os.X_OK):
        return None
    try:
        out = subprocess.run([path, "-I", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def _find_313():
    candidates = [p for p in os.environ.get(EXTRA, "").split(os.pathsep) if p]
    for path in candidates:
        if _version(path) == "3.13":
            return path
    if os.environ.get("CI"):
        raise RuntimeError("interpreters: no 3.13 among %s=%r: scripts/test unpacks the runtime and names it there"
                         % (EXTRA, os.environ.get(EXTRA, "")))
    return None


PYTHON_313 = _find_313()

# Every interpreter the loader must run on, as (name, path); a path of None
# is one this machine lacks, whose runs are skipped.
INTERPRETERS = [("3.11", PRIMARY), ("3.13", PYTHON_313)]


def summary():
    return "interpreters: " + ", ".join(
        "%s %s" % (name, path if path else "not found (its runs skipped)") for name, path in INTERPRETERS)


if __name__ == "__main__":
    print(summary())
