// The secure channel's pieces on arbitrary bytes: the ServerHello and ServerKeyExchange parsers
// (a group they accept is within the bounds, so no huge exponentiation can follow), and record
// protection, which must open what it sealed and refuse what it did not.
#include "transport/ssl_handshake.h"

#include <openssl/bn.h>

namespace {

const std::string_view mac_key = "0123456789abcdefghij";
const std::string_view aes_key = "0123456789abcdef0123456789abcdef";
const std::string_view iv = "fedcba9876543210";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t sel = data[0];
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (sel % 3) {
    case 0: {
        tv::bytes random;
        if (tv::ssl_parse_server_hello(body, random) == 0 && random.size() != 32)
            __builtin_trap();
        break;
    }
    case 1: {
        tv::ssl_dh_offer offer;
        if (tv::ssl_parse_server_key_exchange(body, offer) == 0) {
            const uint32_t bits = offer.group.p.bits();
            if (bits < tv::ssl_min_prime_bits ||
                offer.group.p.num_bytes() > tv::ssl_max_prime_bytes ||
                !tv::dh_peer_value_ok(offer.group, offer.ys) ||
                !tv::dh_peer_value_ok(offer.group, offer.group.g))
                __builtin_trap();
        }
        break;
    }
    default: {
        // As a received fragment: only a sealed one opens, so random bytes must be refused
        // (a 1 in 2^160 MAC collision aside), leaving the plaintext within the fragment.
        auto rx = tv::ssl_cipher_state::make(mac_key, aes_key, iv);
        tv::bytes frag(body);
        const uint8_t type = uint8_t(20 + sel % 4);
        if (rx->open(type, frag) == 0)
            __builtin_trap();
        // As plaintext: sealed and opened again it comes back whole, in one record or in a chain
        // of two (the IV and sequence number carry over).
        if (body.size() > tv::ssl_max_plaintext)
            break;
        auto tx = tv::ssl_cipher_state::make(mac_key, aes_key, iv);
        auto rx2 = tv::ssl_cipher_state::make(mac_key, aes_key, iv);
        for (int round = 0; round < 2; ++round) {
            tv::bytes rec;
            tv::ssl_begin_record(rec, type);
            rec.append(body);
            tv::ssl_end_record(rec, 0);
            tx->seal(rec);
            const size_t len = size_t(uint8_t(rec[3])) << 8 | uint8_t(rec[4]);
            if (len != rec.size() - 5 || len % 16 != 0 || len < body.size() + 21)
                __builtin_trap();
            tv::bytes f = rec.substr(5);
            if (rx2->open(type, f) != 0 || f != body)
                __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
