// What the login needs of the crypto: the server channel's security association, the keys, the
// digests.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tv {

// The session's own key exchange and security association with the server (the "csx"): made as
// initiator with a fresh nonce, completed with the server's nonce and Diffie-Hellman value, then
// protecting every frame of the native link. Its first word is the frame length (no SPI word).
// Owned by the session; loop 0's thread.
class server_sa {
public:
    virtual ~server_sa() = default;
    virtual const bytes& ni() const = 0;
    virtual bytes gi() const = 0; // big-endian magnitude of the own DH value
    virtual const bytes& nr() const = 0;
    virtual bytes gr() const = 0;
    // Takes the server's nonce and DH value; false when the value is not a usable group element.
    virtual bool set_responder(const bytes& nr, const bytes& gr) = 0;
    // Derives the keys from the DH secret and both nonces; from then on frames are encrypted.
    virtual bool derive() = 0;
    // Keys the association directly with keying material (the secure channel's extra keys).
    virtual bool set_keys(const bytes& keymat) = 0;
    virtual bool keyed() const = 0;
    virtual void set_local_spi(uint32_t spi) = 0;
    // Frames start with 8 reserved bytes; protect fills the length (and, keyed, the sequence word,
    // encrypts and appends the trailer); unprotect checks, decrypts and cuts in place.
    virtual void protect(bytes& frame) = 0;
    virtual bool unprotect(bytes& frame) = 0;
};

// The keys of the login: the server's public key (from the server key file), the client's key pair
// (made by the configuration at the first start), and the maker of server channels. Implemented by
// the engine host over the configuration and the crypto toolkit; by tests over generated keys.
class login_keys {
public:
    virtual ~login_keys() = default;
    // HELO's fingerprint text of the server's public key (40 lowercase hexadecimal digits).
    virtual bytes server_key_fingerprint() = 0;
    // The client's public-key record, for ENRL.
    virtual bytes client_public_record() = 0;
    // RSA signature of a digest with the client's private key; false on failure.
    virtual bool sign(std::string_view digest, bytes& sig) = 0;
    // Verifies the server's RSA signature over a digest.
    virtual bool verify_server(std::string_view digest, std::string_view sig) = 0;
    // A fresh initiator association (null on failure).
    virtual std::unique_ptr<server_sa> new_server_sa() = 0;
};

// SHA-0 of the login digests. Native link: HashI over (15, Ni, Nr, Gi, Gr), HashR over
// (15, Nr, Ni, Gr, Gi), each value as a blob. Secure-channel link: the 13-byte "client prefix" or
// "server prefix" followed by the channel's handshake digest.
bytes login_hash_native(std::string_view a_nonce, std::string_view b_nonce, std::string_view a_dh,
                        std::string_view b_dh);
bytes login_hash_channel(bool client, std::string_view traffic_hash);
// HMAC over SHA-0 (full 20 bytes) of a digest keyed with the pre-shared secret.
bytes login_hmac(std::string_view psk, std::string_view digest);

} // namespace tv
