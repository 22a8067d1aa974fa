"""Network doubles for the tests, every one on loopback and started by the
test that uses it.

    make_certs        a test CA with server certificates for NAMES and an
                      untrusted look-alike, for the loader's tests
    make_interceptor  what a program reading the connection presents
    make_host_certs   the host's set: a CA, a certificate it issued, and
                      two self-signed ones to pin
    Scripted          an HTTPS or HTTP server answering each path from a
                      table, any other path with one reply (stalling,
                      trickling, ... or one of the MODES)
    endless           a reply for Scripted: a body without end, counted
    ConnectProxy      an HTTP CONNECT proxy that only reaches loopback
    CannedProxy       a proxy that answers with fixed bytes
    Silent            a socket that takes connections and never answers
    BlackHole         an address where connecting hangs
    closed_port       a port where connecting is refused
    resolver_prelude  a name lookup from a table, for a child process

The host's tests start it as a program, the repository on PYTHONPATH (for
the maker's modules):

    net_doubles.py certs OUT
        ca.pem, and named-, self- and other-cert.pem with their -key.pem
        (see make_host_certs)

    net_doubles.py serve --cert C --key K --mode MODE [--body F] [--log F]
        Prints the bound port of 127.0.0.1, then answers every request:
        status:N   status N with a small JSON body
        ok         200 with the body and its length
        nolength   200 with the body in chunks, no length
        drop       200 announcing the whole body, half of it, then the
                   connection closes
        stall      200 announcing the whole body, half of it, then nothing
        big:N      200 with N MB of filler and their length (no --body)
        bigchunks:N  the same in chunks, without a length
        claims:N   200 announcing N bytes, then 1 MB of them and nothing
        Each request's path is appended to the log.  Runs until killed.
"""

import argparse
import http.server
import ipaddress
import json
import os
import select
import socket
import ssl
import sys
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from maker import keys

NAMES = ("localhost", "api.orvik.test", "backup.orvik.test")
CERT_DAYS = 30
STALL_SECONDS = 30


# --- certificates -----------------------------------------------------------

def make_certs(folder):
    """Write ca.pem, server.pem/server.key (issued by the CA for NAMES and
    127.0.0.1), sibling.pem/sibling.key (another leaf of the same CA, same
    names) and rogue.pem/rogue.key (self-issued, same names) into
    *folder*; return a dict of their paths and, as ca_text, server_text
    and chain_text, the PEM texts of the CA, of the server and of the
    server followed by the CA."""
    paths = _make(folder, [("ca", "Orvik test CA", None),
                           ("server", "Orvik test server", "ca"),
                           ("sibling", "Orvik test server", "ca"),
                           ("rogue", "Orvik test server", None)],
                  NAMES + ("127.0.0.1",), _dotted)
    for name in ("ca", "server"):
        with open(paths[name + ".pem"], encoding="ascii") as f:
            paths[name + "_text"] = f.read()
    paths["chain_text"] = paths["server_text"] + paths["ca_text"]
    return paths


def make_interceptor(folder):
    """Write intercept-ca.pem and, issued by it for NAMES and 127.0.0.1,
    intercept.pem/intercept.key: what a program reading the connection
    presents, the right names from an authority nobody here trusts.
    Return a dict of their paths."""
    return _make(folder, [("intercept-ca", "Orvik test interceptor", None),
                          ("intercept", "Orvik test server", "intercept-ca")],
                 NAMES + ("127.0.0.1",), _dotted)


def make_host_certs(folder):
    """Write the host tests' certificates into *folder*: ca.pem, an
    authority a test may trust; named-cert.pem for localhost and
    127.0.0.1, issued by it; self-cert.pem and other-cert.pem, two
    self-signed ones for the same names, to pin; each but the CA with its
    -key.pem.  Return a dict of their paths."""
    os.makedirs(folder, exist_ok=True)
    return _make(folder, [("ca", "Orvik test authority", None),
                          ("named", "localhost", "ca"),
                          ("self", "self", None),
                          ("other", "other", None)],
                 ("localhost", "127.0.0.1"), _hyphened)


def _dotted(name, part):
    return name + (".pem" if part == "cert" else ".key")


def _hyphened(name, part):
    return "ca.pem" if name == "ca" else "%s-%s.pem" % (name, part)


def _make(folder, table, names, file_name):
    """Make the certificates of *table*, rows (name, common name, issuing
    row's name or None for a self-signed anchor), for *names*; write each
    with its key but the issuers' keys, files named by file_name(name,
    "cert" or "key"); return their paths by file name."""
    made, paths = {}, {}
    issuers = {row[2] for row in table}
    for name, common_name, issuer in table:
        key = ec.generate_private_key(ec.SECP256R1())
        cert = keys.certificate(common_name, key, names, CERT_DAYS,
                                made.get(issuer))
        made[name] = (cert, key)
        files = [("cert", cert.public_bytes(serialization.Encoding.PEM))]
        if name not in issuers:
            files.append(("key", key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption())))
        for part, data in files:
            file = file_name(name, part)
            paths[file] = os.path.join(folder, file)
            with open(paths[file], "wb") as f:
                f.write(data)
    return paths


# --- listeners --------------------------------------------------------------

def _listening(host, backlog=16):
    """A socket listening on a free port of *host*, which must be a
    loopback address (IPv4 or IPv6): no double ever listens elsewhere."""
    if not ipaddress.ip_address(host).is_loopback:
        raise ValueError("a test double listens on loopback only, not %s"
                         % host)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.bind((host, 0))
        sock.listen(backlog)
    except OSError:
        sock.close()
        raise
    return sock


class _Listener:
    """A loopback listener that serves each connection on a thread of its
    own with ``_serve(client, address)``; ``stop()`` ends it, and sets
    ``stopped`` for the connections still being served."""

    def __init__(self, host="127.0.0.1"):
        self.sock = _listening(host)
        self.sock.settimeout(0.1)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.address = (host, self.port)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        self.thread.join(5)
        self.sock.close()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                client, address = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client, address),
                             daemon=True).start()


def _read_head(sock):
    """The bytes of a request up to the end of its head (or the first 8 KiB
    of it), and its first line; None when the peer closed first."""
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 8192:
        more = sock.recv(4096)
        if not more:
            return None
        head += more
    return head, head.split(b"\r\n", 1)[0].decode("latin-1")


# --- the HTTP(S) server -------------------------------------------------------

class Scripted(_Listener):
    """A server that answers each path from ``answers``: path → (status,
    headers, body); any other path with ``otherwise(handler)``, by default
    404 with a JSON code.  Every request is kept in ``requests`` as
    (method, path, headers, body), and its path appended to the file
    *log* when given; the names the clients asked for in TLS are kept in
    ``server_names``.  A connection waits *timeout* seconds at most for
    the client (None: without end)."""

    def __init__(self, cert=None, key=None, host="127.0.0.1", answers=None,
                 otherwise=None, log=None, timeout=10):
        self.answers = dict(answers or {})
        self.otherwise = otherwise or _unknown_path
        self.log = log
        self.timeout = timeout
        self.requests = []
        self.server_names = []
        self.tls = None
        if cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert, key)
            self.tls.sni_callback = self._sni
        _Listener.__init__(self, host)

    def url(self, host=None):
        scheme = "https" if self.tls else "http"
        host = host or self.host
        if ":" in host:
            host = "[%s]" % host
        return "%s://%s:%d" % (scheme, host, self.port)

    def _serve(self, client, address):
        conn = client
        try:
            client.settimeout(self.timeout)
            if self.tls:
                conn = self.tls.wrap_socket(client, server_side=True)
            _Handler(conn, address, self)
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass    # a client that gave up, or failed our certificate
        finally:
            conn.close()
            client.close()

    def _sni(self, sock, name, context):
        self.server_names.append(name)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append(
            (self.command, self.path, {k.lower(): v for k, v in
                                       self.headers.items()}, body))
        if self.server.log:
            with open(self.server.log, "a") as f:
                f.write(self.path + "\n")
        answer = self.server.answers.get(self.path)
        if answer is None:
            self.server.otherwise(self)
        else:
            _send(self, *answer)

    do_POST = do_GET


def _send(handler, status, headers, data):
    handler.send_response(status)
    for name, value in headers.items():
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(data)))
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.write(data)
    handler.close_connection = True


def _unknown_path(handler):
    _send(handler, 404, {"Content-Type": "application/json"},
          b'{"code": "199"}')


# --- replies for any path: Scripted(otherwise=...) ---------------------------

def stalling(hold=60.0, headers=None):
    """Status line and headers announcing a long body, its first bytes,
    and then nothing more until the server stops or *hold* seconds
    passed.  *headers* (name -> value) are sent besides."""
    def reply(handler):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\n"
                            b"Content-Type: application/octet-stream\r\n"
                            + _header_lines(headers) +
                            b"Content-Length: 1000000\r\n\r\n" + b"\0" * 100)
        handler.server.stopped.wait(hold)
        handler.close_connection = True
    return reply


def trickling(body, step, every, headers_too=False, headers=None):
    """Status 200 and *body*, sent *step* bytes at a time every *every*
    seconds; with *headers_too*, the status line and the headers come that
    way too.  *headers* (name -> value) are sent besides."""
    def reply(handler):
        handler.close_connection = True
        data = (b"HTTP/1.1 200 OK\r\n"
                b"Content-Type: application/octet-stream\r\n"
                + _header_lines(headers) +
                b"Content-Length: %d\r\n\r\n" % len(body))
        if headers_too:
            data += body
        else:
            handler.wfile.write(data)
            data = body
        for at in range(0, len(data), step):
            if handler.server.stopped.wait(every):
                return
            handler.wfile.write(data[at:at + step])
    return reply


def _header_lines(headers):
    return b"".join(("%s: %s\r\n" % item).encode("latin-1")
                    for item in (headers or {}).items())


def endless(headers, announce=None, chunked=False, size=None):
    """Status 200 with *headers*, then filler without end: announced as
    *announce* bytes (and then no more than that), in chunks with
    *chunked*, or else with no length, ending only with the connection;
    with *size*, no more than that many bytes in all.  It goes on until
    the client closes the connection or the server stops.  The reply's
    ``seen`` list gets (body bytes sent, seconds from the request until a
    write failed, None if none did) once it ends."""
    most = announce if size is None else size
    piece = bytes(range(256)) * 256     # 64 KiB

    def reply(handler):
        handler.close_connection = True
        began = time.monotonic()
        lines = [b"HTTP/1.1 200 OK"] + [("%s: %s" % item).encode("latin-1")
                                       for item in headers.items()]
        if announce is not None:
            lines.append(b"Content-Length: %d" % announce)
        elif chunked:
            lines.append(b"Transfer-Encoding: chunked")
        lines.append(b"Connection: close")
        sent, cut = 0, None
        try:
            handler.wfile.write(b"\r\n".join(lines) + b"\r\n\r\n")
            while not handler.server.stopped.is_set() and (
                    most is None or sent < most):
                data = piece if most is None else piece[:most - sent]
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data)
                                    if chunked else data)
                sent += len(data)
            if chunked:
                handler.wfile.write(b"0\r\n\r\n")
        except OSError:
            cut = time.monotonic() - began
        reply.seen.append((sent, cut))

    reply.seen = []
    return reply


def mode_reply(mode, body=b""):
    """The reply of one of the modes of ``serve`` (see the module's text)
    for every path."""
    kind, _, number = mode.partition(":")
    if kind == "status":
        return lambda handler: _status(handler, int(number))
    if kind in ("big", "bigchunks", "claims"):
        return lambda handler: _filler(handler, kind, int(number))
    if kind in ("ok", "nolength", "drop", "stall"):
        return lambda handler: _body(handler, kind, body,
                                     {"Content-Type": "application/zip"})
    raise ValueError("unknown mode %r" % mode)


def cut_short(body, headers):
    """Status 200 with *headers*, announcing the whole of *body*; half of
    it, and then the connection closes."""
    return lambda handler: _body(handler, "drop", body, headers)


def _status(handler, status):
    data = (json.dumps({"code": "199"}) + "\n").encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def _body(handler, kind, body, headers):
    handler.send_response(200)
    for name, value in headers.items():
        handler.send_header(name, value)
    if kind == "nolength":
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for start in range(0, len(body), 16384):
            chunk = body[start:start + 16384]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        handler.wfile.write(b"0\r\n\r\n")
        return
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if kind == "ok":
        handler.wfile.write(body)
        return
    handler.wfile.write(body[:len(body) // 2])
    handler.wfile.flush()
    if kind == "stall":
        handler.server.stopped.wait(STALL_SECONDS)
    handler.close_connection = True


def _filler(handler, kind, number):
    piece = bytes(range(256)) * 4096  # 1 MB
    handler.send_response(200)
    handler.send_header("Content-Type", "application/zip")
    if kind == "claims":
        handler.send_header("Content-Length", str(number))
        handler.end_headers()
        handler.wfile.write(piece)
        handler.wfile.flush()
        handler.server.stopped.wait(STALL_SECONDS)
        handler.close_connection = True
        return
    if kind == "big":
        handler.send_header("Content-Length", str(number * len(piece)))
    else:
        handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    try:
        for _ in range(number):
            if kind == "big":
                handler.wfile.write(piece)
            else:
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        if kind == "bigchunks":
            handler.wfile.write(b"0\r\n\r\n")
    except OSError:
        handler.close_connection = True  # the client stopped reading


# --- proxies ----------------------------------------------------------------

class ConnectProxy(_Listener):
    """An HTTP proxy that knows only CONNECT and only the host names in
    *names* (name → loopback address).  ``tunnels`` lists the
    "host:port" targets asked for."""

    def __init__(self, names=None):
        self.names = {"localhost": "127.0.0.1", "127.0.0.1": "127.0.0.1"}
        self.names.update(names or {})
        self.tunnels = []
        _Listener.__init__(self)

    def _serve(self, client, address):
        upstream = None
        try:
            client.settimeout(5)
            read = _read_head(client)
            if read is None:
                return
            head, line = read
            request = line.split()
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
        while not self.stopped.is_set():
            ready = select.select([a, b], [], [], 10)[0]
            if not ready:
                return
            for sock in ready:
                data = sock.recv(65536)
                if not data:
                    return
                (b if sock is a else a).sendall(data)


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

    def _serve(self, client, address):
        try:
            client.settimeout(5)
            read = _read_head(client)
            if read is None:
                return
            self.asked.append(read[1])
            client.sendall(self.reply)
            if self.then is not None and client.recv(4096):
                client.sendall(self.then)
            # Whatever the client sends now is read and ignored; it ends
            # when the client closes, or at the hold time.
            client.settimeout(0.2)
            deadline = self.hold
            while deadline > 0 and not self.stopped.is_set():
                try:
                    if not client.recv(4096):
                        return
                except socket.timeout:
                    deadline -= 0.2
        except OSError:
            pass
        finally:
            client.close()


# --- places that never answer -----------------------------------------------

class Silent:
    """A listening socket that never accepts: connections are made by the
    system and then nothing is ever said."""

    def __init__(self, host="127.0.0.1"):
        self.sock = _listening(host)
        self.port = self.sock.getsockname()[1]

    def url(self, scheme="https", host="127.0.0.1"):
        return "%s://%s:%d" % (scheme, host, self.port)

    def pending(self):
        """True when a connection is waiting to be accepted."""
        return bool(select.select([self.sock], [], [], 0)[0])

    def stop(self):
        self.sock.close()


class BlackHole:
    """An address where connecting hangs: a listening socket whose one
    place in its accept queue is taken, so the system drops every further
    connection request unanswered, as a broken route does."""

    def __init__(self, host="::1"):
        self.sock = _listening(host, backlog=0)
        self.port = self.sock.getsockname()[1]
        self.host = host
        self._filler = socket.socket(self.sock.family, socket.SOCK_STREAM)
        self._filler.settimeout(2)
        self._filler.connect((host, self.port))

    def swallows(self, wait=0.5):
        """True when a connection attempt here gets no answer in *wait*."""
        with socket.socket(self.sock.family, socket.SOCK_STREAM) as probe:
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


def closed_port():
    """A loopback port that nothing listens on (connecting is refused)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


# --- as a program, for the host's tests --------------------------------------

def _serve_forever(args):
    body = b""
    if args.body:
        with open(args.body, "rb") as f:
            body = f.read()
    server = Scripted(args.cert, args.key, otherwise=mode_reply(args.mode, body),
                      log=args.log, timeout=None)
    print(server.port, flush=True)
    server.thread.join()


def main(argv=None):
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("certs")
    p.add_argument("out")
    p = commands.add_parser("serve")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--mode", required=True)
    p.add_argument("--body")
    p.add_argument("--log")
    args = parser.parse_args(argv)
    if args.command == "certs":
        make_host_certs(args.out)
    else:
        _serve_forever(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
