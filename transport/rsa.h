// Big numbers, RSA key pairs and their byte records, PKCS #1 v1.5 signatures and key fingerprints.
#pragma once

#include "foundation/bytes.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tv {

// One owned library big number; copies are deep. A new number is zero. Allocation failures throw
// std::bad_alloc.
class bignum {
public:
    bignum();
    bignum(const bignum& other);
    bignum& operator=(const bignum& other);
    ~bignum();

    uint32_t bits() const;
    uint32_t num_bytes() const { return (bits() + 7) / 8; }
    bool is_zero() const { return bits() == 0; }
    // Big-endian import; on failure the old value stays.
    bool from_bytes(const void* data, size_t n);
    bool from_bytes(std::string_view b) { return from_bytes(b.data(), b.size()); }
    // Minimal big-endian bytes (no leading zero byte; zero gives an empty string).
    void to_bytes(bytes& out) const;
    bytes to_bytes() const;

    const BIGNUM* get() const { return m_bn; }
    BIGNUM* get() { return m_bn; }

    friend bool operator==(const bignum& a, const bignum& b);

private:
    BIGNUM* m_bn;
};

struct rsa_public_key {
    bignum n; // modulus
    bignum e; // public exponent
};

// The library's CRT values beside n and d. Signing uses n and d only.
struct rsa_private_key {
    bignum n, d, p, q, dmp1, dmq1, iqmp;
};

// Records, in the current count form: a bignum is a count of bytes then the big-endian bytes.
bytes& put_bignum(bytes& b, const bignum& v);
// Throws parser::err when the count runs past the end.
msg_reader& get_bignum(msg_reader& r, bignum& v);

// Kind byte 0, then n and e.
bytes& put_rsa_public(bytes& b, const rsa_public_key& k);
// Kind byte 1, then all seven numbers.
bytes& put_rsa_private(bytes& b, const rsa_private_key& k);
// Throws parser::err for a missing or wrong kind byte or a short number.
msg_reader& get_rsa_public(msg_reader& r, rsa_public_key& k);
// Reads kind 1, n and d, then p, q, dmp1, dmq1 and iqmp when bytes remain. A record that ends
// after d leaves those five zero, never values of an earlier key. Throws parser::err.
msg_reader& get_rsa_private(msg_reader& r, rsa_private_key& k);

// Receives the key generator's progress reports.
class rsa_progress {
public:
    virtual ~rsa_progress() = default;
    virtual void on_progress(int stage, int count) = 0;
};

// A new key pair from the library's generator; false when generation fails.
bool rsa_generate(uint32_t bits, uint32_t public_exponent, rsa_public_key& pub,
                  rsa_private_key& priv, rsa_progress* progress = nullptr);

// PKCS #1 v1.5 type-1 private-key operation over a raw digest (no DigestInfo), using n and d:
// exactly (bytes of n) bytes. False, with sig emptied, when n is empty or even, or the digest does
// not fit with at least eight bytes of padding (longer than bytes of n - 11).
bool rsa_sign(const rsa_private_key& key, std::string_view digest, bytes& sig);

// Makes the same signatures as rsa_sign, faster: from the CRT values through the library's RSA,
// which blinds the operation and checks its result against e (on a mismatch it computes from d).
// Takes that path when the private record holds all five CRT values and the public key given has
// the same modulus; otherwise it calls rsa_sign. The library's key is built at the first
// signature and again whenever the key pair changes. Safe to call from several threads.
class rsa_signer {
public:
    rsa_signer();
    ~rsa_signer();
    rsa_signer(const rsa_signer&) = delete;
    rsa_signer& operator=(const rsa_signer&) = delete;

    bool sign(const rsa_public_key& pub, const rsa_private_key& priv, std::string_view digest,
              bytes& sig);

private:
    struct cache;
    std::unique_ptr<cache> m_cache;
};

// True only when sig is exactly (bytes of n) bytes, its public-key operation yields a well-formed
// type-1 block, and the bytes in it equal the expected digest.
bool rsa_verify(const rsa_public_key& key, std::string_view sig, std::string_view digest);

// The 20-byte SHA-0 digest of the public record written with two-byte counts.
bytes key_fingerprint(const rsa_public_key& key);

} // namespace tv
