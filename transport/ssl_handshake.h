// The secure channel's building blocks shared by both ends: record protection, the TLS 1.0 key
// schedule and the handshake messages of the one anonymous-DH suite.
#pragma once

#include "foundation/bytes.h"
#include "transport/crypto.h"
#include "transport/dh.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tv {

// Record content types.
constexpr uint8_t ssl_ct_change_cipher_spec = 20, ssl_ct_alert = 21, ssl_ct_handshake = 22,
                  ssl_ct_application_data = 23;
// Handshake message types.
constexpr uint8_t ssl_hs_client_hello = 1, ssl_hs_server_hello = 2, ssl_hs_server_key_exchange = 12,
                  ssl_hs_server_hello_done = 14, ssl_hs_client_key_exchange = 16,
                  ssl_hs_finished = 20;
// Alert descriptions (always sent at level 2).
constexpr uint8_t ssl_alert_unexpected_message = 10, ssl_alert_bad_record_mac = 20,
                  ssl_alert_illegal_parameter = 47, ssl_alert_decrypt_error = 51,
                  ssl_alert_protocol_version = 70, ssl_alert_internal_error = 80;

constexpr uint16_t ssl_version = 0x0301;
constexpr uint16_t ssl_suite = 0x003A; // anonymous DH, AES-256-CBC, HMAC-SHA-1
constexpr size_t ssl_record_header = 5;
// Plaintext per record: a standard peer refuses longer records, so writes are split.
constexpr size_t ssl_max_plaintext = 16384;
constexpr size_t ssl_extra_key_bytes = 1024; // key material beyond the channel's own, for the owner
constexpr size_t ssl_random_bytes = 32;
constexpr size_t ssl_verify_bytes = 12;
// Bounds on the server's group, checked before any arithmetic: a longer p would make the
// exponentiation block the loop for hours, and the client's value must fit its 2046-byte field.
constexpr uint32_t ssl_min_prime_bits = 512;
constexpr size_t ssl_max_prime_bytes = 2046;
// A handshake message may not announce more than this (reassembly bound).
constexpr size_t ssl_max_handshake = 0x10000;

// RFC 2246 pseudo-random function: P_MD5(first half) XOR P_SHA-1(second half), halves sharing
// the middle byte of an odd-length secret.
bytes ssl_prf(std::string_view secret, std::string_view label, std::string_view seed, size_t n);

// The protection of one direction: HMAC-SHA-1 (20 bytes) then AES-256-CBC with an IV that chains
// across records, and a 64-bit sequence number.
class ssl_cipher_state {
public:
    // mac_key 20 bytes, key 32 bytes, iv 16 bytes; null when a context cannot be made.
    static std::unique_ptr<ssl_cipher_state> make(std::string_view mac_key, std::string_view key,
                                                  std::string_view iv);

    // rec = 5 header bytes (type and version written) + plaintext: appends MAC and minimal
    // padding, encrypts everything after the header and writes the ciphertext length.
    void seal(bytes& rec);
    // Opens a fragment of a record of type in place, leaving the plaintext. Returns 0, or the
    // alert to send (bad_record_mac for a bad length, padding or MAC alike).
    uint8_t open(uint8_t type, bytes& fragment);

private:
    ssl_cipher_state() = default;
    void mac(uint8_t type, const char* data, size_t n, uint8_t* out);

    std::unique_ptr<hmac_desc> m_mac;
    std::unique_ptr<cipher_ctx> m_aes;
    uint8_t m_iv[16] = {};
    uint64_t m_seq = 0;
};

// Appends a record header (type, version, length of what follows, patched by ssl_end_record).
void ssl_begin_record(bytes& out, uint8_t type);
void ssl_end_record(bytes& out, size_t record_start);
// Appends a handshake message header and body to out.
void ssl_put_handshake(bytes& out, uint8_t type, std::string_view body);

// The keys both ends derive from the pre-master secret and the two randoms.
struct ssl_keys {
    bytes master; // 48 bytes
    std::unique_ptr<ssl_cipher_state> client_write, server_write;
    bytes extra; // ssl_extra_key_bytes
};
// False when a MAC or cipher context cannot be made.
bool ssl_derive_keys(std::string_view premaster, std::string_view client_random,
                     std::string_view server_random, ssl_keys& out);
// Finished verify data over the MD5 and SHA-1 digests of the handshake messages.
bytes ssl_finished(std::string_view master, bool client, std::string_view md5,
                   std::string_view sha1);

// ClientHello body: version, random, no session id, the one suite, null compression.
bytes ssl_client_hello_body(std::string_view client_random);

// ServerHello: exact version, any session id, our suite, null compression, nothing after.
// Returns 0 and the server random, or illegal_parameter.
uint8_t ssl_parse_server_hello(std::string_view body, bytes& server_random);

// ServerKeyExchange of the anonymous suite: p, g, Ys with 16-bit lengths, no signature. The group
// is checked here, before any arithmetic: p odd, of ssl_min_prime_bits to ssl_max_prime_bytes;
// g and Ys inside (1, p - 1). Returns 0, or illegal_parameter.
struct ssl_dh_offer {
    dh_params group;
    bignum ys;
};
uint8_t ssl_parse_server_key_exchange(std::string_view body, ssl_dh_offer& out);

// ClientKeyExchange body: 16-bit length and the client's public value.
bytes ssl_client_key_exchange_body(std::string_view yc);

} // namespace tv
