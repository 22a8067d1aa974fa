"""The text of nginx's configuration, made without nginx, root or a site on
disk: what it maps a request to, how it refuses, and its optional parts."""

import json
import re

import pytest

from maker import nginx, nginxconf, server
from maker.sitecheck import Release

SITE = "/srv/orvik-site"
ROOT = SITE + "/releases/0123456789abcdef0123"
RELEASE = Release(
    id="0123456789abcdef0123", root=ROOT,
    cores={"linux-x86_64": ("TUFOSUZFU1Q=", "U0lH"), "mac": ("TUFD", "U0lHMg==")},
    runtime={"linux-x86_64": ["python", "libs"]})


def conf(release=RELEASE, files=65536, user=None, **changes):
    settings = nginx.Settings(site=SITE, cert="/keys/cert.pem",
                              key="/keys/key.pem", state="s", **changes)
    return nginxconf.configuration(settings, "/run/prefix", 8443,
                                   "127.0.0.1:9", release, files, user)


def map_of(text, variable):
    block = re.search(r"map \S+ \%s \{\n(.*?)\n\s*\}" % variable, text, re.S)
    assert block, variable
    lines = block.group(1).strip().splitlines()
    assert lines[0].strip() == 'default "";'
    return dict(re.fullmatch(r'\s*"~\^(.+)\$" "(.*)";', line).groups()
                for line in lines[1:])


def test_requests_map_to_the_releases_files_and_nothing_else():
    text = conf()
    assert map_of(text, "$orvik_core") == {
        "linux-x86_64": "core/linux-x86_64.tar.gz", "mac": "core/mac.tar.gz"}
    assert map_of(text, "$orvik_manifest") == {
        "linux-x86_64": "TUFOSUZFU1Q=", "mac": "TUFD"}
    assert map_of(text, "$orvik_signature") == {
        "linux-x86_64": "U0lH", "mac": "U0lHMg=="}
    assert map_of(text, "$orvik_runtime") == {
        "linux-x86_64/libs": "runtime/linux-x86_64/libs.zip",
        "linux-x86_64/python": "runtime/linux-x86_64/python.zip"}
    assert text.count('root "%s";' % ROOT) == 2
    assert "release %s" % RELEASE.id in text.splitlines()[0]
    # Every field was filled in, and no optional part left a blank line.
    assert "@" not in text and "\n\n" not in text and "include" not in text


def test_every_refusal_is_the_reference_servers_answer_to_the_byte():
    text = conf()
    refusals = re.findall(
        r"add_header Cache-Control no-store always; add_header "
        r"Strict-Transport-Security \"([^\"]+)\" always; return (\d+) "
        r"'(.*?)\\n';", text)
    statuses = {}
    for hsts, status, body in refusals:
        assert hsts == server.HSTS
        answer = json.loads(body)
        assert body == json.dumps(answer) and set(answer) == {"code", "error"}
        statuses.setdefault(int(status), set()).add(
            (answer["code"], answer["error"]))
    # Every refusal carries the header the reference server sends.
    assert len(refusals) == text.count(" return 4") + text.count(" return 5")
    assert statuses[404] >= {(server.CODE_MISSING, "no release for platform"),
                             (server.CODE_MISSING, "no such runtime part"),
                             (server.CODE_OTHER, "no such endpoint")}
    assert statuses[429] == {(server.CODE_LIMIT, "too many downloads"),
                             (server.CODE_OTHER, "too many reports"),
                             (server.CODE_OTHER, "too many requests at once")}
    # nginx's own 494 goes out as HTTP's 431; nothing answers 494.
    assert 494 not in statuses and 431 in statuses
    # Each location with error pages of its own repeats all the others.
    pages = re.findall(r"error_page (\d+) (\S+);", text)
    assert ("429", "/.error/429-downloads") in pages
    assert ("429", "/.error/429-reports") in pages
    assert len(pages) == 3 * len({status for status, _ in pages})


@pytest.mark.parametrize("changes, present, absent", [
    ({}, ["limit_req zone=orvik_downloads burst=19 nodelay;",
          "limit_req zone=orvik_reports burst=9 nodelay;",
          "rate=1r/m;", "rate=12r/m;", "limit_conn orvik_clients 64;",
          "access_log /dev/stderr orvik buffer=64k flush=1s;",
          "log_format orvik 'main $request_method",
          "listen 127.0.0.1:8443 ssl backlog=4096;"],
     ["real_ip", "user ", "access_log off;"]),
    (dict(downloads_per_minute=0, reports_per_minute=0,
          connections_per_client=0),
     ["limit_req_status 429;"], ["orvik_downloads", "orvik_reports",
                                 "limit_conn"]),
    (dict(download_burst=1, report_burst=0, role="backup"),
     ["limit_req zone=orvik_downloads;", "limit_req zone=orvik_reports;",
      '"role": "backup"', "'backup $request_method"], ["nodelay"]),
    (dict(access_log=False), ["access_log off;"], ["log_format"]),
    (dict(client_header="CF-Connecting-IP",
          trusted=("192.0.2.7/24", "::1")),
     ["set_real_ip_from 192.0.2.0/24;", "set_real_ip_from ::1/128;",
      "real_ip_header CF-Connecting-IP;"], []),
    (dict(host="::1", workers="3", body_timeout=7, report_deadline=4),
     ["listen [::1]:8443 ssl backlog=4096;", "worker_processes 3;",
      "client_body_timeout 7s;", "proxy_read_timeout 9s;"], []),
])
def test_the_optional_parts_follow_the_settings(changes, present, absent):
    text = conf(**changes)
    for line in present:
        assert line in text, line
    for line in absent:
        assert line not in text, line
    assert "@" not in text and "\n\n" not in text


@pytest.mark.parametrize("files, connections", [
    (65536, 16384), (4096, 2048), (100, 64)])
def test_workers_get_the_user_and_descriptors_they_are_given(files,
                                                            connections):
    text = conf(files=files, user=("www-data", "www-data"))
    assert 'user "www-data" "www-data";' in text.splitlines()
    assert "worker_rlimit_nofile %d;" % files in text
    assert "worker_connections %d;" % connections in text


@pytest.mark.parametrize("text", ['a"b', "a$b", "a;b", "a{b", "a\nb", "a\\b"])
def test_text_that_nginx_would_read_otherwise_is_refused(text):
    with pytest.raises(ValueError):
        nginxconf.conf_text(text)


@pytest.mark.parametrize("release, user", [
    (Release(RELEASE.id, SITE + "/releases/$x", {}, {"p": ["a"]}), None),
    (Release(RELEASE.id, ROOT, {}, {"p;x": ["a"]}), None),
    (RELEASE, ("www;data", "www-data")),
])
def test_a_value_nginx_would_read_otherwise_is_refused(release, user):
    with pytest.raises(ValueError, match="nginx configuration"):
        conf(release, user=user)
