"""Fixtures shared by the loader's tests."""

import importlib.util
import ipaddress
import os
import pathlib
import tempfile

import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import interpreters  # noqa: E402

LOADER_PATH = (pathlib.Path(__file__).resolve().parents[2]
               / "loader" / "orvik_loader.py")

# Every interpreter the loader must run on; one missing here is skipped.
INTERPRETERS = interpreters.INTERPRETERS


def _import_loader(name):
    spec = importlib.util.spec_from_file_location(name, LOADER_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def loader():
    """The loader, imported as an ordinary module (not registered)."""
    return _import_loader("orvik_loader_under_test")


@pytest.fixture
def unstarted():
    """A loader module of its own, as an import leaves it: none of its
    sections compiled yet."""
    return _import_loader("orvik_loader_unstarted")


@pytest.fixture(params=[
    pytest.param(path, id=name, marks=pytest.mark.skipif(
        not path or not os.access(path, os.X_OK), reason=name + " interpreter missing"))
    for name, path in INTERPRETERS])
def python(request):
    """Path of an interpreter to run a loader process with."""
    return request.param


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
    import net_doubles
    return net_doubles.make_certs(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture
def fresh(tls, monkeypatch):
    """A loader module of its own for one test, with short limits.

    Name lookups other than loopback ones find nothing, so no test can
    ask a real resolver for our names; servers addressed by name are
    checked against the test CA as well as the usual roots; the computer
    has no proxy unless the test gives one.
    """
    module = _import_loader("orvik_loader_fresh")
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

    ``servers.maker(role, **settings)`` runs the maker's own server;
    ``servers.scripted(**kw)``, ``servers.silent()`` and ``servers.proxy()``
    the doubles of net_doubles.
    """
    import net_doubles
    started = []

    class Servers:
        def maker(self, role="main", cert="server.pem", key="server.key",
                  host="127.0.0.1", release=None, **settings):
            from maker import server
            folder = tempfile.mkdtemp(dir=tmp_path)
            if role != "trace":
                settings.setdefault("release", release or folder)
                settings.setdefault("state", folder)
            s = server.start(server.Settings(role=role, **settings),
                             tls[cert], tls[key], host)
            started.append(s)
            return s

        def scripted(self, cert="server.pem", key="server.key", **kw):
            s = net_doubles.Scripted(cert and tls[cert], key and tls[key],
                                     **kw)
            started.append(s)
            return s

        def silent(self, host="127.0.0.1"):
            s = net_doubles.Silent(host)
            started.append(s)
            return s

        def proxy(self, names=None):
            s = net_doubles.ConnectProxy(names)
            started.append(s)
            return s

    yield Servers()
    for s in reversed(started):
        s.stop()

