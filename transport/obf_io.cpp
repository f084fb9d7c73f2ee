// Keystream obfuscation layer.
#include "transport/obf_io.h"

#include "transport/crypto.h"

namespace tv {
namespace {

// Sends a four-byte header followed by data XORed with a generated keystream, and reverses this on
// reads. The first write draws a seed and sends it through obf_mix; the first four bytes read give
// the peer's seed through obf_unmix. Each direction keeps its own state and count of leftover
// bytes between calls, so data must pass in stream order. A first header below plain_below makes
// the layer pass both directions through unchanged.
constexpr uint32_t mix_offset = 0x2A12561C;
constexpr uint32_t seed_mark = 0x10000000; // set in every header's seed so it is never 0
constexpr uint32_t seed_mask = 0x0FFFFFFF;
constexpr uint32_t plain_below = 0x10000; // a header below this is a plain length prefix
constexpr int seed_draws = 16;

// The cast drops what the shift pushes past bit 7: 0x81 rotated by 3 gives 0x40C, cut to 0x0C.
inline uint8_t rol8(uint8_t v, int n) { return uint8_t(v << n | v >> (8 - n)); }

bool crypto_random(void* out, size_t n) {
    random_bytes(out, n);
    return true;
}

// XORs data with the keystream of (state, left), carrying both across calls.
void apply_keystream(char* p, size_t n, uint32_t& state, uint8_t& left) {
    for (size_t i = 0; i < n; ++i) {
        if (left == 0) {
            // Each state supplies four bytes, highest first. After five bytes, three of the second
            // state are left, and the next call goes on with its second-highest byte.
            state = obf_next(state);
            left = 4;
        }
        --left;
        p[i] = char(uint8_t(p[i]) ^ uint8_t(state >> (8 * left)));
    }
}

} // namespace

uint32_t obf_mix(uint32_t x) {
    const uint32_t y = x + mix_offset;
    const uint8_t b0 = uint8_t(y), b1 = uint8_t(y >> 8), b2 = uint8_t(y >> 16),
                  b3 = uint8_t(y >> 24);
    // Each output byte uses only input bytes and output bytes already made, which is what lets
    // obf_unmix undo the steps. The order of these four lines is therefore part of the format.
    const uint8_t d3 = uint8_t(b3 - b2 - b1 - b0) ^ rol8(b1, 3) ^ rol8(b0, 6);
    const uint8_t d2 = uint8_t(b2 - b1 - b0 - d3) ^ rol8(b0, 7) ^ rol8(d3, 3);
    const uint8_t d1 = uint8_t(b1 - b0 - d3 - d2) ^ rol8(d2, 7) ^ rol8(d3, 4);
    const uint8_t d0 = uint8_t(b0 - d3 - d2 - d1) ^ rol8(d2, 5) ^ rol8(d1, 3);
    return uint32_t(d3) << 24 | uint32_t(d2) << 16 | uint32_t(d1) << 8 | d0;
}

uint32_t obf_unmix(uint32_t h) {
    const uint8_t h0 = uint8_t(h), h1 = uint8_t(h >> 8), h2 = uint8_t(h >> 16),
                  h3 = uint8_t(h >> 24);
    // Solves the mixing steps backwards: c0 needs header bytes alone, c1 needs c0, and so on up to
    // c3.
    const uint8_t c0 = uint8_t((h0 ^ rol8(h1, 3) ^ rol8(h2, 5)) + h3 + h2 + h1);
    const uint8_t c1 = uint8_t((h1 ^ rol8(h2, 7) ^ rol8(h3, 4)) + c0 + h3 + h2);
    const uint8_t c2 = uint8_t((h2 ^ rol8(c0, 7) ^ rol8(h3, 3)) + c1 + c0 + h3);
    const uint8_t c3 = uint8_t((h3 ^ rol8(c1, 3) ^ rol8(c0, 6)) + c2 + c1 + c0);
    return (uint32_t(c3) << 24 | uint32_t(c2) << 16 | uint32_t(c1) << 8 | c0) - mix_offset;
}

// The product needs 64 bits. The modulus is prime, so a seed from 1 to seed_mask never leads to 0,
// and write can take a zero state to mean that no header was made yet.
uint32_t obf_next(uint32_t s) { return uint32_t(uint64_t(16807) * s % 2147483647u); }

obf_io::obf_io(io* lower, obf_random_fn random)
    : io_layer(lower), m_random(random ? random : crypto_random) {}

obf_io* obf_io_new(io* lower, obf_random_fn random) { return new obf_io(lower, random); }

size_t obf_io::write(std::string_view data) {
    busy_scope busy(*this);
    if (failed() || !upper())
        return 0;
    if (m_plain)
        return lower()->write(data);
    bytes out;
    size_t header = 0;
    if (m_out_state == 0) {
        // A seed whose header reads as a plain length prefix would make the receiver take this
        // stream for plain, so such seeds are drawn again like a zero seed.
        uint32_t seed = 0;
        for (int i = 0; i < seed_draws; ++i) {
            uint8_t r[4];
            if (!m_random(r, sizeof r))
                continue;
            seed = load_be32(r) & seed_mask;
            if (seed != 0 && obf_mix(seed | seed_mark) >= plain_below)
                break;
            seed = 0;
        }
        if (seed == 0) {
            fail("obf.oseed", 0);
            return 0;
        }
        m_out_state = seed;
        header = 4;
        out.resize(4);
        store_be32(out.data(), obf_mix(seed | seed_mark));
    }
    out.append(data);
    apply_keystream(out.data() + header, data.size(), m_out_state, m_out_left);
    const size_t k = lower()->write(out);
    // A lower io that took part of the header took none of the data.
    return k >= header ? k - header : 0;
}

void obf_io::on_read(bytes& data) {
    busy_scope busy(*this);
    if (failed() || !upper())
        return;
    if (m_plain) {
        upper()->on_read(data);
        return;
    }
    size_t skip = 0;
    if (m_in_header.size() < 4) {
        // The header may arrive split over several reads; nothing goes up until its four bytes are
        // together.
        const size_t need = 4 - m_in_header.size();
        if (data.size() < need) {
            m_in_header.append(data);
            return;
        }
        m_in_header.append(data, 0, need);
        const uint32_t h = load_be32(m_in_header.data());
        if (h < plain_below) {
            m_plain = true;
            // In a plain stream these four bytes are data, so they are put back in front of the
            // rest.
            bytes all = m_in_header;
            all.append(data, need);
            upper()->on_read(all);
            return;
        }
        skip = need;
        m_in_state = obf_unmix(h) & seed_mask;
    }
    if (skip)
        data.erase(0, skip);
    apply_keystream(data.data(), data.size(), m_in_state, m_in_left);
    upper()->on_read(data);
}

} // namespace tv
