"""The command line, ``python3 -m maker COMMAND``: the commands, their
options, and how each option reaches the package."""

import argparse
import dataclasses
import os
import signal
import sys

from . import index
from .refusal import Refusal

__all__ = ["DEFAULT_KEYS", "DEFAULT_RELEASE", "DEFAULT_SITE", "DEFAULT_CORE",
           "main"]

DEFAULT_KEYS = os.path.join("state", "keys")
DEFAULT_RELEASE = os.path.join("state", "release")
DEFAULT_SITE = os.path.join("state", "site")
DEFAULT_CORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "core")


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if not getattr(args, "run", None):
        parser.print_help(sys.stderr)
        return 2
    try:
        return args.run(args) or 0
    except (Refusal, OSError, RuntimeError) as exc:
        # A refusal, or what the system or a tool it ran answered: one
        # line for the person who ran the command.  Anything else is a
        # fault of the maker's and keeps its traceback.
        print("maker %s: %s" % (args.command, exc), file=sys.stderr)
        return 1


# What each command runs, given its parsed options.

def _serve(args):
    from . import server
    settings = _settings(
        server.Settings, args, state=_state(args, "server"),
        fail_status=args.fail[0] if args.fail else 0,
        fail_code=args.fail[1] if args.fail else server.CODE_OTHER)
    if settings.role == "trace":
        settings.release = settings.state = ""
    if settings.role == "collector":
        settings.release = ""
        if args.cert or args.key:
            raise Refusal("the collector speaks plain HTTP behind the web "
                          "server: give it no certificate")
    elif not (args.cert and args.key):
        raise Refusal("the %s role needs --cert and --key" % settings.role)
    httpd = server.Server(settings, args.cert, args.key, args.host, args.port)
    # The port first, alone on its line: a test that asked for port 0
    # reads it from here.
    print(httpd.port, flush=True)
    print("maker serve: %s role on %s" % (settings.role, httpd.url),
          file=sys.stderr, flush=True)
    signal.signal(signal.SIGTERM, _stop)
    server.serve_until_stopped(httpd)
    return 0


def _publish(args):
    from . import publish
    done = publish.publish_site(args.release, args.out,
                                records=args.records)
    print("maker publish: %s %s (%d running server%s reloaded)" % (
        "published" if done["changed"] else "already current", done["path"],
        done["reloaded"], "" if done["reloaded"] == 1 else "s"),
        file=sys.stderr)
    print(done["id"])
    return 0


def _apt(args):
    from . import apt
    done = apt.publish_packages(args.deb, args.out, args.keys)
    for name in done["added"]:
        print("maker apt: added %s" % name, file=sys.stderr)
    print("maker apt: %s lists %s" % (os.path.join(args.out, apt.APT),
                                      ", ".join(done["packages"])),
          file=sys.stderr)
    return 0


def _nginx(args):
    from . import nginx
    settings = _settings(nginx.Settings, args, state=_state(args, "nginx"),
                         trusted=tuple(args.trusted))
    # SIGTERM ends the wait below like Ctrl-C; both stop nginx in turn.
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    running = None
    try:
        running = nginx.start(settings)
        # SIGHUP: check and load the site's current release now (the
        # watcher does so by itself when the link changes).
        signal.signal(signal.SIGHUP, lambda *_: running.reload_soon())
        print(running.port, flush=True)
        print("maker nginx: %s role on %s, site %s (release %s), workers "
              "and collector as %s, collector on %s" % (
                  settings.role, running.url, running.site,
                  running.release.id, running.user.pw_name,
                  running.collector_address), file=sys.stderr, flush=True)
        status = running.wait()
        print("maker nginx: nginx ended with status %d" % status,
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    finally:
        if running is not None:
            running.stop()


def _keys(args):
    from . import keys
    made = keys.make_keys(args.out, force=args.force)
    for name in (keys.RELEASE_KEY, keys.CERT, keys.CERT_KEY):
        print("maker keys: %s %s" % ("made" if name in made["made"] else
                                     "kept", os.path.join(args.out, name)),
              file=sys.stderr)
    print(made["public"])
    return 0


def _release(args):
    from . import release
    entry = release.release_core(args.core, args.key, args.out,
                                 args.platform, args.version, args.serial)
    print("platform=%s version=%s size=%d sha256=%s archive=%s%s" % (
        entry["platform"], entry["version"], entry["size"], entry["sha256"],
        os.path.join(args.out, entry["archive"]),
        " serial=%d" % entry["serial"] if "serial" in entry else ""))
    return 0


def _runtime(args):
    from . import runtime, wheels

    def say(text):
        print("maker runtime: " + text, file=sys.stderr, flush=True)

    if args.lock:
        wheels.relock(say=say)
        return 0
    result = runtime.pack_runtime(args.out, args.platform, args.python,
                                  args.cache, args.build,
                                  optimised=args.optimised,
                                  refresh_root=args.refresh_root, say=say)
    packed = ", ".join("%s (%s)" % (lib, ", ".join(mods))
                       for lib, mods in sorted(result["libraries"].items()))
    say("packed Python %s from %s with %s" % (
        result["full"], result["packed_from"], packed))
    for part in ("python", "libs"):
        entry = result[part]
        print("maker runtime: %s, %.1f MB packed, %.1f MB unpacked, "
              "needs glibc %s, carrying %s%s" % (
                  os.path.join(args.out, entry["file"]), entry["size"] / 1e6,
                  entry["unpacked"] / 1e6, entry["floor"],
                  ", ".join(result["shared"][part]) or "no shared libraries",
                  " (from the cache)" if result["cached"] else ""),
              file=sys.stderr)
    print("ORVIK_PYTHON_SHA=%s" % result["python"]["sha256"])
    print("ORVIK_LIBS_SHA=%s" % result["libs"]["sha256"])
    print("ORVIK_PYTHON_VERSION=%s" % result["version"])
    return 0


def _page(args):
    from . import page
    sys.stdout.buffer.write(page.first_page(
        os.path.abspath(args.root), args.platform, args.consoles_done))
    return 0


def _settings(cls, args, **given):
    """A *cls* dataclass from the options named as its fields, and the
    fields *given* beside them."""
    options = vars(args)
    fields = {field.name: options[field.name]
              for field in dataclasses.fields(cls) if field.name in options}
    return cls(**dict(fields, **given))


def _state(args, command):
    """The state folder: --state, or state/COMMAND-ROLE."""
    return args.state or os.path.join("state", "%s-%s" % (command, args.role))


def _stop(signum, frame):
    raise KeyboardInterrupt


# What each option's value may be.

def _seconds(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError("give whole seconds from 1")
    return int(text)


def _port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("port must be 0 to 65535")
    return value


def _platform(text):
    try:
        return index.check_platform(text)
    except Refusal as exc:
        raise argparse.ArgumentTypeError(str(exc))


def _fail(text):
    status, sep, code = text.partition(":")
    if not sep or not status.isdigit() or not 400 <= int(status) <= 599 \
            or not code:
        raise argparse.ArgumentTypeError("give STATUS:CODE, e.g. 503:118")
    return int(status), code


def _serial(text):
    if text == "next":
        return text
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError("give a whole number from 1")
    return int(text)


# The options, each declared once: (flags, add_argument's keywords).

def _option(*flags, **spec):
    return flags, spec


def _server_options(roles, role_help, state_help, collector=False):
    """The options both server commands take: the role, the certificate,
    where to listen, the state folder and the reports' limits.  With
    *collector*, one role speaks plain HTTP, so the certificate is not
    required."""
    return [
        _option("--role", choices=roles, default="main",
                help=role_help + " (default: main)"),
        _option("--cert", required=not collector,
                help="the TLS certificate (PEM)"
                     + ("; not for the collector" if collector else "")),
        _option("--key", required=not collector,
                help="the certificate's private key (PEM)"),
        _option("--host", default="127.0.0.1",
                help="address to listen on (default: 127.0.0.1)"),
        _option("--port", type=_port, default=8443,
                help="port to listen on; 0 picks a free one "
                     "(default: 8443)"),
        _option("--state", default=None, help=state_help),
        _option("--report-limit", type=int, default=65536,
                help="largest report body in bytes (default: 65536)"),
        _option("--report-log-limit", type=int, default=16 << 20,
                help="bytes of the report log before it moves to "
                     "reports.jsonl.1; 0 for no limit (default: 16 MiB)"),
        _option("--report-deadline", type=_seconds, default=10,
                metavar="SECONDS",
                help="a report's whole body must arrive within this time "
                     "of its headers, or the connection ends (default: 10)"),
    ]


def _platform_option(what):
    return _option("--platform", type=_platform,
                   default=index.default_platform(),
                   help=what + " (default: %(default)s)")


def _out(default, what):
    return _option("--out", default=default,
                   help=what + " (default: %(default)s)")


_SERVE = _server_options(
    ("main", "backup", "trace", "collector"),
    "main server, backup, the network's trace endpoint, or the report "
    "collector alone in plain HTTP behind a web server",
    "folder for the report log and download counter "
    "(default: state/server-ROLE)", collector=True) + [
    _option("--release", default=DEFAULT_RELEASE,
            help="release folder to serve (default: %(default)s)"),
    _option("--downloads-per-hour", type=int, default=20,
            help="runtime downloads per client and hour before answering "
                 "429; 0 for no limit (default: 20)"),
    _option("--down", action="store_true",
            help="test: answer everything with 530 and an HTML page, as the "
                 "network in front of a stopped origin does"),
    _option("--fail", type=_fail, metavar="STATUS:CODE",
            help="test: answer everything with this status and a JSON body "
                 "carrying this code"),
    _option("--delay", type=float, default=0.0, metavar="SECONDS",
            help="test: wait this long before each answer"),
]

_RECORDS = _option(
    "--records", default="", metavar="DIR",
    help="the folder of this user's records of running servers, for a user "
         "without a runtime folder or home of its own (default: "
         "/run/user/UID/orvik-maker, else ~/.local/state/orvik-maker; root's: "
         "/run/orvik-maker)")

_PUBLISH = [
    _option("--release", default=DEFAULT_RELEASE,
            help="release folder (default: %(default)s)"),
    _out(DEFAULT_SITE, "site folder"),
    _RECORDS,
]

_NGINX = [
    _option("--site", default=DEFAULT_SITE,
            help="published site (default: %(default)s)"),
] + _server_options(
    ("main", "backup"), "what /ping answers",
    "the collector's folder for the report log (default: state/nginx-ROLE)"
) + [
    _option("--downloads-per-minute", type=int, default=1,
            help="runtime downloads per client and minute once the burst is "
                 "used; 0 for no limit (default: 1)"),
    _option("--download-burst", type=int, default=20,
            help="runtime downloads a client may make at once (default: 20)"),
    _option("--reports-per-minute", type=int, default=12,
            help="reports per client and minute once the burst is used; 0 "
                 "for no limit (default: 12)"),
    _option("--report-burst", type=int, default=10,
            help="reports a client may send at once (default: 10)"),
    _option("--client-header", default="", metavar="NAME",
            help="behind a CDN: the header that carries the client's "
                 "address, e.g. CF-Connecting-IP (needs --trusted)"),
    _option("--trusted", action="append", default=[], metavar="NETWORK",
            help="an address or network whose --client-header is believed; "
                 "may be given more than once"),
    _option("--collector", default="", metavar="HOST:PORT",
            help="pass reports to a collector run elsewhere (`serve --role "
                 "collector`) instead of starting one"),
    _option("--connections-per-client", type=int, default=64, metavar="N",
            help="requests one client may have in progress at once (behind "
                 "a CDN, per --client-header address); 0 for no limit "
                 "(default: 64)"),
    _option("--body-timeout", type=_seconds, default=15, metavar="SECONDS",
            help="longest wait between two reads of a request body "
                 "(default: 15)"),
    _option("--user", default="", metavar="NAME",
            help="run as root: the user nginx's workers and the collector "
                 "run as (default: www-data; never root). Not root: they "
                 "run as the invoking user"),
    _option("--workers", default="auto",
            help="nginx worker processes (default: auto, one a core)"),
    _option("--no-access-log", dest="access_log", action="store_false",
            help="log errors only, not one line per request"),
    _RECORDS,
]

_APT = [
    _option("--deb", nargs="+", required=True, metavar="FILE",
            help="the packages to publish"),
    _out(DEFAULT_SITE, "site folder"),
    _option("--keys", default=DEFAULT_KEYS,
            help="the maker's keys folder (default: %(default)s)"),
]

_KEYS = [
    _out(DEFAULT_KEYS, "folder for the keys"),
    _option("--force", action="store_true",
            help="replace existing keys and certificate"),
]

_RELEASE = [
    _option("--core", default=DEFAULT_CORE,
            help="folder whose content is the core (default: the demo core)"),
    _option("--key", default=os.path.join(DEFAULT_KEYS, "release.key"),
            help="release signing key (default: %(default)s)"),
    _out(DEFAULT_RELEASE, "release folder"),
    _platform_option("platform word of the release"),
    _option("--version", default=None,
            help="version to put in the manifest (default: the time)"),
    _option("--serial", type=_serial, nargs="?", const="next", default=None,
            metavar="N",
            help="number the release: N, or without N one more than the "
                 "folder's highest serial. A folder that numbers its "
                 "releases numbers every later one by itself; loaders refuse "
                 "a release numbered below one they took"),
]

_RUNTIME = [
    _out(DEFAULT_RELEASE, "release folder"),
    _option("--python", default=None, metavar="PATH",
            help="pack this interpreter, with its libraries, as it runs here "
                 "(default: the maker's own build of CPython, made in a "
                 "Debian root with the locked wheels)"),
    _option("--optimised", action="store_true",
            help="the optimised build (profile-guided, link-time optimised; "
                 "about 25 minutes on 2 cores once): what releases ship"),
    _option("--refresh-root", action="store_true",
            help="upgrade the build root from Debian's security suite first "
                 "(a changed root builds anew)"),
    _option("--lock", action="store_true",
            help="write maker/wheels.lock anew from the newest wheels of the "
                 "libraries for the runtime's tags, and pack nothing"),
    _option("--cache", default=None, metavar="DIR",
            help="where build roots, builds, packed runtimes and the sources "
                 "and wheels they need are kept, keyed on every input "
                 "(default: $XDG_CACHE_HOME/orvik-maker or "
                 "~/.cache/orvik-maker)"),
    _option("--build", default=None, metavar="TEXT",
            help="name the build in the python part (a file orvik-build at "
                 "its top), so that a new build's runtime has new bytes and "
                 "a new digest"),
    _platform_option("platform word the parts are served for: this "
                     "machine's system and architecture"),
]

_PAGE = [
    _option("--root", required=True,
            help="the install folder the page names"),
    _option("--consoles-done", action="store_true",
            help="the page once the consoles started from it are done"),
    _platform_option("platform word the page names"),
]

# name: (what --help lists, what the command's --help says, options, run)
_COMMANDS = {
    "serve": (
        "run the HTTPS server for one role",
        "Run the threaded HTTPS server for one role until stopped (SIGTERM "
        "or Ctrl-C). Prints the bound port on standard output first, then "
        "logs one line per request on standard error.",
        _SERVE, _serve),
    "publish": (
        "lay a release folder out as a static site",
        "Lay the release folder out as a static site: the runtime parts and "
        "each platform's core with its exact X-Manifest and X-Signature "
        "values, in a folder of the release's own, read without following "
        "any link. Then switch SITE/current to it in one step, wait until "
        "every nginx that `maker nginx` runs for the site serves it, and "
        "remove releases older than the previous one. Prints the release's "
        "ID.",
        _PUBLISH, _publish),
    "nginx": (
        "serve a published site with Debian's nginx",
        "Check a published site, write an nginx configuration for its "
        "current release (built from the release's own data, nothing of the "
        "site included) and run nginx in the foreground with its own "
        "prefix, pid file and temporary folders in a temporary folder, and "
        "the report collector on another loopback port behind it, until "
        "SIGTERM or Ctrl-C. When the site's current link changes (publish), "
        "the new release is checked and loaded; SIGHUP does so at once. Run "
        "as root, nginx's workers and the collector run as --user, never as "
        "root. Prints the port on standard output once nginx listens; "
        "nginx's log goes to standard error.",
        _NGINX, _nginx),
    "apt": (
        "publish host packages into the site's apt repository",
        "Put Debian packages of the host into the signed apt repository of "
        "a published site (SITE/apt, which `maker nginx` serves at /apt/): "
        "the pool, the indices made by apt-ftparchive, InRelease and "
        "Release.gpg signed with the archive key (made in "
        "KEYS/archive-gnupg the first time, owner-only), and the public "
        "keyring for users. A version already published must be the same "
        "bytes.",
        _APT, _apt),
    "keys": (
        "make the release key and the TLS certificate",
        "Make the Ed25519 release signing key (release.key, owner-only; "
        "release.pub) and a self-signed TLS certificate for 127.0.0.1 "
        "(server-cert.pem, server-key.pem owner-only) in a folder. Existing "
        "files are kept unless --force. Prints the public key as the "
        "44-character base64 that ORVIK_RELEASE_KEY takes.",
        _KEYS, _keys),
    "release": (
        "pack, sign and publish a core",
        "Pack a core folder into a tar.gz (without __pycache__ and compiled "
        "files), write its manifest and the Ed25519 signature over it, and "
        "publish the three in the release folder for one platform.",
        _RELEASE, _release),
    "runtime": (
        "build and pack the runtime and its libraries",
        "Build CPython from its pinned source in a Debian root (kept in the "
        "cache; making it needs root, through sudo when not root), install "
        "the locked wheels of numpy, cryptography, zstandard and orjson in "
        "it, and pack it as the 'python' part (its standard library and "
        "every shared library it loads beyond the C library, in a tree that "
        "runs wherever it is unpacked) and the libraries as the 'libs' "
        "part, into the release folder. Prints the two SHA-256 digests and "
        "the interpreter's X.Y version as build settings.",
        _RUNTIME, _runtime),
    "page": (
        "print the demo core's first page as page lines",
        "Print the demo core's first page (Home) as the loader writes it "
        "for an install folder, without running the core: for "
        "orvik-render, to draw what the window shows after Continue. "
        "Devices come from the folder's devices.json, when it has one.",
        _PAGE, _page),
}


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m maker",
        description="The maker's side of Orvik: server, keys, releases and "
                    "the runtime archives, for a deployment on this machine.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, (summary, description, options, run) in _COMMANDS.items():
        command = commands.add_parser(name, help=summary,
                                      description=description)
        for flags, spec in options:
            command.add_argument(*flags, **spec)
        command.set_defaults(run=run)
    return parser
