"""The interpreter's own files as its authors wrote them, for an interpreter
that Debian packaged.

Debian changes two modules of its interpreter's standard library for its own
layout: site.py (site-packages only inside a virtual environment;
dist-packages and /usr/local elsewhere) and sysconfig.py (the posix_local
and deb_system schemes).  A runtime that stands on its own folder needs the
unchanged ones, which the interpreter's source package in Debian's archive
holds: its upstream tarball (.orig.tar.*), fetched with apt-get from the
mirrors this machine's apt sources name, checked by apt against the
archive's signed index, and kept in the maker's cache.
"""

import fcntl
import glob
import os
import re
import subprocess
import tarfile

__all__ = ["UNPATCHED", "source_of", "machine_sources", "apt_entries", "unpatched_files"]

# The standard library's files that Debian changes for its layout.
UNPATCHED = ("site.py", "sysconfig.py")

_ONE_LINE_OPTIONS = {"signed-by": "Signed-By", "arch": "Architectures",
                     "trusted": "Trusted"}


def source_of(executable):
    """(source package, upstream version) of the Debian package that holds
    *executable*; RuntimeError when no package holds it."""
    real = os.path.realpath(executable)
    owner = _run(["dpkg-query", "-S", real],
                 "no Debian package holds %s" % real)
    package = owner.split(":", 1)[0].split(",")[0].strip()
    fields = _run(["dpkg-query", "-W", "-f",
                   "${source:Package}\t${source:Upstream-Version}", package],
                  "dpkg-query knows no package %s" % package)
    source, _, version = fields.partition("\t")
    return source.strip(), version.strip()


def apt_entries(files, types="deb-src"):
    """deb822 text naming, with *types*, every archive that the apt source
    files *files* ({path: text}) name as deb.  One-line (.list) and deb822
    (.sources) files are both read; disabled stanzas are skipped."""
    stanzas = []
    for path, text in sorted(files.items()):
        if path.endswith(".sources"):
            stanzas += _deb822_stanzas(text, types)
        elif path.endswith(".list") or os.path.basename(path) == "sources.list":
            stanzas += _one_line_stanzas(text, types)
    out, seen = [], set()
    for fields in stanzas:
        text = "".join("%s: %s\n" % kv for kv in fields)
        if text not in seen:
            seen.add(text)
            out.append(text)
    return "\n".join(out)


def unpatched_files(executable, cache, names=UNPATCHED):
    """{name: bytes} of the unchanged *names* of the standard library of the
    Debian interpreter *executable*, from its source package's upstream
    tarball (fetched into *cache* once).  RuntimeError says what is
    missing."""
    source, version = source_of(executable)
    tarball = _upstream_tarball(source, version, cache)
    wanted = {n: None for n in names}
    with tarfile.open(tarball) as tar:
        for member in tar:
            parts = member.name.split("/")
            if (len(parts) == 3 and parts[1] == "Lib" and parts[2] in wanted
                    and member.isfile()):
                wanted[parts[2]] = tar.extractfile(member).read()
    missing = sorted(n for n, data in wanted.items() if data is None)
    if missing:
        raise RuntimeError("%s holds no Lib/%s" % (tarball, ", Lib/".join(missing)))
    return wanted


def _upstream_tarball(source, version, cache):
    folder = os.path.join(cache, "sources")
    os.makedirs(folder, exist_ok=True)
    # One packer at a time fetches; the others wait and find the tarball.
    with open(os.path.join(folder, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _fetched_tarball(source, version, cache, folder)


def _fetched_tarball(source, version, cache, folder):
    pattern = os.path.join(folder, "%s_%s.orig.tar.*" % (source, version))
    found = sorted(glob.glob(pattern))
    if found:
        return found[0]
    state = os.path.join(cache, "apt")
    lists = os.path.join(state, "lists")
    parts = os.path.join(state, "sources.list.d")
    for d in (os.path.join(lists, "partial"), parts,
              os.path.join(state, "cache", "archives", "partial")):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(parts, "deb-src.sources"), "w") as f:
        f.write(apt_entries(machine_sources()))
    options = ["-o", "Dir::Etc::SourceList=/dev/null",
               "-o", "Dir::Etc::SourceParts=" + parts,
               "-o", "Dir::State::Lists=" + lists,
               "-o", "Dir::Cache=" + os.path.join(state, "cache"), "-q"]
    if os.geteuid() == 0:
        # The cache is the maker's own folder, which apt's download user
        # may not enter; the files are still checked against the index.
        options += ["-o", "APT::Sandbox::User=root"]
    why = ("cannot fetch the source package %s from Debian's archive: the "
           "runtime needs its unchanged %s" % (source, " and ".join(UNPATCHED)))
    _run(["apt-get"] + options + ["update"], why, timeout=600)
    _run(["apt-get"] + options + ["source", "--download-only", "--tar-only",
                                  source], why, timeout=600, cwd=folder)
    found = sorted(glob.glob(pattern))
    if not found:
        served = sorted(os.path.basename(p) for p in
                        glob.glob(os.path.join(folder, source + "_*.orig.tar.*")))
        raise RuntimeError("Debian's archive serves %s, not the interpreter's "
                           "upstream version %s" % (", ".join(served) or
                                                    "no tarball of " + source,
                                                    version))
    return found[0]


def machine_sources():
    """{path: text} of this machine's apt source files."""
    files = {}
    paths = ["/etc/apt/sources.list"] + sorted(
        glob.glob("/etc/apt/sources.list.d/*.list")
        + glob.glob("/etc/apt/sources.list.d/*.sources"))
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                files[path] = f.read()
        except OSError:
            pass
    return files


def _deb822_stanzas(text, types):
    out = []
    for block in re.split(r"\n\s*\n", text):
        fields, key = [], None
        for line in block.splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0] in " \t" and key is not None:
                fields[-1] = (key, fields[-1][1] + "\n" + line)
                continue
            key, _, value = line.partition(":")
            key = key.strip()
            fields.append((key, value.strip()))
        got = {k.lower(): v for k, v in fields}
        if "deb" not in got.get("types", "").split():
            continue
        if got.get("enabled", "yes").lower() == "no":
            continue
        out.append([("Types", types)] +
                   [(k, v) for k, v in fields
                    if k.lower() not in ("types", "enabled")])
    return out


def _one_line_stanzas(text, types):
    out = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line.startswith("deb "):
            continue
        fields = [("Types", types)]
        rest = line[4:].strip()
        if rest.startswith("["):
            options, _, rest = rest[1:].partition("]")
            for option in options.split():
                key, _, value = option.partition("=")
                if key in _ONE_LINE_OPTIONS:
                    fields.append((_ONE_LINE_OPTIONS[key], value.replace(",", " ")))
        words = rest.split()
        if len(words) < 2:
            continue
        fields += [("URIs", words[0]), ("Suites", words[1])]
        if len(words) > 2:
            fields.append(("Components", " ".join(words[2:])))
        out.append(fields)
    return out


def _run(args, why, timeout=60, cwd=None):
    try:
        proc = subprocess.run(args, capture_output=True, text=True,
                              timeout=timeout, cwd=cwd, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise RuntimeError("%s (%s)" % (why, e))
    if proc.returncode != 0:
        tail = (proc.stderr.strip() or proc.stdout.strip()).splitlines()[-3:]
        raise RuntimeError("%s: %s" % (why, " / ".join(tail)))
    return proc.stdout.strip()
