"""A console of Orvik Hub.

Runs as a console's main script with three arguments: the progress file,
the device's name and the number of rounds.  Each round draws random points
with numpy and refines an estimate of pi; after each round the progress file
is replaced as a whole (state, round, rounds, samples, pi, device, pid), so
the hub never reads half of it.  The last state is "done", or "failed" with
an error text.
"""

import json
import os
import sys
import time

SAMPLES = 200_000   # points per round
PAUSE = 0.1         # seconds between rounds, so the progress can be seen


def main(argv):
    if len(argv) != 3:
        print("usage: console.py PROGRESS_FILE DEVICE ROUNDS", file=sys.stderr)
        return 2
    path, device, rounds = argv[0], argv[1], int(argv[2])
    state = {"state": "starting", "round": 0, "rounds": rounds,
             "samples": 0, "pi": 0.0, "device": device, "pid": os.getpid()}
    _write(path, state)
    try:
        import numpy
        generator = numpy.random.default_rng()
        inside = 0
        for number in range(1, rounds + 1):
            points = generator.random((SAMPLES, 2))
            inside += int(numpy.count_nonzero(
                (points * points).sum(axis=1) <= 1.0))
            state.update(state="running", round=number,
                         samples=number * SAMPLES,
                         pi=4.0 * inside / (number * SAMPLES))
            _write(path, state)
            time.sleep(PAUSE)
    except Exception as exc:
        state.update(state="failed", error="%s: %s" % (type(exc).__name__, exc))
        _write(path, state)
        return 1
    state["state"] = "done"
    _write(path, state)
    return 0


def _write(path, state):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(tmp, path)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
