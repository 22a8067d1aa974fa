"""A root that holds nothing but the C library, to run programs in as a
machine without Python would.

    make_root  the files of Debian's libc6 and libgcc-s1 packages (glibc loads
               libgcc_s by name when a thread ends), /etc/hosts,
               /etc/nsswitch.conf, /dev/null and /dev/urandom
    command    the argv that runs a program of a root under chroot, in a
               mount namespace of its own with /proc mounted (and further
               folders bound in); the network is the machine's, so servers
               on loopback are reached
    missing    why this machine cannot run such a root (not root, no
               unshare), or None
"""

import os
import shutil
import subprocess

PACKAGES = ("libc6", "libgcc-s1")


def missing():
    if os.geteuid() != 0:
        return "a chroot needs root"
    for tool in ("unshare", "dpkg-query", "mount"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    return None


def make_root(root, packages=PACKAGES):
    """Fill the folder *root* with the files of *packages*, as installed on
    this machine, and the few files every program expects."""
    for package in packages:
        listed = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True, check=True,
                                timeout=60).stdout
        for path in listed.splitlines():
            if not (os.path.islink(path) or os.path.isfile(path)):
                continue
            dest = root + path
            if os.path.islink(path) and os.path.isdir(path):
                # A merged /usr: /lib and the like are links into usr/.
                if not os.path.lexists(dest):
                    os.symlink(os.readlink(path), dest)
                os.makedirs(os.path.join(os.path.dirname(dest), os.readlink(path)), exist_ok=True)
                continue
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            if os.path.islink(path):
                if not os.path.lexists(dest):
                    os.symlink(os.readlink(path), dest)
            else:
                shutil.copy2(path, dest)
    for folder in ("etc", "dev", "proc", "tmp"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    for name in ("/etc/hosts", "/etc/nsswitch.conf"):
        shutil.copy(name, root + name)
    for name, minor in (("null", 3), ("urandom", 9)):
        device = os.path.join(root, "dev", name)
        os.mknod(device, 0o666 | 0o020000, os.makedev(1, minor))
        os.chmod(device, 0o666)


def command(root, argv, wd="/", mounts=()):
    """The argv that runs *argv* (paths inside the root) chrooted into
    *root*, in the folder *wd* of the root, with the (outside, inside)
    folders of *mounts* bound into it as well."""
    binds = "".join(' && mount --rbind "%s" "$r%s"' % pair for pair in mounts)
    script = ('r=$0; w=$1; shift; mount -t proc proc "$r/proc"%s && exec unshare --root="$r" --wd="$w" "$@"'
              % binds)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, root, wd] + list(argv)
