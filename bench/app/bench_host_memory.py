"""The host's peak resident memory with the demo core on screen.

Runs `scripts/run --check` (the whole first-run journey against the
reference server on 127.0.0.1, in a temporary install folder) and reads the
journey's own peak resident memory at its end: the host process with the
demo core shown and a console started (consoles are processes of their own
and not counted here). The anchor is orvik-render drawing the setup page:
the same window toolkit and page code with nothing else. Reported only.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RENDER = os.path.join(ROOT, "build", "orvik-render")


def journey_peak_kib():
    result = subprocess.run([os.path.join(ROOT, "scripts", "run"), "--check"], cwd=ROOT,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=900)
    found = re.search(rb"peak resident memory (\d+) kB", result.stdout)
    if result.returncode != 0 or not found:
        sys.stderr.write(result.stdout.decode(errors="replace")[-2000:])
        raise SystemExit("bench_host_memory: scripts/run --check failed (status %d)" % result.returncode)
    return int(found.group(1))


def render_peak_kib():
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run(["/usr/bin/time", "-f", "%M", RENDER, "--setup", "none",
                                 "-o", os.path.join(folder, "setup.png")],
                                env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                                capture_output=True, timeout=120)
    if result.returncode != 0:
        raise SystemExit("bench_host_memory: orvik-render failed: %s" % result.stderr.decode(errors="replace"))
    return int(result.stderr.decode().strip().splitlines()[-1])


def main():
    host = journey_peak_kib()
    anchor = render_peak_kib()
    print("host peak resident memory with the demo core: %.1f MB; orvik-render of the setup page: %.1f MB"
          % (host / 1024, anchor / 1024))
    print("RESULT " + json.dumps({"name": "host memory with the demo core", "ours": round(host / 1024, 1),
                                  "anchor": round(anchor / 1024, 1), "unit": "MB",
                                  "ratio": round(host / anchor, 3), "target": None}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
