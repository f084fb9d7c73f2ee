// Portable SHA-0 with fully unrolled rounds, the running state, and the choice of block function.
#include "transport/crypto_sha0.h"

#include "foundation/bytes.h"

#include <cstring>

namespace tv {

namespace {

// n must lie in 1..31, because a shift by 32 is undefined; the rounds use 5 and 30.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t k1 = 0x5a827999, k2 = 0x6ed9eba1, k3 = 0x8f1bbcdc, k4 = 0xca62c1d6;

// Takes each bit from c where b has a 1 and from d where it has a 0: with b = 1, d ^ (c ^ d)
// leaves c.
inline uint32_t f_ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t f_par(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t f_maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

} // namespace

// The message schedule lives in a ring of 16 words. Unlike SHA-1, a new word is the plain XOR of
// the four older words: there is no rotation by one.
#define TV_SHA0_W(t) (w[(t)&15] = w[((t)-3) & 15] ^ w[((t)-8) & 15] ^ w[((t)-14) & 15] ^ w[(t)&15])
// One round in place: e receives the new first word and b is rotated, and the next round renames
// the variables instead of moving five values.
#define TV_SHA0_R(a, b, c, d, e, f, k, x)                                                          \
    do {                                                                                           \
        e += rol(a, 5) + f(b, c, d) + k + (x);                                                     \
        b = rol(b, 30);                                                                            \
    } while (0)
// Five rounds rotate the roles of the five variables back to where they started.
#define TV_SHA0_R5(t, f, k, X)                                                                     \
    TV_SHA0_R(a, b, c, d, e, f, k, X(t));                                                          \
    TV_SHA0_R(e, a, b, c, d, f, k, X((t) + 1));                                                    \
    TV_SHA0_R(d, e, a, b, c, f, k, X((t) + 2));                                                    \
    TV_SHA0_R(c, d, e, a, b, f, k, X((t) + 3));                                                    \
    TV_SHA0_R(b, c, d, e, a, f, k, X((t) + 4))
#define TV_SHA0_IN(t) (w[t])

void sha0_blocks_portable(uint32_t h[5], const uint8_t* data, size_t nblocks) {
    uint32_t w[16];
    for (; nblocks != 0; --nblocks, data += 64) {
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(data + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        TV_SHA0_R5(0, f_ch, k1, TV_SHA0_IN);
        TV_SHA0_R5(5, f_ch, k1, TV_SHA0_IN);
        TV_SHA0_R5(10, f_ch, k1, TV_SHA0_IN);
        // Round 15 is the last to read a message word directly and round 16 the first to need the
        // schedule, so this group of five is written out by hand.
        TV_SHA0_R(a, b, c, d, e, f_ch, k1, w[15]);
        TV_SHA0_R(e, a, b, c, d, f_ch, k1, TV_SHA0_W(16));
        TV_SHA0_R(d, e, a, b, c, f_ch, k1, TV_SHA0_W(17));
        TV_SHA0_R(c, d, e, a, b, f_ch, k1, TV_SHA0_W(18));
        TV_SHA0_R(b, c, d, e, a, f_ch, k1, TV_SHA0_W(19));
        // Each TV_SHA0_W(t) overwrites the word from 16 rounds earlier, so the rounds must run in
        // order and expand each t exactly once.
        TV_SHA0_R5(20, f_par, k2, TV_SHA0_W);
        TV_SHA0_R5(25, f_par, k2, TV_SHA0_W);
        TV_SHA0_R5(30, f_par, k2, TV_SHA0_W);
        TV_SHA0_R5(35, f_par, k2, TV_SHA0_W);
        TV_SHA0_R5(40, f_maj, k3, TV_SHA0_W);
        TV_SHA0_R5(45, f_maj, k3, TV_SHA0_W);
        TV_SHA0_R5(50, f_maj, k3, TV_SHA0_W);
        TV_SHA0_R5(55, f_maj, k3, TV_SHA0_W);
        TV_SHA0_R5(60, f_par, k4, TV_SHA0_W);
        TV_SHA0_R5(65, f_par, k4, TV_SHA0_W);
        TV_SHA0_R5(70, f_par, k4, TV_SHA0_W);
        TV_SHA0_R5(75, f_par, k4, TV_SHA0_W);
        // 80 rounds are a whole number of fives, so a to e are back in their own roles and add
        // straight onto the matching words of h.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

#undef TV_SHA0_W
#undef TV_SHA0_R
#undef TV_SHA0_R5
#undef TV_SHA0_IN

sha0_blocks_fn sha0_blocks() {
    static const sha0_blocks_fn fn =
        sha0_accel_available() ? sha0_blocks_accel : sha0_blocks_portable;
    return fn;
}

// Must run before the first update(). buf needs no clearing, since only its first used bytes are
// ever read.
void sha0_state::init() {
    h[0] = 0x67452301;
    h[1] = 0xefcdab89;
    h[2] = 0x98badcfe;
    h[3] = 0x10325476;
    h[4] = 0xc3d2e1f0;
    length = 0;
    used = 0;
}

// Between calls used stays below 64: a full block is compressed at once and never left in buf.
void sha0_state::update(const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    length += n;
    if (used != 0) {
        // Tops up the pending block first. With used = 60 and n = 10, take is 4; the block is
        // compressed and the other 6 bytes go on below.
        size_t take = 64 - used < n ? 64 - used : n;
        std::memcpy(buf + used, p, take);
        used += static_cast<uint32_t>(take);
        p += take;
        n -= take;
        // Still short of a block, so all input has been consumed.
        if (used < 64)
            return;
        sha0_blocks()(h, buf, 1);
        used = 0;
    }
    if (n >= 64) {
        // Whole blocks are hashed straight from the caller's memory: n = 150 compresses 128 bytes
        // and leaves 22 for buf.
        sha0_blocks()(h, p, n / 64);
        p += n & ~size_t(63);
        n &= 63;
    }
    if (n != 0) {
        std::memcpy(buf, p, n);
        used = static_cast<uint32_t>(n);
    }
}

void sha0_update_pair(sha0_state& a, const uint8_t* da, size_t na, sha0_state& b, const uint8_t* db,
                      size_t nb) {
    static const bool accel = sha0_accel_available();
    // The paired path bypasses buf, so both states must stand on a block boundary; otherwise each
    // message takes the ordinary update().
    if (accel && a.used == 0 && b.used == 0) {
        // The shorter message sets the count: 200 and 130 bytes share 2 blocks, leaving 72 and 2
        // for the separate updates.
        const size_t blocks = (na < nb ? na : nb) / 64;
        if (blocks != 0) {
            sha0_blocks_accel_x2(a.h, da, b.h, db, blocks);
            // The block function touches only h, so the bytes it took are counted here; update()
            // adds just the remainder.
            a.length += blocks * 64;
            b.length += blocks * 64;
            da += blocks * 64;
            db += blocks * 64;
            na -= blocks * 64;
            nb -= blocks * 64;
        }
    }
    a.update(da, na);
    b.update(db, nb);
}

void sha0_state::final(uint8_t out[20]) const {
    // Padding: 0x80, zeros, then the length in bits as 64 big-endian bits; one or two blocks.
    uint8_t tail[128];
    std::memcpy(tail, buf, used);
    tail[used] = 0x80;
    // The 0x80 byte and the length field need 9 bytes: used = 55 still fits one block, 56 needs
    // two.
    size_t total = used + 1 + 8 <= 64 ? 64 : 128;
    std::memset(tail + used + 1, 0, total - used - 1 - 8);
    uint64_t bits = length * 8;
    store_be32(tail + total - 8, static_cast<uint32_t>(bits >> 32));
    store_be32(tail + total - 4, static_cast<uint32_t>(bits));
    // Compresses into a copy of h, so hashing can continue after the digest is taken.
    uint32_t hh[5] = {h[0], h[1], h[2], h[3], h[4]};
    sha0_blocks()(hh, tail, total / 64);
    for (int i = 0; i < 5; ++i)
        store_be32(out + 4 * i, hh[i]);
}

} // namespace tv
