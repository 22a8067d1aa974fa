"""Test doubles for the host's downloader: certificates and an HTTPS server.

    tls_server.py certs OUT
        ca.pem            a certificate authority the test may trust
        named-cert.pem    localhost and 127.0.0.1, issued by that authority
        self-cert.pem     self-signed, 127.0.0.1 and localhost
        other-cert.pem    another self-signed one for the same names
        (each with its -key.pem)

    tls_server.py serve --cert C --key K --mode MODE [--body F] [--log F]
        Prints the bound port of 127.0.0.1, then answers every GET:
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
import datetime
import http.server
import ipaddress
import json
import os
import ssl
import sys
import time

STALL_SECONDS = 30


def make_certs(out):
    """Write the four certificates and their keys into *out*."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    names = x509.SubjectAlternativeName([
        x509.DNSName("localhost"),
        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])

    def write(stem, cert, key):
        with open(os.path.join(out, stem + "-cert.pem"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(os.path.join(out, stem + "-key.pem"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))

    def build(subject, issuer, key, signer, ca):
        builder = (x509.CertificateBuilder()
                   .subject_name(subject).issuer_name(issuer)
                   .public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=30))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None),
                                  critical=True))
        if not ca:
            builder = builder.add_extension(names, critical=False)
        return builder.sign(signer, hashes.SHA256())

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    os.makedirs(out, exist_ok=True)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = build(name("Orvik test authority"), name("Orvik test authority"),
               ca_key, ca_key, True)
    with open(os.path.join(out, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    key = ec.generate_private_key(ec.SECP256R1())
    write("named", build(name("localhost"), ca.subject, key, ca_key, False), key)
    for stem in ("self", "other"):
        key = ec.generate_private_key(ec.SECP256R1())
        write(stem, build(name(stem), name(stem), key, key, False), key)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        settings = self.server.settings
        if settings.log:
            with open(settings.log, "a") as f:
                f.write(self.path + "\n")
        mode, body = settings.mode, settings.body
        if mode.startswith("status:"):
            data = (json.dumps({"code": "199"}) + "\n").encode()
            self.send_response(int(mode.partition(":")[2]))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        kind, _, number = mode.partition(":")
        if kind in ("big", "bigchunks", "claims"):
            self._filler(kind, int(number))
            return
        if mode == "nolength":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, len(body), 16384):
                chunk = body[start:start + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "ok":
            self.wfile.write(body)
            return
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        if mode == "stall":
            time.sleep(STALL_SECONDS)
        self.close_connection = True


    def _filler(self, kind, number):
        piece = bytes(range(256)) * 4096  # 1 MB
        if kind == "claims":
            self.send_header("Content-Length", str(number))
            self.end_headers()
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
            self.close_connection = True
            return
        if kind == "big":
            self.send_header("Content-Length", str(number * len(piece)))
            self.end_headers()
        else:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
        try:
            for _ in range(number):
                if kind == "big":
                    self.wfile.write(piece)
                else:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if kind == "bigchunks":
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True  # the client stopped reading


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # a client that refused the certificate or went away


def serve(args):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    httpd = _Server(("127.0.0.1", 0), _Handler)
    httpd.socket = tls.wrap_socket(httpd.socket, server_side=True)
    body = b""
    if args.body:
        with open(args.body, "rb") as f:
            body = f.read()
    httpd.settings = argparse.Namespace(mode=args.mode, body=body,
                                        log=args.log)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever(poll_interval=0.1)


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
        make_certs(args.out)
    else:
        serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
