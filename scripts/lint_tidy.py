"""clang-tidy's checks (.clang-tidy) over the host's sources in ROOT, compiled
as the build's compile_commands.json says. Prints every finding and exits 1
on any.

A source whose preprocessed text, flags and checks passed once is not
checked again: the pass is kept in BUILD/lint-tidy/. ROOT may be a copy of
the tree the build was configured from; its sources are checked in its
place, with the build's generated files.

usage: lint_tidy.py ROOT BUILD
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

HOST = ("protocol", "baked", "setup", "model", "views", "app")


def source_dir(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                return line.split("=", 1)[1].strip()
    raise SystemExit("lint: %s is no configured build" % build)


def host_commands(root, build):
    """The build's commands of the host's sources, pointed at ROOT's copies."""
    source = source_dir(build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as db:
        entries = json.load(db)
    # The tree's paths move to ROOT; the build's own (inside the tree or not) stay.
    whole = r'(?![^/\s"])'  # a path ends at a slash, a space, a quote or the end
    inside = os.path.relpath(build, source)
    keep = "" if inside.startswith("..") else "(?!/%s%s)" % (re.escape(inside), whole)
    moved = re.compile(re.escape(source) + whole + keep)
    commands = []
    for entry in entries:
        relative = os.path.relpath(entry["file"], source)
        if relative.split("/")[0] not in HOST or not os.path.exists(os.path.join(root, relative)):
            continue
        entry = dict(entry, file=os.path.join(root, relative))
        entry["command"] = moved.sub(root, entry["command"])
        commands.append(entry)
    return sorted(commands, key=lambda entry: entry["file"])


def fingerprint(entry, root, build, settings):
    """What a check's result depends on: the source as the compiler sees it,
    wherever the tree stands."""
    words = shlex.split(entry["command"])
    out = words.index("-o")
    words = words[:out] + words[out + 2:]
    words = [word for word in words if word != "-c"] + ["-E", "-P"]
    text = subprocess.run(words, cwd=entry["directory"], capture_output=True, check=True).stdout
    seen = " ".join(words[1:]).encode() + b"\0" + text
    seen = seen.replace(build.encode(), b"BUILD").replace(root.encode(), b"ROOT")
    return hashlib.sha256(settings + b"\0" + seen).hexdigest()


def main(root, build):
    root, build = os.path.abspath(root), os.path.abspath(build)
    if not os.path.exists(os.path.join(build, "compile_commands.json")):
        print("lint: no %s/compile_commands.json: configure the build first" % build)
        return 1
    commands = host_commands(root, build)
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as config:
        settings = version + config.read()
    passes = os.path.join(build, "lint-tidy")
    os.makedirs(passes, exist_ok=True)
    headers = "^%s/(%s)/" % (re.escape(root), "|".join(HOST))
    jobs = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as database, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        with open(os.path.join(database, "compile_commands.json"), "w", encoding="utf-8") as db:
            json.dump(commands, db)

        def check(entry):
            mark = os.path.join(passes, fingerprint(entry, root, build, settings))
            if os.path.exists(mark):
                return True, ""
            result = subprocess.run(
                ["clang-tidy", "--quiet", "-p", database, "--header-filter=" + headers, entry["file"]],
                capture_output=True, text=True)
            if result.returncode == 0:
                open(mark, "w").close()
                return True, ""
            # The lines that name a finding and what follows them, without
            # clang-tidy's count of what it suppressed in Qt's headers.
            lines = [line for line in (result.stdout + result.stderr).splitlines()
                     if not re.match(r"^\d+ (warnings?|errors?)( and \d+ errors?)? generated\.$", line)]
            return False, "\n".join(lines)

        results = list(pool.map(check, commands))
    for passed, output in results:
        if not passed:
            print(output)
    return 0 if all(passed for passed, _ in results) else 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
