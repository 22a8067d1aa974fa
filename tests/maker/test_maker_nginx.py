"""What nginx does beyond the answers both servers give: its limits per
client (behind a CDN too), slow report bodies, the trace endpoint, how
`maker nginx` runs and stops it, what it refuses to serve, and, run as
root, that the site's owner gets nothing of root."""

import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import types

import pytest

from conftest import PLATFORM, REPO, TIMEOUT, SlowReport
from maker import (collector, index, nginx, publish, registry, server,
                   sitecheck)
from maker.site import CURRENT, RELEASES

ROOT = os.geteuid() == 0
as_root = pytest.mark.skipif(not ROOT, reason="runs nginx as root (CI does)")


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


def conf_for(site, made_keys, prefix, **changes):
    settings = nginx.Settings(site=site, cert=made_keys["cert"],
                              key=made_keys["cert_key"], state="s",
                              **changes).check()
    real, owner = sitecheck.check_site(site)
    user = sitecheck.workers_user()
    return nginx.nginx_conf(settings, prefix, 8443, "127.0.0.1:9",
                            sitecheck.read_release(real, owner, user), user)


def test_nginx_keeps_its_own_files_in_its_prefix(site, made_keys, tmp_path):
    prefix = str(tmp_path / "prefix")
    conf = conf_for(site, made_keys, prefix)
    files = re.findall(r'^\s*(?:pid|\w+_temp_path) "([^"]+)";', conf, re.M)
    assert len(files) == 6 and all(f.startswith(prefix + "/") for f in files)
    assert "error_log stderr" in conf and "/var/" not in conf
    assert "listen 127.0.0.1:8443 ssl backlog=4096;" in conf
    # Nothing of the site is included; no link below it is followed.
    assert "include" not in conf
    assert 'disable_symlinks on "from=%s";' % os.path.realpath(site) in conf
    assert ("user " in conf) == ROOT and "user \"root\"" not in conf


@pytest.mark.parametrize("changes, message", [
    (dict(site="nowhere"), "no published release"),
    (dict(client_header="CF-Connecting-IP"), "trusted"),
    (dict(client_header="X;Y", trusted=("127.0.0.1",)), "header name"),
    (dict(download_burst=-1), "negative"),
    (dict(workers="many"), "workers"),
    (dict(collector="127.0.0.1:9; evil"), "HOST:PORT"),
    (dict(collector="127.0.0.1"), "HOST:PORT"),
    (dict(report_deadline=0), "report_deadline"),
    (dict(body_timeout=0.5), "body_timeout"),
    (dict(connections_per_client=-1), "negative"),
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


def record_of(port):
    """The registry's record of the server on *port*, and its file."""
    for record in registry.records():
        if record["port"] == port:
            return record, os.path.join(registry.folder(), "%d-%d.json" % (
                port, record["pid"]))
    pytest.fail("no record of a server on port %d" % port)


def master_of(pid):
    """The nginx master among *pid*'s children, and its prefix."""
    for child in nginx._children(pid):
        with open("/proc/%d/cmdline" % child, "rb") as f:
            words = f.read().split(b"\0")[0].split()
        if b"nginx:" in words[:1] and b"-p" in words:
            return child, words[words.index(b"-p") + 1].decode()
    pytest.fail("no nginx below %d" % pid)


def test_the_command_serves_until_sigterm_and_leaves_nothing(
        site, made_keys, tmp_path, fetch):
    process, port = command(site, made_keys, tmp_path, subprocess.PIPE)
    try:
        assert fetch(types.SimpleNamespace(port=port), "/ping")[0] == 200
        running, record = record_of(port)
        assert running["pid"] == process.pid
        assert running["site"] == os.path.realpath(site)
        master, prefix = master_of(process.pid)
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
        master, prefix = master_of(process.pid)
        _, record = record_of(port)
    finally:
        process.kill()
        process.wait(10)
    assert gone(master)
    # Killed outright, the command could not tidy up after itself; its
    # record names no live server, and is not believed.
    assert port not in [r["port"] for r in registry.records()]
    shutil.rmtree(prefix)
    os.remove(record)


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


# What nginx refuses to serve, whoever runs it.

def walk(folder):
    """Every folder and file below *folder*, itself first."""
    yield folder
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            yield os.path.join(top, name)


def own_site(published, open_folder):
    site = open_folder("site")
    publish.publish_site(published["folder"], site)
    return site


def in_release(site, *names):
    return os.path.join(os.path.realpath(os.path.join(site, CURRENT)),
                        *names)


def writable_site(site):
    os.chmod(site, 0o777)
    return site


def group_writable_site(site):
    os.chmod(site, 0o775)
    return site


def writable_release_folder(site):
    os.chmod(in_release(site, "core"), 0o757)
    return in_release(site, "core")


def writable_manifest(site):
    os.chmod(in_release(site, "core", PLATFORM + ".json"), 0o646)
    return in_release(site, "core", PLATFORM + ".json")


def writable_folder_above(site):
    above = os.path.dirname(site)
    moved = os.path.join(above, "open")
    os.mkdir(moved)
    os.chmod(moved, 0o777)
    os.rename(site, os.path.join(moved, "site"))
    return moved


@pytest.mark.parametrize("damage", [
    writable_site, group_writable_site, writable_release_folder,
    writable_manifest, writable_folder_above])
def test_a_site_writable_by_others_is_refused_with_its_path(
        published, open_folder, made_keys, tmp_path, damage):
    site = own_site(published, open_folder)
    path = damage(site)
    if not os.path.exists(site):
        site = os.path.join(path, "site")
    with pytest.raises(ValueError, match="writable by others") as refused:
        nginx.start(nginx.Settings(site=site, cert=made_keys["cert"],
                                   key=made_keys["cert_key"],
                                   state=str(tmp_path / "state")))
    assert path + " is writable" in str(refused.value)


def test_a_sticky_folder_above_the_site_is_fine(published, open_folder,
                                                serve_nginx, fetch):
    site = own_site(published, open_folder)
    sticky = os.path.join(os.path.dirname(site), "sticky")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    os.rename(site, os.path.join(sticky, "site"))
    running = serve_nginx(site=os.path.join(sticky, "site"))
    assert fetch(running, "/core", headers={"X-Platform": PLATFORM})[0] == 200


@as_root
def test_a_sticky_folder_above_another_users_folder_is_refused(
        published, open_folder, made_keys, tmp_path):
    site = own_site(published, open_folder)
    sticky = os.path.join(os.path.dirname(site), "sticky")
    between = os.path.join(sticky, "theirs")
    os.makedirs(between)
    os.chmod(sticky, 0o1777)
    os.chown(between, 65534, 65534)
    os.rename(site, os.path.join(between, "site"))
    with pytest.raises(ValueError, match="writable by others") as refused:
        nginx.start(nginx.Settings(
            site=os.path.join(between, "site"), cert=made_keys["cert"],
            key=made_keys["cert_key"], state=str(tmp_path / "state")))
    assert "belongs to nobody" in str(refused.value) or \
        sticky + " is writable" in str(refused.value)


def test_a_link_below_the_site_is_not_followed_but_one_above_is(
        published, open_folder, serve_nginx, fetch, tmp_path):
    site = own_site(published, open_folder)
    above = open_folder("link")
    os.symlink(site, above)
    running = serve_nginx(site=above)
    assert running.site == os.path.realpath(site)
    assert fetch(running, "/core", headers={"X-Platform": PLATFORM})[0] == 200
    # The owner swaps a part for a link to a file everyone may read: nginx
    # does not follow it.
    outside = open_folder("outside")
    with open(outside, "wb") as f:
        f.write(b"not the site's")
    os.chmod(outside, 0o644)
    part = in_release(site, "runtime", PLATFORM, "libs.zip")
    os.remove(part)
    os.symlink(outside, part)
    status, _, body = fetch(running, "/runtime?platform=%s&part=libs"
                            % PLATFORM, source="127.0.0.77")
    assert status >= 400 and b"not the site's" not in body
    # And a release holding a link is not loaded at all.
    with pytest.raises(ValueError, match="symbolic link"):
        running.reload()


def test_a_release_that_fails_the_checks_is_not_loaded(
        published, open_folder, serve_nginx, fetch, tmp_path):
    site = own_site(published, open_folder)
    running = serve_nginx(site=site)
    served = running.release.id
    # A release of the owner's making, holding a link to a folder.
    fake = os.path.join(site, RELEASES, "f" * 20)
    shutil.copytree(in_release(site), fake)
    shutil.rmtree(os.path.join(fake, "runtime"))
    os.symlink(str(tmp_path), os.path.join(fake, "runtime"))
    os.symlink(os.path.join(RELEASES, "f" * 20),
               os.path.join(site, ".next"))
    os.rename(os.path.join(site, ".next"), os.path.join(site, CURRENT))
    # The watcher looks, refuses, and says why in the registry.
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        record, _ = record_of(running.port)
        if record["refused"]:
            break
        time.sleep(0.05)
    assert record["refused"]["id"] == "f" * 20
    assert os.path.join(fake, "runtime") in record["refused"]["why"]
    assert record["serving"] == served == running.release.id
    status, headers, _ = fetch(running, "/core",
                               headers={"X-Platform": PLATFORM})
    assert status == 200
    # A publisher waiting for this release hears why it was refused.
    with pytest.raises(RuntimeError, match="refused release f{20}"):
        registry.wait_for(running.site, "f" * 20, TIMEOUT)


# Slow report bodies.

def test_a_trickled_report_is_cut_at_its_deadline(serve_nginx, tmp_path):
    """nginx's body timeout is per read: a byte a second below it keeps a
    body alive for ever, until the collector's overall deadline."""
    body_timeout, deadline = 2, 4
    running = serve_nginx(body_timeout=body_timeout,
                          report_deadline=deadline,
                          state=str(tmp_path / "reports"))
    slow = SlowReport(running.port)
    try:
        took, reply = slow.trickle(body_timeout - 1, deadline + 10)
    finally:
        slow.close()
    assert body_timeout < deadline - 0.5 <= took <= deadline + 1.5, took
    assert not reply or reply.startswith(b"HTTP/1.1 408 ")
    assert not os.path.exists(tmp_path / "reports" / server.REPORT_LOG)


def test_reports_at_once_per_client_are_limited(serve_nginx, fetch):
    running = serve_nginx(connections_per_client=2, report_deadline=30)
    held = [SlowReport(running.port, "127.0.0.5") for _ in range(2)]
    try:
        assert [slow.answer(0.5) for slow in held] == [None, None]
        third = SlowReport(running.port, "127.0.0.5")
        assert third.answer(TIMEOUT) == 429
        third.close()
        # Another client is not held up, nor are other answers.
        other = SlowReport(running.port, "127.0.0.6")
        assert other.answer(0.5) is None
        other.close()
        assert fetch(running, "/core", headers={"X-Platform": PLATFORM},
                     source="127.0.0.7")[0] == 200
    finally:
        for slow in held:
            slow.close()


def test_behind_a_cdn_requests_at_once_count_per_real_client(serve_nginx):
    running = serve_nginx(connections_per_client=1, report_deadline=30,
                          client_header="CF-Connecting-IP",
                          trusted=("127.0.0.1",))
    first = SlowReport(running.port, headers={"CF-Connecting-IP": "192.0.2.1"})
    second = SlowReport(running.port,
                        headers={"CF-Connecting-IP": "192.0.2.2"})
    again = SlowReport(running.port, headers={"CF-Connecting-IP": "192.0.2.1"})
    try:
        assert [first.answer(0.5), second.answer(0.5),
                again.answer(TIMEOUT)] == [None, None, 429]
    finally:
        for slow in (first, second, again):
            slow.close()


def test_a_chunked_report_is_refused_as_the_reference_server_does(
        serve_nginx, fetch):
    status, _, body = fetch(serve_nginx(), "/report", "POST",
                            iter([b'8\r\n{"a": 1}\r\n0\r\n\r\n']),
                            {"Transfer-Encoding": "chunked"})
    assert (status, code_of(body)) == (411, "199")


# TLS as a maintainer would deploy it, judged by Debian's testssl.sh.

TESTSSL = "/usr/bin/testssl"


def test_testssl_finds_nothing_to_fault(serve_nginx, tmp_path):
    """Protocols, cipher categories, forward secrecy, the headers and every
    vulnerability check, against 127.0.0.1 alone: testssl's own lookups
    are off (--nodns none), its probe of the local openssl connects to
    127.0.0.1:0 instead of resolving "invalid." (NXCONNECT), and strace
    shows that nothing else was reached."""
    assert os.access(TESTSSL, os.X_OK), "testssl.sh is missing: scripts/deps"
    running = serve_nginx(access_log=False)
    report, trace = tmp_path / "testssl.json", tmp_path / "trace"
    done = subprocess.run(
        ["strace", "-f", "--seccomp-bpf", "-qq", "-e",
         "trace=connect,sendto,sendmsg", "-e", "signal=none", "-o",
         str(trace), TESTSSL, "--quiet", "--color", "0", "--nodns", "none",
         "--warnings", "off", "--protocols", "--std", "--pfs", "--headers",
         "--vulnerable", "--jsonfile-pretty", str(report),
         "https://127.0.0.1:%d/ping" % running.port],
        cwd=str(tmp_path), capture_output=True, text=True, timeout=600,
        env=dict(os.environ, NXCONNECT="127.0.0.1:0"))
    text = done.stdout
    assert done.returncode == 0, text + done.stderr
    assert "VULNERABLE" not in text and "NOT ok" not in text, text
    found = {f["id"]: f for part in json.loads(report.read_text())[
        "scanResult"] for v in part.values() if isinstance(v, list)
        for f in v}
    faulted = [f for f in found.values() if f["severity"] not in ("OK",
                                                                  "INFO")]
    assert not faulted, faulted
    for obsolete in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "cipherlist_NULL",
                     "cipherlist_aNULL", "cipherlist_EXPORT",
                     "cipherlist_LOW", "cipherlist_3DES_IDEA",
                     "cipherlist_AVERAGE"):  # "Obsolete CBC ciphers"
        assert found[obsolete]["finding"].startswith("not offered"), \
            found[obsolete]
    assert found["TLS1_2"]["finding"] == "offered"
    assert found["TLS1_3"]["finding"].startswith("offered")
    assert found["HSTS_time"]["finding"].startswith("730 days")
    assert found["banner_server"]["finding"] == "nginx"
    reached = re.findall(r'inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, '
                         r'"([^"]+)"', trace.read_text())
    assert reached
    assert {a or b for a, b in reached} <= {"127.0.0.1", "::1"}, reached


# Run as root: nothing of root for the site's owner.

NOBODY = pwd.getpwnam("nobody")


def as_nobody(code, *args):
    """Run Python *code* as nobody (with no supplementary groups)."""
    done = subprocess.run(
        ["setpriv", "--reuid", str(NOBODY.pw_uid), "--regid",
         str(NOBODY.pw_gid), "--clear-groups", "/usr/bin/python3", "-I",
         "-c", code] + [str(a) for a in args],
        capture_output=True, text=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    return done.stdout


def nobodys_site(published, open_folder):
    site = own_site(published, open_folder)
    for path in walk(site):
        os.lchown(path, NOBODY.pw_uid, NOBODY.pw_gid)
    return site


# The owner's edits: every file they own gets nginx directives that would
# make a root master write where they say; every folder gets an nginx.conf
# of them, the current release's too (which the master once included).
EDIT_EVERYTHING = r'''
import os, sys
site, target = sys.argv[1], sys.argv[2]
lines = ("\nlog_format evil '$request_uri';\n"
         "access_log %s/access.log evil;\nerror_log %s/error.log;\n"
         "pid %s/nginx.pid;\n" % (target, target, target))
for top, dirs, files in os.walk(site):
    for name in files:
        with open(os.path.join(top, name), "a") as f:
            f.write(lines)
    with open(os.path.join(top, "nginx.conf"), "a") as f:
        f.write(lines)
'''

# A release of their own making whose values carry the same directives
# (in the manifest, which becomes a header value, and in a platform word),
# then current pointed at it.
MAKE_RELEASE = r'''
import hashlib, json, os, shutil, sys
site, target, name, kind, base = sys.argv[1:6]
current = os.path.join(site, "releases", base)
release = os.path.join(site, "releases", name)
shutil.copytree(current, release)
core = os.path.join(release, "core")
evil = '"; access_log %s/header.log; "' % target
for entry in sorted(os.listdir(core)):
    path = os.path.join(core, entry)
    if entry.endswith(".json"):
        with open(path) as f:
            text = f.read()
        fields = json.loads(text[:text.index("\n")] if "\n" in text else text)
        with open(path[:-5] + ".tar.gz", "rb") as f:
            archive = f.read()
        fields.update(version=evil, size=len(archive),
                      sha256=hashlib.sha256(archive).hexdigest())
        with open(path, "w") as f:
            f.write(json.dumps(fields))
    if entry.endswith(".sig"):
        with open(path, "r+b") as f:
            f.truncate(64)
if kind == "word":
    archive = [e for e in os.listdir(core) if e.endswith(".tar.gz")][0]
    os.rename(os.path.join(core, archive),
              os.path.join(core, 'x";access_log word.log;#.tar.gz'))
if kind == "link":
    shutil.rmtree(core)
    os.symlink(target, core)
if kind == "elsewhere":
    release = target
link = os.path.join(site, ".evil")
os.symlink(os.path.relpath(release, site) if kind != "elsewhere" else target,
           link)
os.rename(link, os.path.join(site, "current"))
'''


def served_after_the_watcher_looked(running):
    """What the server serves once the watcher has seen the link's change."""
    deadline = time.monotonic() + TIMEOUT
    ident = os.path.basename(nginx._current(running.site))
    while time.monotonic() < deadline:
        record = record_of(running.port)[0]
        if ident in (record["serving"], (record["refused"] or {}).get("id")):
            return record
        time.sleep(0.05)
    pytest.fail("the watcher did not look at release %s" % ident)


@as_root
def test_the_sites_owner_cannot_make_root_nginx_write_outside_the_site(
        published, open_folder, serve_nginx, fetch, tmp_path):
    site = nobodys_site(published, open_folder)
    target = tmp_path / "root-only"
    target.mkdir(mode=0o700)
    running = serve_nginx(site=site)
    first = running.release.id
    as_nobody(EDIT_EVERYTHING, site, target)
    # Their release with the directives in its values is served (the
    # values go into the configuration as base64); those with them in a
    # file name, a link to the target or a current pointing away are not.
    as_nobody(MAKE_RELEASE, site, target, "e" * 20, "values", first)
    record = served_after_the_watcher_looked(running)
    assert record["serving"] == "e" * 20 == running.release.id != first
    status, headers, _ = fetch(running, "/core",
                               headers={"X-Platform": PLATFORM})
    assert status == 200 and "access_log" in json.loads(
        __import__("base64").b64decode(headers["X-Manifest"]))["version"]
    for name, kind in (("d" * 20, "word"), ("c" * 20, "link"),
                       ("b" * 20, "elsewhere")):
        as_nobody(MAKE_RELEASE, site, target, name, kind, "e" * 20)
        record = served_after_the_watcher_looked(running)
        assert record["serving"] == "e" * 20 and record["refused"]["why"]
        with pytest.raises(ValueError):
            running.reload()
    with open(running.conf) as f:
        conf = f.read()
    assert str(target) not in conf and "evil" not in conf
    assert "word.log" not in conf
    for _ in range(3):
        assert fetch(running, "/ping")[0] == 200
    prefix = running.prefix
    before = sorted(os.listdir(prefix))
    running.stop()
    assert os.listdir(str(target)) == []
    assert "word.log" not in before


@as_root
def test_workers_and_the_collector_are_not_root_nor_the_sites_owner(
        published, open_folder, serve_nginx, fetch, tmp_path):
    site = nobodys_site(published, open_folder)
    running = serve_nginx(site=site, workers="2",
                          state=str(tmp_path / "reports"))
    assert fetch(running, "/report", "POST", b'{"n": 1}')[0] == 200
    www = pwd.getpwnam(sitecheck.WORKERS_USER)

    def uids(pid):
        with open("/proc/%d/status" % pid) as f:
            line = [l for l in f if l.startswith("Uid:")][0]
        return {int(u) for u in line.split()[1:]}

    workers = nginx._children(running.process.pid)
    assert len(workers) == 2
    assert uids(running.process.pid) == {0}
    assert all(uids(pid) == {www.pw_uid} for pid in workers)
    assert uids(running.collector.pid) == {www.pw_uid}
    # nginx's files belong to root or the workers' user, never the owner;
    # only root may write the configuration.
    for path in walk(running.prefix):
        st = os.lstat(path)
        assert st.st_uid in (0, www.pw_uid), path
        assert not st.st_mode & 0o022, path
    assert os.stat(running.conf).st_uid == 0
    assert os.stat(tmp_path / "reports" / server.REPORT_LOG).st_uid == \
        www.pw_uid


@as_root
def test_a_site_the_workers_cannot_read_is_refused_with_its_path(
        published, made_keys, tmp_path):
    closed = tmp_path / "closed"
    closed.mkdir(mode=0o700)
    site = str(closed / "site")
    publish.publish_site(published["folder"], site)
    with pytest.raises(ValueError, match="cannot be read by www-data") as no:
        nginx.start(nginx.Settings(site=site, cert=made_keys["cert"],
                                   key=made_keys["cert_key"],
                                   state=str(tmp_path / "state")))
    # The first folder on the way that www-data cannot enter.
    first = [p for p in ("/tmp/" + "/".join(
        str(tmp_path).split("/")[2:i]) for i in range(3, 10))
        if os.path.isdir(p) and not os.stat(p).st_mode & 0o001][0]
    assert str(no.value).startswith(first + " ")


# Publishes with the copy of the package in the folder argv[1], imported by
# its path: the child runs isolated (-I), with no search path of ours.
PUBLISH_WITH_PACKAGE = r'''
import importlib.util, json, os, sys
package = os.path.join(sys.argv[1], "maker")
spec = importlib.util.spec_from_file_location(
    "maker", os.path.join(package, "__init__.py"),
    submodule_search_locations=[package])
sys.modules["maker"] = importlib.util.module_from_spec(spec)
spec.loader.exec_module(sys.modules["maker"])
from maker import publish
release, site, records = sys.argv[2:]
print(json.dumps(publish.publish_site(release, site, records=records)))
'''


@as_root
def test_a_release_published_by_the_sites_owner_reaches_root_nginx(
        published, open_folder, serve_nginx, fetch, tmp_path):
    """The owner cannot signal a root master: publish switches the link,
    the server's watcher loads the release, and publish waits on the
    registry (root's folder, which the owner can read but not write)."""
    site = nobodys_site(published, open_folder)
    running = serve_nginx(site=site)
    package = open_folder("package")
    shutil.copytree(os.path.join(REPO, "maker"), os.path.join(package,
                                                              "maker"))
    release = open_folder("release")
    shutil.copytree(published["folder"], release)
    entry = index.core_entry(index.read(release), PLATFORM)
    os.utime(os.path.join(release, entry["archive"]), (1, 1))
    for path in walk(package), walk(release):
        for p in path:
            os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)
    # nobody has no home nor runtime folder: its records' folder is given.
    records = open_folder("records")
    os.mkdir(records, 0o700)
    os.chown(records, NOBODY.pw_uid, NOBODY.pw_gid)
    out = as_nobody(PUBLISH_WITH_PACKAGE, package, release, site, records)
    done = json.loads(out)
    assert done["changed"] and done["reloaded"] == 1
    assert running.release.id == done["id"]
    assert fetch(running, "/core", headers={"X-Platform": PLATFORM})[0] == 200


def owners(folder):
    return {p: (st.st_uid, st.st_gid, st.st_mode) for p in walk(folder)
            for st in [os.lstat(p)]}


@as_root
@pytest.mark.parametrize("how", ["link", "link in a parent", "nobody's link",
                                 "a parent of nobody's"])
def test_the_report_folder_is_not_reached_through_anything_the_owner_changes(
        how, open_folder, tmp_path):
    # A root-only folder holding a private file: what a link would hand
    # to the workers' user.
    secret = tmp_path / "secret"
    (secret / "state").mkdir(parents=True, mode=0o700)
    (secret / "state" / server.REPORT_LOG).write_text("private\n")
    os.chmod(secret / "state" / server.REPORT_LOG, 0o600)
    owner = open_folder("owner")
    os.mkdir(owner, 0o755)
    state = os.path.join(owner, "state")
    if how == "link in a parent":
        os.symlink(secret, os.path.join(owner, "parent"))
        state = os.path.join(owner, "parent", "state")
    elif how == "a parent of nobody's":
        os.mkdir(state, 0o700)      # root's, below a folder nobody could swap
    else:
        os.symlink(secret / "state", state)
    if "nobody's" in how:
        os.lchown(owner, NOBODY.pw_uid, NOBODY.pw_gid)
    before = owners(str(secret)), owners(owner)
    www = pwd.getpwnam(sitecheck.WORKERS_USER)
    with pytest.raises(ValueError) as refused:
        collector.start(state, www.pw_uid, www.pw_gid)
    named = owner if "nobody's" in how else state if how == "link" else \
        os.path.dirname(state)
    assert str(refused.value).startswith(named + " "), refused.value
    assert (owners(str(secret)), owners(owner)) == before


@as_root
def test_a_report_folder_of_roots_is_still_handed_over_with_its_logs(
        tmp_path):
    state = tmp_path / "a" / "reports"
    state.mkdir(parents=True, mode=0o700)
    (state / server.REPORT_LOG).write_text("{}\n")
    os.symlink("/etc/passwd", state / (server.REPORT_LOG + ".1"))
    www = pwd.getpwnam(sitecheck.WORKERS_USER)
    collector.start(str(state), www.pw_uid, www.pw_gid).stop()
    assert os.stat(state).st_uid == os.stat(state / server.REPORT_LOG).st_uid \
        == www.pw_uid
    # A link among the logs is not followed.
    assert os.lstat(state / (server.REPORT_LOG + ".1")).st_uid == 0
    assert os.stat("/etc/passwd").st_uid == 0
