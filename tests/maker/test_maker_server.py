"""The maker's server: its endpoints, error answers, limits and test modes."""

import hashlib
import http.client
import json
import os
import selectors
import socket
import ssl
import subprocess
import sys
import time

import pytest

from conftest import PLATFORM, REPO, RUNTIME, TIMEOUT, SlowReport
from maker import index, server


def code_of(body):
    answer = json.loads(body)
    assert isinstance(answer, dict), body
    return answer["code"]


def tree(folder):
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def test_ping(serve, fetch):
    status, headers, body = fetch(serve(), "/ping")
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert json.loads(body)["ok"] is True


@pytest.mark.parametrize("method, path, headers, status, code", [
    ("GET", "/nothing", {}, 404, "199"),
    ("GET", "/ping/../core", {}, 404, "199"),
    ("POST", "/ping", {}, 405, "199"),
    ("GET", "/report", {}, 405, "199"),
    ("GET", "/core", {}, 404, "125"),
    ("GET", "/core", {"X-Platform": "win"}, 404, "125"),
    ("GET", "/core", {"X-Platform": "../" + PLATFORM}, 404, "125"),
    ("GET", "/runtime", {}, 400, "199"),
    ("GET", RUNTIME, {}, 400, "199"),
    ("GET", RUNTIME + "&part=python&part=libs", {}, 400, "199"),
    ("GET", RUNTIME + "&&part=python", {}, 400, "199"),
    ("GET", RUNTIME + "&part", {}, 400, "199"),
    ("GET", RUNTIME + "&part=%ff", {}, 400, "199"),
    ("GET", RUNTIME + "&part=" + "&x=1" * 20, {}, 400, "199"),
    ("GET", RUNTIME + "&part=other", {}, 404, "125"),
    ("GET", "/runtime?platform=win&part=python", {}, 404, "125"),
    ("GET", "/runtime?platform=..&part=index.json", {}, 404, "125"),
    ("GET", RUNTIME + "&part=python%2F..", {}, 404, "125"),
    ("GET", "/cdn-cgi/trace", {}, 404, "199"),
])
def test_error_answers_are_json_with_a_code(serve, fetch, method, path,
                                            headers, status, code):
    got, reply, body = fetch(serve(), path, method, headers=headers)
    assert (got, code_of(body)) == (status, code)
    assert reply["Content-Type"] == "application/json"
    assert int(reply["Content-Length"]) == len(body)


def test_runtime_part_is_streamed_with_its_length(serve, fetch, published):
    entry = index.runtime_entry(index.read(published["folder"]), PLATFORM,
                                "python")
    with open(os.path.join(published["folder"], entry["file"]), "rb") as f:
        expected = f.read()
    status, headers, body = fetch(serve(),
                                  RUNTIME + "&part=python")
    assert status == 200
    assert headers["Content-Type"] == "application/zip"
    assert int(headers["Content-Length"]) == len(expected)
    assert hashlib.sha256(body).digest() == hashlib.sha256(expected).digest()


def test_download_limit_per_client_and_hour(serve, fetch, tmp_path):
    state = str(tmp_path / "limited")
    srv = serve(downloads_per_hour=2, state=state)
    path = RUNTIME + "&part=libs"
    assert [fetch(srv, path)[0] for _ in range(2)] == [200, 200]
    status, headers, body = fetch(srv, path)
    assert (status, code_of(body)) == (429, "124")
    # An unknown part is not a download and still says what it is.
    assert fetch(srv, RUNTIME + "&part=x")[0] == 404
    # Another client has its own count.
    assert fetch(srv, path, source="127.0.0.2")[0] == 200
    # The count lives in the state folder and outlasts a restart.
    srv.stop()
    again = serve(downloads_per_hour=2, state=state)
    assert fetch(again, path)[0] == 429
    assert fetch(again, "/ping")[0] == 200


def test_download_counter_starts_afresh_each_hour(tmp_path):
    now = [7200.0]
    counter = server.DownloadCounter(str(tmp_path / "d.json"), lambda: now[0])
    assert [counter.take("a", 1), counter.take("a", 1)] == [True, False]
    now[0] += 3600
    assert counter.take("a", 1)
    assert all(counter.take("b", 0) for _ in range(5))  # 0: no limit


def test_report_is_logged_as_one_json_line(serve, fetch, tmp_path):
    state = tmp_path / "reports"
    srv = serve(state=str(state))
    report = {"where": "handshake", "error": "refused 130\nline two",
              "version": "1.0"}
    status, _, body = fetch(srv, "/report", "POST",
                            json.dumps(report).encode(),
                            {"X-Platform": PLATFORM,
                             "Content-Type": "application/json"})
    assert status == 200 and json.loads(body)["ok"] is True
    fetch(srv, "/report", "POST", b'{"second": "\\u00e9"}')
    lines = (state / server.REPORT_LOG).read_text("utf-8").splitlines()
    assert len(lines) == 2
    first = json.loads(lines[0])
    assert first["report"] == report and first["platform"] == PLATFORM
    assert first["time"].startswith("20")
    assert json.loads(lines[1])["platform"] == ""


@pytest.mark.parametrize("body, status", [
    (b"[1, 2]", 400),
    (b'"text"', 400),
    (b"not json", 400),
    (b"", 400),
    (b'{"a": NaN}', 400),
    (b'{"a": "\xff"}', 400),
    (b"[" * 5000 + b"]" * 5000, 413),
    (b'{"a": "' + b"x" * 2000 + b'"}', 413),
])
def test_report_refuses_what_is_not_a_small_json_object(serve, fetch, tmp_path,
                                                        body, status):
    state = tmp_path / "refused"
    srv = serve(state=str(state), report_limit=1000)
    got, _, answer = fetch(srv, "/report", "POST", body)
    assert (got, code_of(answer)) == (status, "199")
    assert not (state / server.REPORT_LOG).exists()
    assert fetch(srv, "/ping")[0] == 200


def test_nothing_is_written_outside_the_state_folder(serve, fetch, published,
                                                     tmp_path):
    before = tree(published["folder"])
    state = tmp_path / "only-here"
    srv = serve(state=str(state))
    for path in (RUNTIME + "&part=python", "/core",
                 "/runtime?platform=../../x&part=y", "/nothing"):
        fetch(srv, path, headers={"X-Platform": PLATFORM})
    fetch(srv, "/report", "POST", b'{"where": "x"}')
    assert tree(published["folder"]) == before
    assert sorted(os.listdir(state)) == [server.DOWNLOADS, server.REPORT_LOG]


def test_down_mode_answers_like_the_network_in_front(serve, fetch):
    srv = serve(down=True)
    for path in ("/ping", "/core", "/report", "/anything"):
        status, headers, body = fetch(srv, path)
        assert status == 530
        assert headers["Content-Type"].startswith("text/html")
        assert not body.lstrip().startswith(b"{")
    # The settings are read per request: the origin comes back.
    srv.settings.down = False
    assert fetch(srv, "/ping")[0] == 200


def test_fail_mode_answers_a_fixed_status_and_code(serve, fetch):
    srv = serve(fail_status=503, fail_code="118")
    for path in ("/ping", "/core", RUNTIME + "&part=python"):
        status, _, body = fetch(srv, path)
        assert (status, code_of(body)) == (503, "118")


def test_delay_holds_each_answer(serve, fetch):
    srv = serve(delay=0.3)
    started = time.monotonic()
    assert fetch(srv, "/ping")[0] == 200
    assert time.monotonic() - started >= 0.3


def test_trace_role(serve, fetch):
    srv = serve(role="trace", release="", state="")
    status, headers, body = fetch(srv, "/cdn-cgi/trace")
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    assert b"ip=127.0.0.1" in body
    status, _, body = fetch(srv, "/ping")
    assert (status, code_of(body)) == (404, "199")


def test_settings_are_checked():
    for bad in (dict(role="cdn"), dict(role="main"),
                dict(role="trace", fail_status=302),
                dict(role="trace", delay=-1)):
        with pytest.raises(ValueError):
            server.Settings(**bad).check()


def raw_exchange(port, tls, data):
    """Send raw bytes over TLS; return the answer's status and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        with tls.wrap_socket(s, server_hostname="127.0.0.1") as t:
            t.sendall(data)
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = t.recv(65536)
                assert chunk, answer
                answer += chunk
            head, _, body = answer.partition(b"\r\n\r\n")
            length = int(head.lower().split(b"content-length:")[1]
                         .split(b"\r\n")[0])
            while len(body) < length:
                chunk = t.recv(65536)
                assert chunk, answer
                body += chunk
            return int(head.split(b" ")[1]), body


@pytest.mark.parametrize("request_bytes, status", [
    (b"BREW /ping HTTP/1.1\r\nHost: x\r\n\r\n", 501),
    (b"GET /ping HTTP/1.x\r\n\r\n", 400),
    (b"GET /ping HTTP/2.0\r\n\r\n", 505),
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", 414),
    (b"GET /ping HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", 431),
    (b"POST /report HTTP/1.1\r\nHost: x\r\n\r\n", 411),
    (b"POST /report HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400),
    (b"POST /report HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400),
    (b"POST /report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     411),
])
def test_malformed_requests_get_a_json_error(serve, tls, fetch,
                                             request_bytes, status):
    srv = serve()
    got, body = raw_exchange(srv.port, tls, request_bytes)
    assert (got, code_of(body)) == (status, "199")
    assert fetch(srv, "/ping")[0] == 200


def test_broken_clients_do_not_stop_the_server(serve, fetch):
    srv = serve()
    # Plain HTTP on the TLS port, and a client that leaves mid-handshake.
    with socket.create_connection(("127.0.0.1", srv.port), timeout=TIMEOUT) as s:
        s.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
        s.recv(100)
    with socket.create_connection(("127.0.0.1", srv.port), timeout=TIMEOUT):
        pass
    # A client that stops reading a download halfway.
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", srv.port), timeout=TIMEOUT) as s:
        with ctx.wrap_socket(s) as t:
            t.sendall(b"GET " + RUNTIME.encode() + b"&part=python HTTP/1.1\r\n"
                      b"Host: x\r\n\r\n")
            t.recv(10)
    assert fetch(srv, "/ping")[0] == 200


def test_one_log_line_per_request_without_report_contents(serve, fetch, capsys):
    srv = serve()
    fetch(srv, "/ping")
    fetch(srv, "/report", "POST", b'{"error": "secret-looking text"}')
    fetch(srv, "/nothing")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = [l for l in capsys.readouterr().err.splitlines()
                 if l.startswith("main ")]
        if len(lines) >= 3:
            break
        time.sleep(0.05)
    assert [l.split()[1:4] for l in lines] == [
        ["GET", "/ping", "200"], ["POST", "/report", "200"],
        ["GET", "/nothing", "404"]]
    for line in lines:
        assert int(line.split()[4]) > 0 and line.endswith("ms")
        assert "secret" not in line


def read_line(proc, timeout):
    """One line of the child's standard output, waiting at most timeout."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    try:
        if not sel.select(timeout):
            raise TimeoutError("no output from the server")
        return proc.stdout.readline()
    finally:
        sel.close()


@pytest.mark.parametrize("role, path", [("main", "/ping"),
                                        ("trace", "/cdn-cgi/trace")])
def test_serve_command_prints_its_port(made_keys, published, tmp_path, fetch,
                                       role, path):
    proc = subprocess.Popen(
        [sys.executable, "-m", "maker", "serve", "--role", role, "--port", "0",
         "--cert", made_keys["cert"], "--key", made_keys["cert_key"],
         "--release", published["folder"], "--state", str(tmp_path / "s")],
        cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(read_line(proc, TIMEOUT))
        srv = type("Running", (), {"port": port})
        assert fetch(srv, path)[0] == 200
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 0
    assert "%s GET %s 200" % (role, path) in err


def test_the_collector_takes_reports_alone_in_plain_http(tmp_path):
    state = tmp_path / "collected"
    collector = server.start(server.Settings(
        role="collector", state=str(state), report_log_limit=300), None, None)
    try:
        def post(path, body):
            conn = http.client.HTTPConnection("127.0.0.1", collector.port,
                                              timeout=TIMEOUT)
            try:
                conn.request("POST", path, body=body,
                             headers={"X-Platform": PLATFORM})
                reply = conn.getresponse()
                return reply.status, reply.read()
            finally:
                conn.close()
        assert collector.url.startswith("http://127.0.0.1:")
        for n in range(6):
            assert post("/report", b'{"n": %d, "pad": "%s"}'
                        % (n, b"x" * 40))[0] == 200
        status, body = post("/ping", b"")
        assert (status, code_of(body)) == (404, "199")
    finally:
        collector.stop()
    # The log stays under its limit: the full one steps aside, once.
    log = state / server.REPORT_LOG
    older = state / (server.REPORT_LOG + ".1")
    assert log.stat().st_size <= 300 and older.stat().st_size <= 300
    numbers = [json.loads(line)["report"]["n"]
               for path in (older, log) for line in path.read_text().splitlines()]
    assert numbers == sorted(numbers) and numbers[-1] == 5
    assert sorted(os.listdir(state)) == [server.REPORT_LOG,
                                         server.REPORT_LOG + ".1"]


def test_the_collector_needs_a_state_folder_and_no_certificate(made_keys):
    with pytest.raises(ValueError, match="state"):
        server.Settings(role="collector").check()
    with pytest.raises(ValueError, match="certificate"):
        server.Server(server.Settings(role="main", release="r", state="s"),
                      None, None)


def test_a_trickled_report_is_cut_at_its_deadline(serve, tmp_path):
    """Each read may wait 30 s; the whole body only until the deadline."""
    srv = serve(report_deadline=2, state=str(tmp_path / "reports"))
    slow = SlowReport(srv.port)
    try:
        took, reply = slow.trickle(0.5, 15)
    finally:
        slow.close()
    assert 1.5 <= took <= 3.5, took
    assert reply.startswith(b"HTTP/1.1 408 ")
    assert code_of(reply.partition(b"\r\n\r\n")[2]) == "199"
    assert not (tmp_path / "reports" / server.REPORT_LOG).exists()


def test_a_report_sent_in_pieces_within_its_deadline_is_taken(serve, fetch,
                                                              tmp_path):
    srv = serve(report_deadline=5, state=str(tmp_path / "reports"))
    slow = SlowReport(srv.port, length=4)
    try:
        for piece in (b"}", b"  "):
            time.sleep(0.3)
            slow.conn.sendall(piece)
        assert slow.answer(TIMEOUT) == 200
    finally:
        slow.close()
    assert (tmp_path / "reports" / server.REPORT_LOG).exists()

