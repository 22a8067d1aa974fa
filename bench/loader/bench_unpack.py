"""Unpack: the loader's unpack() of a 20 MB gzip core archive (generated
modules and incompressible files) against the standard tar reader
taking the same archive's members into memory in a plain loop.

Each unpacking runs once in a fresh child, as a console unpacks once,
so that neither side finds memory the other has just freed; the sides
alternate.
"""

import os
import sys
import tempfile

import loader_runs as runs

SIZE = 20 * 1000 * 1000     # bytes of the compressed archive, roughly
ROUNDS = 9

CHILD = r"""
import gc, io, json, sys, tarfile, time
side, archive = sys.argv[1:3]
""" + "%s" + r"""
with open(archive, "rb") as f:
    data = f.read()

def plain():
    files = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as tar:
        for member in tar:
            if member.isreg():
                files[member.name] = tar.extractfile(member).read()
    return files

def ours():
    L.unpack(data)
    return L.FILES

gc.collect()
began = time.perf_counter()
files = ours() if side == "ours" else plain()
took = time.perf_counter() - began
print(json.dumps({"took": took, "count": len(files),
                  "size": sum(map(len, files.values()))}))
"""


def main():
    # About 8 MB of the archive is generated source (it packs some five
    # times smaller), the rest incompressible.
    members = runs.mixed_core(5, 15 * 1000 * 1000, 1500)
    data = runs.tar(members)
    print("archive: %d members, %.1f MB packed, %.1f MB unpacked" % (
        len(members), len(data) / 1e6,
        sum(map(len, members.values())) / 1e6))
    script = CHILD % runs.loader_import_lines(runs.loader_path())
    with tempfile.TemporaryDirectory(prefix="orvik-bench-") as tmp:
        path = os.path.join(tmp, "core.tar.gz")
        with open(path, "wb") as f:
            f.write(data)
        took = {"ours": [], "plain": []}
        for _ in range(ROUNDS):
            for side in ("ours", "plain"):
                got = runs.child(script, side, path)
                if got["count"] != len(members):
                    raise RuntimeError("%s: %d of %d members" % (
                        side, got["count"], len(members)))
                took[side].append(got["took"])
    ours, anchor = min(took["ours"]), min(took["plain"])
    print("unpack %.0f ms, plain tar loop %.0f ms (best of %d; medians %.0f, "
          "%.0f)" % (ours * 1e3, anchor * 1e3, ROUNDS,
                     runs.median(took["ours"]) * 1e3,
                     runs.median(took["plain"]) * 1e3))
    runs.result("unpack 20 MB", ours, anchor, "s", "<= 1.2")
    return 0


if __name__ == "__main__":
    sys.exit(main())
