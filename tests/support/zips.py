"""Writes the ZIP archives the extraction tests unpack: zips.py OUT.

OUT/good.zip holds a folder, an executable, a plain file and a link that
stays inside.  The others must each be refused:

    absolute.zip   a member named by an absolute path under OUT
    dotdot.zip     a member "../escaped"
    linkout.zip    a link pointing out of the destination, then a member
                   written through it
    linkchain.zip  a link to ".." inside a folder, then a link climbing
                   out through it
    through.zip    a link that stays inside, then a member written through it
    device.zip     a character device
    damaged.zip    good.zip with its first member's data altered

OUT/open.zip is good.zip's tree with every member writable by all (0777
folders and programs, 0666 files): the extraction must not keep that.
"""

import os
import stat
import sys
import zipfile


def _zip(path, members):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = mode << 16
            if stat.S_ISDIR(mode):
                info.external_attr |= 0x10
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)


def main(out):
    os.makedirs(out, exist_ok=True)
    reg, lnk, dirm = stat.S_IFREG, stat.S_IFLNK, stat.S_IFDIR
    good = [
        ("bin/", b"", dirm | 0o755),
        ("bin/tool", b"#!/bin/sh\necho tool\n", reg | 0o755),
        ("lib/data.txt", b"plain data\n" * 100, reg | 0o644),
        ("lib/tool", b"../bin/tool", lnk | 0o777),
    ]
    _zip(os.path.join(out, "good.zip"), good)
    _zip(os.path.join(out, "open.zip"), [
        ("bin/", b"", dirm | 0o777),
        ("bin/tool", b"#!/bin/sh\necho tool\n", reg | 0o777),
        ("lib/data.txt", b"plain data\n", reg | 0o666)])
    _zip(os.path.join(out, "absolute.zip"),
         [(os.path.join(os.path.abspath(out), "escaped"), b"x", reg | 0o644)])
    _zip(os.path.join(out, "dotdot.zip"), [("../escaped", b"x", reg | 0o644)])
    _zip(os.path.join(out, "linkout.zip"), [
        ("l", b"../escaped-dir", lnk | 0o777),
        ("l/x", b"x", reg | 0o644)])
    _zip(os.path.join(out, "linkchain.zip"), [
        ("a/up", b"..", lnk | 0o777),
        ("z", b"a/up/../escaped", lnk | 0o777)])
    _zip(os.path.join(out, "through.zip"), [
        ("sub/", b"", dirm | 0o755),
        ("in", b"sub", lnk | 0o777),
        ("in/x", b"x", reg | 0o644)])
    _zip(os.path.join(out, "device.zip"), [("dev", b"", stat.S_IFCHR | 0o644)])
    with open(os.path.join(out, "good.zip"), "rb") as f:
        data = bytearray(f.read())
    # The local header is 30 bytes plus the name; the bytes after it are
    # the first file's compressed data.
    first = data.index(b"bin/tool") + len(b"bin/tool")
    for i in range(first + 4, first + 12):
        data[i] ^= 0xFF
    with open(os.path.join(out, "damaged.zip"), "wb") as f:
        f.write(bytes(data))


if __name__ == "__main__":
    main(sys.argv[1])
