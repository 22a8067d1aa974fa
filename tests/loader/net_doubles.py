"""Small network doubles for the loader's tests, all on loopback.

    make_certs   a test CA with a server certificate for our names, and an
                 untrusted look-alike (something reading the connection)
    Scripted     an HTTPS or HTTP server answering each path from a table
    Silent       a socket that takes connections and never answers
    ConnectProxy a threaded HTTP CONNECT proxy that only reaches loopback
    run_child    a script run in a child interpreter with the loader
"""

import datetime
import http.server
import ipaddress
import json
import os
import pathlib
import select
import socket
import ssl
import subprocess
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LOADER_PATH = (pathlib.Path(__file__).resolve().parents[2]
               / "loader" / "orvik_loader.py")
REPO = LOADER_PATH.parents[1]

NAMES = ("localhost", "api.orvik.test", "backup.orvik.test")


def make_certs(folder):
    """Write ca.pem, server.pem/server.key (issued by the CA for NAMES and
    127.0.0.1), sibling.pem/sibling.key (another leaf of the same CA, same
    names) and rogue.pem/rogue.key (self-issued, same names) into
    *folder*; return a dict of their paths and, as ca_text, server_text
    and chain_text, the PEM texts of the CA, of the server and of the
    server followed by the CA."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("Orvik test CA", ca_key, ca_key, None, ca=True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = _cert("Orvik test server", server_key, ca_key, ca)
    sibling_key = ec.generate_private_key(ec.SECP256R1())
    sibling = _cert("Orvik test server", sibling_key, ca_key, ca)
    rogue_key = ec.generate_private_key(ec.SECP256R1())
    rogue = _cert("Orvik test server", rogue_key, rogue_key, None, ca=True)
    paths = {}
    for name, obj in (("ca.pem", ca), ("server.pem", server),
                      ("sibling.pem", sibling), ("rogue.pem", rogue)):
        paths[name] = _save(folder, name,
                            obj.public_bytes(serialization.Encoding.PEM))
    for name, key in (("server.key", server_key),
                      ("sibling.key", sibling_key), ("rogue.key", rogue_key)):
        paths[name] = _save(folder, name, key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
    for name in ("ca", "server"):
        with open(paths[name + ".pem"], encoding="ascii") as f:
            paths[name + "_text"] = f.read()
    paths["chain_text"] = paths["server_text"] + paths["ca_text"]
    return paths


class Scripted(http.server.ThreadingHTTPServer):
    """A server that answers each path from ``answers``: path → (status,
    headers, body).  Unknown paths get 404 with a JSON code.  Every request
    is kept in ``requests`` as (method, path, headers, body); the names
    the clients asked for in TLS are kept in ``server_names``."""

    daemon_threads = True
    block_on_close = False

    def __init__(self, cert=None, key=None, host="127.0.0.1", answers=None):
        if ":" in host:
            self.address_family = socket.AF_INET6
        self.answers = dict(answers or {})
        self.requests = []
        self.server_names = []
        self.tls = None
        if cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert, key)
            self.tls.sni_callback = self._sni
        super().__init__((host, 0), _ScriptedHandler)
        self.thread = threading.Thread(target=self.serve_forever,
                                       kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def url(self, host=None):
        scheme = "https" if self.tls else "http"
        host = host or self.server_address[0]
        if ":" in host:
            host = "[%s]" % host
        return "%s://%s:%d" % (scheme, host, self.server_address[1])

    @property
    def port(self):
        return self.server_address[1]

    def get_request(self):
        sock, address = self.socket.accept()
        if self.tls:
            sock = self.tls.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass    # a client that gave up, or failed our certificate

    def _sni(self, sock, name, context):
        self.server_names.append(name)

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(5)


class _ScriptedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def setup(self):
        self.request.settimeout(self.timeout)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def do_GET(self):
        self._answer()

    def do_POST(self):
        self._answer()

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        self.server.requests.append(
            (self.command, path, {k.lower(): v for k, v in
                                  self.headers.items()}, body))
        status, headers, data = self.server.answers.get(
            path, (404, {"Content-Type": "application/json"},
                   b'{"code": "199"}'))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


class Silent:
    """A listening socket that never accepts: connections are made by the
    system and then nothing is ever said."""

    def __init__(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def url(self, scheme="https", host="127.0.0.1"):
        return "%s://%s:%d" % (scheme, host, self.port)

    def pending(self):
        """True when a connection is waiting to be accepted."""
        return bool(select.select([self.sock], [], [], 0)[0])

    def stop(self):
        self.sock.close()


class _Listener:
    """A loopback listener that serves each connection on a thread of its
    own with ``_serve(client)``; ``stop()`` ends it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.address = ("127.0.0.1", self.port)
        self._stopped = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def stop(self):
        self._stopped.set()
        self.thread.join(5)
        self.sock.close()

    def _accept(self):
        while not self._stopped.is_set():
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,),
                             daemon=True).start()


class ConnectProxy(_Listener):
    """An HTTP proxy that knows only CONNECT and only the host names in
    *names* (name → loopback address).  ``tunnels`` lists the
    "host:port" targets asked for."""

    def __init__(self, names=None):
        self.names = {"localhost": "127.0.0.1", "127.0.0.1": "127.0.0.1"}
        self.names.update(names or {})
        self.tunnels = []
        _Listener.__init__(self)

    def _serve(self, client):
        upstream = None
        try:
            client.settimeout(5)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                more = client.recv(4096)
                if not more:
                    return
                head += more
            request = head.split(b"\r\n", 1)[0].decode("latin-1").split()
            if len(request) != 3 or request[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Only CONNECT\r\n"
                               b"Content-Length: 0\r\n\r\n")
                return
            host, _, port = request[1].rpartition(":")
            self.tunnels.append(request[1])
            address = self.names.get(host.strip("[]"))
            if address is None or not ipaddress.ip_address(address).is_loopback:
                client.sendall(b"HTTP/1.1 502 Unknown host\r\n"
                               b"Content-Length: 0\r\n\r\n")
                return
            try:
                upstream = socket.create_connection((address, int(port)), 5)
            except OSError:
                client.sendall(b"HTTP/1.1 502 No connection\r\n"
                               b"Content-Length: 0\r\n\r\n")
                return
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            self._relay(client, upstream)
        except OSError:
            pass
        finally:
            client.close()
            if upstream is not None:
                upstream.close()

    def _relay(self, a, b):
        # Bounded: a tunnel idle for 10 s, or the proxy stopping, ends it.
        while not self._stopped.is_set():
            ready = select.select([a, b], [], [], 10)[0]
            if not ready:
                return
            for sock in ready:
                data = sock.recv(65536)
                if not data:
                    return
                (b if sock is a else a).sendall(data)


def closed_port():
    """A loopback port that nothing listens on (connecting is refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_child(python, script, env=None, timeout=60):
    """Run *script* in a child interpreter with the loader importable as
    ``loader`` and return the JSON of its last output line."""
    prelude = (
        "import importlib.util, json, sys\n"
        "spec = importlib.util.spec_from_file_location('orvik_loader', %r)\n"
        "loader = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(loader)\n" % str(LOADER_PATH))
    result = subprocess.run([python, "-c", prelude + script], env=env,
                            capture_output=True, timeout=timeout, cwd=REPO)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode().strip().splitlines()[-1])


def _cert(common_name, key, issuer_key, issuer, ca=False):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    issuer_ski = x509.SubjectKeyIdentifier.from_public_key(
        issuer_key.public_key())
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(issuer.subject if issuer is not None else name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName(
            [x509.DNSName(n) for n in NAMES]
            + [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None),
                       critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False,
            key_encipherment=False, data_encipherment=False,
            key_agreement=False, key_cert_sign=ca, crl_sign=ca,
            encipher_only=False, decipher_only=False), critical=True)
        .add_extension(ski, critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
                issuer_ski), critical=False))
    if not ca or issuer is None:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
            critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def _save(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# Doubles for the fault table (test_faults.py).

def make_interceptor(folder):
    """Write intercept-ca.pem and, issued by it for NAMES and 127.0.0.1,
    intercept.pem/intercept.key: what a program reading the connection
    presents, the right names from an authority nobody here trusts.
    Return a dict of their paths."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("Orvik test interceptor", ca_key, ca_key, None, ca=True)
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = _cert("Orvik test server", key, ca_key, ca)
    return {
        "intercept-ca.pem": _save(folder, "intercept-ca.pem", ca.public_bytes(
            serialization.Encoding.PEM)),
        "intercept.pem": _save(folder, "intercept.pem", leaf.public_bytes(
            serialization.Encoding.PEM)),
        "intercept.key": _save(folder, "intercept.key", key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption())),
    }


class _TlsAnswerer(_Listener):
    """An HTTPS listener that reads the head of one request on each
    connection, keeps its request line in ``requests`` and leaves the
    answer to ``_answer(conn)``."""

    def __init__(self, cert, key):
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.requests = []
        _Listener.__init__(self)

    def url(self, host="127.0.0.1"):
        return "https://%s:%d" % (host, self.port)

    def _serve(self, client):
        try:
            client.settimeout(5)
            conn = self.tls.wrap_socket(client, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                more = conn.recv(4096)
                if not more:
                    return
                head += more
            self.requests.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
            self._answer(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            client.close()


class Stalling(_TlsAnswerer):
    """An HTTPS server that answers every request with a status line and
    headers announcing a long body, sends the first bytes of it and then
    says nothing more, until it is stopped or *hold* seconds passed."""

    def __init__(self, cert, key, hold=60.0):
        self.hold = hold
        _TlsAnswerer.__init__(self, cert, key)

    def _answer(self, conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\n"
                     b"Content-Type: application/octet-stream\r\n"
                     b"Content-Length: 1000000\r\n\r\n" + b"\0" * 100)
        self._stopped.wait(self.hold)


class Trickling(_TlsAnswerer):
    """An HTTPS server that answers every request with status 200 and
    *body*, sent *step* bytes at a time every *every* seconds; with
    *headers_too*, the status line and the headers come that way too."""

    def __init__(self, cert, key, body, step, every, headers_too=False):
        self.body, self.step, self.every = body, step, every
        self.headers_too = headers_too
        _TlsAnswerer.__init__(self, cert, key)

    def _answer(self, conn):
        data = (b"HTTP/1.1 200 OK\r\n"
                b"Content-Type: application/octet-stream\r\n"
                b"Content-Length: %d\r\n\r\n" % len(self.body))
        if self.headers_too:
            data += self.body
        else:
            conn.sendall(data)
            data = self.body
        for at in range(0, len(data), self.step):
            if self._stopped.wait(self.every):
                return
            conn.sendall(data[at:at + self.step])


class CannedProxy(_Listener):
    """A proxy that answers every request with the bytes *reply* (a refusal
    of CONNECT, or a "200" for the tunnel); with *then*, it answers the
    client's next bytes (the start of TLS) with those, as a proxy that
    speaks plain HTTP inside the tunnel does.  It keeps the connection open
    until the client goes or *hold* seconds passed.  ``asked`` lists the
    request lines."""

    def __init__(self, reply, then=None, hold=10.0):
        self.reply = reply
        self.then = then
        self.hold = hold
        self.asked = []
        _Listener.__init__(self)

    def _serve(self, client):
        try:
            client.settimeout(5)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 8192:
                more = client.recv(4096)
                if not more:
                    return
                head += more
            self.asked.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
            client.sendall(self.reply)
            if self.then is not None and client.recv(4096):
                client.sendall(self.then)
            # Whatever the client sends now is read and ignored; it ends
            # when the client closes, or at the hold time.
            client.settimeout(0.2)
            deadline = self.hold
            while deadline > 0 and not self._stopped.is_set():
                try:
                    if not client.recv(4096):
                        return
                except socket.timeout:
                    deadline -= 0.2
        except OSError:
            pass
        finally:
            client.close()


class BlackHole:
    """An address where connecting hangs: a listening socket whose one
    place in its accept queue is taken, so the system drops every further
    connection request unanswered, as a broken route does."""

    def __init__(self, host="::1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((host, 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.host = host
        self._filler = socket.socket(family, socket.SOCK_STREAM)
        self._filler.settimeout(2)
        self._filler.connect((host, self.port))

    def swallows(self, wait=0.5):
        """True when a connection attempt here gets no answer in *wait*."""
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            probe.settimeout(wait)
            try:
                probe.connect((self.host, self.port))
            except socket.timeout:
                return True
            except OSError:
                return False
            return False

    def stop(self):
        self._filler.close()
        self.sock.close()


def resolver_prelude(table):
    """Source to put before the loader's in a child process: it replaces
    the system's name lookup with one that answers from *table*, name →
    "hang" (the lookup never returns, as with a dead resolver) or a list
    of [family, address, port].  IP addresses and "localhost" are looked
    up as usual; any other name is unknown, so nothing is ever asked of a
    real resolver.  Each name looked up in the table is written to
    standard error as "lookup NAME"."""
    return ("""
def _orvik_resolver_double(table):
    import ipaddress, socket, sys, threading
    real = socket.getaddrinfo

    def getaddrinfo(host, port, *args, **kwargs):
        name = host.decode() if isinstance(host, bytes) else str(host)
        try:
            ipaddress.ip_address(name.strip("[]").split("%%")[0])
            return real(host, port, *args, **kwargs)
        except ValueError:
            pass
        if name == "localhost":
            return real(host, port, *args, **kwargs)
        answer = table.get(name)
        if answer is not None:
            sys.stderr.write("lookup %%s\\n" %% name)
            sys.stderr.flush()
        if answer == "hang":
            threading.Event().wait(120)
        if not isinstance(answer, list):
            raise socket.gaierror(socket.EAI_NONAME, "not known")
        out = []
        for family, address, number in answer:
            family = getattr(socket, family)
            sockaddr = ((address, number, 0, 0) if family == socket.AF_INET6
                        else (address, number))
            out.append((family, socket.SOCK_STREAM, 6, "", sockaddr))
        return out

    socket.getaddrinfo = getaddrinfo


_orvik_resolver_double(%r)
del _orvik_resolver_double
""" % (table,)).encode("utf-8")
