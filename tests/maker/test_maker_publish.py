"""Publishing a release folder as a site, and switching releases under a
running nginx."""

import base64
import hashlib
import http.client
import json
import os
import shutil
import threading
import time

import pytest

from conftest import CORE, PLATFORM, TIMEOUT
from maker import index, publish, release


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_the_site_holds_the_release_and_its_header_values(published, tmp_path):
    site = str(tmp_path / "site")
    done = publish.publish(published["folder"], site)
    assert done["changed"] and done["reloaded"] == 0
    current = os.path.join(site, publish.CURRENT)
    assert os.path.realpath(current) == done["path"]
    idx = index.read(published["folder"])
    for platform in (PLATFORM, "mac"):
        entry = idx["core"][platform]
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
            published["folder"], idx["runtime"][PLATFORM][part]["file"]))
    conf = read(os.path.join(current, publish.NGINX_CONF)).decode()
    assert done["path"] in conf and publish.CURRENT not in conf.split("\n", 2)[2]

    # The same release folder again: the same release, nothing new.
    again = publish.publish(published["folder"], site)
    assert (again["id"], again["changed"]) == (done["id"], False)
    assert os.listdir(os.path.join(site, publish.RELEASES)) == [done["id"]]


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
        publish.publish(str(folder), str(tmp_path / "site"))
    assert not os.path.exists(tmp_path / "site" / publish.CURRENT)


@pytest.mark.parametrize("text", ['a"b', "a$b", "a;b", "a{b", "a\nb", "a\\b"])
def test_text_that_nginx_would_read_otherwise_is_refused(text):
    with pytest.raises(ValueError):
        publish.conf_text(text)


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
                                                      serve_nginx, tls):
    folder, site = str(tmp_path / "release"), str(tmp_path / "site")
    versions = []
    for n in range(4):
        make_core(str(tmp_path / ("core%d" % n)), n)

    def release_next(n):
        entry = release.release_core(str(tmp_path / ("core%d" % n)),
                                     made_keys["release_key"], folder,
                                     PLATFORM, "v%d" % n)
        versions.append(entry["version"])
        return publish.publish(folder, site)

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
    kept = sorted(os.listdir(os.path.join(site, publish.RELEASES)))
    assert kept == sorted({os.path.basename(os.readlink(
        os.path.join(site, name))) for name in (publish.CURRENT,
                                                publish.PREVIOUS)})
    assert len(kept) == 2


def test_publish_waits_for_nginx_and_forgets_one_that_is_gone(
        tmp_path, published, serve_nginx):
    site = str(tmp_path / "site")
    publish.publish(published["folder"], site)
    running = serve_nginx(site=site)
    servers = os.path.join(site, publish.SERVERS)
    assert os.listdir(servers) == ["%d.json" % running.port]
    # A record left by a server that was killed names no running nginx.
    publish.register(site, 1, 999999999, running.conf)
    assert publish.reload_servers(site) == 1
    assert os.listdir(servers) == ["%d.json" % running.port]
    running.stop()
    assert os.listdir(servers) == []
