"""The registry of running servers: each user's records in a folder only
that user may write, found from the user id alone."""

import multiprocessing
import os
import pwd
import subprocess

import pytest

from maker import registry

ROOT = os.geteuid() == 0
WWW = pwd.getpwnam("www-data")
NOBODY = pwd.getpwnam("nobody")


def as_user(user, work):
    """*work()* in a forked child running as *user*; what it returns (or
    the text of the error it raised)."""
    fork = multiprocessing.get_context("fork")
    ours, theirs = fork.Pipe()

    def child():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
        try:
            theirs.send(work())
        except Exception as exc:
            theirs.send("error: %s" % exc)

    process = fork.Process(target=child)
    process.start()
    answer = ours.recv() if ours.poll(30) else "no answer"
    process.join(30)
    return answer


def folder_of(owner, path, mode=0o700):
    os.makedirs(path)
    os.chmod(path, mode)
    os.chown(path, owner.pw_uid, owner.pw_gid)
    return path


def record_and_list(given=""):
    site = "/srv/site-%d" % os.getpid()
    kept = registry.Record(site, "127.0.0.1", 1234, given)
    kept.update(serving="x" * 20)
    found = [r["port"] for r in registry.records(given) if r["site"] == site]
    kept.remove()
    return kept.folder, found


@pytest.mark.skipif(not ROOT, reason="plants folders as other users")
def test_a_folder_another_user_planted_in_tmp_changes_nothing(
        tmp_path, monkeypatch, open_folder):
    # nobody takes the name the registry once had in /tmp: www-data's own
    # folder is used, or the run is refused saying what to give, never
    # the planted one.
    top = open_folder("registry")
    os.makedirs(top)
    planted = "/tmp/orvik-maker-%d" % WWW.pw_uid
    if os.path.lexists(planted):
        pytest.skip("%s is there already: not ours to plant or remove" % planted)
    subprocess.run(["setpriv", "--reuid", str(NOBODY.pw_uid), "--regid",
                    str(NOBODY.pw_gid), "--clear-groups", "mkdir", "-m",
                    "777", planted], check=True)
    try:
        runtime = folder_of(WWW, os.path.join(top, "run-%d" % WWW.pw_uid))
        monkeypatch.setattr(registry, "RUNTIME", os.path.join(top, "run-%d"))
        path, found = as_user(WWW, record_and_list)
        assert (path, found) == (os.path.join(runtime, "orvik-maker"), [1234])

        # A runtime folder of another user's is not believed; www-data's
        # home (/var/www) is root's: refused, naming what to give.
        os.chown(runtime, NOBODY.pw_uid, NOBODY.pw_gid)
        refused = as_user(WWW, record_and_list)
        assert refused.startswith("error: ") and "--records DIR" in refused
        given = folder_of(WWW, os.path.join(top, "given"))
        assert as_user(WWW, lambda: record_and_list(given)) == (given, [1234])

        # A home of the user's own: its .local/state, made owner-only.
        home = folder_of(WWW, os.path.join(top, "home"), 0o755)
        monkeypatch.setattr(registry, "_home", lambda uid: home)
        path, found = as_user(WWW, record_and_list)
        assert (path, found) == (
            os.path.join(home, ".local", "state", "orvik-maker"), [1234])
        assert os.stat(path).st_mode & 0o777 == 0o700
        assert os.listdir(planted) == []
        assert os.stat(planted).st_uid == NOBODY.pw_uid
    finally:
        os.rmdir(planted)
