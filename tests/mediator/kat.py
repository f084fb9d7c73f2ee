#!/usr/bin/env python3
"""Known-answer vectors for the test mediation server's crypto, computed without the project's code.

The Diffie-Hellman group, key material, login digests, raw PKCS#1 type-1 signatures and the
protected frame layout are written here from first principles; SHA-0 and HMAC come from the plain
model in tests/transport/data/sha0_model.py, and only AES-256-CBC comes from the openssl command. Usage:
    kat.py            print the vectors
    kat.py --check F  exit 1 unless F holds exactly the vectors this script makes
"""
import os
import random
import struct
import subprocess
import sys


# ---- SHA-0 and HMAC over it: the plain model the transport's crypto tests check against -------
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transport", "data"))
from sha0_model import hmac_sha0, sha0  # noqa: E402


# ---- counts, blobs, big numbers ------------------------------------------------------------------
def count7(n: int) -> bytes:
    out = bytearray()
    while True:
        g = n & 0x7F
        n >>= 7
        out.append(g | (0x80 if n else 0))
        if not n:
            return bytes(out)


def blob(b: bytes) -> bytes:
    return count7(len(b)) + b


def mag(n: int) -> bytes:
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def bignum7(n: int) -> bytes:
    return blob(mag(n))


def bignum16(n: int) -> bytes:
    return struct.pack(">H", len(mag(n))) + mag(n)


# ---- the 2048-bit MODP group, derived from its definition: p = 2^2048 - 2^1984 - 1 + 2^64 *
# (floor(2^1918 * pi) + 124476), g = 2 -------------------------------------------------------------
def _pi_scaled(bits: int) -> int:
    """floor(pi * 2^bits) by Machin's formula in fixed point with guard bits."""
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inv(x):
        total, term, k, sign = 0, one // x, 1, 1
        while term:
            total += sign * (term // k)
            term //= x * x
            k += 2
            sign = -sign
        return total

    return (4 * (4 * arctan_inv(5) - arctan_inv(239))) >> guard


MODP_P = (1 << 2048) - (1 << 1984) - 1 + (1 << 64) * (_pi_scaled(1918) + 124476)
MODP_G = 2


def dh_secret_form(z: int) -> bytes:
    """The shared secret as both ends key with it: Z's minimal bytes, then zeros up to len(p)."""
    return mag(z).ljust(256, b"\x00")


def keymat(k: bytes, ni: bytes, nr: bytes) -> bytes:
    out = b""
    c = 1
    while len(out) < 52:
        out += hmac_sha0(k, out + ni + nr + bytes([c]))
        c += 1
    return out


# ---- RSA from seeded primes ------------------------------------------------------------------
def _is_probable_prime(n: int, rng: random.Random) -> bool:
    if n < 2:
        return False
    for sp in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % sp == 0:
            return n == sp
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(40):
        a = rng.randrange(2, n - 1)
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def _prime(bits: int, rng: random.Random, e: int) -> int:
    while True:
        c = rng.getrandbits(bits) | (3 << (bits - 2)) | 1
        if (c - 1) % e != 0 and _is_probable_prime(c, rng):
            return c


def rsa_key(bits: int, seed: int):
    rng = random.Random(seed)
    e = 65537
    while True:
        p, q = _prime(bits // 2, rng, e), _prime(bits // 2, rng, e)
        if p != q and (p * q).bit_length() == bits:
            break
    if p < q:
        p, q = q, p
    n = p * q
    d = pow(e, -1, (p - 1) * (q - 1))
    return {"n": n, "e": e, "d": d, "p": p, "q": q, "dmp1": d % (p - 1), "dmq1": d % (q - 1),
            "iqmp": pow(q, -1, p)}


def rsa_sign_type1(key, digest: bytes) -> bytes:
    k = (key["n"].bit_length() + 7) // 8
    em = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(em, "big"), key["d"], key["n"]).to_bytes(k, "big")


def public_record7(key) -> bytes:
    return b"\x00" + bignum7(key["n"]) + bignum7(key["e"])


def public_record16(key) -> bytes:
    return b"\x00" + bignum16(key["n"]) + bignum16(key["e"])


def private_record7(key) -> bytes:
    return b"\x01" + b"".join(bignum7(key[f]) for f in ("n", "d", "p", "q", "dmp1", "dmq1", "iqmp"))


# ---- the protected frame -------------------------------------------------------------------
def aes256_cbc(key: bytes, iv: bytes, plain: bytes) -> bytes:
    out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                         input=plain, capture_output=True, check=True)
    return out.stdout


def protect(key_e: bytes, key_a: bytes, first_word, seq: int, payload: bytes, iv: bytes) -> bytes:
    """first_word None = the length form (frames), else the given SPI (datagrams)."""
    pad = 16 - len(payload) % 16
    cipher = aes256_cbc(key_e, iv, payload + b"\x00" * (pad - 1) + bytes([pad]))
    total = 8 + len(cipher) + 16 + 12
    word = total - 4 if first_word is None else first_word
    head = struct.pack(">II", word, seq) + cipher + iv
    return head + hmac_sha0(key_a, head)[:12]


# ---- the vectors --------------------------------------------------------------------------
def vectors():
    v = []
    v.append(("sha0_abc", sha0(b"abc")))
    for n in (0, 55, 56, 63, 64, 65, 1000):
        v.append((f"sha0_len{n}", sha0(bytes(i & 0xFF for i in range(n)))))
    msg = b"what do ya want for nothing?"
    for klen in (20, 64, 100):
        key = bytes((7 * i + 1) & 0xFF for i in range(klen))
        v.append((f"hmac_key{klen}", key))
        v.append((f"hmac_msg{klen}", msg))
        v.append((f"hmac_full{klen}", hmac_sha0(key, msg)))
        v.append((f"hmac_96_{klen}", hmac_sha0(key, msg)[:12]))

    v.append(("dh_p", mag(MODP_P)))

    rng = random.Random(20261212)
    ni = bytes(rng.getrandbits(8) for _ in range(70))
    nr = bytes(rng.getrandbits(8) for _ in range(64))
    xi = int.from_bytes(bytes(rng.getrandbits(8) for _ in range(256)), "big")
    # Responder secrets are tried in order from a fixed start until the shared secret is one byte
    # short of the modulus, so the vectors cover the right-padded secret form (the start was found
    # by running the search from 0 once; the loop still proves the property).
    xr_base = int.from_bytes(bytes(rng.getrandbits(8) for _ in range(256)), "big")
    gi = pow(MODP_G, xi, MODP_P)
    step = XR_STEP
    while True:
        xr = xr_base + step
        gr = pow(MODP_G, xr, MODP_P)
        z = pow(gi, xr, MODP_P)
        if len(mag(z)) < 256:
            break
        step += 1
    assert pow(gr, xi, MODP_P) == z
    k = dh_secret_form(z)
    km = keymat(k, ni, nr)
    v += [("dh_xi", mag(xi)), ("dh_xr", mag(xr)), ("dh_gi", mag(gi)), ("dh_gr", mag(gr)),
          ("dh_z", mag(z)), ("dh_k", k), ("ni", ni), ("nr", nr), ("keymat", km),
          ("key_e", km[:32]), ("key_a", km[32:52])]

    hash_i = sha0(b"\x0f" + blob(ni) + blob(nr) + bignum7(gi) + bignum7(gr))
    hash_r = sha0(b"\x0f" + blob(nr) + blob(ni) + bignum7(gr) + bignum7(gi))
    v += [("hash_i", hash_i), ("hash_r", hash_r)]

    server = rsa_key(2048, 1001)
    client = rsa_key(1024, 2002)
    srv_pub16 = public_record16(server)
    assert len(srv_pub16) == 264
    v += [("server_private", private_record7(server)), ("server_key_file", srv_pub16),
          ("server_fingerprint", sha0(srv_pub16)), ("server_sig_r", rsa_sign_type1(server, hash_r)),
          ("client_public", public_record7(client)), ("client_private", private_record7(client)),
          ("client_sig_i", rsa_sign_type1(client, hash_i))]
    psk = b"pre-shared secret 1"
    v += [("psk", psk), ("psk_sig_i", hmac_sha0(psk, hash_i)), ("psk_sig_r", hmac_sha0(psk, hash_r))]

    iv = bytes(range(0x30, 0x40))
    key_e, key_a = km[:32], km[32:52]
    frame_payload = b"\x05" + struct.pack(">I", 0x001B3004)  # a SYNC frame: type, own bits
    v += [("frame_iv", iv), ("frame_plain", frame_payload),
          ("frame_seq1", protect(key_e, key_a, None, 1, frame_payload, iv))]
    block = bytes(range(16))  # a full block of payload gets a full block of fill
    v += [("block_plain", block), ("block_seq7", protect(key_e, key_a, None, 7, block, iv))]
    ping = b"\x1a" + struct.pack(">I", 0xA1B2C3D4)
    v += [("ping_plain", ping), ("ping_spi", struct.pack(">I", 0x51D0C0DE)),
          ("ping_seq3", protect(key_e, key_a, 0x51D0C0DE, 3, ping, iv))]
    return v


XR_STEP = 187


def render():
    return "".join(f"{name} {value.hex()}\n" for name, value in vectors())


def main():
    assert sha0(b"abc").hex() == "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880", "SHA-0 is broken"
    text = render()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                print("kat: committed vectors differ from what the script makes", file=sys.stderr)
                return 1
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
