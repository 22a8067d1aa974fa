"""The host's packages as a signed apt repository in the site, served by
nginx with the caching apt expects."""

import functools
import gzip
import hashlib
import http.server
import os
import pwd
import re
import shutil
import subprocess
import threading
import time

import pytest

from maker import apt, aptrecord, publish

ROOT = os.geteuid() == 0
NOBODY = pwd.getpwnam("nobody")


def make_deb(folder, version, payload=b"", arch="amd64"):
    """A small Debian package named orvik of *version*: its own bytes."""
    tree = os.path.join(folder, "tree-%s-%d" % (version, len(payload)))
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr", "share", "orvik"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: orvik\nVersion: %s\nArchitecture: %s\nMaintainer: Orvik <maker@orvik.test>\n"
                "Description: the host\n" % (version, arch))
    with open(os.path.join(tree, "usr", "share", "orvik", "build"), "wb") as f:
        f.write(version.encode() + payload)
    deb = os.path.join(folder, "orvik-%s-%d.deb" % (version, len(payload)))
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True, capture_output=True)
    return deb


@pytest.fixture(scope="module")
def repository(open_folder, tmp_path_factory):
    work = str(tmp_path_factory.mktemp("debs"))
    site, keys = open_folder("apt-site"), str(tmp_path_factory.mktemp("keys"))
    first = make_deb(work, "0.1.0+1")
    done = apt.publish_packages([first], site, keys)
    return {"site": site, "keys": keys, "work": work, "first": first, "done": done}


def gpgv(keyring, *files):
    return subprocess.run(["gpgv", "--keyring", keyring] + list(files), capture_output=True, text=True)


def test_the_repository_is_signed_and_lists_what_the_pool_holds(repository):
    assert repository["done"] == {"added": ["orvik_0.1.0+1_amd64.deb"], "packages": ["orvik_0.1.0+1_amd64.deb"]}
    root = os.path.join(repository["site"], apt.APT)
    dists = os.path.join(root, "dists", apt.SUITE)
    keyring = os.path.join(root, apt.KEYRING)
    assert gpgv(keyring, os.path.join(dists, "InRelease")).returncode == 0
    assert gpgv(keyring, os.path.join(dists, "Release.gpg"), os.path.join(dists, "Release")).returncode == 0
    with open(os.path.join(dists, "Release")) as f:
        release = f.read()
    listing = os.path.join(dists, "main", "binary-amd64", "Packages")
    with open(listing, "rb") as f:
        packages = f.read()
    assert hashlib.sha256(packages).hexdigest() in release
    with gzip.open(listing + ".gz") as f:
        assert f.read() == packages
    with open(repository["first"], "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest().encode() in packages
    # The signing key stays with the maker's keys, owner-only, never in the site.
    home = os.path.join(repository["keys"], apt.ARCHIVE_HOME)
    assert os.stat(home).st_mode & 0o777 == 0o700
    served = [os.path.join(top, name) for top, _, names in os.walk(repository["site"]) for name in names]
    assert not [p for p in served if "private-keys" in p or p.endswith((".key", ".kbx"))]
    # Another key's signature does not verify with the published keyring.
    other = apt.make_archive_key(os.path.join(repository["work"], "other-keys"))
    subprocess.run(["gpg", "--homedir", other, "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase",
                    "", "--clearsign", "--output", os.path.join(repository["work"], "forged"),
                    os.path.join(dists, "Release")], check=True, capture_output=True)
    subprocess.run(["gpgconf", "--homedir", other, "--kill", "all"], capture_output=True)
    assert gpgv(keyring, os.path.join(repository["work"], "forged")).returncode != 0


def test_versions_accumulate_and_a_published_version_never_changes(repository):
    site, keys, work = repository["site"], repository["keys"], repository["work"]
    again = apt.publish_packages([repository["first"]], site, keys)
    assert again["added"] == []
    second = make_deb(work, "0.1.0+2")
    assert apt.publish_packages([second], site, keys)["packages"] == [
        "orvik_0.1.0+1_amd64.deb", "orvik_0.1.0+2_amd64.deb"]
    changed = make_deb(work, "0.1.0+2", payload=b"other bytes")
    with pytest.raises(ValueError, match="already published with other bytes"):
        apt.publish_packages([changed], site, keys)
    with open(os.path.join(site, apt.APT, "pool", "main", "orvik_0.1.0+2_amd64.deb"), "rb") as f, \
            open(second, "rb") as g:
        assert f.read() == g.read()


@pytest.mark.parametrize("equal", ["0.1.0+07", "0.1.0+7-0"])
def test_a_version_dpkg_holds_equal_to_a_published_one_is_refused(equal, open_folder, tmp_path):
    site, keys = open_folder("apt-site"), str(tmp_path / "keys")
    assert apt.publish_packages([make_deb(str(tmp_path), "0.1.0+7")], site, keys)["added"]
    other = make_deb(str(tmp_path), equal, payload=b"other bytes")
    with pytest.raises(ValueError, match="already published with other bytes"):
        apt.publish_packages([other], site, keys)
    assert os.listdir(os.path.join(site, apt.APT, "pool", "main")) == ["orvik_0.1.0+7_amd64.deb"]
    # Another architecture of the same version is another package.
    assert apt.publish_packages([make_deb(str(tmp_path), equal, arch="arm64")], site, keys)["added"]


def test_a_repository_without_a_record_is_adopted_as_its_signed_packages_say(open_folder, tmp_path):
    work, site, keys = str(tmp_path), open_folder("apt-site"), str(tmp_path / "keys")
    first = make_deb(work, "0.1.0+1")
    apt.publish_packages([first], site, keys)
    record = aptrecord.read(keys, site)
    pool = os.path.join(site, apt.APT, "pool", "main")
    listing = os.path.join(site, apt.APT, "dists", apt.SUITE, "main", "binary-amd64", "Packages")
    shutil.rmtree(os.path.join(keys, aptrecord.RECORDS))
    assert apt.publish_packages([first], site, keys)["added"] == []
    assert aptrecord.read(keys, site) == record
    # A package dropped in, and listed in a Packages the signature does not
    # cover: nothing is adopted, so every file of the pool is extra.
    shutil.rmtree(os.path.join(keys, aptrecord.RECORDS))
    dropped = make_deb(work, "0.1.0+9", payload=b"dropped")
    shutil.copy(dropped, os.path.join(pool, "orvik_0.1.0+9_amd64.deb"))
    listed = subprocess.run(["apt-ftparchive", "packages", "pool/main"], cwd=os.path.join(site, apt.APT),
                            capture_output=True, text=True, check=True).stdout
    with open(listing, "w") as f:
        f.write(listed)
    with pytest.raises(ValueError, match="^%s/orvik_0.1.0\\+1_amd64.deb was not placed by maker apt" % pool):
        apt.publish_packages([first], site, keys)


def release_indices(dists):
    """{FOLDER/DIGEST} of the component's indices the signed Release names."""
    with open(os.path.join(dists, "Release")) as f:
        release = f.read()
    assert re.search(r"^Acquire-By-Hash: yes$", release, re.M)
    sums = release.split("\nSHA256:\n", 1)[1]
    return {"%s/%s" % (os.path.dirname(name), digest)
            for digest, name in re.findall(r"^ ([0-9a-f]{64}) +\d+ (\S+)$", sums, re.M)}


def test_the_indices_of_the_last_three_publications_stay_by_hash(open_folder, tmp_path):
    site, keys = open_folder("apt-site"), str(tmp_path / "keys")
    dists = os.path.join(site, apt.APT, "dists", apt.SUITE)
    named = []
    for build in range(1, 6):
        deb = make_deb(str(tmp_path), "0.1.0+%d" % build)
        apt.publish_packages([deb], site, keys)
        named.append(release_indices(dists))
        if build == 3:
            # The same package again makes no new publication to keep.
            apt.publish_packages([deb], site, keys)
    by_hash = os.path.join(dists, "main", "binary-amd64", "by-hash", "SHA256")
    held = {}
    for name in os.listdir(by_hash):
        with open(os.path.join(by_hash, name), "rb") as f:
            held["main/binary-amd64/" + name] = hashlib.sha256(f.read()).hexdigest() == name
    assert set(held) == named[2] | named[3] | named[4] and all(held.values())
    assert not named[1] & set(held)


class SlowIndices(http.server.SimpleHTTPRequestHandler):
    """Serves a folder, each index a while after it is asked for: as over
    a slow network, a client reads InRelease well before the indices.
    Never "not modified", as nginx answers for dists/: two publications
    within one second have the same time to the second."""

    def do_GET(self):
        del self.headers["If-Modified-Since"]
        if not self.path.endswith("InRelease"):
            time.sleep(0.3)
        super().do_GET()

    def log_message(self, *arguments):
        pass


APT_CONFIG = """Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "{work}/empty";
Dir::Etc::SourceList "{work}/sources.list";
Dir::Etc::SourceParts "{work}/empty";
Dir::State "{work}/state";
Dir::State::Lists "{work}/lists";
Dir::State::Status "{work}/status";
Dir::Cache "{work}/cache";
Dir::Log "{work}/log";
APT::Architecture "amd64";
APT::Architectures "amd64";
APT::Sandbox::User "{user}";
Acquire::Languages "none";
Acquire::Retries "0";
Debug::NoLocking "true";
"""


@pytest.mark.skipif(not shutil.which("apt-get"), reason="needs apt-get")
def test_apt_get_update_never_sees_a_half_written_index_while_a_version_is_published(open_folder, tmp_path):
    site, keys, work = open_folder("apt-site"), str(tmp_path / "keys"), str(tmp_path / "apt")
    apt.publish_packages([make_deb(str(tmp_path), "0.1.0+1")], site, keys)
    debs = [make_deb(str(tmp_path), "0.1.0+%d" % build, payload=b"x" * build) for build in range(2, 6)]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(SlowIndices, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # A private apt: its own sources, lists and state, nothing of /etc/apt read.
    for folder in ("empty", "state", "lists/partial", "cache/archives/partial", "log"):
        os.makedirs(os.path.join(work, folder))
    open(os.path.join(work, "status"), "w").close()
    with open(os.path.join(work, "sources.list"), "w") as f:
        f.write("deb [signed-by=%s] http://127.0.0.1:%d/apt %s %s\n"
                % (os.path.join(site, apt.APT, apt.KEYRING), server.server_port, apt.SUITE, apt.COMPONENT))
    with open(os.path.join(work, "apt.conf"), "w") as f:
        f.write(APT_CONFIG.format(work=work, user=pwd.getpwuid(os.geteuid()).pw_name))
    env = dict(os.environ, APT_CONFIG=os.path.join(work, "apt.conf"), LC_ALL="C")

    def publish_all():
        for deb in debs:
            apt.publish_packages([deb], site, keys)
            time.sleep(0.5)     # about one update
    publisher = threading.Thread(target=publish_all)
    updates = []
    try:
        publisher.start()
        deadline = time.monotonic() + 120
        # Every publication meets updates under way; one more after the last.
        while len(updates) < 60 and time.monotonic() < deadline and (publisher.is_alive() or not updates[-1:]
                                                                        or updates[-1][2]):
            done = subprocess.run(["apt-get", "update", "-q"], env=env, capture_output=True, text=True, timeout=60)
            updates.append((done.returncode, done.stdout + done.stderr, publisher.is_alive()))
    finally:
        publisher.join(120)
        server.shutdown()
        server.server_close()
    assert not publisher.is_alive()
    failed = [output for status, output, _ in updates if status != 0 or re.search(r"^[EW]:|mismatch", output, re.M)]
    assert not failed, failed[0]
    assert sum(during for _, _, during in updates) >= 4, "too few updates met a publication"
    with open(os.path.join(work, "lists", "127.0.0.1:%d_apt_dists_stable_main_binary-amd64_Packages"
                           % server.server_port)) as f:
        assert "Version: 0.1.0+5\n" in f.read()


def test_a_file_that_is_no_package_is_refused(repository, tmp_path):
    deb = tmp_path / "x.deb"
    deb.write_bytes(b"!<arch>\nnonsense")
    with pytest.raises(ValueError, match="is not a Debian package"):
        apt.publish_packages([str(deb)], repository["site"], repository["keys"])


def test_nginx_serves_the_repository_with_apts_caching_and_no_listing(repository, published, serve_nginx, fetch):
    site = repository["site"]
    publish.publish_site(published["folder"], site)
    server = serve_nginx(site=site)
    with open(os.path.join(site, "apt/dists/stable/main/binary-amd64/Packages.gz"), "rb") as f:
        by_hash = "/apt/dists/stable/main/binary-amd64/by-hash/SHA256/" + hashlib.sha256(f.read()).hexdigest()
    expected = {
        "/apt/dists/stable/InRelease": "max-age=60",
        "/apt/dists/stable/Release": "max-age=60",
        "/apt/dists/stable/main/binary-amd64/Packages.gz": "max-age=60",
        by_hash: "immutable",
        "/apt/pool/main/orvik_0.1.0+1_amd64.deb": "immutable",
        "/apt/" + apt.KEYRING: "max-age=3600",
    }
    for path, cache in expected.items():
        status, headers, body = fetch(server, path)
        assert status == 200, path
        assert cache in headers["Cache-Control"], (path, headers["Cache-Control"])
        assert "Strict-Transport-Security" in headers
        with open(os.path.join(site, path[1:]), "rb") as f:
            assert body == f.read(), path
    for path in ("/apt/", "/apt/pool/", "/apt/pool/main/", "/apt/dists/stable/",
                 "/apt/dists/stable/main/binary-amd64/by-hash/SHA256/"):
        status, _, body = fetch(server, path)
        assert status in (403, 404) and b"orvik_" not in body, path
    assert fetch(server, "/apt/dists/stable/InRelease", method="POST")[0] == 405
    # InRelease is sent whole even to a client that has one of the same
    # second: the next publication may come within it.
    _, headers, _ = fetch(server, "/apt/dists/stable/InRelease")
    assert fetch(server, "/apt/dists/stable/InRelease",
                 headers={"If-Modified-Since": headers["Last-Modified"]})[0] == 200


# The site's owner, as nobody: a link to the root-only file at every name
# maker apt writes, the temporary names of the run in process PID too (and
# the old ".partial" names, and its old lock), a link to root's folder in
# place of the indices by hash, a package dropped into the pool and the
# published one changed in place.
PLANT = r"""
import os, shutil, sys
site, secret, dropped, pid = sys.argv[1:5]
apt = os.path.join(site, "apt")
stable = os.path.join(apt, "dists", "stable")
written = [os.path.join(apt, "orvik-archive-keyring.gpg"), os.path.join(site, ".apt.lock"),
           os.path.join(apt, "pool", "main", "orvik_0.1.0+2_amd64.deb")]
written += [os.path.join(stable, n) for n in ("Release", "Release.gpg", "InRelease")]
written += [os.path.join(stable, "main", "binary-amd64", n) for n in ("Packages", "Packages.gz")]
temporary = [os.path.join(os.path.dirname(p), ".%s.%s.partial" % (os.path.basename(p), pid)) for p in written]
for path in written + [p + ".partial" for p in written] + temporary:
    if os.path.lexists(path):
        os.remove(path)
    os.symlink(secret, path)
by_hash = os.path.join(stable, "main", "binary-amd64", "by-hash")
shutil.rmtree(by_hash)
os.symlink(os.path.dirname(secret), by_hash)
with open(dropped, "rb") as f, open(os.path.join(apt, "pool", "main", "orvik_9.9.9_amd64.deb"), "wb") as g:
    g.write(f.read())
with open(os.path.join(apt, "pool", "main", "orvik_0.1.0+1_amd64.deb"), "r+b") as f:
    f.seek(100)
    f.write(b"X")
"""


def snapshot(folder):
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in [top] + [os.path.join(top, n) for n in files]:
            st = os.lstat(name)
            data = open(name, "rb").read() if os.path.isfile(name) else b""
            found[name] = (st.st_uid, st.st_gid, st.st_mode, data)
    return found


@pytest.mark.skipif(not ROOT, reason="runs maker apt as root in a site of nobody's")
def test_root_signs_nothing_the_sites_owner_planted(open_folder, tmp_path):
    work, site, keys = str(tmp_path), open_folder("apt-site"), str(tmp_path / "keys")
    first, second = make_deb(work, "0.1.0+1"), make_deb(work, "0.1.0+2")
    dropped = os.path.join(open_folder("dropped"), "dropped.deb")     # where nobody can read it
    os.makedirs(os.path.dirname(dropped))
    shutil.copy(make_deb(work, "9.9.9", payload=b"with a postinst"), dropped)
    apt.publish_packages([first], site, keys)
    secret = tmp_path / "secret"
    secret.mkdir(mode=0o700)
    (secret / "private").write_text("root's alone\n")
    os.chmod(secret / "private", 0o600)
    outside = snapshot(str(secret))
    stable = os.path.join(site, apt.APT, "dists", apt.SUITE)
    for top, dirs, files in os.walk(site):
        for name in [top] + [os.path.join(top, n) for n in files]:
            os.lchown(name, NOBODY.pw_uid, NOBODY.pw_gid)
    done = subprocess.run(["setpriv", "--reuid", str(NOBODY.pw_uid), "--regid", str(NOBODY.pw_gid),
                           "--clear-groups", "/usr/bin/python3", "-I", "-c", PLANT, site,
                           str(secret / "private"), dropped, str(os.getpid())],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr

    with pytest.raises(ValueError, match="^%s belongs to nobody: publish as that user$" % site):
        apt.publish_packages([second], site, keys)
    # Root takes the site over, with all that was planted in it: each
    # file in the pool that the tool did not place as it is, is refused
    # in turn, naming it, until the pool holds just what it placed.
    for top, dirs, files in os.walk(site):
        for name in [top] + [os.path.join(top, n) for n in files]:
            os.lchown(name, 0, 0)
    pool = os.path.join(site, apt.APT, "pool", "main")
    refused = []
    for _ in range(8):
        try:
            apt.publish_packages([second], site, keys)
            break
        except ValueError as refusal:
            path = str(refusal).split(" ", 1)[0]
            refused.append((os.path.basename(path), str(refusal).split(" ", 2)[1]))
            if os.path.lexists(path):
                os.remove(path)
            else:
                shutil.copy(first, path)
            assert snapshot(str(secret)) == outside
            # Nothing signed: InRelease is still the link planted there.
            assert os.readlink(os.path.join(stable, "InRelease")) == str(secret / "private")
    assert refused == [(".orvik_0.1.0+2_amd64.deb.%d.partial" % os.getpid(), "was"),
                       ("orvik_0.1.0+1_amd64.deb", "changed"), ("orvik_0.1.0+2_amd64.deb", "was"),
                       ("orvik_0.1.0+2_amd64.deb.partial", "was"), ("orvik_9.9.9_amd64.deb", "was"),
                       ("orvik_0.1.0+1_amd64.deb", "is"), ("by-hash", "is")]
    # The links at the names it writes were replaced, never written through.
    assert snapshot(str(secret)) == outside
    assert sorted(os.listdir(pool)) == ["orvik_0.1.0+1_amd64.deb", "orvik_0.1.0+2_amd64.deb"]
    keyring = os.path.join(site, apt.APT, apt.KEYRING)
    assert not os.path.islink(keyring)
    assert gpgv(keyring, os.path.join(stable, "InRelease")).returncode == 0
    with open(os.path.join(stable, "main", "binary-amd64", "Packages")) as f:
        listed = f.read()
    assert "9.9.9" not in listed and listed.count("Filename:") == 2
