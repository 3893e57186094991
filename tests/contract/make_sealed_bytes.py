#!/usr/bin/env python3
"""Writes sealed_bytes.json: attached files' chunks sealed as texts are, but from bytes that need
not be UTF-8, computed here with the Python `cryptography` package (neither the program's OpenSSL
code nor the web app's WebCrypto code), under the account key of e2e_vectors.json. Run again only
when the format changes on purpose:
  python3 tests/contract/make_sealed_bytes.py > tests/contract/sealed_bytes.json
"""
import base64
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64u(b):
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


def hkdf(secret, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=None, info=info.encode()).derive(secret)


def place_bytes(p):
    out = b"farwick e2e1 text"
    for part in (p["uid"], p["conversation"], p["message"], p["field"]):
        out += struct.pack(">I", len(part.encode())) + part.encode()
    return out


def seal_bytes(text_key, place, plain_bytes, nonce):
    return "e2e1." + b64u(nonce + AESGCM(text_key).encrypt(nonce, plain_bytes, place_bytes(place)))


account = bytes(range(32))
text_key = hkdf(account, "farwick e2e1 text key", 32)
msg = "-Ogbptg-abcdefghijkl"

PNG_HEAD = bytes.fromhex("89504e470d0a1a0a0000000d49484452")


def case(name, field, plain, nonce):
    place = {"uid": "uidAnn", "conversation": "conv-1", "message": msg, "field": field}
    return {"name": name, "place": place, "plainHex": plain.hex(), "nonceHex": nonce.hex(),
            "sealed": seal_bytes(text_key, place, plain, nonce)}


doc = {
    "comment": "Made by make_sealed_bytes.py; the key is e2e_vectors.json's, binary values are hex.",
    "key": {"raw": b64u(account), "textKey": b64u(text_key)},
    "seal": [
        case("picture chunk", "attachments/a0/chunks/c000", PNG_HEAD + bytes(range(256)), bytes([0x11] * 12)),
        case("not UTF-8", "attachments/a1/chunks/c001", b"\xff\xfe\x00\x80 ok \xc3", bytes([0x22] * 12)),
        case("empty", "attachments/a9/chunks/c000", b"", bytes([0x33] * 12)),
    ],
}
# The first chunk at another place must not open there.
moved = dict(doc["seal"][0])
moved_place = dict(moved["place"], field="attachments/a0/chunks/c001")
doc["moved"] = [{"name": "another chunk's place", "place": moved_place, "value": moved["sealed"]},
                {"name": "another attachment", "place": dict(moved["place"], field="attachments/a1/chunks/c000"),
                 "value": moved["sealed"]}]
json.dump(doc, sys.stdout, indent=1, ensure_ascii=False)
sys.stdout.write("\n")
