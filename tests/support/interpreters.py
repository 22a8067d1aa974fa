"""The interpreters the loader must run on, found in one place: Debian's
3.11, which every machine here has, and a 3.13 (the product's runtime)
where this machine has one. A 3.13 is looked for in the interpreters named
by ORVIK_EXTRA_PYTHONS (paths, separated by the path separator), then as
python3.13 on PATH, then in the folder a version manager keeps it in.

Run as a script, prints one line saying which ran.
"""

import os
import shutil
import subprocess

PRIMARY = "/usr/bin/python3"
EXTRA = "ORVIK_EXTRA_PYTHONS"
KNOWN = "/root/.pyenv/versions/3.13.0/bin/python3"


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
    candidates += [shutil.which("python3.13"), KNOWN]
    for path in candidates:
        if _version(path) == "3.13":
            return path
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
