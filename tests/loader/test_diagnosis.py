"""Why no server answers, and problem reports."""

import json
import os
import time

import pytest

from loader_module import run_child
from net_doubles import closed_port

DOWN_PAGE = (530, {"Content-Type": "text/html"}, b"<html>530</html>")


def nowhere():
    return "https://127.0.0.1:%d" % closed_port()


def configure(loader, tls, main, backup, check=None):
    loader.CONFIG.clear()
    loader.CONFIG.update(server=main + "/", cert=tls["server_text"],
                         platform="mac", version="1.0")
    loader.BACKUP = {main: backup, backup: main}
    loader.SERVER_NAMES = (main, backup, "")
    loader.INTERNET_CHECK = (check or nowhere()) + "/cdn-cgi/trace"


def named(server):
    return server.url.replace("127.0.0.1", "localhost")


def test_main_answering_ping_even_with_404_is_blocked(fresh, tls, servers):
    main = servers.maker("main", fail_status=404, fail_code="199")
    configure(fresh, tls, main.url, nowhere())
    assert fresh.why_131() == "blocked"
    assert fresh.NET["text"] == fresh.NET_WORDS["blocked"]
    assert fresh.NET["states"][main.url] == "ok"
    assert fresh.REACHED["at"] == 0.0 and fresh.ROUTE["via"] is None


def test_main_away_and_backup_answering_is_switched(fresh, tls, servers):
    main = servers.maker("main", down=True)
    backup = servers.maker("backup")
    configure(fresh, tls, main.url, named(backup))
    assert fresh.why_131(max_age=0) == "switched"
    assert fresh.NET["states"] == {main.url: "away", named(backup): "ok"}
    assert fresh.PREFER["url"] == named(backup)
    assert 590 < fresh.PREFER["until"] - time.time() <= 600
    assert json.loads(fresh.call("/ping")[0])["role"] == "backup"


def test_both_away_is_down_until_a_server_answers(fresh, tls, servers):
    main = servers.maker("main", down=True)
    backup = servers.maker("backup", down=True)
    configure(fresh, tls, main.url, named(backup))
    assert fresh.why_131() == "down"
    assert fresh.server_down() and not fresh.server_down(within=0)
    assert fresh.PREFER["url"] == ""
    main.settings.down = False
    fresh.call("/ping")
    assert not fresh.server_down()


def test_a_server_json_error_counts_as_up(fresh, tls, servers):
    main = servers.scripted(answers={"/ping": (
        500, {"Content-Type": "application/json"}, b' {"code": "199"}')})
    configure(fresh, tls, main.url(), nowhere())
    assert fresh.why_131() == "blocked"


def test_certificates_failing_everywhere_is_in_the_way(fresh, tls, servers):
    main = servers.maker("main", cert="rogue.pem", key="rogue.key")
    backup = servers.maker("backup", cert="rogue.pem", key="rogue.key")
    configure(fresh, tls, main.url, named(backup))
    assert fresh.why_131() == "in_the_way"
    assert set(fresh.NET["states"].values()) == {"tls"}


@pytest.mark.parametrize("trace, kind", [(True, "not_reached"),
                                         (False, "offline")])
def test_nothing_answering(fresh, tls, servers, trace, kind):
    check = named(servers.maker("trace")) if trace else None
    configure(fresh, tls, nowhere(), nowhere(), check)
    assert fresh.why_131() == kind
    assert fresh.NET["text"] == fresh.NET_WORDS[kind]
    assert set(fresh.NET["states"].values()) == {"none"}


def test_servers_are_probed_once_each_in_order(fresh, tls, monkeypatch):
    asked = []
    monkeypatch.setattr(fresh, "_probe", lambda url, path, timeout,
                        pinned=False: asked.append((url, path, pinned))
                        or "none")
    fresh.CONFIG.update(server="https://a.example//")
    fresh.BACKUP = {"https://a.example": "https://b.example"}
    fresh.SERVER_NAMES = ("", "https://c.example", "https://a.example",
                          "https://b.example")
    fresh.INTERNET_CHECK = "https://t.example/cdn-cgi/trace"
    fresh.why_131()
    assert sorted(asked[:3]) == [("https://a.example", "/ping", True),
                                 ("https://b.example", "/ping", False),
                                 ("https://c.example", "/ping", False)]
    assert asked[3:] == [("https://t.example/cdn-cgi/trace", "", False)]
    assert list(fresh.NET["states"]) == ["https://a.example",
                                         "https://b.example",
                                         "https://c.example"]


def test_a_recent_verdict_is_reused_until_a_server_answers(fresh, tls,
                                                           servers):
    main = servers.maker("main", down=True)
    configure(fresh, tls, main.url, nowhere())
    assert fresh.why_131() == "down"
    main.settings.down = False
    assert fresh.why_131() == "down"            # reused within 60 s
    assert fresh.why_131(max_age=0) == "blocked"
    main.settings.down = True
    assert fresh.why_131() == "blocked"         # reused again
    main.settings.down = False
    fresh.call("/ping")                         # a server answered since
    main.settings.down = True
    assert fresh.why_131() == "down"


def test_the_diagnosis_is_bounded(fresh, tls, servers, monkeypatch):
    # Servers that take the connection and never speak: each probe ends
    # at its time-out, side by side.
    main, backup = servers.silent(), servers.silent()
    configure(fresh, tls, main.url(), backup.url(host="localhost"))
    monkeypatch.setattr(fresh, "_PROBE_WAIT", 1.0)
    t0 = time.monotonic()
    assert fresh.why_131() == "offline"
    assert time.monotonic() - t0 < 1.0 * 2 + 1.5    # two rounds, not four
    # A probe that outlasts its thread's wait counts as nothing.
    real = fresh._probe
    monkeypatch.setattr(fresh, "_probe", lambda url, *a, **k: (
        time.sleep(20) if url == main.url() else real(url, *a, **k)))
    monkeypatch.setattr(fresh, "_PROBE_JOIN", 0.5)
    ok = servers.maker("backup")
    fresh.BACKUP = {main.url(): named(ok)}
    fresh.SERVER_NAMES = ()
    t0 = time.monotonic()
    assert fresh.why_131(max_age=0) == "switched"
    assert time.monotonic() - t0 < 3
    assert fresh.NET["states"][main.url()] == "none"


# Problem reports.

def test_a_report_reaches_the_servers_log(fresh, tls, servers):
    main = servers.maker("main")
    configure(fresh, tls, main.url, nowhere())
    home = os.path.expanduser("~")
    fresh.report("handshake", "refused 130 in %s/x" % home)
    with open(os.path.join(main.settings.state, "reports.jsonl")) as f:
        line = json.loads(f.read())
    assert line["platform"] == "mac"
    assert line["report"] == {"where": "handshake",
                              "error": "refused 130 in ~/x",
                              "version": "1.0"}


def test_a_report_names_no_install_folder_outside_the_home(fresh, tls,
                                                           servers,
                                                           tmp_path):
    # A data folder the user chose, reached through a link: the report
    # names neither the folder as given nor where it really is.
    real = tmp_path / "srv" / "alice" / "Orvik"
    real.mkdir(parents=True)
    given = tmp_path / "alice-data"
    given.symlink_to(real)
    main = servers.maker("main")
    configure(fresh, tls, main.url, nowhere())
    fresh.ROOT = str(given)
    fresh.CONFIG.update(root=str(given))
    fresh.report("core %s" % real, 'File "%s/orvik_hub/x.py", line 3\n'
                 "opened %s/devices.json (%s)"
                 % (given, real, json.dumps(str(real))))
    with open(os.path.join(main.settings.state, "reports.jsonl")) as f:
        logged = f.read()
    assert "alice" not in logged
    assert json.loads(logged)["report"]["error"].startswith(
        'File "<Orvik>/orvik_hub/x.py"')


def test_report_body_headers_and_cut(fresh, tls, servers):
    main = servers.scripted(answers={"/report": (200, {}, b"{}")})
    configure(fresh, tls, main.url(), nowhere())
    del fresh.CONFIG["version"]
    where = "C:\\Users\\alice\\step " + "w" * 7000
    text = "/home/bob/a " + "x" * 9984 + "TAIL"
    assert len(text) == 10000
    fresh.report(where, text)
    ((method, path, headers, body),) = main.requests
    assert (method, path) == ("POST", "/report")
    assert headers["content-type"] == "application/json"
    assert headers["x-platform"] == "mac"
    sent = json.loads(body)
    assert list(sent) == ["where", "error", "version"]
    assert sent["where"] == "~\\step " + "w" * 7000         # never cut
    assert len(sent["error"]) == 6000 and sent["error"].endswith("TAIL")
    assert sent["version"] == ""


def test_a_report_never_raises(fresh, tls, servers):
    configure(fresh, tls, nowhere(), nowhere())
    assert fresh.report("x", "y") is None           # nobody reachable
    refusing = servers.maker("main", fail_status=503, fail_code="118")
    configure(fresh, tls, refusing.url, nowhere())
    assert fresh.report(object(), 12) is None       # refused, and bad input


@pytest.mark.parametrize("text, masked", [
    ("C:\\Users\\alice\\AppData\\x.log", "~\\AppData\\x.log"),
    ('{"f": "C:\\\\Users\\\\alice\\\\AppData"}', '{"f": "~\\\\AppData"}'),
    ("d:/users/Bob Smith/Desktop", "~/Desktop"),
    ("at \\Documents and Settings\\eve\\y", "at ~\\y"),
    ("File \"/Users/bob/Library/a.py\", line 3", "File \"~/Library/a.py\", line 3"),
    ("in '/home/carol/.cache' and /home/dan", "in '~/.cache' and ~"),
    ("/usr/lib/python3", "/usr/lib/python3"),
    ("", ""),
    (5, 5),
    (None, None),
])
def test_private_paths(loader, text, masked):
    assert loader.private_paths(text) == masked


HOMES = """
import os
out = []
for home, text in json.loads(sys.argv[1]):
    os.environ["HOME"] = home
    out.append(loader.private_paths(text))
print(json.dumps(out))
"""


def test_private_paths_mask_the_home_folder_in_three_forms(python):
    cases = [
        ("/srv/ann", "log /srv/ann/x"),
        ("D:\\Data\\ann", "D:\\Data\\ann\\f.txt"),
        ("D:\\Data\\ann", "D:/Data/ann/f.txt"),
        ("D:\\Data\\ann", '"D:\\\\Data\\\\ann\\\\f.txt"'),
        ("/", "/srv/x"),
        ("/srv/ann", "/var/root/Library"),
    ]
    found = run_child(python, HOMES.replace("sys.argv[1]",
                                            repr(json.dumps(cases))))
    assert found == ["log ~/x", "~\\f.txt", "~/f.txt", '"~\\\\f.txt"',
                     "/srv/x", "~/Library"]
