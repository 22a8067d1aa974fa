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
    SITE/apt/dists/stable/main/binary-ARCH/by-hash/SHA256/DIGEST   the same, by digest

The indices are made by Debian's apt-ftparchive and signed with the
maker's archive key, an OpenPGP key in its own GnuPG home folder among the
maker's keys (owner-only, never inside the served tree), made by
``make_archive_key`` the first time it is needed.  A package whose name
and architecture have a version already in the pool (equal as dpkg
compares versions) must be the same bytes: a version once published is
never changed under the users who installed it.  The indices are written
before the signed Release that names them, and InRelease last.

The Release says Acquire-By-Hash, so apt fetches each index by its digest,
as from Debian's own archive: a client that read an InRelease just before
the next one was written still finds the very indices it names, never a
newer file under the old name.  The by-hash copies of the last
``KEPT_PUBLICATIONS`` publications stay (the record names them); older
ones are removed once the new InRelease is in place.

The site may belong to another user than the one who runs this (root,
say), who could plant anything in it.  So the site and every folder of
the repository must be this user's (as publish requires), each is opened
without following a link (maker.folders) and every file is written under
a new name created with O_EXCL | O_NOFOLLOW, then renamed into place.
Only packages the tool placed itself are signed (maker.aptrecord): a pool
file missing, extra or changed is refused, naming its path.
"""

import contextlib
import fcntl
import gzip
import hashlib
import os
import re
import subprocess
import tempfile

from . import aptrecord, folders
from .refusal import Refusal
from .site import user_name

__all__ = ["APT", "SUITE", "COMPONENT", "KEYRING", "ARCHIVE_HOME", "make_archive_key", "publish_packages",
           "sources_entry"]

APT = "apt"                         # the repository's folder in the site
SUITE = "stable"
COMPONENT = "main"
KEYRING = "orvik-archive-keyring.gpg"
ARCHIVE_HOME = "archive-gnupg"      # the archive key's GnuPG home, among the maker's keys
ARCHIVE_UID = "Orvik archive signing key <maker@orvik.test>"
KEPT_PUBLICATIONS = 3               # whose indices stay served by hash
_FIELD = re.compile(r"^[a-z0-9][a-z0-9.+~:-]*$")
_DIGEST = re.compile(r"^[0-9a-f]{64}$")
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
        raise Refusal("give at least one package")
    home = make_archive_key(keys)
    with contextlib.ExitStack() as opened:
        site_fd, st = folders.open_path(site, (os.geteuid(),), 0o755)
        opened.callback(os.close, site_fd)
        _own(site_fd, st, site)
        apt = os.path.join(site, APT)
        apt_fd = _made_below(site_fd, [APT], site)
        opened.callback(os.close, apt_fd)
        pool = os.path.join(apt, "pool", COMPONENT)
        pool_fd = _made_below(apt_fd, ["pool", COMPONENT], apt)
        opened.callback(os.close, pool_fd)
        fcntl.flock(apt_fd, fcntl.LOCK_EX)      # one run of the site at a time
        with _agent(home), tempfile.TemporaryDirectory() as work:
            keyring = os.path.join(work, KEYRING)
            with open(keyring, "wb") as f:
                f.write(_public_key(home))
            known = aptrecord.read(keys, site)
            published = aptrecord.publications(keys, site)
            if known is None:
                dists = _made_below(apt_fd, ["dists", SUITE], apt)
                opened.callback(os.close, dists)
                known = aptrecord.adopt(dists, keyring, "pool/%s/" % COMPONENT)
            aptrecord.check_pool(pool_fd, pool, known)
            added = []
            try:
                for deb, fields in zip(debs, facts):
                    name = "%s_%s_%s.deb" % (fields["Package"], fields["Version"].replace(":", "%3a"),
                                             fields["Architecture"])
                    if _place(deb, fields, name, pool_fd, known):
                        added.append(name)
            finally:
                # What was placed is recorded even when a later package
                # is refused: the next run finds it its own.
                aptrecord.write(keys, site, known, published)
            indices, signed, listed = _make_indices(apt, apt_fd, home, known)
            # Recorded before anything is written, so that a run cut short
            # still keeps what it may have put in place.
            publication = sorted("%s/%s/%s" % (COMPONENT, folder, hashlib.sha256(data).hexdigest())
                                 for folder, files in indices.items() for data in files.values())
            if publication not in published:
                published = (published + [publication])[-KEPT_PUBLICATIONS:]
            aptrecord.write(keys, site, known, published)
            _write_indices(apt, apt_fd, indices, signed, published)
            with open(keyring, "rb") as f:
                folders.make_below(apt_fd, KEYRING, f.read())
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
        raise Refusal("%s is not a Debian package: %s" % (deb, done.stderr.strip()))
    fields = dict(line.split(": ", 1) for line in done.stdout.splitlines() if ": " in line)
    for field in ("Package", "Version", "Architecture"):
        value = fields.get(field, "")
        if not _FIELD.match(value) or ".." in value:
            raise Refusal("%s: its %s field %r cannot name a file" % (deb, field, value))
    return fields


def _place(deb, fields, name, pool_fd, known):
    # Copies the package into the pool, and into the record *known*,
    # unless the same bytes are there; a package whose name and
    # architecture have a version dpkg holds equal to one in the pool
    # ("0.1.0+7" and "0:0.1.0+07") must be those bytes.
    with open(deb, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    for other, held in sorted(known.items()):
        if (held.get("Package"), held.get("Architecture")) == (fields["Package"], fields["Architecture"]) \
                and _equal_versions(held.get("Version", ""), fields["Version"]):
            if held["sha256"] == digest:
                return False
            raise Refusal("%s is already published with other bytes%s: a published version never changes; "
                          "build with a higher ORVIK_BUILD_NUMBER"
                          % (name, "" if other == name else " (as %s)" % other))
    folders.make_below(pool_fd, name, data)
    known[name] = {"sha256": digest, "Package": fields["Package"], "Version": fields["Version"],
                   "Architecture": fields["Architecture"]}
    return True


def _equal_versions(a, b):
    done = subprocess.run(["dpkg", "--compare-versions", a, "eq", b], capture_output=True, timeout=_WAIT)
    if done.returncode not in (0, 1):
        raise Refusal("dpkg cannot compare the versions %r and %r: %s"
                      % (a, b, done.stderr.decode(errors="replace").strip()))
    return done.returncode == 0


def _make_indices(apt, apt_fd, home, known):
    # ({FOLDER: {NAME: bytes}}, {NAME: signed bytes}, names listed).  The
    # pool is read by apt-ftparchive through the folder already open (its
    # descriptor as the working folder), and what it lists is held to the
    # record: only the digests the tool placed are ever signed.
    packages = _run(["apt-ftparchive", "packages", "pool/%s" % COMPONENT], "/proc/self/fd/%d" % apt_fd,
                    pass_fds=(apt_fd,))
    by_arch, listed = {}, {}
    for stanza in filter(None, packages.split("\n\n")):
        arch = re.search(r"^Architecture: (\S+)$", stanza, re.M).group(1)
        by_arch.setdefault(arch, []).append(stanza.strip() + "\n")
        name = re.search(r"^Filename: pool/%s/(\S+)$" % COMPONENT, stanza, re.M).group(1)
        listed[name] = re.search(r"^SHA256: (\S+)$", stanza, re.M).group(1)
    if listed != {name: held["sha256"] for name, held in known.items()}:
        raise Refusal("the pool of %s changed while it was indexed: refused, nothing signed" % apt)
    # Packages for every architecture also go into each one's list.
    arches = sorted(a for a in by_arch if a != "all") or ["all"]
    indices = {}
    for arch in arches:
        text = "\n".join(by_arch.get(arch, []) + (by_arch.get("all", []) if arch != "all" else []))
        indices["binary-" + arch] = {"Packages": text.encode(),
                                     "Packages.gz": gzip.compress(text.encode(), 9, mtime=0)}
    options = []
    for field, value in (("Origin", "Orvik"), ("Label", "Orvik"), ("Suite", SUITE), ("Codename", SUITE),
                         ("Architectures", " ".join(arches)), ("Components", COMPONENT),
                         ("Description", "Orvik, the maker's desktop host"), ("Acquire-By-Hash", "yes")):
        options += ["-o", "APT::FTPArchive::Release::%s=%s" % (field, value)]
    # apt fetches by the strongest digest a Release names: SHA256 alone, as
    # in Debian's own archive, is the one kept by hash.
    for digest in ("MD5", "SHA1", "SHA512"):
        options += ["-o", "APT::FTPArchive::Release::%s=false" % digest]
    with tempfile.TemporaryDirectory() as work:
        # The Release lists the component's indices alone, made from the
        # bytes written here rather than read back from the site.
        for folder, files in indices.items():
            os.makedirs(os.path.join(work, "tree", COMPONENT, folder))
            for name, data in files.items():
                with open(os.path.join(work, "tree", COMPONENT, folder, name), "wb") as f:
                    f.write(data)
        release = _run(["apt-ftparchive"] + options + ["release", "."], os.path.join(work, "tree"))
        unsigned = os.path.join(work, "Release")
        with open(unsigned, "w") as f:
            f.write(release)
        _gpg(home, "--armor", "--detach-sign", "--output", os.path.join(work, "Release.gpg"), unsigned)
        _gpg(home, "--clearsign", "--output", os.path.join(work, "InRelease"), unsigned)
        signed = {}
        for name in ("Release", "Release.gpg", "InRelease"):
            with open(os.path.join(work, name), "rb") as f:
                signed[name] = f.read()
    return indices, signed, sorted(listed)


def _write_indices(apt, apt_fd, indices, signed, published):
    # By digest first, then under the plain names (for a client that does
    # not fetch by hash), then the signed files; the by-hash copies of no
    # publication in *published* go last, once no new client is sent there.
    stable = os.path.join(apt, "dists", SUITE)
    dists = _made_below(apt_fd, ["dists", SUITE], apt)
    try:
        for folder, files in indices.items():
            below = _made_below(dists, [COMPONENT, folder], stable)
            by_hash = _made_below(below, ["by-hash", "SHA256"], os.path.join(stable, COMPONENT, folder))
            try:
                for data in files.values():
                    folders.make_below(by_hash, hashlib.sha256(data).hexdigest(), data)
                for name, data in files.items():
                    folders.make_below(below, name, data)
            finally:
                os.close(by_hash)
                os.close(below)
        for name in ("Release", "Release.gpg", "InRelease"):
            folders.make_below(dists, name, signed[name])
        kept = {entry for publication in published for entry in publication}
        for folder in indices:
            path = os.path.join(stable, COMPONENT, folder, "by-hash", "SHA256")
            by_hash = _made_below(dists, [COMPONENT, folder, "by-hash", "SHA256"], stable)
            try:
                for name in os.listdir(by_hash):
                    if _DIGEST.match(name) and "%s/%s/%s" % (COMPONENT, folder, name) not in kept:
                        _remove(by_hash, name, os.path.join(path, name))
            finally:
                os.close(by_hash)
    finally:
        os.close(dists)


def _remove(folder_fd, name, path):
    # A file of the folder open as *folder_fd*; a link is removed, never followed.
    try:
        os.unlink(name, dir_fd=folder_fd)
    except IsADirectoryError:
        raise Refusal("%s is a folder where an old index was: remove it" % path)
    except FileNotFoundError:
        pass


def _public_key(home):
    done = subprocess.run(["gpg", "--homedir", home, "--batch", "--export"], capture_output=True, timeout=_WAIT)
    if done.returncode != 0 or not done.stdout:
        raise RuntimeError("gpg exported no archive key: %s" % done.stderr.decode(errors="replace"))
    return done.stdout


def _own(fd, st, path):
    # A folder of the repository, open: this user's (as publish requires
    # of a site), then 0755 whatever it was.
    if st.st_uid != os.geteuid():
        raise Refusal("%s belongs to %s: publish as that user" % (path, user_name(st.st_uid)))
    os.fchmod(fd, 0o755)


def _made_below(fd, names, path):
    # Folders *names* below the folder *path* open as *fd*, made where
    # missing, each this user's: the descriptor of the last, the caller's
    # to close.
    current = fd
    for name in names:
        path = os.path.join(path, name)
        child, st = folders.open_below(current, name, path, 0o755)
        if current is not fd:
            os.close(current)
        current = child
        try:
            _own(current, st, path)
        except BaseException:
            os.close(current)
            raise
    return current


def _run(argv, cwd, pass_fds=()):
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=_WAIT, pass_fds=pass_fds)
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
