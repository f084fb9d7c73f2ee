// SHA-0 with the x86 SHA extensions. The rounds of SHA-0 and SHA-1 are the same, so sha1rnds4 and
// sha1nexte do them; the schedules differ. sha1msg1 (W[t-16] ^ W[t-14]) has no rotation and is
// used; sha1msg2 rotates every new word by one, which SHA-0 must not do, so its work (adding
// W[t-3], where the last lane needs the first lane's new word) is done with plain SSE shifts and
// XORs. From word 32 on, the schedule is the unrotated identity
// W[t] = W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32], whose terms all lie in earlier vectors, which
// keeps the schedule off the rounds' critical path.
#include "transport/crypto_sha0.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

namespace tv {

namespace {

#define TV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define TV_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// Message vectors hold four words with the first in the high lane, as the SHA instructions expect.
struct accel_state {
    __m128i abcd;
    __m128i abcd_prev; // abcd before the previous group of four rounds (sha1nexte takes its A)
    __m128i e0;        // E in the high lane, at the start of the block
    __m128i m[8];      // ring of the last eight message vectors: m[g & 7] = W[4g .. 4g+3]
};

template <int G> TV_SHA_INLINE void group(accel_state& s) {
    __m128i& v = s.m[G & 7];
    if constexpr (G >= 8) {
        // W[t..t+3] = W[t-6..t-3] ^ W[t-16..t-13] ^ W[t-28..t-25] ^ W[t-32..t-29], t = 4G.
        __m128i x = _mm_alignr_epi8(s.m[(G - 2) & 7], s.m[(G - 1) & 7], 8);
        x = _mm_xor_si128(x, s.m[(G - 4) & 7]);
        x = _mm_xor_si128(x, s.m[(G - 7) & 7]);
        v = _mm_xor_si128(x, v); // v held W[t-32..t-29]
    } else if constexpr (G >= 4) {
        // W[t..t+3] = W[t-16..]^W[t-14..] (sha1msg1) ^ W[t-8..] ^ W[t-3..t]; the last lane's
        // W[t] term is the new first lane, added in a second step.
        __m128i x = _mm_sha1msg1_epu32(s.m[(G - 4) & 7], s.m[(G - 3) & 7]);
        x = _mm_xor_si128(x, s.m[(G - 2) & 7]);
        x = _mm_xor_si128(x, _mm_slli_si128(s.m[(G - 1) & 7], 4));
        v = _mm_xor_si128(x, _mm_srli_si128(x, 12));
    }
    __m128i e;
    if constexpr (G == 0)
        e = _mm_add_epi32(s.e0, v);
    else
        e = _mm_sha1nexte_epu32(s.abcd_prev, v);
    s.abcd_prev = s.abcd;
    s.abcd = _mm_sha1rnds4_epu32(s.abcd, e, G / 5);
}

template <size_t... G> TV_SHA_INLINE void all_groups(accel_state& s, std::index_sequence<G...>) {
    (group<static_cast<int>(G)>(s), ...);
}

template <size_t... G>
TV_SHA_INLINE void all_groups2(accel_state& s, accel_state& t, std::index_sequence<G...>) {
    ((group<static_cast<int>(G)>(s), group<static_cast<int>(G)>(t)), ...);
}

TV_SHA_INLINE void load_state(accel_state& s, const uint32_t h[5]) {
    s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
    s.e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
}

TV_SHA_INLINE void store_state(const accel_state& s, uint32_t h[5]) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(s.abcd, 0x1b));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(s.e0, 3));
}

TV_SHA_INLINE void load_block(accel_state& s, const uint8_t* data, __m128i bswap) {
    for (int i = 0; i < 4; ++i)
        s.m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                  bswap);
}

// E after 80 rounds is rol(A of round 76, 30); add the saved E to it.
TV_SHA_INLINE void end_block(accel_state& s, __m128i abcd_save) {
    s.e0 = _mm_sha1nexte_epu32(s.abcd_prev, s.e0);
    s.abcd = _mm_add_epi32(s.abcd, abcd_save);
}

} // namespace

// Two messages at once: each round waits for the one before it, so the SHA unit idles between
// the rounds of one message; the other's fill the gaps.
TV_SHA_TARGET void sha0_blocks_accel_x2(uint32_t ha[5], const uint8_t* da, uint32_t hb[5],
                                        const uint8_t* db, size_t nblocks) {
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    accel_state s, t;
    load_state(s, ha);
    load_state(t, hb);
    for (; nblocks != 0; --nblocks, da += 64, db += 64) {
        const __m128i save_s = s.abcd, save_t = t.abcd;
        load_block(s, da, bswap);
        load_block(t, db, bswap);
        all_groups2(s, t, std::make_index_sequence<20>{});
        end_block(s, save_s);
        end_block(t, save_t);
    }
    store_state(s, ha);
    store_state(t, hb);
}

TV_SHA_TARGET void sha0_blocks_accel(uint32_t h[5], const uint8_t* data, size_t nblocks) {
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    accel_state s;
    load_state(s, h);
    for (; nblocks != 0; --nblocks, data += 64) {
        const __m128i abcd_save = s.abcd;
        load_block(s, data, bswap);
        all_groups(s, std::make_index_sequence<20>{});
        end_block(s, abcd_save);
    }
    store_state(s, h);
}

bool sha0_accel_available() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return ssse3 && sse41 && (b & bit_SHA);
}

} // namespace tv

#else

namespace tv {

void sha0_blocks_accel(uint32_t h[5], const uint8_t* data, size_t nblocks) {
    sha0_blocks_portable(h, data, nblocks);
}

bool sha0_accel_available() { return false; }

void sha0_blocks_accel_x2(uint32_t ha[5], const uint8_t* da, uint32_t hb[5], const uint8_t* db,
                          size_t nblocks) {
    sha0_blocks_portable(ha, da, nblocks);
    sha0_blocks_portable(hb, db, nblocks);
}

} // namespace tv

#endif
