"""Publishing a release folder as a site: what it holds, what it refuses
to follow, and switching releases under a running nginx."""

import base64
import hashlib
import http.client
import json
import os
import shutil
import stat
import subprocess
import threading
import time

import pytest

from conftest import CORE, PLATFORM, TIMEOUT
from maker import index, publish, registry, release
from maker.site import CURRENT, PREVIOUS, RELEASES


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_the_site_holds_the_release_and_its_header_values(published, tmp_path):
    site = str(tmp_path / "site")
    done = publish.publish_site(published["folder"], site)
    assert done["changed"] and done["reloaded"] == 0
    current = os.path.join(site, CURRENT)
    assert os.path.realpath(current) == done["path"]
    idx = index.read(published["folder"])
    for platform in (PLATFORM, "mac"):
        entry = index.core_entry(idx, platform)
        source = lambda key: read(os.path.join(published["folder"],
                                               entry[key]))
        core = os.path.join(current, "core", platform)
        assert read(core + ".tar.gz") == source("archive")
        assert read(core + ".json") == source("manifest")
        assert base64.b64decode(read(core + ".x-manifest"),
                                validate=True) == source("manifest")
        assert base64.b64decode(read(core + ".x-signature"),
                                validate=True) == source("signature")
    for part in ("python", "libs"):
        assert read(os.path.join(current, "runtime", PLATFORM,
                                 part + ".zip")) == read(os.path.join(
            published["folder"],
            index.runtime_entry(idx, PLATFORM, part)["file"]))
    # Copies, not links to the release folder's files.
    assert not any(name.endswith(".conf") for name in os.listdir(current))
    archive = os.path.join(current, "core", PLATFORM + ".tar.gz")
    assert os.stat(archive).st_nlink == 1
    assert stat.S_IMODE(os.stat(archive).st_mode) == 0o644

    # The same release folder again: the same release, nothing new.
    again = publish.publish_site(published["folder"], site)
    assert (again["id"], again["changed"]) == (done["id"], False)
    assert os.listdir(os.path.join(site, RELEASES)) == [done["id"]]


@pytest.mark.parametrize("damage, message", [
    (None, "nothing to publish"),
    ({"core": {"linux": {"archive": "../x"}}}, "bad file name"),
    ({"core": {"Linux!": {}}}, "platform"),
    ({"runtime": {"linux": {"py thon": {"file": "a.zip"}}}}, "platform"),
    ({"core": []}, "bad core section"),
])
def test_a_release_folder_that_cannot_be_published(tmp_path, damage, message):
    folder = tmp_path / "release"
    folder.mkdir()
    if damage is not None:
        (folder / index.INDEX).write_text(json.dumps(damage))
    with pytest.raises(ValueError, match=message):
        publish.publish_site(str(folder), str(tmp_path / "site"))
    assert not os.path.exists(tmp_path / "site" / CURRENT)


def modes(folder):
    return {name: stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode)
            for name in os.listdir(folder) if name != "site"}


def copy_release(published, tmp_path):
    folder = str(tmp_path / "release")
    shutil.copytree(published["folder"], folder)
    return folder


def name_in_index(folder, name, section="core", key="archive"):
    """Point the index's *key* of this platform at *name*."""
    idx = index.read(folder)
    if section == "core":
        idx["core"][PLATFORM][key] = name
    else:
        idx["runtime"][PLATFORM]["libs"]["file"] = name
    with open(os.path.join(folder, index.INDEX), "w") as f:
        json.dump(idx, f)


def link_to_a_file(folder, tmp_path):
    # A private file the publisher can read: published, it would be 0644
    # and served.
    secret = tmp_path / "secret"
    secret.write_bytes(b"private")
    secret.chmod(0o600)
    os.symlink(str(secret), os.path.join(folder, "linked.tar.gz"))
    name_in_index(folder, "linked.tar.gz")
    return "linked.tar.gz"


def link_to_a_folder(folder, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    os.symlink(str(tmp_path / "elsewhere"), os.path.join(folder, "linked"))
    name_in_index(folder, "linked", "runtime")
    return "linked"


def link_as_the_index(folder, tmp_path):
    os.rename(os.path.join(folder, index.INDEX), str(tmp_path / "index"))
    os.symlink(str(tmp_path / "index"), os.path.join(folder, index.INDEX))
    return index.INDEX


def a_pipe(folder, tmp_path):
    os.mkfifo(os.path.join(folder, "pipe.sig"))
    name_in_index(folder, "pipe.sig", key="signature")
    return "pipe.sig"


@pytest.mark.parametrize("make", [link_to_a_file, link_to_a_folder,
                                  link_as_the_index, a_pipe])
def test_a_link_or_a_pipe_in_the_release_folder_is_refused(
        published, tmp_path, make):
    folder = copy_release(published, tmp_path)
    name = make(folder, tmp_path)
    before = modes(folder), modes(str(tmp_path))
    site = str(tmp_path / "site")
    with pytest.raises(ValueError, match="symbolic link|not a regular file"
                       ) as refused:
        publish.publish_site(folder, site)
    assert name in str(refused.value)
    assert not os.path.lexists(os.path.join(site, CURRENT))
    assert os.listdir(os.path.join(site, RELEASES)) == []
    # Nothing changed mode: the secret stays private.
    assert (modes(folder), modes(str(tmp_path))) == before


def test_a_link_in_a_parent_folder_is_refused(published, tmp_path):
    """Index names are plain file names, so a folder in one is refused as
    a name; below that, opening walks every folder without following a
    link, where O_NOFOLLOW alone would guard the last name only."""
    folder = copy_release(published, tmp_path)
    real = tmp_path / "real"
    real.mkdir()
    shutil.copy(os.path.join(folder, index.core_entry(
        index.read(folder), PLATFORM)["archive"]), str(real / "a.tar.gz"))
    os.symlink(str(real), os.path.join(folder, "sub"))
    name_in_index(folder, "sub/a.tar.gz")
    with pytest.raises(ValueError, match="bad file name"):
        publish.publish_site(folder, str(tmp_path / "site"))
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with pytest.raises(ValueError, match="'sub' is a symbolic link"):
            publish.open_below(fd, "sub/a.tar.gz")
        os.mkdir(os.path.join(folder, "real"))
        os.symlink(str(real), os.path.join(folder, "real", "deeper"))
        with pytest.raises(ValueError, match="'deeper' is a symbolic link"):
            publish.open_below(fd, "real/deeper/a.tar.gz")
        shutil.copy(str(real / "a.tar.gz"), os.path.join(folder, "real"))
        opened, st = publish.open_below(fd, "real/a.tar.gz")
        os.close(opened)
        assert stat.S_ISREG(st.st_mode)
    finally:
        os.close(fd)


def test_publishing_changes_no_mode_of_the_release_folder(published,
                                                          tmp_path):
    folder = copy_release(published, tmp_path)
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o600)
    os.chmod(folder, 0o700)
    before = modes(folder), stat.S_IMODE(os.stat(folder).st_mode)
    done = publish.publish_site(folder, str(tmp_path / "site"))
    assert (modes(folder), stat.S_IMODE(os.stat(folder).st_mode)) == before
    for top, dirs, files in os.walk(done["path"]):
        assert stat.S_IMODE(os.stat(top).st_mode) == 0o755
        for name in files:
            path = os.path.join(top, name)
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o644, path
            assert os.stat(path).st_nlink == 1, path


@pytest.mark.skipif(os.geteuid() != 0, reason="needs another user's site")
def test_publish_writes_only_into_a_site_of_its_own_user(published, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    os.chown(str(site), 65534, 65534)
    with pytest.raises(ValueError, match="belongs to nobody"):
        publish.publish_site(published["folder"], str(site))
    assert os.listdir(str(site)) == []


def make_core(folder, n):
    """A copy of the demo core whose archive differs for each *n* (and is
    large enough that a fetch takes a moment)."""
    shutil.copytree(CORE, folder)
    with open(os.path.join(folder, "orvik_hub", "release_%d.py" % n),
              "wb") as f:
        f.write(os.urandom(300000))


def core_reply(port, tls):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls,
                                       timeout=TIMEOUT)
    try:
        conn.request("GET", "/core", headers={"X-Platform": PLATFORM})
        reply = conn.getresponse()
        body = reply.read()
        return reply.status, json.loads(base64.b64decode(
            reply.headers["X-Manifest"])), body
    finally:
        conn.close()


def test_switching_releases_under_load_never_mixes_two(tmp_path, made_keys,
                                                      serve_nginx, tls,
                                                      open_folder):
    folder, site = str(tmp_path / "release"), open_folder("site")
    versions = []
    for n in range(4):
        make_core(str(tmp_path / ("core%d" % n)), n)

    def release_next(n):
        entry = release.release_core(str(tmp_path / ("core%d" % n)),
                                     made_keys["release_key"], folder,
                                     PLATFORM, "v%d" % n)
        versions.append(entry["version"])
        return publish.publish_site(folder, site)

    release_next(0)
    running = serve_nginx(site=site, workers="2")
    seen, mixed, stop = [], [], threading.Event()

    def fetch_while_switching():
        # Bounded in count and time, whatever the publisher does.
        deadline = time.monotonic() + 30
        for _ in range(2000):
            if stop.is_set() or time.monotonic() > deadline:
                return
            status, manifest, body = core_reply(running.port, tls)
            seen.append(manifest["version"])
            if (status != 200 or manifest["size"] != len(body) or
                    manifest["sha256"] != hashlib.sha256(body).hexdigest()):
                mixed.append(manifest["version"])

    fetchers = [threading.Thread(target=fetch_while_switching)
                for _ in range(3)]
    for t in fetchers:
        t.start()
    try:
        for n in range(1, 4):
            time.sleep(0.3)
            done = release_next(n)
            assert done["reloaded"] == 1
            # Once publish returns, every new request gets the new release.
            assert core_reply(running.port, tls)[1]["version"] == "v%d" % n
    finally:
        time.sleep(0.3)
        stop.set()
        for t in fetchers:
            t.join(60)
    assert not mixed
    assert set(seen) >= {"v1", "v2", "v3"}
    # The current release and the one before it stay; older ones go.
    kept = sorted(os.listdir(os.path.join(site, RELEASES)))
    assert kept == sorted({os.path.basename(os.readlink(
        os.path.join(site, name))) for name in (CURRENT, PREVIOUS)})
    assert len(kept) == 2


def test_publish_waits_for_nginx_and_believes_no_record_of_the_gone(
        tmp_path, published, serve_nginx, open_folder):
    site = open_folder("site")
    publish.publish_site(published["folder"], site)
    running = serve_nginx(site=site)
    mine = [r for r in registry.records() if r["site"] == site]
    assert [(r["port"], r["serving"]) for r in mine] == [
        (running.port, running.release.id)]
    # A record left by a server that ended names no running server, even
    # when its pid is taken again: it is not waited for.
    gone = subprocess.Popen(["true"])
    gone.wait()
    stale = registry.Record(site, "127.0.0.1", 1)
    stale.name = "1-%d.json" % gone.pid
    stale.update(pid=gone.pid)
    try:
        assert registry.wait_for(site, running.release.id, 5) == 1
        # Another release (an archive with another time) reaches it
        # without any signal: publish returns once it is served.
        changed = str(tmp_path / "changed")
        shutil.copytree(published["folder"], changed)
        entry = index.core_entry(index.read(changed), PLATFORM)
        os.utime(os.path.join(changed, entry["archive"]), (1, 1))
        done = publish.publish_site(changed, site)
        assert done["reloaded"] == 1 and running.release.id == done["id"]
    finally:
        stale.remove()
    running.stop()
    assert not [r for r in registry.records() if r["site"] == site]
