#!/usr/bin/env python3
"""Writes e2e_vectors.json: the end-to-end encryption's expected values, computed here with the
Python `cryptography` package (an implementation of its own, neither the program's OpenSSL code nor
the web app's WebCrypto code). Both are checked against the file. Run again only when the format
changes on purpose:  python3 tests/contract/make_e2e_vectors.py > tests/contract/e2e_vectors.json
"""
import base64
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
PUSH = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"


def b64u(b):
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


def hkdf(secret, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=None, info=info.encode()).derive(secret)


def lp(label, parts):
    out = label.encode()
    for p in parts:
        b = p.encode()
        out += struct.pack(">I", len(b)) + b
    return out


def crockford(b):
    bits = "".join(f"{x:08b}" for x in b)
    bits += "0" * (-len(bits) % 5)
    return "".join(CROCKFORD[int(bits[i:i + 5], 2)] for i in range(0, len(bits), 5))


def derive(raw):
    key_id = b64u(hkdf(raw, "farwick e2e1 key id", 16))
    letters = crockford(hkdf(raw, "farwick e2e1 key id", 16)[:5])
    return {"raw": b64u(raw), "keyId": key_id, "textKey": b64u(hkdf(raw, "farwick e2e1 text key", 32)),
            "fingerprint": letters[:4] + "-" + letters[4:]}


def place_bytes(p):
    return lp("farwick e2e1 text", [p["uid"], p["conversation"], p["message"], p["field"]])


def seal_bytes(text_key, place, plain_bytes, nonce):
    return "e2e1." + b64u(nonce + AESGCM(text_key).encrypt(nonce, plain_bytes, place_bytes(place)))


def push_id(ms, tail):
    head = ""
    for _ in range(8):
        head = PUSH[ms % 64] + head
        ms //= 64
    return head + tail


account = bytes(range(32))
other = bytes(range(255, 223, -1))
keys, other_keys = derive(account), derive(other)
text_key = hkdf(account, "farwick e2e1 text key", 32)

msg = push_id(1765900000000, "abcdefghijkl")
place = {"uid": "uidAnn", "conversation": "conv-1", "message": msg, "field": "text"}
seals = []
for i, (name, plain, field) in enumerate([
    ("prompt", "List the files in ~/src and say which is largest.", "text"),
    ("empty", "", "text"),
    ("unicode", "Grüße — 日本語 🙂\nline two\ttab \"quoted\"", "progress"),
    ("step", "Reading src/main.cpp", "step"),
]):
    p = dict(place, field=field)
    nonce = bytes([i + 1] * 12)
    seals.append({"name": name, "place": p, "nonce": b64u(nonce), "plain": plain,
                  "sealed": seal_bytes(text_key, p, plain.encode(), nonce)})

base = seals[0]["sealed"]
raw = base64.urlsafe_b64decode(base[5:] + "=" * (-len(base[5:]) % 4))
flipped = bytearray(raw)
flipped[14] ^= 1


def moved(**change):
    return dict(place, **change)


opens = [
    {"name": "moved to another message", "place": moved(message=push_id(1765900000001, "abcdefghijkl")),
     "value": base, "kind": "not-authentic"},
    {"name": "moved to another conversation", "place": moved(conversation="conv-2"), "value": base,
     "kind": "not-authentic"},
    {"name": "moved to another field", "place": moved(field="progress"), "value": base, "kind": "not-authentic"},
    {"name": "moved to another account", "place": moved(uid="uidBob"), "value": base, "kind": "not-authentic"},
    {"name": "parts shifted between uid and conversation", "place": moved(uid="uidAnnc", conversation="onv-1"),
     "value": base, "kind": "not-authentic"},
    {"name": "opened with another key", "place": place, "value": base, "kind": "not-authentic", "key": "other"},
    {"name": "sealed under another key",
     "place": place, "value": seal_bytes(hkdf(other, "farwick e2e1 text key", 32), place, b"hi", bytes(12)),
     "kind": "not-authentic"},
    {"name": "one bit flipped", "place": place, "value": "e2e1." + b64u(bytes(flipped)), "kind": "not-authentic"},
    {"name": "tag cut short", "place": place, "value": "e2e1." + b64u(raw[:-3]), "kind": "not-authentic"},
    {"name": "shorter than nonce and tag", "place": place, "value": "e2e1." + b64u(raw[:27]), "kind": "invalid"},
    {"name": "prefix only", "place": place, "value": "e2e1.", "kind": "invalid"},
    {"name": "not base64url", "place": place, "value": "e2e1." + base[5:40] + "+/" + base[42:], "kind": "invalid"},
    {"name": "padded base64", "place": place, "value": base + "==", "kind": "invalid"},
    {"name": "impossible length", "place": place, "value": base + "A" * ((1 - len(base[5:])) % 4),
     "kind": "invalid"},
    {"name": "space inside", "place": place, "value": base[:20] + " " + base[20:], "kind": "invalid"},
    {"name": "authentic but not UTF-8", "place": place,
     "value": seal_bytes(text_key, place, b"\xff\xfe ok", bytes([9] * 12)), "kind": "invalid"},
    {"name": "plain text", "place": place, "value": "List the files", "kind": "not-encrypted"},
    {"name": "empty", "place": place, "value": "", "kind": "not-encrypted"},
    {"name": "another version", "place": place, "value": "e2e2." + base[5:], "kind": "not-encrypted"},
    {"name": "prefix in upper case", "place": place, "value": "E2E1." + base[5:], "kind": "not-encrypted"},
]

# Pairing.
secret = bytes([0x00, 0x01, 0x42, 0x10, 0x84, 0x21, 0xff, 0xee, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe])
code_letters = crockford(secret)
code = "-".join(code_letters[i:i + 4] for i in range(0, len(code_letters), 4))
offer_id = b64u(hkdf(secret, "farwick pair1 offer id", 16))
wrap = hkdf(secret, "farwick pair1 wrap key", 32)
uid, expires = "uidAnn", 1765900600000


def offer(key_raw, key_id, exp=expires, u=uid, nonce=bytes([7] * 12), aad_key_id=None):
    aad = lp("farwick pair1 offer", [u, offer_id, str(exp), aad_key_id or key_id])
    return {"wrapped": b64u(nonce + AESGCM(wrap).encrypt(nonce, key_raw, aad)), "keyId": key_id, "expires": exp}


good = offer(account, keys["keyId"])
other_secret = bytes(16)
typed_ok = [code.lower(), code.replace("-", ""), " ".join(code.split("-")), code.replace("0", "O").replace("1", "l"),
            code.replace("1", "I").replace("0", "o"), "  " + code + "\n"]
assert "0" in code and "1" in code, code
last_bits_set = code[:-1] + CROCKFORD[CROCKFORD.index(code[-1]) | 1]
pairing = {
    "secret": b64u(secret), "code": code, "offerId": offer_id, "uid": uid, "nonce": b64u(bytes([7] * 12)),
    "takenMark": b64u(hkdf(secret, "farwick pair1 taken", 32)),
    "offer": good, "now": expires - 1,
    "typedAccepted": typed_ok,
    "typedRefused": ["", code[:-1], code + "0", code.replace(code_letters[2], "U", 1), last_bits_set,
                     code.replace("-", "."), code[:5] + "*" + code[6:]],
    "otherSecret": b64u(other_secret), "otherOfferId": b64u(hkdf(other_secret, "farwick pair1 offer id", 16)),
    "failures": [
        {"name": "another code", "offer": good, "secret": b64u(other_secret), "kind": "not-authentic"},
        {"name": "expired", "offer": good, "now": expires, "kind": "expired"},
        {"name": "expiry moved later", "offer": dict(good, expires=expires + 600000), "kind": "not-authentic"},
        {"name": "key id replaced", "offer": dict(good, keyId=other_keys["keyId"]), "kind": "not-authentic"},
        {"name": "another account", "offer": good, "uid": "uidBob", "kind": "not-authentic"},
        {"name": "wrapped key of another account key under its id",
         "offer": offer(other, keys["keyId"]), "kind": "not-authentic"},
        {"name": "wrapped not base64url", "offer": dict(good, wrapped=good["wrapped"][:-2] + "=="), "kind": "invalid"},
        {"name": "wrapped too short", "offer": dict(good, wrapped=good["wrapped"][:40]), "kind": "invalid"},
    ],
    "badRecords": [None, "text", [], {}, {"wrapped": good["wrapped"], "keyId": good["keyId"]},
                   dict(good, expires=str(expires)), dict(good, expires=1.5), dict(good, wrapped=5),
                   dict(good, keyId=None)],
}

doc = {
    "comment": "Made by make_e2e_vectors.py; binary values are unpadded base64url.",
    "key": keys, "otherKey": other_keys,
    "seal": seals, "open": opens, "pairing": pairing,
    "pushIds": [{"id": msg, "time": 1765900000000}, {"id": push_id(0, "------------"), "time": 0},
                {"id": push_id(64 ** 8 - 1, "zzzzzzzzzzzz"), "time": 64 ** 8 - 1}],
    "notPushIds": ["", "short", msg + "x", msg[:19] + ".", msg[:5] + "/" + msg[6:]],
}
json.dump(doc, sys.stdout, indent=1, ensure_ascii=False)
sys.stdout.write("\n")
