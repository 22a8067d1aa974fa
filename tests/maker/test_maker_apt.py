"""The host's packages as a signed apt repository in the site, served by
nginx with the caching apt expects."""

import gzip
import hashlib
import os
import subprocess

import pytest

from maker import apt, publish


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


def test_a_file_that_is_no_package_is_refused(repository, tmp_path):
    deb = tmp_path / "x.deb"
    deb.write_bytes(b"!<arch>\nnonsense")
    with pytest.raises(ValueError, match="is not a Debian package"):
        apt.publish_packages([str(deb)], repository["site"], repository["keys"])


def test_nginx_serves_the_repository_with_apts_caching_and_no_listing(repository, published, serve_nginx, fetch):
    site = repository["site"]
    publish.publish_site(published["folder"], site)
    server = serve_nginx(site=site)
    expected = {
        "/apt/dists/stable/InRelease": "max-age=60",
        "/apt/dists/stable/Release": "max-age=60",
        "/apt/dists/stable/main/binary-amd64/Packages.gz": "max-age=60",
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
    for path in ("/apt/", "/apt/pool/", "/apt/pool/main/", "/apt/dists/stable/"):
        status, _, body = fetch(server, path)
        assert status in (403, 404) and b"orvik_" not in body, path
    assert fetch(server, "/apt/dists/stable/InRelease", method="POST")[0] == 405
