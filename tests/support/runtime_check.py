"""Run by a packed runtime's interpreter: proves that it stands on its own.

Imports every standard module that has a compiled part in the runtime's
lib-dynload, uses the libraries (numpy multiplies two 800×800 matrices
through its BLAS, cryptography verifies an Ed25519 signature and opens an
AES-GCM box, zstandard and orjson round-trip; not with
--without-libraries) and checks that every folder the
interpreter takes its modules from lies inside the runtime.  Prints one
JSON object; exits 1 with the first failure on standard error.
"""

import importlib
import json
import os
import site
import sys
import sysconfig


def inside(path):
    prefix = os.path.realpath(sys.prefix)
    real = os.path.realpath(path)
    return real == prefix or real.startswith(prefix + os.sep)


def compiled_modules():
    folder = os.path.join(sys.prefix, "lib", "python%d.%d" % sys.version_info[:2], "lib-dynload")
    return sorted({name.split(".")[0] for name in os.listdir(folder) if name.endswith(".so")})


def main():
    imported = []
    for name in compiled_modules():
        if name == "_curses_panel":
            importlib.import_module("_curses")  # it needs the curses module's C interface first
        importlib.import_module(name)
        imported.append(name)

    numpy = None
    if "--without-libraries" not in sys.argv:
        import numpy
        assert float(numpy.linalg.inv(numpy.diag([2.0, 4.0])).sum()) == 0.75
        ones = numpy.ones((800, 800))
        assert float((ones @ ones)[799, 799]) == 800.0
        import zstandard
        packed = zstandard.ZstdCompressor().compress(b"orvik" * 100)
        assert zstandard.ZstdDecompressor().decompress(packed) == b"orvik" * 100
        import orjson
        assert orjson.loads(orjson.dumps({"a": [1, 2.5, None]})) == {"a": [1, 2.5, None]}
        from cryptography.hazmat.primitives.asymmetric import ed25519
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        key = ed25519.Ed25519PrivateKey.generate()
        key.public_key().verify(key.sign(b"signed"), b"signed")
        box = AESGCM(AESGCM.generate_key(bit_length=128))
        assert box.decrypt(b"n" * 12, box.encrypt(b"n" * 12, b"sealed", b""), b"") == b"sealed"
    import hashlib
    import ssl
    assert hashlib.sha256(b"").hexdigest().startswith("e3b0c442")
    ssl.create_default_context()

    paths = {
        "prefix": sys.prefix,
        "base_prefix": sys.base_prefix,
        "exec_prefix": sys.exec_prefix,
        "site": site.getsitepackages(),
        "purelib": sysconfig.get_paths()["purelib"],
        "paths": sorted(sysconfig.get_paths().values()),
        "sys.path": [p for p in sys.path if p],
        "modules": sorted({m.__file__ for name, m in list(sys.modules.items())
                           if name != "__main__" and getattr(m, "__file__", None)}),
    }
    outside = [p for key in ("paths", "sys.path", "modules", "site") for p in paths[key] if not inside(p)]
    outside += [paths[k] for k in ("prefix", "base_prefix", "exec_prefix", "purelib") if not inside(paths[k])]
    assert not outside, "outside the runtime: %s" % outside
    assert paths["purelib"] in paths["site"], paths
    assert paths["purelib"] in sys.path, sys.path
    print(json.dumps({"imported": imported, "numpy": numpy and numpy.__file__,
                      "version": list(sys.version_info[:3]), **paths}))


if __name__ == "__main__":
    try:
        main()
    except BaseException as e:
        print("%s: %s" % (type(e).__name__, e), file=sys.stderr)
        sys.exit(1)
