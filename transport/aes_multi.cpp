// AES-256-CBC over interleaved chains with the x86 AES instructions.
#include "transport/aes_multi.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>

namespace tv {

namespace {

#define TV_AES_TARGET __attribute__((target("aes,sse2")))
#define TV_AES_INLINE __attribute__((target("aes,sse2"), always_inline)) inline

// The two halves of a 256-bit key's step (the even round key from the odd one's S-box word, the
// odd round key from the even one's).
// k ^ k << 32 ^ k << 64 ^ k << 96: each word the XOR of itself and the words below it.
TV_AES_INLINE __m128i spread(__m128i k) {
    __m128i t = _mm_slli_si128(k, 4);
    k = _mm_xor_si128(k, t);
    t = _mm_slli_si128(t, 4);
    k = _mm_xor_si128(k, t);
    t = _mm_slli_si128(t, 4);
    return _mm_xor_si128(k, t);
}

template <int Rcon> TV_AES_INLINE void step(__m128i& even, __m128i& odd, __m128i* rk, int i) {
    even =
        _mm_xor_si128(spread(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, Rcon), 0xff));
    rk[i] = even;
    if (i + 1 < 15) {
        odd =
            _mm_xor_si128(spread(odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
        rk[i + 1] = odd;
    }
}

// N chains for `blocks` blocks each; p and prev advance.
template <int N>
TV_AES_TARGET void run_chains(const __m128i* rk, uint8_t** p, __m128i* prev, size_t blocks) {
    __m128i s[N];
    // Fully unrolled, so that the states stay in registers.
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        s[i] = prev[i];
    for (size_t b = 0; b < blocks; ++b) {
        const size_t off = b * 16;
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            s[i] = _mm_xor_si128(
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[i] + off)), s[i]),
                rk[0]);
#pragma GCC unroll 13
        for (int r = 1; r < 14; ++r) {
            const __m128i k = rk[r];
#pragma GCC unroll 8
            for (int i = 0; i < N; ++i)
                s[i] = _mm_aesenc_si128(s[i], k);
        }
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            s[i] = _mm_aesenclast_si128(s[i], rk[14]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p[i] + off), s[i]);
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
        prev[i] = s[i];
        p[i] += blocks * 16;
    }
}

using run_fn = void (*)(const __m128i*, uint8_t**, __m128i*, size_t);
constexpr run_fn runners[aes_multi_max + 1] = {nullptr,        &run_chains<1>, &run_chains<2>,
                                               &run_chains<3>, &run_chains<4>, &run_chains<5>,
                                               &run_chains<6>, &run_chains<7>, &run_chains<8>};

} // namespace

bool aes_multi_available() {
    static const bool yes = [] {
        unsigned a, b, c, d;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_AES) && (d & bit_SSE2);
    }();
    return yes;
}

TV_AES_TARGET void aes256_expand(const uint8_t key[32], aes256_schedule& out) {
    __m128i rk[15];
    __m128i even = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    rk[0] = even;
    rk[1] = odd;
    step<0x01>(even, odd, rk, 2);
    step<0x02>(even, odd, rk, 4);
    step<0x04>(even, odd, rk, 6);
    step<0x08>(even, odd, rk, 8);
    step<0x10>(even, odd, rk, 10);
    step<0x20>(even, odd, rk, 12);
    step<0x40>(even, odd, rk, 14);
    for (int i = 0; i < 15; ++i)
        _mm_store_si128(reinterpret_cast<__m128i*>(out.rk[i]), rk[i]);
    OPENSSL_cleanse(rk, sizeof rk); // the round keys stay only in `out`
}

TV_AES_TARGET void aes256_cbc_encrypt_multi(const aes256_schedule& key, const cbc_chain* chains,
                                            unsigned n) {
    if (n > aes_multi_max)
        n = aes_multi_max;
    // Shortest first: after each phase the chains that ended are the front ones, and the rest run
    // on together for the next shortest's remaining blocks.
    unsigned order[aes_multi_max];
    for (unsigned i = 0; i < n; ++i) {
        unsigned j = i;
        while (j > 0 && chains[order[j - 1]].blocks > chains[i].blocks) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    uint8_t* p[aes_multi_max];
    __m128i prev[aes_multi_max];
    for (unsigned i = 0; i < n; ++i) {
        p[i] = chains[order[i]].data;
        prev[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chains[order[i]].iv));
    }
    const auto* rk = reinterpret_cast<const __m128i*>(key.rk);
    size_t done = 0;
    for (unsigned first = 0; first < n; ++first) {
        const size_t blocks = chains[order[first]].blocks - done;
        if (blocks == 0)
            continue;
        runners[n - first](rk, p + first, prev + first, blocks);
        done += blocks;
    }
}

} // namespace tv

#else

namespace tv {

bool aes_multi_available() { return false; }
void aes256_expand(const uint8_t*, aes256_schedule& out) { std::memset(&out, 0, sizeof out); }
void aes256_cbc_encrypt_multi(const aes256_schedule&, const cbc_chain*, unsigned) {}

} // namespace tv

#endif
