"""What nginx does beyond the answers both servers give: its limits per
client (behind a CDN too), the trace endpoint, and how `maker nginx` runs
and stops it."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import types

import pytest

from conftest import PLATFORM, REPO
from maker import nginx, publish, server


def code_of(body):
    return json.loads(body)["code"]


def test_reports_per_client_are_limited_before_the_collector(
        serve_nginx, fetch, tmp_path):
    running = serve_nginx(reports_per_minute=1, report_burst=3,
                          state=str(tmp_path / "reports"))
    sent = [fetch(running, "/report", "POST", b'{"n": %d}' % n)[0]
            for n in range(5)]
    assert sent == [200, 200, 200, 429, 429]
    status, _, body = fetch(running, "/report", "POST", b"{}")
    assert (status, code_of(body)) == (429, "199")
    assert fetch(running, "/report", "POST", b"{}",
                 source="127.0.0.2")[0] == 200
    log = (tmp_path / "reports" / server.REPORT_LOG).read_text().splitlines()
    assert [json.loads(line)["report"] for line in log] == [
        {"n": 0}, {"n": 1}, {"n": 2}, {}]


def test_behind_a_cdn_the_trusted_header_names_the_client(serve_nginx, fetch):
    running = serve_nginx(download_burst=1, client_header="CF-Connecting-IP",
                          trusted=("127.0.0.1",))
    path = "/runtime?platform=%s&part=libs" % PLATFORM

    def get(address, source="127.0.0.1"):
        return fetch(running, path, headers={"CF-Connecting-IP": address},
                     source=source)[0]

    # Through the CDN's address: one allowance per user behind it.
    assert [get("192.0.2.1"), get("192.0.2.1"), get("192.0.2.2")] == [
        200, 429, 200]
    # Anyone else's header is not believed: the peer is the client.
    assert [get("192.0.2.7", "127.0.0.9"), get("192.0.2.8", "127.0.0.9")] == [
        200, 429]


def test_the_trace_endpoint(serve_nginx, fetch):
    status, headers, body = fetch(serve_nginx(), "/cdn-cgi/trace",
                                  source="127.0.0.3")
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    fields = dict(line.split("=", 1) for line in body.decode().splitlines())
    assert fields["ip"] == "127.0.0.3" and fields["tls"].startswith("TLS")
    assert float(fields["ts"]) > 0


def test_nginx_keeps_its_own_files_in_its_prefix(site, made_keys, tmp_path):
    settings = nginx.Settings(site=site, cert=made_keys["cert"],
                              key=made_keys["cert_key"], state="s").check()
    prefix = str(tmp_path / "prefix")
    conf = nginx.nginx_conf(settings, prefix, 8443, "127.0.0.1:9")
    files = re.findall(r'^\s*(?:pid|\w+_temp_path) "([^"]+)";', conf, re.M)
    assert len(files) == 6 and all(f.startswith(prefix + "/") for f in files)
    assert "error_log stderr" in conf and "/var/" not in conf
    assert "listen 127.0.0.1:8443 ssl backlog=4096;" in conf


@pytest.mark.parametrize("changes, message", [
    (dict(site="nowhere"), "no published release"),
    (dict(client_header="CF-Connecting-IP"), "trusted"),
    (dict(client_header="X;Y", trusted=("127.0.0.1",)), "header name"),
    (dict(download_burst=-1), "negative"),
    (dict(workers="many"), "workers"),
    (dict(collector="127.0.0.1:9; evil"), "HOST:PORT"),
    (dict(collector="127.0.0.1"), "HOST:PORT"),
])
def test_settings_are_checked(site, made_keys, changes, message):
    settings = dict(site=site, cert=made_keys["cert"],
                    key=made_keys["cert_key"], state="s")
    settings.update(changes)
    with pytest.raises(ValueError, match=message):
        nginx.Settings(**settings).check()


def command(site, made_keys, tmp_path, stderr):
    """`maker nginx` for the site on a free port: (process, port)."""
    process = subprocess.Popen(
        [sys.executable, "-m", "maker", "nginx", "--site", site, "--port", "0",
         "--cert", made_keys["cert"], "--key", made_keys["cert_key"],
         "--state", str(tmp_path / "state")],
        cwd=REPO, stdout=subprocess.PIPE, stderr=stderr)
    line = process.stdout.readline()  # ends when the command does, at worst
    if not line.strip().isdigit():
        process.kill()
        process.wait(10)
        pytest.fail("maker nginx did not start")
    return process, int(line)


def gone(pid, wait=10.0):
    deadline = time.monotonic() + wait
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not os.path.exists("/proc/%d" % pid)


def test_the_command_serves_until_sigterm_and_leaves_nothing(
        site, made_keys, tmp_path, fetch):
    process, port = command(site, made_keys, tmp_path, subprocess.PIPE)
    try:
        assert fetch(types.SimpleNamespace(port=port), "/ping")[0] == 200
        record = os.path.join(site, publish.SERVERS, "%d.json" % port)
        with open(record) as f:
            running = json.load(f)
        master, prefix = running["pid"], os.path.dirname(running["conf"])
        process.send_signal(signal.SIGTERM)
        assert process.wait(30) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(10)
    assert not os.path.exists(record) and not os.path.exists(prefix)
    assert gone(master)
    assert b"GET /ping 200" in process.stderr.read()


def test_the_command_refuses_a_site_with_nothing_published(made_keys,
                                                           tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "maker", "nginx", "--site", str(tmp_path),
         "--port", "0", "--cert", made_keys["cert"],
         "--key", made_keys["cert_key"]],
        cwd=REPO, capture_output=True, timeout=30)
    assert done.returncode == 1
    assert b"run `publish` first" in done.stderr


def test_nginx_ends_when_the_command_is_killed_outright(site, made_keys,
                                                       tmp_path):
    process, port = command(site, made_keys, tmp_path, subprocess.DEVNULL)
    try:
        with open(os.path.join(site, publish.SERVERS, "%d.json" % port)) as f:
            running = json.load(f)
    finally:
        process.kill()
        process.wait(10)
    assert gone(running["pid"])
    # Killed outright, the command could not tidy up after itself.
    shutil.rmtree(os.path.dirname(running["conf"]))
    publish.unregister(site, port)


def test_reports_reach_a_collector_run_elsewhere(serve_nginx, fetch, tmp_path):
    collector = server.start(server.Settings(
        role="collector", state=str(tmp_path / "elsewhere")), None, None)
    try:
        running = serve_nginx(collector="127.0.0.1:%d" % collector.port,
                              state=str(tmp_path / "unused"))
        status, _, _ = fetch(running, "/report", "POST", b'{"n": 1}',
                             {"X-Platform": PLATFORM})
        assert status == 200
    finally:
        collector.stop()
    line = json.loads((tmp_path / "elsewhere" / server.REPORT_LOG).read_text())
    assert (line["report"], line["platform"]) == ({"n": 1}, PLATFORM)
    assert not (tmp_path / "unused").exists()


def test_every_request_is_in_the_access_log_once_nginx_stops(
        serve_nginx, fetch, capfd):
    """The access log is written in blocks; what a worker still holds when
    nginx is stopped is written all the same."""
    running = serve_nginx()
    capfd.readouterr()
    assert [fetch(running, "/ping")[0] for _ in range(3)] == [200] * 3
    assert fetch(running, "/nowhere")[0] == 404
    running.stop()
    logged = [line.split()[:4] for line in capfd.readouterr().err.splitlines()
              if " GET /" in line]
    assert logged == [["main", "GET", "/ping", "200"]] * 3 + [
        ["main", "GET", "/nowhere", "404"]]
