"""Interpreter speed: Orvik's own CPython 3.13 against Debian 13's.

Benchmarks of the pyperformance suite (its scripts, run under pyperf
directly, in pyperf's rigorous mode) on the runtime as releases ship it
(the optimised build, unpacked as the host installs it) and on the plain
build the tests use, each against Debian 13's own python3.13 (built with
profile-guided and link-time optimisation) in a Debian 13 root on this
machine. pyperf, pyperformance and what they need come from the package
index into the maker's cache.

    bench_interpreter.py [--fast | --normal] [NAME ...]
        --fast, --normal: pyperf's fast or default mode in place of the
        rigorous one, for a look; NAME: only these benchmarks

Prints one row per benchmark (the optimised build's mean time over
Debian's), the geometric mean of those ratios (target at most 1.02) and
the plain build's geometric mean.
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


def measure(argv_for, name, out, mode, env):
    """Run one benchmark; its pyperf result file."""
    subprocess.run(argv_for(name, out) + mode + ["--inherit-environ", "PYTHONPATH", "--quiet"],
                   check=True, timeout=3600, env=env, stdout=subprocess.DEVNULL)


def mean(path):
    import pyperf
    return pyperf.BenchmarkSuite.load(path).get_benchmarks()[0].mean()


def main():
    given = [a for a in ("--fast", "--normal") if a in sys.argv[1:]]
    mode = {"--fast": ["--fast"], "--normal": []}[given[0]] if given else ["--rigorous"]
    names = [a for a in sys.argv[1:] if not a.startswith("--")] or list(BENCHMARKS)
    cache = runtime.default_cache()
    folder = tools(cache)
    sys.path.insert(0, folder)
    ours = {"optimised": runtime_for_tests.installed_runtime(optimised=True),
            "plain": runtime_for_tests.installed_runtime()}
    debian = buildroot.root_for(DEBIAN_SUITE, ["python3.13"], cache, mount_points=(TOOLS_INSIDE, RESULTS_INSIDE))
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONPATH": folder}
    with tempfile.TemporaryDirectory() as results:
        def on_machine(python):
            return lambda name, out: [python, script(folder, name), "-o", os.path.join(results, out)]

        def in_debian(name, out):
            return debian.command([DEBIAN_PYTHON, script(folder, name, TOOLS_INSIDE), "-o",
                                   RESULTS_INSIDE + "/" + out],
                                  env=dict(env, PYTHONPATH=TOOLS_INSIDE),
                                  mounts=[(folder, TOOLS_INSIDE), (results, RESULTS_INSIDE)])

        ratios = {kind: [] for kind in ours}
        for name in names:
            measure(in_debian, name, "debian-%s.json" % name, mode, os.environ)
            anchor = mean(os.path.join(results, "debian-%s.json" % name))
            for kind, python in ours.items():
                out = "%s-%s.json" % (kind, name)
                measure(on_machine(python), name, out, mode, env)
                ratios[kind].append(mean(os.path.join(results, out)) / anchor)
                if kind == "optimised":
                    print("RESULT " + json.dumps({
                        "name": "interpreter: %s, ours (optimised) over Debian 13's 3.13" % name,
                        "ours": round(mean(os.path.join(results, out)) * 1e3, 3),
                        "anchor": round(anchor * 1e3, 3), "unit": "ms", "ratio": round(ratios[kind][-1], 3),
                        "target": None}), flush=True)
    for kind, target in (("optimised", "<= 1.02"), ("plain", None)):
        geomean = math.exp(sum(math.log(r) for r in ratios[kind]) / len(ratios[kind]))
        print("RESULT " + json.dumps({
            "name": "interpreter: geometric mean of %d, ours (%s) over Debian 13's" % (len(names), kind),
            "ours": round(geomean, 3), "anchor": 1.0, "unit": "x", "ratio": round(geomean, 3),
            "target": target}), flush=True)


if __name__ == "__main__":
    main()
