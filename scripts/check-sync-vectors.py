#!/usr/bin/env python3
"""Checks docs/sync-vectors.json against an implementation that shares no code
with the page: the cryptography comes from python3-cryptography (OpenSSL), the
text formats are written again here from docs/SYNC.

Usage: python3 scripts/check-sync-vectors.py [path/to/sync-vectors.json]
Prints one line per section and ends with "N passed, N failed".
"""
import base64
import bisect
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw
RAW_PUB = serialization.PublicFormat.Raw

h = bytes.fromhex


def hkdf(ikm, label, salt=b"", length=32):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt or None, info=label.encode()).derive(ikm)


def x_pub(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(RAW, RAW_PUB)


def x_shared(secret, pub):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(pub))


def ed_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, RAW_PUB)


def ed_sign(seed, msg):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(msg)


def gcm_seal(key, nonce, data, aad):
    assert len(key) == 32 and len(nonce) == 12
    return AESGCM(key).encrypt(nonce, data, aad)


def gcm_open(key, nonce, data, aad):
    return AESGCM(key).decrypt(nonce, data, aad)


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64u_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def pad(data):
    size = -(-(len(data) + 4) // 256) * 256
    out = len(data).to_bytes(4, "big") + data
    return out + b"\0" * (size - len(out))


def unpad(buf):
    n = int.from_bytes(buf[:4], "big")
    assert len(buf) % 256 == 0 and n <= len(buf) - 4
    return buf[4:4 + n]


ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def recovery_code(secret):
    bits = "".join(f"{b:08b}" for b in secret) + "00"
    symbols = "".join(ALPHABET[int(bits[i:i + 5], 2)] for i in range(0, 130, 5))
    d = hashlib.sha256(secret).digest()
    check = f"{d[0]:08b}{d[1]:08b}"[:10]
    symbols += ALPHABET[int(check[:5], 2)] + ALPHABET[int(check[5:], 2)]
    return "-".join(symbols[i:i + 4] for i in range(0, 28, 4))


def parse_recovery_code(text):
    s = "".join(ch for ch in text.upper() if ch.isascii() and ch.isalnum())
    s = s.replace("I", "1").replace("L", "1").replace("O", "0")
    assert len(s) == 28
    bits = "".join(f"{ALPHABET.index(ch):05b}" for ch in s[:26])
    secret = bytes(int(bits[i:i + 8], 2) for i in range(0, 128, 8))
    assert recovery_code(secret).replace("-", "")[26:] == s[26:]
    return secret


def format_clock(wall, counter, device):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    c36 = ""
    n = counter
    while True:
        c36 = digits[n % 36] + c36
        n //= 36
        if n == 0:
            break
    return f"{wall:013d}-{c36.rjust(4, '0')}-{device}"


ORDER = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def order_between(a, b):
    a = a or ""
    if b is not None:
        assert a < b
    prefix = ""
    i = 0
    while True:
        da = ORDER.index(a[i]) if i < len(a) else 0
        db = 62 if b is None else (ORDER.index(b[i]) if i < len(b) else 0)
        if da == db:
            assert not (b is not None and i >= len(a) and i >= len(b))
            prefix += ORDER[da]
        else:
            mid = (da + db) // 2
            if mid > da:
                return prefix + ORDER[mid]
            prefix += ORDER[da]
            b = None
        i += 1


def order_several(a, b, n):
    if n <= 0:
        return []
    m = order_between(a, b)
    left = (n - 1) // 2
    return order_several(a, m, left) + [m] + order_several(m, b, n - 1 - left)


def assign_order(ids, known):
    keys = [known.get(i) for i in ids]
    # longest strictly increasing run by the patience method; ties go to the later tail
    tails, prev = [], [None] * len(ids)
    for i, k in enumerate(keys):
        if k is None:
            continue
        pos = bisect.bisect_left([keys[t] for t in tails], k)
        prev[i] = tails[pos - 1] if pos > 0 else None
        if pos == len(tails):
            tails.append(i)
        else:
            tails[pos] = i
    kept = set()
    i = tails[-1] if tails else None
    while i is not None:
        kept.add(i)
        i = prev[i]
    out = {}
    i = 0
    last = None
    while i < len(ids):
        if i in kept:
            out[ids[i]] = keys[i]
            last = keys[i]
            i += 1
            continue
        j = i
        while j < len(ids) and j not in kept:
            j += 1
        for k, key in zip(range(i, j), order_several(last, keys[j] if j < len(ids) else None, j - i)):
            out[ids[k]] = key
        i = j
    return out


def canonical(v):
    if isinstance(v, list):
        return "[" + ",".join(canonical(x) for x in v) + "]"
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v[k]) for k in keys) + "}"
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return json.dumps(v, ensure_ascii=False)


def content_hash(v):
    return hashlib.sha256(canonical(v).encode()).hexdigest()[:32]


def check_all(vec):
    out = {}

    def section(name):
        def run(fn):
            out[name] = fn
            return fn
        return run

    @section("hkdf")
    def _():
        for c in vec["hkdf"]:
            assert hkdf(h(c["ikm"]), c["label"], h(c["salt"]), c["length"]).hex() == c["okm"]

    @section("x25519")
    def _():
        for c in vec["x25519"]:
            assert x_pub(h(c["secret"])).hex() == c["publicKey"]
            assert x_shared(h(c["secret"]), h(c["peerPublic"])).hex() == c["shared"]

    @section("ed25519")
    def _():
        for c in vec["ed25519"]:
            assert ed_pub(h(c["seed"])).hex() == c["publicKey"]
            assert ed_sign(h(c["seed"]), c["messageText"].encode()).hex() == c["signature"]

    @section("aesGcm")
    def _():
        for c in vec["aesGcm"]:
            aad = None if c["aadText"] is None else c["aadText"].encode()
            assert gcm_seal(h(c["key"]), h(c["nonce"]), h(c["plaintext"]), aad).hex() == c["ciphertext"]

    @section("record")
    def _():
        r = vec["record"]
        vk = h(r["vaultKey"])
        assert hkdf(vk, "lorvi/record/v1").hex() == r["recordKey"]
        assert hkdf(vk, "lorvi/file-key/v1").hex() == r["fileWrapKey"]
        key = h(r["recordKey"])
        for c in r["records"]:
            aad = f"lorvi/v1|{c['id']}|{c['lane']}".encode()
            nonce = h(c["nonce"])
            sealed = nonce + gcm_seal(key, nonce, pad(c["plaintextText"].encode()), aad)
            assert sealed.hex() == c["sealed"]
            assert unpad(gcm_open(key, nonce, sealed[12:], aad)).decode() == c["plaintextText"]

    @section("padding")
    def _():
        for c in vec["padding"]["cases"]:
            assert pad(h(c["data"])).hex() == c["padded"]
        for c in vec["padding"]["sizes"]:
            assert len(pad(b"\1" * c["n"])) == c["size"]

    @section("sealTo")
    def _():
        c = vec["sealTo"]
        rpub = h(c["recipientPublic"])
        assert x_pub(h(c["recipientSecret"])) == rpub
        eph = h(c["ephemeralSecret"])
        epub = x_pub(eph)
        key = hkdf(x_shared(eph, rpub), "lorvi/seal/v1", epub + rpub)
        sealed = epub + h(c["nonce"]) + gcm_seal(key, h(c["nonce"]), h(c["message"]), None)
        assert sealed.hex() == c["sealed"] and len(sealed) == 92
        # and open it as the recipient does
        s = h(c["sealed"])
        key2 = hkdf(x_shared(h(c["recipientSecret"]), s[:32]), "lorvi/seal/v1", s[:32] + rpub)
        assert gcm_open(key2, s[32:44], s[44:], None).hex() == c["message"]

    @section("file")
    def _():
        c = vec["file"]
        import re
        assert re.sub(r"[^A-Za-z0-9_-]", "_", c["fileName"]) == c["fileId"]
        wk = hkdf(h(c["vaultKey"]), "lorvi/file-key/v1")
        assert wk.hex() == c["fileWrapKey"]
        wrapped = h(c["wrapNonce"]) + gcm_seal(wk, h(c["wrapNonce"]), h(c["fileKey"]), f"lorvi/file-key/v1|{c['fileId']}".encode())
        assert wrapped.hex() == c["wrapped"] and len(b64u(wrapped)) == 80
        sealed = h(c["nonce"]) + gcm_seal(h(c["fileKey"]), h(c["nonce"]), h(c["data"]), f"lorvi/file/v1|{c['fileId']}".encode())
        assert sealed.hex() == c["sealed"]

    @section("pack")
    def _():
        c = vec["pack"]
        key = h(c["packKey"])
        assert c["bodyAadText"] == f"lorvi/pack/v1|{c['packId']}"
        assert c["fileAadText"] == f"lorvi/pack-file/v1|{c['packId']}|{c['fileId']}"
        body = h(c["bodyNonce"]) + gcm_seal(key, h(c["bodyNonce"]), c["bodyText"].encode(), c["bodyAadText"].encode())
        assert body.hex() == c["sealedBody"]
        f = h(c["fileNonce"]) + gcm_seal(key, h(c["fileNonce"]), h(c["fileData"]), c["fileAadText"].encode())
        assert f.hex() == c["sealedFile"]
        assert c["link"].endswith(f"#{c['packId']}.{b64u(key)}")

    @section("recovery")
    def _():
        c = vec["recovery"]
        secret = h(c["secret"])
        assert recovery_code(secret) == c["code"]
        proof = hkdf(secret, "lorvi/recover-auth/v1")
        assert proof.hex() == c["authKey"]
        assert hashlib.sha256(proof).hexdigest() == c["verifier"]
        rs = hkdf(secret, "lorvi/recover-key/v1")
        assert rs.hex() == c["sealSecret"] and x_pub(rs).hex() == c["sealPublic"]
        assert c["qr"] == f"lorvi:recover:{c['accountId']}:{c['code'].replace('-', '')}"
        for m in c["more"]:
            assert recovery_code(h(m["secret"])) == m["code"]
            assert parse_recovery_code(m["code"]).hex() == m["secret"]
        for t in c["typed"]:
            assert parse_recovery_code(t["text"]).hex() == t["secret"] == c["secret"]

    @section("signed")
    def _():
        for c in vec["signed"]:
            text = f"lorvi/{c['kind']}/v1|{c['accountId']}|{c['deviceId']}|{c['time']}"
            assert text == c["text"]
            sig = b64u_decode(c["sigB64"])
            assert len(c["sigB64"]) == 86 and ed_sign(h(c["seed"]), text.encode()) == sig
            Ed25519PublicKey.from_public_bytes(ed_pub(h(c["seed"]))).verify(sig, text.encode())

    @section("linkCode")
    def _():
        c = vec["linkCode"]
        assert c["text"] == f"lorvi:link:{c['session']}:{c['sealKey']}:{c['signKey']}"
        assert len(c["sealKey"]) == 43 and len(c["signKey"]) == 43

    @section("hlc")
    def _():
        for c in vec["hlc"]:
            assert format_clock(c["wall"], c["counter"], c["deviceId"]) == c["text"]

    @section("order")
    def _():
        o = vec["order"]
        for c in o["between"]:
            assert order_between(c["a"], c["b"]) == c["key"], c
        for c in o["several"]:
            assert order_several(c["a"], c["b"], c["n"]) == c["keys"], c
        for c in o["assign"]:
            assert assign_order(c["ids"], c["known"]) == c["keys"], c

    @section("canonical")
    def _():
        for c in vec["canonical"]:
            assert canonical(c["value"]) == c["json"], c
            assert content_hash(c["value"]) == c["hash"]

    @section("b64")
    def _():
        for c in vec["b64"]:
            assert b64u(h(c["hex"])) == c["b64"]
            assert b64u_decode(c["b64"]).hex() == c["hex"]

    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "docs", "sync-vectors.json")
    with open(path, encoding="utf-8") as f:
        vec = json.load(f)
    sections = check_all(vec)
    passed = failed = 0
    for name, fn in sections.items():
        try:
            fn()
            print(f"ok   {name}")
            passed += 1
        except Exception as e:  # noqa: BLE001 - report every failing section
            print(f"FAIL {name}: {type(e).__name__} {e}")
            failed += 1
    missing = [k for k in vec if k != "note" and k not in sections]
    for name in missing:
        print(f"FAIL {name}: no independent check")
        failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
