"""The host's packages as a signed apt repository inside a published site.

A user adds the repository once (its keyring and a sources entry) and gets
every later host with the rest of the system.  ``publish_packages`` puts
Debian packages into SITE/apt, beside the site's releases (publishing a
release switches and removes release folders; the repository stays):

    SITE/apt/orvik-archive-keyring.gpg           the public key, to download
    SITE/apt/pool/main/NAME_VERSION_ARCH.deb     every package published
    SITE/apt/dists/stable/InRelease              Release, clear-signed
    SITE/apt/dists/stable/Release, Release.gpg   the same, signature apart
    SITE/apt/dists/stable/main/binary-ARCH/Packages, Packages.gz

The indices are made by Debian's apt-ftparchive and signed with the
maker's archive key, an OpenPGP key in its own GnuPG home folder among the
maker's keys (owner-only, never inside the served tree), made by
``make_archive_key`` the first time it is needed.  A package of a name and
version already in the pool must be the same bytes: a version once
published is never changed under the users who installed it.  The indices
are written before the signed Release that names them, and InRelease last.
"""

import contextlib
import filecmp
import gzip
import os
import re
import shutil
import subprocess
import tempfile

from . import index

__all__ = ["APT", "SUITE", "COMPONENT", "KEYRING", "ARCHIVE_HOME", "make_archive_key", "publish_packages",
           "sources_entry"]

APT = "apt"                         # the repository's folder in the site
SUITE = "stable"
COMPONENT = "main"
KEYRING = "orvik-archive-keyring.gpg"
ARCHIVE_HOME = "archive-gnupg"      # the archive key's GnuPG home, among the maker's keys
ARCHIVE_UID = "Orvik archive signing key <maker@orvik.test>"
_APT_LOCK = ".apt.lock"
_FIELD = re.compile(r"^[a-z0-9][a-z0-9.+~:-]*$")
_WAIT = 120


def make_archive_key(keys, uid=ARCHIVE_UID):
    """The GnuPG home of the archive key in the folder *keys*, with the key
    made when there is none yet (Ed25519, signing only, no expiry, no
    passphrase: the folder is owner-only)."""
    home = os.path.join(keys, ARCHIVE_HOME)
    os.makedirs(keys, mode=0o700, exist_ok=True)
    os.makedirs(home, mode=0o700, exist_ok=True)
    os.chmod(home, 0o700)
    with _agent(home):
        if not _fingerprint(home):
            _gpg(home, "--quick-generate-key", uid, "ed25519", "sign", "never")
    return home


def publish_packages(debs, site, keys):
    """Put the Debian packages *debs* into the repository of *site*, signed
    with the archive key in *keys* (made when missing).  Returns
    {"added": names new to the pool, "packages": every package listed}."""
    site = os.path.abspath(site)
    facts = [_package(deb) for deb in debs]
    if not facts:
        raise ValueError("give at least one package")
    home = make_archive_key(keys)
    apt = os.path.join(site, APT)
    pool = os.path.join(apt, "pool", COMPONENT)
    os.makedirs(pool, mode=0o755, exist_ok=True)
    for folder in (site, apt, os.path.join(apt, "pool"), pool):
        os.chmod(folder, 0o755)
    with index.locked(site, _APT_LOCK), _agent(home):
        added = []
        for deb, fields in zip(debs, facts):
            name = "%s_%s_%s.deb" % (fields["Package"], fields["Version"].replace(":", "%3a"),
                                     fields["Architecture"])
            if _place(deb, os.path.join(pool, name)):
                added.append(name)
        listed = _write_indices(apt, home)
        _write_public_key(apt, home)
    return {"added": added, "packages": listed}


def sources_entry(url, keyring="/etc/apt/keyrings/orvik.gpg"):
    """The deb822 sources entry that adds the repository at *url* (the
    site's address followed by /apt), trusting only *keyring* for it."""
    return ("Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n"
            % (url, SUITE, COMPONENT, keyring))


def _package(deb):
    # The package's name, version and architecture, each checked: they
    # name its file in the pool.
    done = subprocess.run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture"],
                          capture_output=True, text=True, timeout=_WAIT)
    if done.returncode != 0:
        raise ValueError("%s is not a Debian package: %s" % (deb, done.stderr.strip()))
    fields = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
    for field in ("Package", "Version", "Architecture"):
        value = fields.get(field, "")
        if not _FIELD.match(value) or ".." in value:
            raise ValueError("%s: its %s field %r cannot name a file" % (deb, field, value))
    return fields


def _place(deb, target):
    # Copies the package into the pool unless the same bytes are there;
    # other bytes under the same name are refused.
    if os.path.exists(target):
        if filecmp.cmp(deb, target, shallow=False):
            return False
        raise ValueError("%s is already published with other bytes: a published version never changes; "
                         "build with a higher ORVIK_BUILD_NUMBER" % os.path.basename(target))
    partial = target + ".partial"
    shutil.copyfile(deb, partial)
    os.chmod(partial, 0o644)
    os.replace(partial, target)
    return True


def _write_indices(apt, home):
    dists = os.path.join(apt, "dists", SUITE)
    packages = _run(["apt-ftparchive", "packages", "pool/%s" % COMPONENT], apt)
    by_arch = {}
    for stanza in filter(None, packages.split("\n\n")):
        arch = re.search(r"^Architecture: (\S+)$", stanza, re.M).group(1)
        by_arch.setdefault(arch, []).append(stanza.strip() + "\n")
    # Packages for every architecture also go into each one's list.
    arches = sorted(a for a in by_arch if a != "all") or ["all"]
    for arch in arches:
        text = "\n".join(by_arch.get(arch, []) + (by_arch.get("all", []) if arch != "all" else []))
        folder = os.path.join(dists, COMPONENT, "binary-" + arch)
        os.makedirs(folder, mode=0o755, exist_ok=True)
        _write(os.path.join(folder, "Packages"), text.encode())
        _write(os.path.join(folder, "Packages.gz"), gzip.compress(text.encode(), 9, mtime=0))
    options = []
    for field, value in (("Origin", "Orvik"), ("Label", "Orvik"), ("Suite", SUITE), ("Codename", SUITE),
                         ("Architectures", " ".join(arches)), ("Components", COMPONENT),
                         ("Description", "Orvik, the maker's desktop host")):
        options += ["-o", "APT::FTPArchive::Release::%s=%s" % (field, value)]
    with tempfile.TemporaryDirectory() as work:
        # The Release lists the component's indices alone: made from a copy,
        # it cannot list the Release files standing beside them.
        shutil.copytree(os.path.join(dists, COMPONENT), os.path.join(work, "tree", COMPONENT))
        release = _run(["apt-ftparchive"] + options + ["release", "."], os.path.join(work, "tree"))
        unsigned = os.path.join(work, "Release")
        with open(unsigned, "w") as f:
            f.write(release)
        _gpg(home, "--armor", "--detach-sign", "--output", os.path.join(work, "Release.gpg"), unsigned)
        _gpg(home, "--clearsign", "--output", os.path.join(work, "InRelease"), unsigned)
        for name in ("Release", "Release.gpg", "InRelease"):
            with open(os.path.join(work, name), "rb") as f:
                _write(os.path.join(dists, name), f.read())
    return sorted(re.findall(r"^Filename: pool/%s/(\S+)$" % COMPONENT, packages, re.M))


def _write_public_key(apt, home):
    done = subprocess.run(["gpg", "--homedir", home, "--batch", "--export"], capture_output=True, timeout=_WAIT)
    if done.returncode != 0 or not done.stdout:
        raise RuntimeError("gpg exported no archive key: %s" % done.stderr.decode(errors="replace"))
    _write(os.path.join(apt, KEYRING), done.stdout)


def _write(path, data):
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(data)
    os.chmod(partial, 0o644)
    os.replace(partial, path)


def _run(argv, cwd):
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=_WAIT)
    if done.returncode != 0:
        raise RuntimeError("%s failed: %s" % (argv[0], done.stderr.strip()))
    return done.stdout


def _fingerprint(home):
    done = subprocess.run(["gpg", "--homedir", home, "--batch", "--with-colons", "--list-secret-keys"],
                          capture_output=True, text=True, timeout=_WAIT)
    return next((line.split(":")[9] for line in done.stdout.splitlines() if line.startswith("fpr:")), None)


def _gpg(home, *arguments):
    done = subprocess.run(["gpg", "--homedir", home, "--batch", "--yes", "--pinentry-mode", "loopback",
                           "--passphrase", ""] + list(arguments), capture_output=True, timeout=_WAIT)
    if done.returncode != 0:
        raise RuntimeError("gpg %s failed: %s" % (arguments[0], done.stderr.decode(errors="replace").strip()))


@contextlib.contextmanager
def _agent(home):
    # gpg starts an agent for the home folder on its first secret-key
    # operation; it is stopped again rather than left running.
    try:
        yield
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True, timeout=_WAIT)
