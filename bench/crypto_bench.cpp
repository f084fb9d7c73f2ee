// Speed of the data path's crypto: SHA-0 and HMAC-SHA0 beside the library's SHA-1 and HMAC-SHA1 on
// the same input, and sa protect/unprotect of whole packets.
#include "transport/crypto.h"
#include "transport/crypto_sha0.h"
#include "transport/sa.h"

#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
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

} // namespace
} // namespace tv
