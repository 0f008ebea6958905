#!/usr/bin/env python3
"""The envelope's seal or open done with Python's cryptography package, timed.

  secret_envelope_bench.py seal <payload-file> <password-file>
  secret_envelope_bench.py open <envelope-file> <password-file>

Prints the seconds one seal (key derivation, both AES-256-GCM seals, base64, compact JSON) or
one open (JSON, base64, key derivation, both AES-256-GCM opens) took, excluding start-up and
file reading.
"""
import base64
import json
import os
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

FORMAT = "ostrel-workspace-encrypted"
AAD = b"ostrel-workspace-encrypted/v1/pbkdf2-sha256-600000/aes256-gcm"


def derive(password, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000).derive(password)


def seal(payload, password):
    salt, key_nonce, nonce, data_key = os.urandom(16), os.urandom(12), os.urandom(12), os.urandom(32)
    wrapped = AESGCM(derive(password, salt)).encrypt(key_nonce, data_key, AAD)
    sealed = AESGCM(data_key).encrypt(nonce, payload, AAD)
    b64 = lambda b: base64.b64encode(b).decode("ascii")
    envelope = {"format": FORMAT, "version": 1, "salt": b64(salt), "keyNonce": b64(key_nonce),
                "wrappedKey": b64(wrapped), "nonce": b64(nonce), "ciphertext": b64(sealed)}
    return json.dumps(envelope, separators=(",", ":")).encode("utf-8")


def open_envelope(text, password):
    env = json.loads(text)
    if env["format"] != FORMAT or env["version"] != 1:
        raise ValueError("format")
    unb64 = lambda s: base64.b64decode(s, validate=True)
    salt, key_nonce, nonce, wrapped = unb64(env["salt"]), unb64(env["keyNonce"]), unb64(env["nonce"]), unb64(env["wrappedKey"])
    data_key = AESGCM(derive(password, salt)).decrypt(key_nonce, wrapped, AAD)
    return AESGCM(data_key).decrypt(nonce, unb64(env["ciphertext"]), AAD)


def main(argv):
    with open(argv[2], "rb") as f:
        data = f.read()
    with open(argv[3], "rb") as f:
        password = f.read()
    work = seal if argv[1] == "seal" else open_envelope
    start = time.perf_counter()
    work(data, password)
    print(f"{time.perf_counter() - start:.9f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
