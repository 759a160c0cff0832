"""Blob signatures: RSASSA-PKCS1-v1_5 with SHA-256 over the 71-byte message
that the client rebuilds from a blob record's hash and its file's hash.

The key pair is made with openssl when first needed (one per run of the
stand-in, kept in its data folder), unless --signing-key names a PEM file.
Signing uses the private key's numbers, read once from openssl's text dump.
"""

import hashlib
import os
import re
import subprocess
import threading

# DER DigestInfo prefix of SHA-256 (RFC 8017, section 9.2, note 1).
_SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def _der_octet_string(content):
    length = len(content)
    if length <= 127:
        return b"\x04" + bytes([length]) + content
    length_bytes = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return b"\x04" + bytes([0x80 | len(length_bytes)]) + length_bytes + content


def signed_message(record_hash_hex, file_hash_hex):
    """The message a blob's signature covers: the record's hash, INTEGER 0, the file's hash."""
    return (_der_octet_string(bytes.fromhex(record_hash_hex)) + b"\x02\x01\x00" +
            _der_octet_string(bytes.fromhex(file_hash_hex)))


class SigningKey:
    def __init__(self, folder, key_path=None):
        self._folder = folder
        self._key_path = key_path
        self._lock = threading.Lock()
        self._numbers = None  # (modulus, private exponent, public exponent)
        self._public_pem = None

    def _load(self):
        with self._lock:
            if self._numbers is not None:
                return
            path = self._key_path
            if path is None:
                path = os.path.join(self._folder, "signing-key.pem")
                if not os.path.exists(path):
                    temp = path + ".tmp"
                    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                    "rsa_keygen_bits:2048", "-out", temp],
                                   check=True, capture_output=True)
                    os.replace(temp, path)
            text = subprocess.run(["openssl", "rsa", "-in", path, "-noout", "-text"],
                                  check=True, capture_output=True, text=True).stdout
            public_pem = subprocess.run(["openssl", "rsa", "-in", path, "-pubout"],
                                        check=True, capture_output=True, text=True).stdout

            def number(name):
                match = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
                if match is None:
                    raise RuntimeError("cannot read " + name + " of the signing key")
                return int(re.sub(r"[\s:]", "", match.group(1)), 16)

            exponent = re.search(r"publicExponent: (\d+)", text)
            modulus = number("modulus")
            if modulus.bit_length() != 2048 or exponent is None:
                raise RuntimeError("the signing key must be a 2048-bit RSA key")
            self._numbers = (modulus, number("privateExponent"), int(exponent.group(1)))
            self._public_pem = public_pem

    def sign(self, record_hash_hex, file_hash_hex):
        """The 256-byte signature of a blob whose record names record_hash_hex."""
        self._load()
        modulus, private_exponent, _ = self._numbers
        digest = hashlib.sha256(signed_message(record_hash_hex, file_hash_hex)).digest()
        suffix = b"\x00" + _SHA256_DIGEST_INFO + digest
        encoded = b"\x00\x01" + b"\xff" * (256 - 2 - len(suffix)) + suffix
        value = pow(int.from_bytes(encoded, "big"), private_exponent, modulus)
        return value.to_bytes(256, "big")

    def public(self):
        """The public key as PEM text and as numbers (modulus in big-endian hexadecimal)."""
        self._load()
        modulus, _, public_exponent = self._numbers
        return {"publicKeyPem": self._public_pem, "modulusHex": format(modulus, "0512x"),
                "exponent": public_exponent}
