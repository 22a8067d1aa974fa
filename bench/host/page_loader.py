"""A stand-in loader that streams prepared pages to the host as fast as it can.

Started by the benchmark's runtime bin/python3 as ``page_loader.py READY
NAME=FILE... -I -c BOOT``. It reads the boot stream as the real loader does,
writes the file READY (one page) and then answers each event line "click",
NAME by writing that FILE in one go. After each such write it adds a line to
the file ``written`` in its working folder (the install folder): everything
it wrote is then in the pipe. It ends at the end of its input.
"""

import sys

# The host's own arguments (-I -c BOOT) follow ours.
ARGS = sys.argv[1:sys.argv.index("-I")] if "-I" in sys.argv else sys.argv[1:]
READY = ARGS[0]
FILES = dict(arg.split("=", 1) for arg in ARGS[1:])

stdin = sys.stdin.buffer
for _ in range(2):
    stdin.read(int(stdin.readline()))


def write(path):
    with open(path, "rb") as f:
        data = f.read()
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


write(READY)
for line in stdin:
    fields = line.rstrip(b"\n").decode("utf-8", "replace").split("\t")
    if len(fields) == 2 and fields[0] == "click" and fields[1] in FILES:
        write(FILES[fields[1]])
        with open("written", "a") as f:
            f.write(fields[1] + "\n")
