#!/usr/bin/env python3
# An independent, deliberately plain model of SHA-0 and HMAC over it, for the crypto tests (the
# mediation server's known-answer script imports it). Run as a script it prints, for message
# lengths 0..200 of a fixed byte pattern, "<length> <sha0 hex>", then for a few keys
# "hmac <key length> <message length> <hmac hex>".
import struct


def sha0(msg: bytes) -> bytes:
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    bitlen = len(msg) * 8
    msg = msg + b"\x80" + b"\x00" * ((55 - len(msg)) % 64) + struct.pack(">Q", bitlen)
    rol = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    for off in range(0, len(msg), 64):
        w = list(struct.unpack(">16I", msg[off:off + 64]))
        for t in range(16, 80):
            w.append(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16])  # no rotation: SHA-0
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (rol(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e])]
    return struct.pack(">5I", *h)


def hmac_sha0(key: bytes, msg: bytes) -> bytes:
    if len(key) > 64:
        key = sha0(key)
    key = key.ljust(64, b"\x00")
    inner = sha0(bytes(k ^ 0x36 for k in key) + msg)
    return sha0(bytes(k ^ 0x5C for k in key) + inner)


def pattern(n: int) -> bytes:
    return bytes((i * 31 + 7) & 255 for i in range(n))


if __name__ == "__main__":
    for n in range(201):
        print(n, sha0(pattern(n)).hex())
    for klen, mlen in [(0, 0), (12, 100), (64, 1400), (65, 52), (200, 3000)]:
        key = bytes((i * 13 + 1) & 255 for i in range(klen))
        print("hmac", klen, mlen, hmac_sha0(key, pattern(mlen)).hex())
