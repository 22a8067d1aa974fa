"""Renders a setup page and a loader page with every item type through
orvik-render, in light and dark, and checks each picture: present, 560
points wide at the scale asked for, and not blank.

usage: check_render.py ORVIK_RENDER OUTPUT_FOLDER
"""

import os
import struct
import subprocess
import sys
import zlib

PAGES = {
    "setup": [
        ("head", "h", "1", "", "Before Orvik can start"),
        ("muted", "m", "1", "", "Orvik needs these on this Mac. Python and its libraries go into "
                                "Orvik's own folder: nothing else on your Mac changes."),
        ("gap", "g0", "1", "", ""),
        ("head", "py", "1", "", "Python 3.13"),
        ("ok", "pys", "1", "", "Installed"),
        ("gap", "g1", "1", "", ""),
        ("head", "libs", "1", "", "Python libraries (numpy, orjson, zstandard, cryptography)"),
        ("muted", "libss", "1", "", "Not installed"),
        ("button", "install_libs", "1", "", "Install the libraries"),
        ("gap", "g2", "1", "", ""),
        ("head", "mumu", "1", "", "MuMu Player Pro"),
        ("warn", "mumus", "1", "", "Not found. Orvik plays in MuMu Player Pro: install it from "
                                   "mumuplayer.test, then press Check again."),
        ("button", "get_mumu", "1", "", "Open mumuplayer.test"),
        ("button", "recheck", "1", "", "Check again"),
        ("gap", "g3", "1", "", ""),
        ("muted", "status", "1", "", "Downloading the libraries... 12.3 of 41.0 MB"),
        ("error", "error", "1", "", "Error 133"),
        ("button", "continue", "0", "", "Continue"),
    ],
    "every-type": [
        ("button", "tab:home", "0", "", "Home"),
        ("button", "tab:consoles", "1", "", "Consoles"),
        ("button", "tab:settings", "1", "", "Settings"),
        ("head", "h", "1", "", "Hub"),
        ("ok", "s", "1", "", "Connected"),
        ("text", "t", "1", "", "Two consoles are running.\\nThe second line."),
        ("muted", "m", "1", "", "Last update a minute ago."),
        ("warn", "w", "1", "", "The emulator is slow to answer."),
        ("error", "e", "1", "", "Error 131: Orvik cannot reach its server."),
        ("button", "start", "1", "", "Start consoles"),
        ("button", "stop", "1", "", "Stop consoles"),
        ("gap", "g", "1", "", ""),
        ("head", "h2", "1", "", "Settings"),
        ("check", "alerts", "1", "1", "Alerts"),
        ("choice", "device", "1", "1", "Device", "Device 1|Device 2"),
        ("input", "name", "1", "", "Name of this computer"),
        ("muted", "official", "1", "", "Official build"),
    ],
}
SCALE = 2


def page_lines(items):
    lines = ["view\tOrvik"]
    lines += ["item\t" + "\t".join(item + ("",) * (6 - len(item))) for item in items]
    return ("\n".join(lines) + "\nend\n").encode("utf-8")


def png_size_and_colours(path):
    """Width, height and the number of distinct colours of an RGBA/RGB PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type = header[:4]
    channels = {2: 3, 6: 4}[colour_type]
    raw = zlib.decompress(idat)
    stride = width * channels + 1
    # Sample the filtered bytes of a few rows: a blank image has one value.
    samples = set()
    for row in range(0, height, max(1, height // 40)):
        samples.update(raw[row * stride + 1:(row + 1) * stride:channels * 7])
    return width, height, len(samples)


def main(render, folder):
    os.makedirs(folder, exist_ok=True)
    failures = []
    for name, items in PAGES.items():
        for dark in (False, True):
            out = os.path.join(folder, name + ("-dark" if dark else "") + ".png")
            if os.path.exists(out):
                os.remove(out)
            command = [render, "--scale", str(SCALE), "--output", out] + (["--dark"] if dark else [])
            result = subprocess.run(command, input=page_lines(items), capture_output=True, timeout=60)
            if result.returncode != 0 or not os.path.exists(out):
                failures.append("%s: orvik-render failed: %s" % (out, result.stderr.decode()))
                continue
            width, height, colours = png_size_and_colours(out)
            if width != 560 * SCALE:
                failures.append("%s: %d pixels wide, not %d" % (out, width, 560 * SCALE))
            if height < 120 * SCALE:
                failures.append("%s: only %d pixels high" % (out, height))
            if colours < 3:
                failures.append("%s: blank" % out)
            print("%s: %dx%d" % (out, width, height))
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
