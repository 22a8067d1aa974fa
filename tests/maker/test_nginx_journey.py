"""The loader against the maker's site served by nginx: the demo core
fetched, verified and run from a published release, and a refusal that
comes back as an error page and a report through nginx to the collector."""

import json
import os

import loader_fixtures
from core_runs import App, app_config as config, release, tour_demo
from loader_module import REPO
from maker import server

# The loader tests' fixtures; tls here is their certificates, in place of
# the maker tests' client context.
demo_python = loader_fixtures.demo_python
python = loader_fixtures.python
servers = loader_fixtures.servers
tls = loader_fixtures.tls


def test_the_demo_core_runs_from_the_site(demo_python, tmp_path, tls,
                                          servers):
    folder, key = release(tmp_path / "rel",
                          core_folder=REPO / "maker" / "core")
    running = servers.nginx(folder, str(tmp_path / "collector"))
    (tmp_path / "Orvik").mkdir()
    app = App(demo_python, tmp_path / "Orvik", config(running.url, tls, key))
    tour_demo(app, first_page=30)
    assert app.close()[0] == 0


def test_a_refusal_shows_its_code_and_is_reported_to_the_collector(
        demo_python, tmp_path, tls, servers):
    # The site holds a release for another platform only.
    folder, key = release(tmp_path / "rel", {"orvik_hub.py": b"def main(w, l):"
                                             b" return 0\n"}, platform="win")
    running = servers.nginx(folder, str(tmp_path / "collector"))
    (tmp_path / "Orvik").mkdir()
    app = App(demo_python, tmp_path / "Orvik", config(running.url, tls, key))
    page = app.page_with("Error 125", timeout=30)
    assert any(item[1] == "retry" for item in page)
    log = os.path.join(str(tmp_path / "collector"), server.REPORT_LOG)
    for _ in range(50):  # five seconds at most
        if os.path.exists(log):
            break
        app.page(0.1)
    with open(log, encoding="utf-8") as f:
        reports = [json.loads(line) for line in f]
    assert reports[0]["platform"] == "mac"
    assert "125" in reports[0]["report"]["error"]
    assert app.close()[0] == 0
