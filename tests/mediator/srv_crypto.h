// The test mediation server's crypto: digests, the server key, and the native link's protection.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tv::med {

bytes sha0(std::string_view data);
// Lowercase hexadecimal digits, two per byte: HELO names the server key by its fingerprint so.
std::string hex_lower(std::string_view data);
bytes hmac_sha0(std::string_view key, std::string_view data, size_t out_len = 20);
// T1 | T2 | T3 with PRF = HMAC-SHA-0 keyed with k; the nonces always in the order Ni, Nr.
bytes link_keymat(std::string_view k, std::string_view ni, std::string_view nr);
// The login digests: u8 15, then the blobs in the order given (HashI: Ni, Nr, Gi, Gr; HashR: Nr,
// Ni, Gr, Gi). DH values are big-endian magnitudes.
bytes login_digest(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

// The server's RSA key pair.
class server_key {
public:
    virtual ~server_key() = default;
    static std::unique_ptr<server_key> generate(int bits);
    // A private record (kind 1, compact counts); nullptr when malformed.
    static std::unique_ptr<server_key> from_private_record(std::string_view rec);
    virtual bytes private_record() const = 0;
    virtual bytes key_file_record() const = 0; // public record with two-byte counts
    virtual bytes public_record() const = 0;   // public record with compact counts
    bytes fingerprint() const { return sha0(key_file_record()); }
    // PKCS#1 type-1 padding over the digest, private-key operation; empty on failure.
    virtual bytes sign(std::string_view digest) const = 0;
};

// Checks a type-1 signature with the public key (n, e as big-endian magnitudes).
bool rsa_verify_digest(std::string_view n, std::string_view e, std::string_view sig,
                       std::string_view digest);

// One end of the native link's security association with its Diffie-Hellman half. Frames use the
// length form of the first word; datagrams (server pings) the SPI form; both share one sequence.
class link_crypto {
public:
    virtual ~link_crypto() = default;
    // Fresh secrets: a random private value, a random 64-byte nonce (initiator: 64 to 95 bytes).
    static std::unique_ptr<link_crypto> make(bool initiator);
    // Fixed secrets (known-answer tests): private value x and own nonce as big-endian bytes.
    static std::unique_ptr<link_crypto> make(bool initiator, std::string_view x,
                                             std::string_view nonce);

    virtual const bytes& own_nonce() const = 0;
    virtual bytes own_public() const = 0; // g^x mod p, big-endian magnitude
    // Takes the other end's nonce and public value and keys the association; false when the value
    // lies outside [2, p-2] (nothing is keyed then).
    virtual bool key(std::string_view peer_nonce, std::string_view peer_public) = 0;
    virtual bool keyed() const = 0;
    virtual bytes shared_secret() const = 0; // the 256-byte form both ends key with
    // frame = 8 header bytes + type + payload. Unkeyed: only the length word is written.
    virtual void protect(bytes& frame) = 0;
    virtual void protect_datagram(bytes& dgram, uint32_t spi) = 0;
    // In place; true and the frame cut to header + plaintext, or false (contents undefined).
    virtual bool unprotect(bytes& frame) = 0;
    // Direct keying for tests: the 52+ bytes of key material.
    virtual bool set_keymat(std::string_view km) = 0;
};

} // namespace tv::med
