"""The configuration nginx serves a site with, as text.

``configuration`` fills nginx.conf.template in from the settings of
`maker nginx` and a checked release (maker.sitecheck).  What depends on
the running process (its user, its limit of open files) is given to it,
so the text can be read and tested without nginx or root.  nginx's
answers are the reference server's (maker.server), to the byte.
"""

import ipaddress
import os
import pathlib
import string

from . import apt, server
from .refusal import Refusal
from .site import core_file, runtime_file

__all__ = ["BODY_BUFFER", "configuration", "conf_text"]

BODY_BUFFER = 2048   # bytes nginx holds of a report body per connection

# Characters that cannot stand in an nginx configuration's quoted text (a
# "$" would be read as a variable); text with them is refused.
_CONF_UNSAFE = set('"\\$;{}\'\n\r\0')

# The error answers nginx gives itself (its own refusals, limits and
# faults), with the status they keep.
_ERRORS = {
    400: "bad request",
    403: "forbidden",
    404: "no such endpoint",
    405: "method not allowed",
    408: "request timed out",
    411: "send a Content-Length",
    413: "report too large",
    414: "request line too long",
    429: "too many requests at once",
    494: "request headers too large",
    500: "server fault",
    502: "collector unavailable",
    503: "server busy",
    504: "collector timed out",
    505: "HTTP version not supported",
}


class _Conf(string.Template):
    """A piece of nginx configuration with @name fields: nginx's own
    variables are $name."""
    delimiter = "@"


_TEMPLATE = _Conf(pathlib.Path(__file__).with_name(
    "nginx.conf.template").read_text(encoding="utf-8"))

# The optional and repeated parts of the configuration; a part of more
# than one line is indented where it goes (_lines).
_USER = _Conf("user @name @group;")
_ACCESS_LOG = _Conf("""\
log_format orvik '@role $request_method $request_uri $status $body_bytes_sent ${request_time}s';
# Buffered rather than a write per request: at most a second late, and
# flushed when a worker ends.
access_log /dev/stderr orvik buffer=64k flush=1s;""")
_NO_ACCESS_LOG = "access_log off;"
_TRUSTED = _Conf("set_real_ip_from @network;")
_REAL_IP_HEADER = _Conf("real_ip_header @header;")
_RATE_ZONE = _Conf(
    "limit_req_zone $binary_remote_addr zone=@zone:10m rate=@{rate}r/m;")
_RATE_LIMIT = _Conf("limit_req zone=@zone@burst;")
_CLIENT_ZONE = _Conf("""\
limit_conn_zone $binary_remote_addr zone=orvik_clients:10m;
limit_conn_status 429;""")
_CLIENT_LIMIT = _Conf("limit_conn orvik_clients @count;")
_ERROR_LOCATION = _Conf("location = /.error/@status { internal; @refusal }")
_MAP = _Conf("""\
map @source @variable {
    default "";
    @entries
}""")

_TEMP_FOLDERS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
_HSTS = "add_header Strict-Transport-Security \"%s\" always;" % server.HSTS


def conf_text(text):
    """*text* as a quoted nginx configuration string; Refusal when it
    holds a character that the configuration would read otherwise."""
    if not isinstance(text, str) or _CONF_UNSAFE & set(text):
        raise Refusal("cannot be written into an nginx configuration: %r"
                      % (text,))
    return '"%s"' % text


def configuration(settings, prefix, port, collector, release, files,
                  workers=None):
    """The configuration text for *settings*: nginx's own files under
    *prefix*, listening on *port*, /report passed to *collector*
    (host:port), serving *release* (a checked Release), with *files* the
    descriptors a worker may open; workers as the user and group
    *workers* names, (user, group), when given (a root master's)."""
    q = conf_text
    s = settings
    site = os.path.dirname(os.path.dirname(release.root))
    repository = os.path.join(site, apt.APT)
    fields = {
        "site": site, "release": release.id, "workers": s.workers,
        "pid": q(os.path.join(prefix, "nginx.pid")),
        "user": _user(workers),
        "files": files, "connections": max(min(16384, files // 2), 64),
        "body_timeout": s.body_timeout,
        "symlinks_from": q("from=" + site),
        **{temp + "_temp": q(os.path.join(prefix, temp))
           for temp in _TEMP_FOLDERS},
        "access_log": _lines(4, [_ACCESS_LOG.substitute(role=s.role)])
        if s.access_log else _NO_ACCESS_LOG,
        "real_ip": _real_ip(s),
        "download_zone": _optional(
            s.downloads_per_minute, _RATE_ZONE, zone="orvik_downloads",
            rate=s.downloads_per_minute),
        "report_zone": _optional(
            s.reports_per_minute, _RATE_ZONE, zone="orvik_reports",
            rate=s.reports_per_minute),
        "client_zone": _lines(4, [
            _optional(s.connections_per_client, _CLIENT_ZONE)]),
        "maps": _maps(release),
        "listen": "[%s]:%d" % (s.host, port) if ":" in s.host else
                  "%s:%d" % (s.host, port),
        "cert": q(os.path.abspath(s.cert)),
        "cert_key": q(os.path.abspath(s.key)),
        "ciphers": server.TLS12_CIPHERS,
        "client_limit": _optional(s.connections_per_client, _CLIENT_LIMIT,
                                  count=s.connections_per_client),
        "hsts": _HSTS,
        "error_pages": _error_pages(8),
        "only_get": _only("GET"), "only_post": _only("POST"),
        "role": s.role,
        "root": q(release.root),
        "no_core": _refuse(404, server.CODE_MISSING,
                           "no release for platform"),
        "no_query": _refuse(400, server.CODE_OTHER, "give platform and part"),
        "no_part": _refuse(404, server.CODE_MISSING, "no such runtime part"),
        "download_limit": _optional(
            s.downloads_per_minute, _RATE_LIMIT, zone="orvik_downloads",
            burst=_burst(s.download_burst)),
        "runtime_error_pages": _error_pages(
            12, {429: "/.error/429-downloads"}),
        "chunked": _refuse(411, server.CODE_OTHER, "send a Content-Length"),
        "report_rate_limit": _optional(
            s.reports_per_minute, _RATE_LIMIT, zone="orvik_reports",
            burst=_burst(s.report_burst)),
        "report_error_pages": _error_pages(12, {429: "/.error/429-reports"}),
        "report_limit": s.report_limit, "body_buffer": BODY_BUFFER,
        "collector": collector,
        "collector_timeout": s.report_deadline + 5,
        # The by-hash location maps its whole path below the site.
        "apt_root": q(site),
        "apt_dists": q(os.path.join(repository, "dists/")),
        "apt_pool": q(os.path.join(repository, "pool/")),
        "apt_keyring": q(os.path.join(repository, apt.KEYRING)),
        "keyring": apt.KEYRING,
        "no_endpoint": _refuse(404, server.CODE_OTHER, "no such endpoint"),
        # nginx's own 494 (headers too large) goes out as HTTP's 431.
        "error_locations": _lines(8, [_ERROR_LOCATION.substitute(
            status=status, refusal=_refuse(
                431 if status == 494 else status, server.CODE_OTHER, reason))
            for status, reason in _ERRORS.items()]),
        "too_many_downloads": _refuse(429, server.CODE_LIMIT,
                                      "too many downloads"),
        "too_many_reports": _refuse(429, server.CODE_OTHER,
                                    "too many reports"),
    }
    text = _TEMPLATE.substitute(fields)
    # An optional part left out leaves a blank line behind.
    return "".join(line for line in text.splitlines(True) if line.strip())


def _maps(release):
    """Maps from the request (X-Platform; the platform and part of the
    query) to the release's files and header values.  A request that
    matches nothing maps to empty text."""
    cores = sorted(release.cores)
    parts = [(platform, part) for platform in sorted(release.runtime)
             for part in sorted(release.runtime[platform])]
    maps = [
        ("$http_x_platform", "$orvik_core",
         {platform: core_file(platform) for platform in cores}),
        ("$http_x_platform", "$orvik_manifest",
         {platform: release.cores[platform][0] for platform in cores}),
        ("$http_x_platform", "$orvik_signature",
         {platform: release.cores[platform][1] for platform in cores}),
        ('"$arg_platform/$arg_part"', "$orvik_runtime",
         {platform + "/" + part: runtime_file(platform, part)
          for platform, part in parts}),
    ]
    return _lines(4, [_MAP.substitute(
        source=source, variable=variable, entries=_lines(4, [
            "%s %s;" % (_exactly(key), conf_text(value))
            for key, value in entries.items()]))
        for source, variable, entries in maps])


def _exactly(word):
    # A map's plain keys ignore case; the reference server's lookup does
    # not, so match as a case-sensitive expression of the whole value.
    # Platform and part words hold no character special to it.
    conf_text(word)
    return '"~^%s$"' % word


def _error_pages(indent, special=None):
    """error_page lines for every error nginx makes itself.  A location
    with an error_page of its own inherits none from the server, so each
    such location repeats them all, with its *special* ones in place."""
    pages = {status: "/.error/%d" % status for status in _ERRORS}
    pages.update(special or {})
    return _lines(indent, ["error_page %d %s;" % (status, uri)
                           for status, uri in sorted(pages.items())])


def _lines(indent, lines):
    """*lines* (each one or more) as one field of the configuration that
    stands at *indent*: every line after the first gets that indent too."""
    return "\n".join(lines).replace("\n", "\n" + " " * indent)


def _optional(wanted, fragment, **fields):
    """*fragment* filled in with *fields* when *wanted*, else nothing."""
    return fragment.substitute(fields) if wanted else ""


def _user(workers):
    if workers is None:
        return ""
    name, group = workers
    return _USER.substitute(name=conf_text(name), group=conf_text(group))


def _real_ip(settings):
    """The client's address from the trusted fronts' header, if any."""
    if not settings.client_header:
        return ""
    return _lines(4, [_TRUSTED.substitute(
        network=ipaddress.ip_network(net, strict=False))
        for net in settings.trusted] + [
        _REAL_IP_HEADER.substitute(header=settings.client_header)])


def _burst(at_once):
    # nginx takes one request beyond its burst at once: a burst of N - 1
    # lets N through, answering each at once rather than holding it back.
    return " burst=%d nodelay" % (at_once - 1) if at_once > 1 else ""


def _only(method):
    return "if ($request_method != %s) { add_header Allow %s always; %s }" % (
        method, method, _refuse(405, server.CODE_OTHER, "use " + method))


def _refuse(status, code, reason):
    # The reference server's answer, to the byte: json.dumps of the object.
    # A block with headers of its own inherits none, so HSTS is repeated.
    return "add_header Cache-Control no-store always; %s return %d " \
           "'{\"code\": \"%s\", \"error\": \"%s\"}\\n';" % (
               _HSTS, status, code, reason)
