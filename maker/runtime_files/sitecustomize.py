"""The runtime's own start-up settings, which site runs at every start.

- Libraries live in lib/pythonX.Y/site-packages, where CPython keeps them.
  An interpreter packed from a distributor's build may have that
  distributor's site module frozen into it, which looks only in the
  distributor's own folders (dist-packages); then this names the runtime's
  folder the way CPython's own site module does.
- OpenSSL looks for its provider modules (the legacy algorithms) in the
  folder it was built with, outside the runtime; the runtime carries them in
  lib/ossl-modules, named here unless the user named another.
"""

import os
import site
import sys


def getsitepackages(prefixes=None):
    """The runtime's site-packages folders, as CPython's site module
    gives them."""
    folders = []
    seen = set()
    for prefix in prefixes or site.PREFIXES:
        if not prefix or prefix in seen:
            continue
        seen.add(prefix)
        libdirs = [sys.platlibdir]
        if sys.platlibdir != "lib":
            libdirs.append("lib")
        for libdir in libdirs:
            folders.append(os.path.join(
                prefix, libdir, "python%d.%d" % sys.version_info[:2],
                "site-packages"))
    return folders


if getsitepackages()[0] not in site.getsitepackages():
    site.getsitepackages = getsitepackages
    for _folder in getsitepackages():
        if os.path.isdir(_folder):
            site.addsitedir(_folder)

_MODULES = os.path.join(sys.prefix, "lib", "ossl-modules")
if os.path.isdir(_MODULES):
    os.environ.setdefault("OPENSSL_MODULES", _MODULES)
