"""Fixtures shared by the loader's tests."""

import ipaddress
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import interpreters  # noqa: E402
import loader_module  # noqa: E402
import net_doubles  # noqa: E402

# Every interpreter the loader must run on; one missing here is skipped.
INTERPRETERS = interpreters.INTERPRETERS


@pytest.fixture(scope="session")
def loader():
    """The loader, imported as an ordinary module (not registered)."""
    return loader_module.load("orvik_loader_under_test")


@pytest.fixture
def unstarted():
    """A loader module of its own from the source the host pipes, as an
    import leaves it: none of its sections compiled yet."""
    return loader_module.load("orvik_loader_unstarted", loader_module.baked_path())


@pytest.fixture(params=[
    pytest.param(path, id=name, marks=pytest.mark.skipif(
        not path or not os.access(path, os.X_OK), reason=name + " interpreter missing"))
    for name, path in INTERPRETERS])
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


# The network tests below: everything they reach is on loopback and was
# started by the test itself.

# Short limits for the network tests; the loader's own are longer.
SHORT_LIMITS = {"_LOOKUP_WAIT": 1.0, "_ADDRESS_WAIT": 1.0,
                "_CONNECT_WAIT": 2.0, "_PROBE_WAIT": 2.0, "_PROBE_JOIN": 4.0}


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes more than a few seconds")


def local_only(host):
    """True for the names a test may really look up: loopback ones."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """Certificates for the test servers (see net_doubles.make_certs)."""
    return net_doubles.make_certs(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture
def fresh(tls, monkeypatch):
    """A loader module of its own for one test, with short limits.

    Name lookups other than loopback ones find nothing, so no test can
    ask a real resolver for our names; servers addressed by name are
    checked against the test CA as well as the usual roots; the computer
    has no proxy unless the test gives one.
    """
    module = loader_module.load("orvik_loader_fresh")
    for name, value in SHORT_LIMITS.items():
        setattr(module, name, value)
    real_resolve, real_context = module._resolve, module._domain_context

    def resolve(host, port, wait=None):
        return real_resolve(host, port, wait) if local_only(host) else []

    def domain_context():
        context = real_context()
        context.load_verify_locations(tls["ca.pem"])
        return context

    module._resolve = resolve
    module._domain_context = domain_context
    module.system_proxy = lambda: None
    return module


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
            publish.publish(release, site)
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

