"""Fixtures of the tests that run the loader in child interpreters, for a
conftest or a test module to import:

    python       each interpreter the loader must run on (one missing is
                 skipped)
    app_python   one that can verify a core (it has cryptography)
    demo_python  one that can also run the demo's consoles (numpy)
    tls          certificates for the test servers
    servers      servers started for one test and stopped after it

Everything the servers reach is on loopback and was started by the test
itself.
"""

import os
import shutil
import subprocess
import tempfile

import pytest

import interpreters
import net_doubles


@pytest.fixture(params=[
    pytest.param(path, id=name, marks=pytest.mark.skipif(
        not path or not os.access(path, os.X_OK), reason=name + " interpreter missing"))
    for name, path in interpreters.INTERPRETERS])
def python(request):
    """Path of an interpreter to run a loader process with."""
    return request.param


def python_with(python, *modules):
    """*python*, where it can import *modules*; elsewhere the test skips."""
    if subprocess.run([python, "-c", "import " + ", ".join(modules)],
                      capture_output=True, timeout=30).returncode:
        pytest.skip("no %s for %s" % (" or ".join(modules), python))
    return python


@pytest.fixture
def app_python(python):
    """An interpreter that can verify a core (it has cryptography)."""
    return python_with(python, "cryptography")


@pytest.fixture
def demo_python(python):
    """An interpreter that can verify a core and run the demo's consoles."""
    return python_with(python, "cryptography", "numpy")


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """Certificates for the test servers (see net_doubles.make_certs)."""
    return net_doubles.make_certs(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture
def servers(tls, tmp_path):
    """Start servers for one test and stop them after it.

    ``servers.maker(role, **settings)`` runs the maker's own server and
    ``servers.nginx(release, state)`` nginx for a release folder;
    ``servers.scripted(**kw)``, ``servers.silent()`` and ``servers.proxy()``
    the doubles of net_doubles; ``servers.keep(double)`` any other.
    """
    started = []
    cleanups = []

    class Servers:
        def keep(self, double):
            started.append(double)
            return double

        def maker(self, role="main", cert="server.pem", key="server.key",
                  host="127.0.0.1", release=None, **settings):
            from maker import server
            folder = tempfile.mkdtemp(dir=tmp_path)
            if role != "trace":
                settings.setdefault("release", release or folder)
                settings.setdefault("state", folder)
            return self.keep(server.start(
                server.Settings(role=role, **settings), tls[cert], tls[key],
                host))

        def nginx(self, release, state):
            """nginx serving *release* published as a site, its collector
            keeping reports in *state*."""
            from maker import nginx, publish
            # nginx's workers run as another user when the tests run as
            # root, and cannot enter pytest's folders (mode 0700).
            above = tempfile.mkdtemp(prefix="orvik-test-site-")
            os.chmod(above, 0o711)
            cleanups.append(lambda: shutil.rmtree(above, ignore_errors=True))
            site = os.path.join(above, "site")
            publish.publish_site(release, site)
            return self.keep(nginx.start(nginx.Settings(
                site=site, cert=tls["server.pem"], key=tls["server.key"],
                state=state, workers="1")))

        def scripted(self, cert="server.pem", key="server.key", **kw):
            return self.keep(net_doubles.Scripted(
                cert and tls[cert], key and tls[key], **kw))

        def silent(self, host="127.0.0.1"):
            return self.keep(net_doubles.Silent(host))

        def proxy(self, names=None):
            return self.keep(net_doubles.ConnectProxy(names))

    yield Servers()
    for s in reversed(started):
        s.stop()
    for cleanup in cleanups:
        cleanup()
