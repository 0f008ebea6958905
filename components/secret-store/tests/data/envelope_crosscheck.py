#!/usr/bin/env python3
"""Reference implementation of the password-encrypted envelope, used to cross-check ours.

  envelope_crosscheck.py seal <payload-file> <password-file> <envelope-out>
  envelope_crosscheck.py open <envelope-file> <password-file> <payload-out>

Exit status 0 on success, 3 when the envelope does not open.
"""
import base64
import binascii
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

FORMAT = "ostrel-workspace-encrypted"
ITERATIONS = 600000
AAD = b"ostrel-workspace-encrypted/v1/pbkdf2-sha256-600000/aes256-gcm"
MEMBERS = ["format", "version", "salt", "keyNonce", "wrappedKey", "nonce", "ciphertext"]


def derive(password, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=ITERATIONS)
    return kdf.derive(password)


def b64(data):
    return base64.b64encode(data).decode("ascii")


def seal(payload, password):
    salt, key_nonce, nonce, data_key = os.urandom(16), os.urandom(12), os.urandom(12), os.urandom(32)
    kek = derive(password, salt)
    wrapped = AESGCM(kek).encrypt(key_nonce, data_key, AAD)
    sealed = AESGCM(data_key).encrypt(nonce, payload, AAD)
    envelope = {
        "format": FORMAT,
        "version": 1,
        "salt": b64(salt),
        "keyNonce": b64(key_nonce),
        "wrappedKey": b64(wrapped),
        "nonce": b64(nonce),
        "ciphertext": b64(sealed),
    }
    return json.dumps(envelope, separators=(",", ":")).encode("utf-8")


def unb64(text, size=None):
    data = base64.b64decode(text, validate=True)
    if size is not None and len(data) != size:
        raise ValueError("bad length")
    return data


def open_envelope(text, password):
    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate member")
        return dict(pairs)

    env = json.loads(text, object_pairs_hook=no_duplicates)
    if sorted(env.keys()) != sorted(MEMBERS):
        raise ValueError("members")
    if env["format"] != FORMAT or env["version"] != 1:
        raise ValueError("format")
    salt = unb64(env["salt"], 16)
    key_nonce = unb64(env["keyNonce"], 12)
    nonce = unb64(env["nonce"], 12)
    wrapped = unb64(env["wrappedKey"], 48)
    data_key = AESGCM(derive(password, salt)).decrypt(key_nonce, wrapped, AAD)
    return AESGCM(data_key).decrypt(nonce, unb64(env["ciphertext"]), AAD)


def main(argv):
    if len(argv) != 5 or argv[1] not in ("seal", "open"):
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[2], "rb") as f:
        data = f.read()
    with open(argv[3], "rb") as f:
        password = f.read()
    try:
        out = seal(data, password) if argv[1] == "seal" else open_envelope(data, password)
    except (InvalidTag, ValueError, KeyError, binascii.Error) as e:
        print(f"cannot open: {type(e).__name__}", file=sys.stderr)
        return 3
    with open(argv[4], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
