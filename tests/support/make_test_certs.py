#!/usr/bin/env python3
"""Makes the tests' certificate authority and camera certificates in DIR:

    ca.pem                 the test authority (the tests' private trust store)
    good.pem, good.key     for 127.0.0.1 and localhost, signed by it
    other.pem, other.key   for another name, signed by it
    expired.pem, expired.key  for 127.0.0.1, signed by it, expired yesterday
    stranger.pem, stranger.key  for 127.0.0.1, signed by an authority nobody trusts
    forged.pem, forged.key  signed by it, without alternative names, its common name
                           holding a line break and quotes (FORGED_CN), which libcurl
                           quotes when it refuses the name
    forged-url.pem, forged-url.key  the same with a password in a URL (FORGED_URL_CN)
    stranger-ca.pem        the authority of stranger.pem (for the module's authority file)
    selfsigned.pem, selfsigned.key  a camera's own certificate: self-signed, for a
                           factory name and not for 127.0.0.1
    STEM.pin               for each camera certificate: its key's pin as libcurl takes it,
                           sha256// and the base64 of the SHA-256 of its SubjectPublicKeyInfo

Nothing is installed anywhere: the files stay in DIR.
"""
import base64
import datetime
import ipaddress
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


# A camera's name that would forge a log line and leak a secret if shown as
# it stands.
FORGED_CN = 'cam\nERROR code=4 forged "line"'
FORGED_URL_CN = FORGED_CN + ' http://admin:CERTPW@cam/'


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_pin(out, stem, cert):
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashes.Hash(hashes.SHA256())
    digest.update(spki)
    write("%s/%s.pin" % (out, stem), b"sha256//" + base64.b64encode(digest.finalize()))


def self_signed(out, stem, cn, now):
    """A camera's own certificate as cameras make them: its own issuer, a
    factory name, no alternative names."""
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))
    write("%s/%s.pem" % (out, stem), cert.public_bytes(serialization.Encoding.PEM))
    write_pin(out, stem, cert)
    write("%s/%s.key" % (out, stem), key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))


def authority(cn, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False),
                           critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def leaf(out, stem, ca_key, ca_cert, names, not_before, not_after, cn=None):
    key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.IPAddress(ipaddress.ip_address(n)) if n[0].isdigit() else x509.DNSName(n)
            for n in names]
    builder = (x509.CertificateBuilder().subject_name(name(cn or names[0]))
               .issuer_name(ca_cert.subject)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(not_before).not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    cert = builder.sign(ca_key, hashes.SHA256())
    write("%s/%s.pem" % (out, stem), cert.public_bytes(serialization.Encoding.PEM))
    write_pin(out, stem, cert)
    write("%s/%s.key" % (out, stem), key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))


def old_camera(out, stem, cn):
    """A camera of a few years ago: an RSA-1024 key and a SHA-1 signature,
    made with the openssl tool (cryptography signs with SHA-1 no more)."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-sha1", "-nodes",
                    "-keyout", "%s/%s.key" % (out, stem), "-out", "%s/%s.pem" % (out, stem),
                    "-subj", "/CN=" + cn, "-days", "3650"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open("%s/%s.pem" % (out, stem), "rb") as f:
        write_pin(out, stem, x509.load_pem_x509_certificate(f.read()))


def main():
    out = sys.argv[1]
    now = datetime.datetime.utcnow()
    day = datetime.timedelta(days=1)
    ca_key, ca_cert = authority("zq test camera authority", now)
    write(out + "/ca.pem", ca_cert.public_bytes(serialization.Encoding.PEM))
    leaf(out, "good", ca_key, ca_cert, ["127.0.0.1", "localhost"], now - day, now + 30 * day)
    leaf(out, "other", ca_key, ca_cert, ["other-camera.invalid"], now - day, now + 30 * day)
    leaf(out, "expired", ca_key, ca_cert, ["127.0.0.1"], now - 30 * day, now - day)
    leaf(out, "forged", ca_key, ca_cert, [], now - day, now + 30 * day, FORGED_CN)
    leaf(out, "forged-url", ca_key, ca_cert, [], now - day, now + 30 * day, FORGED_URL_CN)
    stranger_key, stranger_cert = authority("zq untrusted authority", now)
    leaf(out, "stranger", stranger_key, stranger_cert, ["127.0.0.1"], now - day, now + 30 * day)
    write(out + "/stranger-ca.pem", stranger_cert.public_bytes(serialization.Encoding.PEM))
    self_signed(out, "selfsigned", "ipcam.factory-default", now)
    old_camera(out, "oldcam", "ipcam-2016.factory-default")


if __name__ == "__main__":
    main()
