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
    127.0.0.1) and rogue.pem/rogue.key (self-issued, same names) into
    *folder*; return a dict of their paths and the CA's PEM text."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("Orvik test CA", ca_key, ca_key, None, ca=True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = _cert("Orvik test server", server_key, ca_key, ca)
    rogue_key = ec.generate_private_key(ec.SECP256R1())
    rogue = _cert("Orvik test server", rogue_key, rogue_key, None, ca=True)
    paths = {}
    for name, obj in (("ca.pem", ca), ("server.pem", server),
                      ("rogue.pem", rogue)):
        paths[name] = _save(folder, name,
                            obj.public_bytes(serialization.Encoding.PEM))
    for name, key in (("server.key", server_key), ("rogue.key", rogue_key)):
        paths[name] = _save(folder, name, key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
    with open(paths["ca.pem"], encoding="ascii") as f:
        paths["ca_text"] = f.read()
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


class ConnectProxy:
    """An HTTP proxy that knows only CONNECT and only the host names in
    *names* (name → loopback address).  ``tunnels`` lists the
    "host:port" targets asked for."""

    def __init__(self, names=None):
        self.names = {"localhost": "127.0.0.1", "127.0.0.1": "127.0.0.1"}
        self.names.update(names or {})
        self.tunnels = []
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
