// Speed of the data path's crypto: SHA-0 and HMAC-SHA0 beside the library's SHA-1 and HMAC-SHA1 on
// the same input, sa protect/unprotect of whole packets, and batches of them sealed and opened by
// the crypto workers beside the calling thread. And what one peer key exchange costs each end: the
// keys from the peer's public value (one exponentiation in group 14), a signature and a check
// with the identity's 1024-bit key.
#include "engine/crypto_pool.h"
#include "transport/crypto.h"
#include "transport/crypto_sha0.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tv {
namespace {

// Every benchmark reads the same bytes: a prefix of one random buffer made once.
bytes input(size_t n) {
    static const bytes pool = [] {
        bytes b;
        random_fill(b, 1 << 16);
        return b;
    }();
    return pool.substr(0, n);
}

void sha0_portable(benchmark::State& st) {
    bytes in = input(static_cast<size_t>(st.range(0)) * 64);
    uint32_t h[5] = {};
    for (auto _ : st) {
        sha0_blocks_portable(h, reinterpret_cast<const uint8_t*>(in.data()), in.size() / 64);
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(sha0_portable)->Arg(22);

void sha0_accel(benchmark::State& st) {
    if (!sha0_accel_available()) {
        st.SkipWithError("no SHA instructions");
        return;
    }
    bytes in = input(static_cast<size_t>(st.range(0)) * 64);
    uint32_t h[5] = {};
    for (auto _ : st) {
        sha0_blocks_accel(h, reinterpret_cast<const uint8_t*>(in.data()), in.size() / 64);
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(sha0_accel)->Arg(22);

// The library's SHA-1 over the same bytes, for comparison with the SHA-0 block functions.
void sha1_openssl(benchmark::State& st) {
    bytes in = input(static_cast<size_t>(st.range(0)) * 64);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[20];
    for (auto _ : st) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(sha1_openssl)->Arg(22);

void hmac_sha0(benchmark::State& st) {
    bytes in = input(static_cast<size_t>(st.range(0)));
    auto mac = hmac_new(*sha0_desc, input(20), 12); // the same key as the HMAC-SHA1 run
    uint8_t out[20];
    for (auto _ : st) {
        mac->mac(in.data(), in.size(), out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}
BENCHMARK(hmac_sha0)->Arg(64)->Arg(1400);

// The library's HMAC-SHA1, keyed once; each MAC re-initialises from the keyed state (no new key).
void hmac_sha1_openssl(benchmark::State& st) {
    bytes in = input(static_cast<size_t>(st.range(0)));
    bytes key = input(20);
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_END};
    if (!EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                      params)) {
        st.SkipWithError("EVP_MAC_init");
        return;
    }
    unsigned char out[20];
    size_t outl;
    for (auto _ : st) {
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(in.data()), in.size());
        EVP_MAC_final(ctx, out, &outl, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(m);
}
BENCHMARK(hmac_sha1_openssl)->Arg(64)->Arg(1400);

// Two keyed ends of a tunnel; the packet buffer is reused, as the data path reuses its buffers.
struct tunnel {
    dh_group group;
    std::unique_ptr<sa> tx = group.new_sa(true), rx = group.new_sa(false);
    tunnel() {
        bytes keymat = input(52);
        tx->set_keys(keymat);
        rx->set_keys(keymat);
    }
};

void sa_protect(benchmark::State& st) {
    tunnel t;
    const size_t n = static_cast<size_t>(st.range(0));
    bytes payload = input(n), packet;
    packet.reserve(n + 64);
    for (auto _ : st) {
        packet.assign(8, '\0');
        packet += payload;
        t.tx->protect(packet);
        benchmark::DoNotOptimize(packet.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(sa_protect)->Arg(64)->Arg(1400);

void sa_unprotect(benchmark::State& st) {
    tunnel t;
    const size_t n = static_cast<size_t>(st.range(0));
    // A batch of distinct packets made beforehand; each is copied into the working buffer (as a
    // datagram lands in the receive buffer) and checked. When the batch runs out the receiver is
    // rekeyed with the same keys, which opens a new replay window for the same numbers.
    bytes keymat = input(52);
    t.tx->set_keys(keymat);
    t.rx->set_keys(keymat);
    bytes payload = input(n);
    std::vector<bytes> batch(1024);
    for (auto& p : batch) {
        p.assign(8, '\0');
        p += payload;
        t.tx->protect(p);
    }
    bytes packet;
    packet.reserve(n + 64);
    size_t i = 0;
    for (auto _ : st) {
        packet.assign(batch[i]);
        if (!t.rx->unprotect(packet)) {
            st.SkipWithError("unprotect refused a packet");
            break;
        }
        benchmark::DoNotOptimize(packet.data());
        if (++i == batch.size()) {
            i = 0;
            t.rx->set_keys(keymat);
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(sa_unprotect)->Arg(64)->Arg(1400);

// A batch of 32 packets of n bytes (one full send batch) sealed as the send path seals it: numbers,
// fill and IVs in order on this thread, then encryption and MAC in the lanes of a pool of
// st.range(1) workers.
struct batch_ctx {
    sa* s;
    std::vector<bytes>* pkts;
    size_t total;
};

void sa_seal_batch(benchmark::State& st) {
    tunnel t;
    const size_t n = static_cast<size_t>(st.range(0));
    crypto_pool pool(static_cast<unsigned>(st.range(1)));
    t.tx->ensure_lanes(pool.lanes());
    bytes payload = input(n);
    std::vector<bytes> pkts(32, bytes(t.tx->protected_size(n), '\0'));
    batch_ctx c{t.tx.get(), &pkts, t.tx->protected_size(n)};
    for (auto _ : st) {
        for (bytes& p : pkts) {
            std::memcpy(p.data() + 8, payload.data(), n);
            t.tx->protect_begin(reinterpret_cast<uint8_t*>(p.data()), n);
        }
        // As the datagram path does: runs of four sealed together, each run an item.
        pool.run(
            8,
            [](void* ctx, unsigned i, unsigned lane) {
                auto* b = static_cast<batch_ctx*>(ctx);
                uint8_t* p[4];
                const size_t total[4] = {b->total, b->total, b->total, b->total};
                for (unsigned k = 0; k < 4; ++k)
                    p[k] = reinterpret_cast<uint8_t*>((*b->pkts)[4 * i + k].data());
                b->s->protect_end_many(p, total, 4, lane);
            },
            &c, 32);
        benchmark::DoNotOptimize(pkts[31].data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 32 * n));
}
BENCHMARK(sa_seal_batch)->ArgsProduct({{1400}, {0, 1, 2, 3}})->UseRealTime();

// The receive side: 32 datagrams opened in the lanes (two to an item, as the path opens them),
// then the replay window in order.
void sa_open_batch(benchmark::State& st) {
    tunnel t;
    const size_t n = static_cast<size_t>(st.range(0));
    crypto_pool pool(static_cast<unsigned>(st.range(1)));
    bytes keymat = input(52);
    t.rx->ensure_lanes(pool.lanes());
    bytes payload = input(n);
    std::vector<bytes> made(1024);
    for (auto& p : made) {
        p.assign(8, '\0');
        p += payload;
        t.tx->protect(p);
    }
    std::vector<bytes> pkts(32);
    for (auto& p : pkts)
        p.reserve(n + 64);
    struct open_ctx {
        sa* s;
        std::vector<bytes>* pkts;
        uint32_t seq[32];
        size_t end[32];
    } c{t.rx.get(), &pkts, {}, {}};
    size_t next = 0;
    for (auto _ : st) {
        for (bytes& p : pkts)
            p.assign(made[next++]);
        // As the receive path does: two datagrams of one peer to an item.
        pool.run(
            16,
            [](void* ctx, unsigned i, unsigned lane) {
                auto* o = static_cast<open_ctx*>(ctx);
                bytes* p = &(*o->pkts)[2 * i];
                uint8_t* const d[2] = {reinterpret_cast<uint8_t*>(p[0].data()),
                                       reinterpret_cast<uint8_t*>(p[1].data())};
                const size_t len[2] = {p[0].size(), p[1].size()};
                o->s->open_pair(d, len, lane, o->seq + 2 * i, o->end + 2 * i);
            },
            &c, 32);
        for (unsigned i = 0; i < 32; ++i)
            if (c.end[i] == 0 || !t.rx->accept(c.seq[i])) {
                st.SkipWithError("a packet was refused");
                return;
            }
        if (next == made.size()) {
            // The same numbers again, in a new window (1024 is a whole number of batches).
            next = 0;
            t.rx->set_keys(keymat);
            t.rx->ensure_lanes(pool.lanes());
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * 32 * n));
}
BENCHMARK(sa_open_batch)->ArgsProduct({{1400}, {0, 1, 2, 3}})->UseRealTime();

void kx_keymat(benchmark::State& st) {
    const dh_group me, peer;
    sa_exchange v{input(64), input(64), peer.public_value(), me.public_value()};
    bytes keymat;
    for (auto _ : st) {
        if (!sa::keymat_from(me.params(), me.private_value(), false, v, keymat)) {
            st.SkipWithError("keymat_from");
            return;
        }
        benchmark::DoNotOptimize(keymat);
    }
}
BENCHMARK(kx_keymat);

struct identity {
    rsa_public_key pub;
    rsa_private_key priv;
    identity() {
        if (!rsa_generate(1024, 65537, pub, priv))
            throw std::runtime_error("rsa_generate");
    }
};
const identity& test_identity() {
    static const identity id;
    return id;
}

void kx_rsa_sign(benchmark::State& st) {
    const bytes digest = input(20);
    bytes sig;
    for (auto _ : st) {
        if (!rsa_sign(test_identity().priv, digest, sig)) {
            st.SkipWithError("rsa_sign");
            return;
        }
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(kx_rsa_sign);

// The same signature through the signer the engine uses (the CRT values of a generated pair).
void kx_rsa_sign_crt(benchmark::State& st) {
    const bytes digest = input(20);
    rsa_signer signer;
    bytes sig;
    for (auto _ : st) {
        if (!signer.sign(test_identity().pub, test_identity().priv, digest, sig)) {
            st.SkipWithError("rsa_signer");
            return;
        }
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(kx_rsa_sign_crt);

void kx_rsa_verify(benchmark::State& st) {
    const bytes digest = input(20);
    bytes sig;
    if (!rsa_sign(test_identity().priv, digest, sig)) {
        st.SkipWithError("rsa_sign");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(rsa_verify(test_identity().pub, sig, digest));
}
BENCHMARK(kx_rsa_verify);

} // namespace
} // namespace tv
