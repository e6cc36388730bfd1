"""The demo station's own certificates: a small CA and a server certificate
for 127.0.0.1 and localhost, made on first run in the station's state folder.

The broker (MQTT over TLS, WebSockets over TLS) and the console's HTTPS server
present the server certificate; the station checks the broker against the
CA; the headless Chromium of the tests trusts the server key by its hash.
The CA's private key is dropped once it has signed: nothing else can be
issued under it, and a new pair is made when the old one runs out."""

import base64
import contextlib
import datetime
import hashlib
import ipaddress
import os
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HOSTS_IP = ("127.0.0.1", "::1")
HOSTS_DNS = ("localhost",)
CA_DAYS = 825
SERVER_DAYS = 397  # what browsers accept for a server certificate
RENEW_BEFORE = datetime.timedelta(days=7)


class Certificates:
    """The three files of a state folder: ca.pem, server.pem, server.key (0600)."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.ca = self.folder / "ca.pem"
        self.cert = self.folder / "server.pem"
        self.key = self.folder / "server.key"

    def ensure(self):
        """Make the CA and the server certificate unless good ones are there.
        Returns True when new ones were made."""
        if self._usable():
            return False
        make_folder(self.folder)
        ca_key = ec.generate_private_key(ec.SECP256R1())
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Station demo CA")])
        ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
        ca = (
            x509.CertificateBuilder()
            .subject_name(ca_name)
            .issuer_name(ca_name)
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=CA_DAYS))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(_key_usage(cert_sign=True), critical=True)
            .add_extension(ca_ski, critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        sans = [x509.IPAddress(ipaddress.ip_address(a)) for a in HOSTS_IP]
        sans += [x509.DNSName(n) for n in HOSTS_DNS]
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=SERVER_DAYS))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_key_usage(cert_sign=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski), critical=False
            )
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256())
        )
        write_private(
            self.key,
            key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            ),
        )
        self.cert.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        self.ca.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
        return True

    def _usable(self):
        try:
            cert = x509.load_pem_x509_certificate(self.cert.read_bytes())
            x509.load_pem_x509_certificate(self.ca.read_bytes())
            if not self.key.exists():
                return False
        except (OSError, ValueError):
            return False
        left = cert.not_valid_after_utc - datetime.datetime.now(datetime.timezone.utc)
        return left > RENEW_BEFORE

    def spki_sha256(self):
        """Base64 of the SHA-256 of the server certificate's public key (what
        Chromium's --ignore-certificate-errors-spki-list takes)."""
        cert = x509.load_pem_x509_certificate(self.cert.read_bytes())
        der = cert.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
        )
        return base64.b64encode(hashlib.sha256(der).digest()).decode()

    def chromium_flag(self):
        """Chromium trusts this server key alone, certificate checks stay on."""
        return f"--ignore-certificate-errors-spki-list={self.spki_sha256()}"


def _key_usage(cert_sign):
    return x509.KeyUsage(
        digital_signature=not cert_sign,
        content_commitment=False,
        key_encipherment=False,
        data_encipherment=False,
        key_agreement=False,
        key_cert_sign=cert_sign,
        crl_sign=cert_sign,
        encipher_only=False,
        decipher_only=False,
    )


def make_folder(folder):
    """The state folder, readable by its owner only."""
    folder = pathlib.Path(folder)
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    return folder


def write_private(path, data):
    """Write `data` into a file that only its owner can read, from the first
    byte on (no moment with wider rights)."""
    path = pathlib.Path(path)
    tmp = path.with_name(path.name + ".new")
    with contextlib.suppress(FileNotFoundError):
        tmp.unlink()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.replace(tmp, path)
    return path
