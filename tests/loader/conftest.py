"""Fixtures shared by the loader's tests; those that tests elsewhere use as
well (the interpreters, the certificates, the servers) are in
loader_fixtures."""

import ipaddress

import pytest

import loader_fixtures
import loader_module

# Taken in by name, as pytest finds fixtures.
app_python = loader_fixtures.app_python
demo_python = loader_fixtures.demo_python
python = loader_fixtures.python
servers = loader_fixtures.servers
tls = loader_fixtures.tls


@pytest.fixture(scope="session")
def loader():
    """The loader, imported as an ordinary module (not registered)."""
    return loader_module.load("orvik_loader_under_test")


@pytest.fixture
def unstarted():
    """A loader module of its own from the source the host pipes, as an
    import leaves it: none of its sections compiled yet."""
    return loader_module.load("orvik_loader_unstarted", loader_module.baked_path())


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
