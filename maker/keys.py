"""The release signing key and the server's TLS certificate.

``make_keys(folder)`` fills a folder with:

    release.key      the Ed25519 private key that signs core releases (PEM)
    release.pub      its public half as 44 characters of base64, the form
                     the host's release key setting and the loader take
    server-cert.pem  a self-signed certificate for 127.0.0.1 and localhost
    server-key.pem   the certificate's private key (PEM)

Private keys are written owner-only (0600) and the folder is made 0700.
Files that exist already are kept, so that a deployment set up once keeps
its keys; ``force=True`` makes new ones.
"""

import base64
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from .refusal import Refusal, refused_as_given

__all__ = ["RELEASE_KEY", "RELEASE_PUB", "CERT", "CERT_KEY", "CERT_DAYS",
           "make_keys", "load_release_key", "public_key_text", "certificate"]

RELEASE_KEY = "release.key"
RELEASE_PUB = "release.pub"
CERT = "server-cert.pem"
CERT_KEY = "server-key.pem"

CERT_DAYS = 3650
CERT_NAME = "Orvik local server"


def make_keys(folder, force=False):
    """Make (or keep) the four files in *folder*.

    Returns a dict with the public key text under "public" and the paths
    under "release_key", "cert" and "cert_key", and "made": the names of the
    files written this time.
    """
    os.makedirs(folder, mode=0o700, exist_ok=True)
    made = []
    key_path = os.path.join(folder, RELEASE_KEY)
    if force or not os.path.exists(key_path):
        key = ed25519.Ed25519PrivateKey.generate()
        _write(key_path, key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()), 0o600)
        made.append(RELEASE_KEY)
    public = public_key_text(load_release_key(key_path))
    _write(os.path.join(folder, RELEASE_PUB), (public + "\n").encode(), 0o644)

    cert_path = os.path.join(folder, CERT)
    cert_key_path = os.path.join(folder, CERT_KEY)
    if force or not (os.path.exists(cert_path)
                     and os.path.exists(cert_key_path)):
        cert, cert_key = _self_signed()
        _write(cert_key_path, cert_key, 0o600)
        _write(cert_path, cert, 0o644)
        made += [CERT, CERT_KEY]
    return {"public": public, "release_key": key_path, "cert": cert_path,
            "cert_key": cert_key_path, "made": made}


def load_release_key(path):
    """The Ed25519 private key in the PEM file *path*."""
    with open(path, "rb") as f, refused_as_given():
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, ed25519.Ed25519PrivateKey):
        raise Refusal("%s is not an Ed25519 private key" % path)
    return key


def public_key_text(private_key):
    """The raw 32-byte public half of *private_key* in standard base64."""
    raw = private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode("ascii")


def certificate(common_name, key, names, days, issuer=None):
    """A certificate for *key* that names *names* (host names and IP
    addresses), valid from yesterday for *days* days.

    Without *issuer* it is its own trust anchor: marked as a CA and
    self-signed, with the key identifiers a strict verifier asks for, since
    clients trust exactly this certificate and nothing above it. With
    *issuer*, a (certificate, key) pair of such an anchor, it is a server
    certificate issued by it.
    """
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                            common_name)])
    ca = issuer is None
    issuer_name, issuer_key = (subject, key) if ca else (issuer[0].subject,
                                                         issuer[1])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=days))
        .add_extension(x509.SubjectAlternativeName(
            [_general_name(name) for name in names]), critical=False)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None),
                       critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False,
            key_encipherment=False, data_encipherment=False,
            key_agreement=False, key_cert_sign=ca, crl_sign=False,
            encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage(
            [ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(
            key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier
                       .from_issuer_subject_key_identifier(
                           x509.SubjectKeyIdentifier.from_public_key(
                               issuer_key.public_key())),
                       critical=False)
        .sign(issuer_key, hashes.SHA256())
    )


def _general_name(name):
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


def _self_signed():
    """The server's certificate for 127.0.0.1, and its key, as PEM."""
    key = ec.generate_private_key(ec.SECP256R1())
    cert = certificate(CERT_NAME, key, ("127.0.0.1", "localhost"), CERT_DAYS)
    key_pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())
    return cert.public_bytes(serialization.Encoding.PEM), key_pem


def _write(path, data, mode):
    # The file is created with its final mode, so a private key is never
    # readable by others, not even for a moment.
    tmp = path + ".tmp"
    try:
        os.remove(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
