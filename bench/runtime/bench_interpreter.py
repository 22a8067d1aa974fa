"""Interpreter speed: Orvik's own CPython 3.13 against Debian 13's.

Benchmarks of the pyperformance suite (its scripts, run under pyperf
directly, as many worker processes as pyperf's rigorous mode) on the runtime as releases ship it
(the optimised build, unpacked as the host installs it) and on the plain
build the tests use, each against Debian 13's own python3.13 (built with
profile-guided and link-time optimisation) in a Debian 13 root on this
machine. Orvik's builds run in that root too, bound in, so that all three
call the same C library (Debian 13's memcpy, malloc and libm are not
Debian 12's) and the ratios compare the interpreters; the optimised build
is also timed on this machine, with its own C library, for a report row.
pyperf, pyperformance and what they need come from the package index into
the maker's cache.

    bench_interpreter.py [--fast | --normal] [NAME ...]
        --fast, --normal: pyperf's fast or default mode in place of the
        rigorous one, for a look; NAME: only these benchmarks

The worker processes of each benchmark run in rounds, the four sides
taking turns in each (in a rotating order), so that a change
in the machine's load during the run reaches every side alike; a ratio is
of the means over all rounds.

Prints one row per benchmark (the optimised build's mean time over
Debian's), the geometric mean of those ratios (target at most 1.02), the
plain build's and that of the optimised build on this machine's C library.
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import zipfile

import runtime_for_tests

from maker import buildroot, runtime

BENCHMARKS = ("richards", "nbody", "json_loads", "json_dumps", "regex_v8", "deltablue", "float", "chaos",
              "unpack_sequence", "raytrace", "spectral_norm", "fannkuch")
TOOLS = ("pyperf==2.11.0", "pyperformance==1.14.0", "psutil==7.1.1", "packaging==26.4")
DEBIAN_SUITE = "trixie"
DEBIAN_PYTHON = "/usr/bin/python3.13"
TOOLS_INSIDE = "/opt/bench-tools"
RESULTS_INSIDE = "/opt/bench-results"
# Where each of Orvik's builds is bound in the Debian root.
OURS_INSIDE = {"optimised": "/opt/orvik-optimised", "plain": "/opt/orvik-plain"}


def tools(cache):
    """A folder with pyperf and pyperformance importable, made once."""
    folder = os.path.join(cache, "bench-tools", "-".join(t.replace("==", "") for t in TOOLS))
    if os.path.isdir(folder):
        return folder
    wheels = tempfile.mkdtemp()
    subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary=:all:", "-d", wheels,
                    "--python-version", "3.13", "--implementation", "cp", "--abi", "cp313", "--abi", "abi3",
                    "--abi", "none", "--platform", "manylinux2014_x86_64", "--platform", "any"] + list(TOOLS),
                   check=True, capture_output=True, timeout=600)
    making = folder + ".new"
    for name in sorted(os.listdir(wheels)):
        with zipfile.ZipFile(os.path.join(wheels, name)) as wheel:
            wheel.extractall(making)
    os.rename(making, folder)
    return folder


def script(tools_folder, name, inside=None):
    path = "pyperformance/data-files/benchmarks/bm_%s/run_benchmark.py" % name
    return os.path.join(inside or tools_folder, path)


ROUNDS = 4
# Worker processes in all (pyperf's own counts for its modes) and values
# each worker takes (None: pyperf's default).
MODES = {"--rigorous": (40, None), "--normal": (20, None), "--fast": (12, 2)}


def measure(argv_for, name, out, mode, env):
    """Run one round of one benchmark into the pyperf result file *out*."""
    processes, values = MODES[mode]
    options = ["--processes", str(processes // ROUNDS)] + (["--values", str(values)] if values else [])
    subprocess.run(argv_for(name, out) + options + ["--inherit-environ", "PYTHONPATH", "--quiet"],
                   check=True, timeout=3600, env=env, stdout=subprocess.DEVNULL)


def mean(paths):
    """The mean of every value in the pyperf result files *paths*."""
    import pyperf
    values = [v for path in paths for v in pyperf.BenchmarkSuite.load(path).get_benchmarks()[0].get_values()]
    return sum(values) / len(values)


def main():
    given = [a for a in ("--fast", "--normal") if a in sys.argv[1:]]
    mode = given[0] if given else "--rigorous"
    names = [a for a in sys.argv[1:] if not a.startswith("--")] or list(BENCHMARKS)
    cache = runtime.default_cache()
    folder = tools(cache)
    sys.path.insert(0, folder)
    ours = {"optimised": runtime_for_tests.installed_runtime(optimised=True),
            "plain": runtime_for_tests.installed_runtime()}
    debian = buildroot.root_for(DEBIAN_SUITE, ["python3.13"], cache,
                                mount_points=(TOOLS_INSIDE, RESULTS_INSIDE) + tuple(OURS_INSIDE.values()))
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONPATH": folder}
    with tempfile.TemporaryDirectory() as results:
        def on_machine(python):
            return lambda name, out: [python, script(folder, name), "-o", os.path.join(results, out)]

        def in_debian(python, mounts=()):
            return lambda name, out: debian.command(
                [python, script(folder, name, TOOLS_INSIDE), "-o", RESULTS_INSIDE + "/" + out],
                env=dict(env, PYTHONPATH=TOOLS_INSIDE),
                mounts=[(folder, TOOLS_INSIDE), (results, RESULTS_INSIDE)] + list(mounts))

        def bound(kind):
            tree = os.path.dirname(os.path.dirname(ours[kind]))
            return in_debian(OURS_INSIDE[kind] + "/bin/python3", [(tree, OURS_INSIDE[kind])])

        sides = [("debian", in_debian(DEBIAN_PYTHON)), ("optimised", bound("optimised")), ("plain", bound("plain")),
                 ("optimised on this machine", on_machine(ours["optimised"]))]
        ratios = {side: [] for side, _ in sides[1:]}
        for name in names:
            files = {side: [] for side, _ in sides}
            for turn in range(ROUNDS):
                for side, argv_for in sides[turn % len(sides):] + sides[:turn % len(sides)]:
                    out = "%s-%s-%d.json" % (side.replace(" ", "-"), name, turn)
                    measure(argv_for, name, out, mode, env if side.endswith("on this machine") else os.environ)
                    files[side].append(os.path.join(results, out))
            anchor = mean(files["debian"])
            for side in ratios:
                ratios[side].append(mean(files[side]) / anchor)
            print("RESULT " + json.dumps({
                "name": "interpreter: %s, ours (optimised) over Debian 13's 3.13" % name,
                "ours": round(mean(files["optimised"]) * 1e3, 3),
                "anchor": round(anchor * 1e3, 3), "unit": "ms", "ratio": round(ratios["optimised"][-1], 3),
                "target": None}), flush=True)
    for side, target in (("optimised", "<= 1.02"), ("plain", None), ("optimised on this machine", None)):
        geomean = math.exp(sum(math.log(r) for r in ratios[side]) / len(ratios[side]))
        print("RESULT " + json.dumps({
            "name": "interpreter: geometric mean of %d, ours (%s) over Debian 13's" % (len(names), side),
            "ours": round(geomean, 3), "anchor": 1.0, "unit": "x", "ratio": round(geomean, 3),
            "target": target}), flush=True)


if __name__ == "__main__":
    main()
