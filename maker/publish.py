"""Publishing a release folder as a static site.

The endpoints the host and the loader reach are files plus one small
collector, so any web server or object store can serve them.  ``publish``
lays a release folder (the one ``serve --release`` reads) out as a site:

    SITE/current      link to the release being served
    SITE/previous     link to the one before it, kept for requests that
                      were in flight when the link switched
    SITE/releases/ID/
        core/PLATFORM.tar.gz          the core archive
        core/PLATFORM.json            its manifest's exact bytes
        core/PLATFORM.sig             the signature over them
        core/PLATFORM.x-manifest      the X-Manifest header's value
        core/PLATFORM.x-signature     the X-Signature header's value
        runtime/PLATFORM/PART.zip     the runtime parts
        release.json                  what was published, and from where
        nginx.conf                    the same as nginx variables (below)

A web server cannot take a header's value from a file, so every release
carries nginx.conf: maps from the request (X-Platform; the platform and
part of the query) to the release's own absolute paths and header values.
The server's configuration (``maker nginx``) includes it through
``current`` at load time; a reload swaps the whole set at once, and a
worker still finishing an old request keeps the old set.  So no client
ever gets the manifest of one release and the archive of another.

A release's ID is a digest of what it holds: publishing an unchanged
release folder again changes nothing.  After the link switched, every
nginx that ``maker nginx`` runs for the site is reloaded and publish waits
(bounded) until each has started its new workers; only then are releases
older than the previous one removed.
"""

import base64
import contextlib
import datetime
import hashlib
import json
import os
import shutil
import signal
import tempfile
import time

from . import index

__all__ = ["CURRENT", "PREVIOUS", "RELEASES", "SERVERS", "NGINX_CONF",
           "publish", "release_files", "nginx_maps", "conf_text",
           "register", "unregister", "reload_servers"]

CURRENT = "current"
PREVIOUS = "previous"
RELEASES = "releases"
SERVERS = ".servers"        # one file per running nginx: its pid and conf
NGINX_CONF = "nginx.conf"
_LOCK = ".publish.lock"

RELOAD_WAIT = 10.0          # seconds for a reloaded nginx to take a release

# Characters that cannot stand in an nginx configuration's quoted text (a
# "$" would be read as a variable); paths with them are refused.
_CONF_UNSAFE = set('"\\$;{}\'\n\r\0')


def publish(release, site, now=None, reload_wait=RELOAD_WAIT):
    """Publish the release folder *release* as the current release of
    *site*.  Returns {"id", "path", "changed", "reloaded"}: "reloaded" is
    the number of running servers that took the release."""
    release, site = os.path.abspath(release), os.path.abspath(site)
    os.makedirs(os.path.join(site, RELEASES), exist_ok=True)
    with index.locked(site, _LOCK):
        files = release_files(release)
        ident = _release_id(files)
        target = os.path.join(site, RELEASES, ident)
        if _link(site, CURRENT) == ident and os.path.isdir(target):
            return {"id": ident, "path": target, "changed": False,
                    "reloaded": 0}
        if not os.path.isdir(target):
            _lay_out(release, files, target, now)
        old = _link(site, CURRENT)
        if old and old != ident:
            _switch(site, PREVIOUS, old)
        _switch(site, CURRENT, ident)
        reloaded = reload_servers(site, reload_wait)
        keep = {ident, _link(site, PREVIOUS)}
        for name in os.listdir(os.path.join(site, RELEASES)):
            if name not in keep:
                shutil.rmtree(os.path.join(site, RELEASES, name),
                              ignore_errors=True)
        return {"id": ident, "path": target, "changed": True,
                "reloaded": reloaded}


def release_files(release):
    """What the release folder holds, as a site lays it out:
    {"core": {PLATFORM: {...}}, "runtime": {PLATFORM: {PART: {...}}}},
    each entry naming its source file(s).  Raises ValueError for a folder
    with nothing to publish or a damaged index."""
    idx = index.read(release)
    files = {"core": {}, "runtime": {}}
    for platform, entry in sorted(_section(idx, "core").items()):
        index.check_platform(platform)
        if not isinstance(entry, dict):
            raise ValueError("bad core entry for %s" % platform)
        files["core"][platform] = {
            key: index.file_path(release, entry.get(key))
            for key in ("archive", "manifest", "signature")}
    for platform, parts in sorted(_section(idx, "runtime").items()):
        index.check_platform(platform)
        if not isinstance(parts, dict):
            raise ValueError("bad runtime entry for %s" % platform)
        for part, entry in sorted(parts.items()):
            index.check_platform(part)  # a part name becomes a file name too
            if not isinstance(entry, dict):
                raise ValueError("bad runtime entry for %s/%s"
                                 % (platform, part))
            files["runtime"].setdefault(platform, {})[part] = {
                "file": index.file_path(release, entry.get("file"))}
    if not files["core"] and not files["runtime"]:
        raise ValueError("nothing to publish in %s: run `release` and "
                         "`runtime` first" % release)
    return files


def nginx_maps(root, cores, runtime):
    """The release's nginx.conf: maps that a server's configuration uses.

    *root* is the release's absolute folder; *cores* maps a platform to its
    (X-Manifest, X-Signature) values; *runtime* maps a platform to its part
    names.  A request that matches nothing maps to empty text.
    """
    lines = ["# One release of the maker's site, made by `python3 -m maker "
             "publish`.", "# Included by the server's configuration; every "
             "path is this release's own.", ""]
    lines.append("map $http_x_platform $orvik_core {")
    lines.append("    default \"\";")
    for platform in sorted(cores):
        lines.append("    %s %s;" % (_exactly(platform),
                                     conf_text(_core_name(platform))))
    lines.append("}")
    for variable, member in (("$orvik_manifest", 0), ("$orvik_signature", 1)):
        lines.append("map $http_x_platform %s {" % variable)
        lines.append("    default \"\";")
        for platform in sorted(cores):
            lines.append("    %s %s;" % (_exactly(platform),
                                         conf_text(cores[platform][member])))
        lines.append("}")
    lines.append('map "$arg_platform/$arg_part" $orvik_runtime {')
    lines.append("    default \"\";")
    for platform in sorted(runtime):
        for part in sorted(runtime[platform]):
            lines.append("    %s %s;" % (
                _exactly(platform + "/" + part),
                conf_text(_runtime_name(platform, part))))
    lines.append("}")
    lines.append("map $http_x_platform $orvik_release {")
    lines.append("    default %s;" % conf_text(root))
    lines.append("}")
    return "\n".join(lines) + "\n"


def conf_text(text):
    """*text* as a quoted nginx configuration string; ValueError when it
    holds a character that the configuration would read otherwise."""
    if not isinstance(text, str) or _CONF_UNSAFE & set(text):
        raise ValueError("cannot be written into an nginx configuration: %r"
                         % (text,))
    return '"%s"' % text


def register(site, port, pid, conf):
    """Record a running nginx for the site, so that publish reloads it."""
    folder = os.path.join(os.path.abspath(site), SERVERS)
    os.makedirs(folder, exist_ok=True)
    index.write_file(folder, "%d.json" % port,
                     json.dumps({"pid": pid, "conf": conf}).encode())


def unregister(site, port):
    with contextlib.suppress(OSError):
        os.remove(os.path.join(os.path.abspath(site), SERVERS,
                               "%d.json" % port))


def reload_servers(site, wait=RELOAD_WAIT):
    """Reload every nginx registered for *site* and wait until each runs
    new workers (a reload that fails keeps the old ones, and the old
    release).  Returns how many took it; raises RuntimeError for one that
    did not within *wait* seconds.  Records of servers that are gone are
    removed."""
    folder = os.path.join(os.path.abspath(site), SERVERS)
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return 0
    waiting = {}
    for name in names:
        path = os.path.join(folder, name)
        try:
            with open(path, encoding="utf-8") as f:
                record = json.load(f)
            pid, conf = int(record["pid"]), str(record["conf"])
        except (OSError, ValueError, KeyError, TypeError):
            continue
        if not _runs(pid, conf):
            with contextlib.suppress(OSError):
                os.remove(path)
            continue
        before = _children(pid)
        os.kill(pid, signal.SIGHUP)
        waiting[pid] = before
    signalled = len(waiting)
    deadline = time.monotonic() + wait
    while waiting and time.monotonic() < deadline:
        for pid, before in list(waiting.items()):
            if _took_release(pid, before):
                del waiting[pid]
        if waiting:
            time.sleep(0.02)
    if waiting:
        raise RuntimeError("nginx %s did not start workers for the new "
                           "release within %.0f s; its error log says why"
                           % (", ".join(map(str, waiting)), wait))
    return signalled


# Private helpers.

def _exactly(word):
    # A map's plain keys ignore case; the reference server's lookup does
    # not, so match as a case-sensitive expression of the whole value.
    # Platform and part words hold no character special to it.
    conf_text(word)
    return '"~^%s$"' % word


def _section(idx, name):
    node = idx.get(name, {})
    if not isinstance(node, dict):
        raise ValueError("bad %s section in %s" % (name, index.INDEX))
    return node


def _core_name(platform):
    return "core/%s.tar.gz" % platform


def _runtime_name(platform, part):
    return "runtime/%s/%s.zip" % (platform, part)


def _release_id(files):
    """A digest of the files' names, sizes and times: the same release
    folder gives the same ID without reading every archive."""
    digest = hashlib.sha256()
    for section in ("core", "runtime"):
        for key, node in sorted(_flat(files[section])):
            st = os.stat(node)
            digest.update(("%s %s %d %d\n" % (section, key, st.st_size,
                                              st.st_mtime_ns)).encode())
            if key.endswith(("/manifest", "/signature")):
                with open(node, "rb") as f:
                    digest.update(f.read())
    return digest.hexdigest()[:20]


def _flat(node, prefix=""):
    for key, value in node.items():
        if isinstance(value, dict):
            yield from _flat(value, prefix + key + "/")
        else:
            yield prefix + key, value


def _lay_out(release, files, target, now):
    """Write the release's folder under a temporary name, then rename it:
    a server never sees half of it."""
    tmp = tempfile.mkdtemp(prefix=".tmp-", dir=os.path.dirname(target))
    try:
        os.chmod(tmp, 0o755)
        cores, runtime = {}, {}
        summary = {"release": release, "core": {}, "runtime": {},
                   "published": (now or datetime.datetime.now(
                       datetime.timezone.utc)).strftime("%Y-%m-%dT%H:%M:%SZ")}
        for platform, entry in files["core"].items():
            with open(entry["manifest"], "rb") as f:
                manifest = f.read()
            with open(entry["signature"], "rb") as f:
                signature = f.read()
            headers = (base64.b64encode(manifest).decode("ascii"),
                       base64.b64encode(signature).decode("ascii"))
            cores[platform] = headers
            base = os.path.join(tmp, "core", platform)
            os.makedirs(os.path.dirname(base), exist_ok=True)
            _place(entry["archive"], base + ".tar.gz")
            for suffix, data in ((".json", manifest), (".sig", signature),
                                 (".x-manifest", headers[0].encode()),
                                 (".x-signature", headers[1].encode())):
                index.write_file(os.path.dirname(base),
                                 platform + suffix, data)
            summary["core"][platform] = json.loads(manifest)
        for platform, parts in files["runtime"].items():
            for part, entry in parts.items():
                dest = os.path.join(tmp, _runtime_name(platform, part))
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                _place(entry["file"], dest)
                runtime.setdefault(platform, []).append(part)
                summary["runtime"].setdefault(platform, {})[part] = \
                    os.path.getsize(dest)
        index.write_file(tmp, NGINX_CONF,
                         nginx_maps(target, cores, runtime).encode("utf-8"))
        index.write_file(tmp, "release.json", (json.dumps(
            summary, indent=2, sort_keys=True) + "\n").encode("utf-8"))
        os.rename(tmp, target)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


def _place(source, dest):
    # The release folder's files never change once written (a new release
    # gets new names), so a link is as good as a copy and costs nothing.
    try:
        os.link(source, dest)
    except OSError:
        shutil.copyfile(source, dest)
    os.chmod(dest, 0o644)


def _link(site, name):
    """The release ID a link of the site points to, or None."""
    try:
        return os.path.basename(os.readlink(os.path.join(site, name)))
    except OSError:
        return None


def _switch(site, name, ident):
    """Point link *name* at release *ident* in one step (a rename)."""
    tmp = os.path.join(site, ".%s.%d" % (name, os.getpid()))
    with contextlib.suppress(FileNotFoundError):
        os.remove(tmp)
    os.symlink(os.path.join(RELEASES, ident), tmp)
    os.replace(tmp, os.path.join(site, name))


def _runs(pid, conf):
    """True when *pid* is an nginx master running configuration *conf*
    (a pid alone may have been reused by another program)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command = f.read()
    except OSError:
        return False
    # The master retitles itself: "nginx: master process nginx -p ... -c
    # CONF ...", one text where its arguments were.
    return command.startswith(b"nginx") and conf.encode() in command


def _took_release(pid, before):
    """True once the master runs new workers and every worker it had before
    has stopped taking connections: from then on each new request is
    served from the new configuration.  (Old workers may still finish the
    requests they have; they retitle themselves as they begin to.)"""
    now = _children(pid)
    if not now - before:
        return False
    for old in now & before:
        try:
            with open("/proc/%d/cmdline" % old, "rb") as f:
                if b"shutting down" not in f.read():
                    return False
        except OSError:
            pass  # gone in the meantime
    return True


def _children(pid):
    """The pids of *pid*'s child processes (its workers)."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces: the ppid follows it.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1 and fields[1] == str(pid).encode():
            found.add(int(entry))
    return found
