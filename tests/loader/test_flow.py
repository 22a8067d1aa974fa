"""The start-up flow under a real loader process, and the error texts."""

import json
import os

import pytest

from core_runs import (App, LOOPBACK_ONLY, app_config as config,
                       clean_env, release, source, tour_demo)
from loader_module import REPO

CORE = {"orvik_hub/__init__.py": b'''
def main(window, loader):
    window.show("Orvik", [("text", "t", 1, "", "core running"),
                          ("button", "ret:75", 1, "", "75")])
    while True:
        event = window.next(1.0)
        if event == ["close"]:
            return 0
        if event and event[0] == "click":
            value = event[1][4:]
            return None if value == "none" else int(value)
'''}

STARTING = [["head", "h", "1", "", "Starting Orvik...", ""],
            ["muted", "m", "1", "", "One moment.", ""]]


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    return release(tmp_path_factory.mktemp("published"), CORE)


@pytest.mark.parametrize("click, status", [("ret:75", 75), ("ret:none", 0),
                                           ("ret:3", 3)])
def test_the_cores_main_gives_the_exit_status(app_python, tmp_path, tls,
                                              servers, published, click,
                                              status):
    folder, key = published
    main = servers.maker("main", release=folder)
    app = App(app_python, tmp_path, config(main.url, tls, key))
    assert app.page()[1] == STARTING
    app.page_with("core running")
    app.send("click", click)
    assert app.wait()[0] == status


def test_a_failed_check_reports_and_waits_for_a_click(app_python, tmp_path,
                                                      tls, servers,
                                                      published, loader):
    folder, _ = published
    _, other_key = release(tmp_path / "other", {"x.py": b""})
    main = servers.maker("main", release=folder)
    app = App(app_python, tmp_path, config(main.url, tls, other_key))
    retry = [["error", "e", "1", "", "Error 130: " + loader.HELP["130"], ""],
             ["button", "retry", "1", "", "Try again", ""]]
    assert app.page()[1] == STARTING
    assert app.page()[1] == retry
    with open(os.path.join(main.settings.state, "reports.jsonl")) as f:
        sent = [json.loads(line)["report"] for line in f]
    assert sent == [{"where": "handshake", "error": "refused 130",
                     "version": ""}]
    assert app.page(timeout=2.5) is None        # no retry by itself
    app.send("click", "not-the-button")
    assert app.page()[1] == STARTING
    assert app.page()[1] == retry
    # Closing the window on the retry page: 0, and no core ran.
    assert app.close() == (0, "")


def test_a_switched_diagnosis_retries_after_3_seconds(app_python, tmp_path,
                                                      tls, servers, loader):
    main = servers.maker("main", down=True)
    down = (530, {"Content-Type": "text/html"}, b"<html>530</html>")
    backup = servers.scripted(answers={
        "/ping": (200, {"Content-Type": "application/json"}, b"{}"),
        "/core": down})
    backup_url = backup.url("localhost")
    src = source(**dict(LOOPBACK_ONLY, BACKUP={main.url: backup_url,
                                               backup_url: main.url}))
    app = App(app_python, tmp_path, config(main.url, tls, ""), src=src,
              env=clean_env(SSL_CERT_FILE=tls["ca.pem"]))
    assert app.page()[1] == STARTING
    assert "Checking why" in app.page()[1][1][4]
    assert app.page()[1][0][4] == ("Error 131: "
                                   + loader.NET_WORDS["switched"])
    waited, page = app.page(timeout=8)
    assert page == STARTING and 2.0 < waited < 5.0
    assert app.close()[0] == 0


def _refusing(code):
    body = json.dumps({"error": "x"} if code is None else {"code": code})
    status = 500 if code is None else 503
    return (status, {"Content-Type": "application/json"}, body.encode())


# Shortened: the loader's own are 30 s (151, 199), 60 s (116), 5 min (117).
SHORT_RETRIES = {"151": 2.0, "199": 2.0, "116": 3.0, "117": 3.0}


@pytest.mark.parametrize("answer, code, wait", [
    (None, "199", 2.0),         # a server error without a code of its own
    ("151", "151", 2.0),
    ("116", "116", 3.0),
    ("118", "118", None),
    ("124", "124", None),
])
def test_texts_that_say_wait_retry_by_themselves(app_python, tmp_path, tls,
                                                 servers, loader, answer,
                                                 code, wait):
    main = servers.scripted(answers={"/core": _refusing(answer)})
    src = source(**dict(LOOPBACK_ONLY, _RETRY_BY_ITSELF=SHORT_RETRIES))
    app = App(app_python, tmp_path, config(main.url(), tls, ""), src=src)
    assert app.page()[1] == STARTING
    assert app.page()[1] == [
        ["error", "e", "1", "", loader.explain(code), ""],
        ["button", "retry", "1", "", "Try again", ""]]
    if wait is None:
        assert app.page(timeout=2.5) is None
        app.send("click", "retry")
        assert app.page()[1] == STARTING
    else:
        waited, page = app.page(timeout=wait + 5)
        assert page == STARTING and wait - 0.5 < waited < wait + 2
        # A click does not have to wait.
        app.page()
        app.send("click", "retry")
        assert app.page(timeout=1.5)[1] == STARTING
    assert app.close()[0] == 0


def test_explain_and_words(fresh):
    link = fresh.COMMUNITY_LINK
    cases = {
        "116": "Orvik is updating itself. Wait a minute.",
        "118": "Error 118: The server is full right now. Try again in a few "
               "minutes.",
        "999": "Error 999",
        130: "Error 130: Orvik could not check the files it downloaded. "
             "Download Orvik again from " + link + " and install it over "
             "the old one; if it repeats, open a Technical issue ticket at "
             + link + ".",
        "207": "Running a little slow right now: the server is far away or "
               "your connection is busy. Nothing to do.",
        "199": "Error 199: Something went wrong on our server. Orvik tries "
               "again by itself; nothing to send us.",
        None: "Error ",
        "131": "Error 131: Orvik cannot reach its server. Checking why...",
    }
    assert {code: fresh.explain(code) for code in cases} == cases
    fresh.NET.update(kind="offline", text=fresh.NET_WORDS["offline"])
    assert fresh.explain(131) == "Error 131: " + fresh.NET_WORDS["offline"]
    assert [fresh.words(c) for c in ("207", 130, "118")] == [
        "Running a little slow right now.", "Error 130",
        fresh.WORDS["118"]]
    # Every code with short words that are not an error has help of its
    # own, shown without its number.
    assert [fresh.explain(c) for c in ("117", "146")] == [
        fresh.HELP["117"], fresh.HELP["146"]]
    assert link in fresh.HELP["117"] and "\\Orvik\\runtime" in \
        fresh.HELP["133"]


def test_the_demo_core_runs_from_a_signed_release(demo_python, tmp_path, tls,
                                                  servers):
    folder, key = release(tmp_path / "rel",
                          core_folder=REPO / "maker" / "core")
    main = servers.maker("main", release=folder)
    (tmp_path / "Orvik").mkdir()
    app = App(demo_python, tmp_path / "Orvik", config(main.url, tls, key))
    tour_demo(app)
    assert app.close()[0] == 0


@pytest.fixture(scope="module")
def numbered(tmp_path_factory):
    """The test core signed with one key as releases 4, 5 and 6 and once
    without a serial, each in a release folder of its own; (folders by
    serial, public key)."""
    from maker import keys
    from maker import release as releasing
    tmp = tmp_path_factory.mktemp("numbered")
    made = keys.make_keys(str(tmp / "keys"))
    core = tmp / "core"
    for name, data in CORE.items():
        (core / name).parent.mkdir(parents=True, exist_ok=True)
        (core / name).write_bytes(data)
    folders = {}
    for serial in (4, 5, 6, None):
        folders[serial] = str(tmp / ("release-%s" % serial))
        releasing.release_core(str(core), made["release_key"],
                               folders[serial], "mac", serial=serial)
    return folders, made["public"]


def test_a_release_older_than_one_taken_is_refused(app_python, tmp_path, tls,
                                                   servers, numbered, loader):
    folders, key = numbered
    main = servers.maker("main", release=folders[5])
    root = tmp_path / "Orvik"
    root.mkdir()
    kept = root / "core-serial"
    refused = [["error", "e", "1", "", "Error 130: " + loader.HELP["130"], ""],
               ["button", "retry", "1", "", "Try again", ""]]

    def start(folder=root):
        return App(app_python, folder, config(main.url, tls, key))

    def core_runs(app):
        app.page_with("core running")
        assert app.close()[0] == 0

    core_runs(start())
    assert kept.read_text() == "5\n"
    main.settings.release = folders[4]
    app = start()
    assert app.page()[1] == STARTING
    assert app.page()[1] == refused
    with open(os.path.join(main.settings.state, "reports.jsonl")) as f:
        assert [json.loads(line)["report"]["error"] for line in f] == [
            "refused 130"]
    assert app.page(timeout=2.5) is None        # no retry by itself
    main.settings.release = folders[6]
    app.send("click", "retry")
    core_runs(app)
    assert kept.read_text() == "6\n"
    # Once numbered, an unnumbered release is an older one ...
    main.settings.release = folders[None]
    app = start()
    assert app.page()[1] == STARTING
    assert app.page()[1] == refused
    assert app.close()[0] == 0
    assert kept.read_text() == "6\n"
    # ... but where no serial was ever taken, it runs as it always did.
    fresh_root = tmp_path / "Unnumbered"
    fresh_root.mkdir()
    core_runs(start(fresh_root))
    assert not (fresh_root / "core-serial").exists()
