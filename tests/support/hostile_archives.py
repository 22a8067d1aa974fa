"""Writes the hostile ZIP corpus the extraction tests run through the
extractor and the installer: hostile_archives.py OUT.

OUT first gets the archives of zips.py, then one archive per case below.
Absolute names and absolute link targets point into OUT/outside, which
the tests watch.  A test unpacks into a folder a few levels down (its
parents being empty folders of the test's own), so that "../" at every
depth here has somewhere to land that can be checked.

    abs, abs-dir       a file, and a folder, named by an absolute path
    up1, up2           "../x", "../../x"
    a-up2, ab-up3      "a/../../x", "a/b/../../../x"
    abc-up4            "a/b/c/../../../../x"
    dot-up             "./../x"
    up-inside          "a/../x": lands inside, still climbs
    up-dir             a folder "../d/"
    bs-up, bs-a-up2    "..\\x", "a\\..\\..\\x" (made on Unix)
    bs-up-fat          "..\\x" in an archive made on FAT (as Windows tools do)
    drive-slash, drive-bs, drive-rel
                       "C:/x", "C:\\x", "c:x"
    link-abs, link-rel a link to OUT/outside, and to "../../outside-rel",
                       each followed by a member written through it
    link-abs-alone     a link to "/" and nothing through it
    link-deep          "a/b/l" -> "../../../x"
    dup-file           one name twice, "one" then "two"
    dup-dir-file       a folder, then a file of the same name
    dup-file-dir       a file, then a folder of the same name
    dup-file-child     a file "d", then "d/x"
    dup-file-link      a file "f", then a link "f" -> "g" (inside)
    dup-file-linkout   a file "f", then a link "f" -> "../f"
    dup-link-file      a link "l" -> "sub", then a file "l"
    dup-link-dir       a link "l" -> "sub", then a folder "l/"
    blk, fifo, sock    a block device, a pipe, a socket
    setid              an executable with the set-user, set-group and
                       sticky bits
    bomb               one member whose headers say 1024 bytes and whose
                       data inflate to 64 MiB of zeros (64 KiB packed)
    size-large         headers say one byte more than the data holds
    crc                a file whose CRC (in both headers) is wrong
    whole              a sound archive: folders, files, a link inside
    cut00 ... cut90    whole.zip cut to 0%, 10%, ... 90% of its length

ZIP has no way to say "hard link": its members are files, folders and,
through the Unix mode bits, links and special files.  zips.py's archives
and these carry none.
"""

import os
import warnings
import stat
import struct
import sys
import zipfile
import zlib

import zips  # beside this script

REG, LNK, DIR = stat.S_IFREG | 0o644, stat.S_IFLNK | 0o777, stat.S_IFDIR | 0o755
BOMB = 64 << 20
CLAIMED = 1024


def _zip(path, members, system=3):
    """*members*: (name, data, mode); *system* is the "made by" system
    (3 Unix, 0 FAT, where the mode bits are not used)."""
    with zipfile.ZipFile(path, "w") as zf, warnings.catch_warnings():
        warnings.simplefilter("ignore")     # duplicate names are meant
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = system
            info.external_attr = (mode << 16) if system == 3 else 0
            if stat.S_ISDIR(mode):
                info.external_attr |= 0x10
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)


def _patch(path, local_offset, central_offset, value):
    """Overwrite one 4-byte field of the first member in both its local and
    its central header."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        for signature, offset in ((b"PK\x03\x04", local_offset),
                                  (b"PK\x01\x02", central_offset)):
            at = data.index(signature) + offset
            data[at:at + 4] = struct.pack("<I", value)
        f.seek(0)
        f.write(data)


def _bomb(path):
    # Packed directly: 64 MiB of zeros never has to exist at once.
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = bytes(1 << 20)
    packed = b"".join(packer.compress(block) for _ in range(BOMB >> 20))
    packed += packer.flush()
    crc = 0
    for _ in range(BOMB >> 20):
        crc = zlib.crc32(block, crc)
    name = b"bomb"
    local = struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 20, 0, 8, 0, 0x21,
                        crc, len(packed), CLAIMED, len(name), 0)
    central = struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", 0x314, 20, 0,
                          8, 0, 0x21, crc, len(packed), CLAIMED, len(name),
                          0, 0, 0, 0, REG << 16, 0)
    directory = len(local) + len(name) + len(packed)
    end = struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, 1, 1,
                      len(central) + len(name), directory, 0)
    with open(path, "wb") as f:
        f.write(local + name + packed + central + name + end)


def main(out):
    zips.main(out)
    outside = os.path.join(os.path.abspath(out), "outside")
    os.makedirs(outside, exist_ok=True)
    x = (b"x", REG)
    cases = {
        "abs": [(outside + "/abs-escaped", *x)],
        "abs-dir": [(outside + "/abs-dir/", b"", DIR)],
        "up1": [("../x", *x)],
        "up2": [("../../x", *x)],
        "a-up2": [("a/../../x", *x)],
        "ab-up3": [("a/b/../../../x", *x)],
        "abc-up4": [("a/b/c/../../../../x", *x)],
        "dot-up": [("./../x", *x)],
        "up-inside": [("a/../x", *x)],
        "up-dir": [("../d/", b"", DIR)],
        "bs-up": [("..\\x", *x)],
        "bs-a-up2": [("a\\..\\..\\x", *x)],
        "drive-slash": [("C:/x", *x)],
        "drive-bs": [("C:\\x", *x)],
        "drive-rel": [("c:x", *x)],
        "link-abs": [("l", outside.encode(), LNK), ("l/x", *x)],
        "link-rel": [("l", b"../../outside-rel", LNK), ("l/x", *x)],
        "link-abs-alone": [("l", b"/", LNK)],
        "link-deep": [("a/b/l", b"../../../x", LNK)],
        "dup-file": [("f", b"one", REG), ("f", b"two", REG)],
        "dup-dir-file": [("d/", b"", DIR), ("d", *x)],
        "dup-file-dir": [("d", *x), ("d/", b"", DIR)],
        "dup-file-child": [("d", *x), ("d/x", *x)],
        "dup-file-link": [("g", b"g", REG), ("f", b"f", REG),
                          ("f", b"g", LNK)],
        "dup-file-linkout": [("f", b"f", REG), ("f", b"../f", LNK)],
        "dup-link-file": [("sub/", b"", DIR), ("l", b"sub", LNK),
                          ("l", *x)],
        "dup-link-dir": [("sub/", b"", DIR), ("l", b"sub", LNK),
                         ("l/", b"", DIR)],
        "blk": [("blk", b"", stat.S_IFBLK | 0o644)],
        "fifo": [("fifo", b"", stat.S_IFIFO | 0o644)],
        "sock": [("sock", b"", stat.S_IFSOCK | 0o644)],
        "setid": [("tool", b"#!/bin/sh\n",
                   stat.S_IFREG | stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX
                   | 0o755)],
        "size-large": [("f", b"abc" * 100, REG)],
        "crc": [("f", b"abc" * 100, REG)],
        "whole": [("pkg/", b"", DIR),
                  ("pkg/__init__.py", b"VALUE = 1\n" * 200, REG),
                  ("pkg/data.bin", bytes(range(256)) * 16, REG),
                  ("bin/run", b"#!/bin/sh\nexit 0\n", stat.S_IFREG | 0o755),
                  ("bin/pkg", b"../pkg", LNK),
                  ("README", b"text " * 300, REG)],
    }
    for name, members in cases.items():
        _zip(os.path.join(out, name + ".zip"), members)
    _zip(os.path.join(out, "bs-up-fat.zip"), [("..\\x", b"x", 0)], system=0)
    _patch(os.path.join(out, "size-large.zip"), 22, 24, 301)
    _patch(os.path.join(out, "crc.zip"), 14, 16,
           zlib.crc32(b"abc" * 100) ^ 1)
    _bomb(os.path.join(out, "bomb.zip"))
    with open(os.path.join(out, "whole.zip"), "rb") as f:
        whole = f.read()
    for tenth in range(10):
        with open(os.path.join(out, "cut%d0.zip" % tenth), "wb") as f:
            f.write(whole[:len(whole) * tenth // 10])


if __name__ == "__main__":
    main(sys.argv[1])
