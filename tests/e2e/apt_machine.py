"""The host delivered through the maker's signed apt repository, on clean
Debian 12 machines.

The maker's site is served by `maker nginx` on loopback, its repository
(`maker apt`) at /apt/. Each case starts from a fresh copy of the cached
minbase root of clean_machine.py:

- install: the user's three steps (the keyring into /etc/apt/keyrings, a
  .sources file naming it in Signed-By, apt-get update), then
  `apt-get install orvik`, and the first-run journey as a person walks it;
- upgrade: a second host (a higher ORVIK_BUILD_NUMBER and a runtime of new
  bytes) published, `apt-get update && apt-get upgrade` installs it, the
  setup page shows the runtime as not installed, and the journey installs
  it again and reaches the demo core;
- tampering, from roots that never fetched the good lists: InRelease signed
  by another key, a Packages file changed after signing, a package's bytes
  changed in the pool; apt refuses each and nothing is installed.

The repository is served over HTTPS with the demo's own certificate, which
apt in the root trusts for 127.0.0.1 alone (Acquire::https::127.0.0.1::CaInfo);
the signatures are what protect it.

usage: apt_machine.py --artefacts FOLDER [--show]
       (with the repository and tests/support on PYTHONPATH, as ctest starts it)

With --show (scripts/run --apt) it only installs the host through apt and
opens its window from the root on this display, until it is closed.

Exits 0 when every case passed, 1 when one failed, 77 when this machine
cannot make such a root.
"""

import argparse
import contextlib
import glob
import gzip
import hashlib
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.request

import clean_machine as machine
import desktop
from as_a_person import ROOT, Failed
from maker import apt

KEYRING = "/etc/apt/keyrings/orvik.gpg"
CERT = "/etc/apt/orvik-demo-certificate.pem"


def log(text):
    print("apt-machine: " + text, flush=True)


def maker(*arguments, what=None):
    return machine.run([machine.PYTHON, "-m", "maker"] + list(arguments), what or "maker " + arguments[0], cwd=ROOT)


class Site:
    """A published site with its repository, served by `maker nginx`."""

    def __init__(self, folder, state, port):
        self.folder, self.state, self.port = folder, state, port
        self.process = None

    def start(self):
        log_file = open(os.path.join(self.state, "nginx-%d.log" % self.port), "wb")
        self.process = subprocess.Popen(
            [machine.PYTHON, "-m", "maker", "nginx", "--site", self.folder, "--port", str(self.port), "--workers", "1",
             "--cert", os.path.join(self.state, "keys", "server-cert.pem"),
             "--key", os.path.join(self.state, "keys", "server-key.pem"),
             "--state", os.path.join(self.state, "nginx-state-%d" % self.port)],
            cwd=ROOT, stdout=subprocess.PIPE, stderr=log_file)
        if not self.process.stdout.readline().strip():
            raise Failed("maker nginx did not start (see %s)" % log_file.name)
        return self

    @property
    def url(self):
        return "https://127.0.0.1:%d/apt" % self.port

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(20)


def add_repository(root, site, state):
    """The user's side: the keyring, downloaded from the site, into
    /etc/apt/keyrings; a .sources file that trusts it alone for the
    repository; and, for this demo, the demo certificate for 127.0.0.1."""
    context = ssl.create_default_context(cafile=os.path.join(state, "keys", "server-cert.pem"))
    with urllib.request.urlopen(site.url + "/" + apt.KEYRING, context=context, timeout=30) as answer:
        keyring = answer.read()
    os.makedirs(root + os.path.dirname(KEYRING), mode=0o755, exist_ok=True)
    with open(root + KEYRING, "wb") as f:
        f.write(keyring)
    with open(os.path.join(root, "etc/apt/sources.list.d/orvik.sources"), "w") as f:
        f.write(apt.sources_entry(site.url, KEYRING))
    shutil.copy(os.path.join(state, "keys", "server-cert.pem"), root + CERT)
    with open(os.path.join(root, "etc/apt/apt.conf.d/80orvik-demo-certificate"), "w") as f:
        f.write('Acquire::https::127.0.0.1::CaInfo "%s";\n' % CERT)


def apt_get(root, archives, *arguments, check=True):
    argv = machine.in_root(root, ["apt-get", "-q", "-y"] + list(arguments), env=machine.AS_ROOT,
                           mounts=[(archives, "/var/cache/apt/archives")])
    done = subprocess.run(argv, capture_output=True, text=True, timeout=1800)
    if check and done.returncode != 0:
        raise Failed("apt-get %s failed: %s" % (" ".join(arguments), (done.stdout + done.stderr)[-1500:]))
    return done


def forget_our_packages(archives):
    """Drops the host's packages from the archive cache the roots share.
    apt takes a cached package whose size is the one Packages gives
    without fetching or checking it, and two builds of one version often
    differ in a few bytes only: a package left by an earlier run would
    stand in for this run's, and the tampered pool would never be read."""
    for cached in glob.glob(os.path.join(archives, "orvik_*.deb")):
        os.unlink(cached)


def installed_version(root):
    done = subprocess.run(machine.in_root(root, ["dpkg-query", "-W", "-f", "${Version}", "orvik"]),
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def tamper(site, case, work):
    """A copy of *site* with its repository tampered with as *case* says."""
    copy = os.path.join(work, "site-" + case.replace(" ", "-"))
    machine.run(["cp", "-a", site, copy], "copying the site")
    dists = os.path.join(copy, apt.APT, "dists", apt.SUITE)
    if case == "another key":
        other = apt.make_archive_key(os.path.join(work, "other-keys"))
        for name, how in (("InRelease", ["--clearsign"]), ("Release.gpg", ["--armor", "--detach-sign"])):
            machine.run(["gpg", "--homedir", other, "--batch", "--yes", "--pinentry-mode", "loopback", "--passphrase",
                         ""] + how + ["--output", os.path.join(dists, name), os.path.join(dists, "Release")],
                        "signing with another key")
        subprocess.run(["gpgconf", "--homedir", other, "--kill", "all"], capture_output=True)
    elif case == "changed Packages":
        # Under the plain names and under the digests the Release names,
        # where apt fetches them (Acquire-By-Hash).
        listing = os.path.join(dists, "main", "binary-amd64", "Packages")
        by_hash = os.path.join(dists, "main", "binary-amd64", "by-hash", "SHA256")
        with open(listing) as f:
            text = f.read()
        changed = text.replace("Description:", "Description: (changed)", 1)
        for path, data in ((listing, changed.encode()), (listing + ".gz", gzip.compress(changed.encode(), 9, mtime=0))):
            with open(path, "rb") as f:
                signed = hashlib.sha256(f.read()).hexdigest()
            for changed_path in (path, os.path.join(by_hash, signed)):
                with open(changed_path, "wb") as f:
                    f.write(data)
    elif case == "changed package":
        pool = os.path.join(copy, apt.APT, "pool", apt.COMPONENT)
        deb = os.path.join(pool, sorted(os.listdir(pool))[-1])
        with open(deb, "r+b") as f:
            f.seek(os.path.getsize(deb) // 2)
            byte = f.read(1)
            f.seek(-1, 1)
            f.write(bytes([byte[0] ^ 1]))
    return copy


def show_window(root):
    """Opens the window installed in *root* on this machine's display, as
    the root's user, and waits until it is closed."""
    desktop = {"PATH": machine.PATH, "HOME": machine.HOME, "USER": machine.USER, "LANG": "C.UTF-8",
               "DISPLAY": os.environ["DISPLAY"]}
    if os.environ.get("XAUTHORITY"):
        shutil.copy(os.environ["XAUTHORITY"], os.path.join(root, "tmp", "xauthority"))
        os.chown(os.path.join(root, "tmp", "xauthority"), machine.UID, machine.UID)
        desktop["XAUTHORITY"] = "/tmp/xauthority"
    os.makedirs(root + "/tmp/.X11-unix", exist_ok=True)
    log("the window of the package apt installed, from the clean root; close it to end")
    subprocess.run(machine.in_root(root, ["orvik"], wd=machine.HOME, user=True, env=desktop,
                                   mounts=[("/tmp/.X11-unix", "/tmp/.X11-unix")]))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--show", action="store_true")
    parser.add_argument("--suite", default=machine.SUITE, choices=machine.SUITES)
    options = parser.parse_args(argv)
    if options.show and os.geteuid() != 0:
        log("installing into a clean Debian root needs root (debootstrap, chroot): run it with sudo")
        return 1
    missing = [tool for tool in ("debootstrap", "Xvfb", "xdotool", "unshare", "nginx", "gpg", "apt-ftparchive")
               if not shutil.which(tool)]
    if os.geteuid() != 0:
        missing.append("root")
    if machine.as_a_person.Image is None or missing:
        log("skipped: this machine lacks %s" % ", ".join(missing))
        return 77

    artefacts = os.path.abspath(options.artefacts)
    shutil.rmtree(artefacts, ignore_errors=True)
    os.makedirs(artefacts)
    work = tempfile.mkdtemp(prefix="orvik-apt-machine-")
    # nginx's workers run as www-data: they pass through to the sites only.
    os.chmod(work, 0o711)
    state, site_folder = os.path.join(work, "state"), os.path.join(work, "site")
    os.makedirs(state, mode=0o711)
    sites, roots = [], []
    try:
        cached, archives = machine.minbase_root(options.suite)
        port = desktop.free_port()
        first = machine.build_package(state, machine.demo_deployment(state, port, cached, build=1))
        maker("publish", "--release", os.path.join(state, "release"), "--out", site_folder)
        maker("apt", "--deb", first, "--out", site_folder, "--keys", os.path.join(state, "keys"))
        site = Site(site_folder, state, port).start()
        sites.append(site)

        for case in () if options.show else ("another key", "changed Packages", "changed package"):
            log("tampering: %s" % case)
            tampered = Site(tamper(site_folder, case, work), state, desktop.free_port()).start()
            sites.append(tampered)
            forget_our_packages(archives)
            root = machine.fresh_root(cached, os.path.join(work, "root-" + case.replace(" ", "-")))
            roots.append(root)
            add_repository(root, tampered, state)
            updated = apt_get(root, archives, "update", check=False)
            attempt = apt_get(root, archives, "install", "orvik", check=False)
            told = updated.stdout + updated.stderr + attempt.stdout + attempt.stderr
            with open(os.path.join(artefacts, "tampered-%s.log" % case.replace(" ", "-")), "w") as f:
                f.write(told)
            if attempt.returncode == 0 or installed_version(root) is not None:
                raise Failed("apt installed orvik from a repository with %s" % case)
            # apt names what it found: the unknown key, or a file whose size
            # or digests are not those the signed Release gives.
            reasons = {"another key": ("NO_PUBKEY", "is not signed"),
                       "changed Packages": ("Hash Sum mismatch", "unexpected size"),
                       "changed package": ("Hash Sum mismatch", "unexpected size")}[case]
            if not any(reason in told for reason in reasons):
                raise Failed("apt refused %s without saying why: %s" % (case, told[-800:]))
            machine.stop_everything_in(root)
            shutil.rmtree(root, ignore_errors=True)
            roots.remove(root)

        log("install: apt-get install orvik from %s" % site.url)
        forget_our_packages(archives)
        root = machine.fresh_root(cached, os.path.join(work, "root"))
        roots.append(root)
        add_repository(root, site, state)
        apt_get(root, archives, "update")
        apt_get(root, archives, "install", "orvik")
        if installed_version(root) != "0.1.0+1":
            raise Failed("installed %r, not 0.1.0+1" % installed_version(root))
        if options.show:
            show_window(root)
            return 0
        os.makedirs(os.path.join(artefacts, "install"))
        machine.walk_first_run(root, os.path.join(artefacts, "install"))

        log("upgrade: a second build through apt-get upgrade")
        second = machine.build_package(state, machine.demo_deployment(state, port, cached, build=2))
        maker("publish", "--release", os.path.join(state, "release"), "--out", site_folder)
        maker("apt", "--deb", second, "--out", site_folder, "--keys", os.path.join(state, "keys"))
        forget_our_packages(archives)
        apt_get(root, archives, "update")
        apt_get(root, archives, "upgrade")
        if installed_version(root) != "0.1.0+2":
            raise Failed("after the upgrade, %r is installed, not 0.1.0+2" % installed_version(root))
        os.makedirs(os.path.join(artefacts, "upgrade"))
        machine.walk_first_run(root, os.path.join(artefacts, "upgrade"))
        log("installed, upgraded and refused as it should; pictures in %s" % artefacts)
        return 0
    except Failed as failure:
        log("FAILED: %s" % failure)
        return 1
    finally:
        for root in roots:
            machine.stop_everything_in(root)
        for site in reversed(sites):
            site.stop()
        # The sites' access and error logs, for whatever the window or apt saw.
        for served in glob.glob(os.path.join(state, "nginx-*.log")):
            shutil.copy(served, artefacts)
        subprocess.run(["gpgconf", "--homedir", os.path.join(state, "keys", apt.ARCHIVE_HOME), "--kill", "all"],
                       capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
