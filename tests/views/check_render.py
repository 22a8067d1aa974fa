"""Renders the host's own setup page (orvik-render --setup, in the states a
user meets) and a loader page with every item type, in light and dark, and
checks each picture as a person would see it: 560 points wide at the scale
asked for, as high as its content, on the window's background, with every
control orvik-render places inside the picture and the cards' content
covering a real share of it; dark pictures dark and light ones light.

usage: check_render.py ORVIK_RENDER OUTPUT_FOLDER
"""

import os
import subprocess
import sys

from PIL import Image, ImageChops

SCALE = 2
EVERY_TYPE = [
    ("button", "tab:home", "0", "", "Home"),
    ("button", "tab:consoles", "1", "", "Consoles"),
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
]
# name -> (orvik-render arguments, page lines, the controls that must be placed)
PAGES = {
    "setup-fresh": (["--setup", "none"], None, ["install_python", "recheck", "continue"]),
    "setup-ready": (["--setup", "python,libs,mumu"], None, ["continue"]),
    "setup-busy": (["--setup", "busy", "--status", "Downloading Python... 12.3 of 29.8 MB",
                    "--error", "Error 133"], None, ["continue"]),
    "every-type": ([], EVERY_TYPE, ["tab:home", "tab:consoles", "start", "stop", "alerts", "device", "name"]),
}
# A card's content (text, controls, fills) must cover at least this share
# of the picture; a page drawn empty covers the header alone.
CONTENT_SHARE = 0.3


def page_lines(items):
    lines = ["view\tOrvik"]
    lines += ["item\t" + "\t".join(item + ("",) * (6 - len(item))) for item in items]
    return ("\n".join(lines) + "\nend\n").encode("utf-8")


def content_share(image):
    """The share of pixels that are not the window's background (the corner)."""
    rgb = image.convert("RGB")
    background = Image.new("RGB", rgb.size, rgb.getpixel((1, 1)))
    differing = ImageChops.difference(rgb, background).convert("L").point(lambda v: 255 if v > 6 else 0)
    return differing.histogram()[255] / float(rgb.size[0] * rgb.size[1])


def luminance(colour):
    return 0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2]


def check(render, folder, name, arguments, lines, controls, dark):
    out = os.path.join(folder, name + ("-dark" if dark else "") + ".png")
    if os.path.exists(out):
        os.remove(out)
    command = [render, "--scale", str(SCALE), "--geometry", "--output", out] + (["--dark"] if dark else [])
    result = subprocess.run(command + arguments, input=lines or b"", capture_output=True, timeout=60)
    if result.returncode != 0 or not os.path.exists(out):
        return ["%s: orvik-render failed: %s" % (out, result.stderr.decode(errors="replace"))]
    failures = []
    image = Image.open(out)
    width, height = image.size
    if width != 560 * SCALE:
        failures.append("%s: %d pixels wide, not %d" % (out, width, 560 * SCALE))
    places = {}
    for line in result.stdout.decode().splitlines():
        ident, x, y, w, h = line.rsplit(" ", 4)
        places[ident] = (int(x), int(y), int(w), int(h))
    for ident in controls:
        if ident not in places:
            failures.append("%s: %s is not drawn" % (out, ident))
            continue
        x, y, w, h = places[ident]
        if w <= 0 or h <= 0 or x < 0 or y < 0 or (x + w) * SCALE > width or (y + h) * SCALE > height:
            failures.append("%s: %s lies outside the picture at %s" % (out, ident, places[ident]))
    if places and max(y + h for x, y, w, h in places.values()) * SCALE > height - 20 * SCALE:
        failures.append("%s: the page is cut: content reaches its bottom padding" % out)
    share = content_share(image)
    if share < CONTENT_SHARE:
        failures.append("%s: only %.1f%% of the picture is content" % (out, share * 100))
    corner = luminance(image.convert("RGB").getpixel((1, 1)))
    if (corner > 100) if dark else (corner < 150):
        failures.append("%s: background luminance %.0f in %s appearance" % (out, corner, "dark" if dark else "light"))
    print("%s: %dx%d, %.0f%% content, %d controls placed" % (out, width, height, share * 100, len(places)))
    return failures


def main(render, folder):
    os.makedirs(folder, exist_ok=True)
    failures = []
    for name, (arguments, items, controls) in PAGES.items():
        for dark in (False, True):
            failures += check(render, folder, name, arguments, items and page_lines(items), controls, dark)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
