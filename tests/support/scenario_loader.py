"""A stand-in loader that plays one scenario against the host.

Started by a test runtime's bin/python3 as ``scenario_loader.py MODE -I -c
BOOT``. It reads the boot stream as the real loader does, keeps what it saw
under ``scenario/`` in its working folder (the install folder), and speaks
the window protocol:

echo     a page with two inputs and a button; every event line is logged,
         a click answers with a page that names it; ends on end of input
restart  the first start exits 75 after its page, later ones wait
exit0    shows a page and exits 0
ignore   shows a page and ignores the end of its input
vanish   exits at once without reading anything
sink     shows nothing and logs every event line; ends on end of input
spin     exits 75 after its page on each of its first five starts; the sixth
         writes 10 MB to standard error, shows "done" and ends on end of input
settle   exits 75 after its page on starts 1-4 and 6-9, and after 5.5 s on
         start 5; the tenth shows "done" and ends on end of input
fds      lists its open descriptors (/proc/self/fd) into scenario/fds, shows
         a page and ends on end of input
closein  closes its standard input, shows a page, and exits 0 two seconds later
flood    writes 200 MB without a line feed, then a line feed and a page;
         ends on end of input
flood-*  shows a page with a button, then floods the page reader past one of
         its bounds (FLOODS below); logs its events, and a click answers
         with a page that names it; ends on end of input
steady   shows a new page every second for ten minutes, then "done";
         ends on end of input
live     a page of every kind whose one line changes every quarter second,
         for a minute at most; logs its events; at the end of its input it
         takes three seconds to end
unasked  shows a page, and a second one a second later without being asked;
         logs its events; ends on end of input
every    a page with an item of every kind; logs its events, and answers a
         flipped switch half a second later with the page that shows it
burst    a page with a button; its click answers with BURST pages 50 ms
         apart, each changing one error line ("1 failed" to "20 failed");
         ends on end of input
"""

import os
import signal
import sys
import time

MODE = sys.argv[1]
HERE = os.path.join(os.getcwd(), "scenario")
os.makedirs(HERE, exist_ok=True)


def log(name, text):
    with open(os.path.join(HERE, name), "a", encoding="utf-8") as f:
        f.write(text)


def on_terminate(signum, frame):
    log("terminated", "SIGTERM\n")
    os._exit(3)


def chunk(stream):
    return stream.read(int(stream.readline()))


def show(*items):
    lines = ["view\tOrvik"]
    lines += ["item\t" + "\t".join(fields) for fields in items]
    lines.append("end")
    sys.stdout.write("\n".join(lines) + "\n")
    sys.stdout.flush()


signal.signal(signal.SIGTERM, on_terminate)
if MODE == "vanish":
    sys.exit(0)

stdin = sys.stdin.buffer
source = chunk(stdin)
config = chunk(stdin)
log("starts", "start\n")
log("source", source.decode("utf-8", "replace"))
with open(os.path.join(HERE, "config.json"), "wb") as f:
    f.write(config)
starts = open(os.path.join(HERE, "starts")).read().count("start")

if MODE == "echo":
    show(("input", "a", "1", "", "First", ""), ("input", "b", "1", "", "Second", ""),
         ("button", "go", "1", "", "Go", ""))
    for line in stdin:
        log("events.log", line.decode("utf-8", "replace"))
        fields = line.rstrip(b"\n").decode("utf-8", "replace").split("\t")
        if fields[0] == "click":
            show(("text", "t", "1", "", "clicked " + fields[1], ""))
    sys.exit(0)

if MODE == "sink":
    for line in stdin:
        log("events.log", line.decode("utf-8", "replace"))
    sys.exit(0)

if MODE == "restart":
    show(("text", "t", "1", "", "start %d" % starts, ""))
    if starts == 1:
        sys.exit(75)
    stdin.read()
    sys.exit(0)

if MODE == "settle":
    if starts < 10:
        show(("text", "t", "1", "", "start %d" % starts, ""))
        if starts == 5:
            time.sleep(5.5)
        sys.exit(75)
    show(("text", "t", "1", "", "done", ""))
    stdin.read()
    sys.exit(0)

if MODE == "fds":
    # The listing's own descriptor is open while it is read and closed
    # after: only the ones still open count.
    fds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(name))
            fds.append(int(name))
        except OSError:
            pass
    fds.sort()
    log("fds", " ".join(map(str, fds)) + "\n")
    show(("text", "t", "1", "", "listed", ""))
    stdin.read()
    sys.exit(0)

if MODE == "spin":
    if starts <= 5:
        show(("text", "t", "1", "", "start %d" % starts, ""))
        sys.exit(75)
    for _ in range(160):
        sys.stderr.write("x" * 65535 + "\n")
    sys.stderr.flush()
    show(("text", "t", "1", "", "done", ""))
    stdin.read()
    sys.exit(0)

if MODE == "flood":
    out = sys.stdout.buffer
    megabyte = b"y" * (1 << 20)
    for _ in range(200):
        out.write(megabyte)
    out.write(b"\n")
    out.flush()
    show(("text", "t", "1", "", "after the flood", ""))
    stdin.read()
    sys.exit(0)

# Output past the page reader's bounds: what is written, and how often.
FLOODS = {
    "flood-items": (b"item\ttext\tt\t1\t\tx\n", 2000000),    # and no end
    "flood-options": (b"item\tchoice\tc\t1\t0\tMenu\t" + b"|" * (8 << 20)
                      + b"\n", 8),
    "flood-bytes": (b"view\tOrvik\n"
                    + b"item\ttext\tt\t1\t\t" + b"word " * 1000 + b"\n"
                    + b"item\ttext\tu\t1\t\t" + b"word " * 1000 + b"\n"
                    + b"end\n", 1000),
    "flood-menu": (b"view\tOrvik\nitem\tchoice\tc\t1\t0\tMenu\t"
                   + b"|".join(b"%d" % n for n in range(1000000))
                   + b"\nend\n", 1),
    "flood-menus": (b"view\tOrvik\nitem\tchoice\tc\t1\t0\tMenu\t"
                    + b"o|" * 2000 + b"o\nend\n", 1000),
    "flood-lines": (b"view\tOrvik\n"
                    + b"".join(b"item\ttext\tt%d\t1\t\tline %d\n" % (n, n)
                               for n in range(20000))
                    + b"end\n", 1),
}

if MODE in FLOODS:
    show(("text", "t", "1", "", "before the flood", ""),
         ("button", "go", "1", "", "Go", ""))
    lines, times = FLOODS[MODE]
    out = sys.stdout.buffer
    for _ in range(times):
        out.write(lines)
    out.flush()
    log("flooded", "flooded\n")
    for line in stdin:
        log("events.log", line.decode("utf-8", "replace"))
        fields = line.rstrip(b"\n").decode("utf-8", "replace").split("\t")
        if fields[0] == "click":
            show(("text", "t", "1", "", "clicked " + fields[1], ""))
    sys.exit(0)

if MODE == "steady":
    for second in range(600):
        show(("head", "h", "1", "", "Working", ""),
             ("text", "t", "1", "", "second %d" % second, ""))
        time.sleep(1)
    show(("text", "t", "1", "", "done", ""))
    stdin.read()
    sys.exit(0)

if MODE == "closein":
    os.close(0)
    show(("text", "t", "1", "", "deaf", ""))
    time.sleep(2)
    sys.exit(0)

if MODE == "exit0":
    show(("text", "t", "1", "", "start %d" % starts, ""))
    sys.exit(0)

if MODE == "ignore":
    show(("text", "t", "1", "", "ignoring", ""))
    stdin.read()
    log("eof", "eof\n")
    time.sleep(60)
    sys.exit(0)

if MODE == "live":
    import threading

    def live_page(n):
        show(("head", "h", "1", "", "Live", ""),
             ("text", "t", "1", "", "update %d" % n, ""),
             ("ok", "o", "1", "", "Ready", ""),
             ("button", "start", "1", "", "Start", ""),
             ("button", "stop", "0", "", "Stop", ""),
             ("check", "alerts", "1", "1", "Alerts", ""),
             ("choice", "device", "1", "0", "Device", "One|Two"),
             ("input", "name", "1", "", "Name", ""))

    ended = threading.Event()

    def read_events():
        for line in stdin:
            log("events.log", line.decode("utf-8", "replace"))
        ended.set()

    threading.Thread(target=read_events, daemon=True).start()
    for n in range(240):
        live_page(n)
        if ended.wait(0.25):
            break
    ended.wait(60)
    time.sleep(3)
    log("ended", "ended\n")
    sys.exit(0)

if MODE == "unasked":
    show(("text", "t", "1", "", "first", ""))
    time.sleep(1)
    show(("text", "t", "1", "", "second", ""))
    log("unasked", "second\n")
    for line in stdin:
        log("events.log", line.decode("utf-8", "replace"))
    sys.exit(0)

if MODE == "every":
    def every_page(alerts):
        show(("button", "tab:home", "0", "", "Home", ""),
             ("button", "tab:more", "1", "", "More", ""),
             ("head", "h", "1", "", "Status", ""),
             ("ok", "o", "1", "", "Ready", ""),
             ("text", "t", "1", "", "Plain words", ""),
             ("warn", "w", "1", "", "Check the cable", ""),
             ("error", "e", "1", "", "Nothing found", ""),
             ("head", "h2", "1", "", "Controls", ""),
             ("muted", "hint", "1", "", "Start when ready.", ""),
             ("button", "start", "1", "", "Start", ""),
             ("button", "stop", "0", "", "Stop", ""),
             ("check", "alerts", "1", alerts, "Alerts", ""),
             ("choice", "device", "1", "1", "Device", "One|Two"),
             ("input", "name", "1", "", "Your name", ""),
             ("muted", "official", "1", "", "Official build", ""))

    every_page("1")
    for line in stdin:
        log("events.log", line.decode("utf-8", "replace"))
        fields = line.rstrip(b"\n").decode("utf-8", "replace").split("\t")
        if fields[0] == "check":
            time.sleep(0.5)
            every_page(fields[2])
    sys.exit(0)

if MODE == "burst":
    BURST = 20
    head = ("head", "h", "1", "", "Consoles", "")
    show(head, ("button", "go", "1", "", "Start the burst", ""))
    for line in stdin:
        log("events.log", line.decode("utf-8", "replace"))
        if line.startswith(b"click\tgo"):
            for n in range(1, BURST + 1):
                show(head, ("error", "e", "1", "", "%d failed" % n, ""), ("button", "go", "0", "", "Start the burst", ""))
                time.sleep(0.05)
    sys.exit(0)

sys.exit(f"unknown scenario {MODE}")
