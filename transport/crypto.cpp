// Hash descriptors (MD5 and SHA-1 from the library, SHA-0 our own), HMAC, random bytes and helpers.
#include "transport/crypto.h"

#include "foundation/log.h"
#include "transport/crypto_internal.h"
#include "transport/crypto_sha0.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tv {

// Provides digests, HMACs, random bytes and small byte helpers. A descriptor creates contexts,
// which take data through update and give the digest through final. An HMAC descriptor hashes its
// two padded key blocks once, when built, and every MAC starts from copies of those states.
// Failing library calls abort the process or throw on allocation, so callers get no error to test.
void crypto_fatal(const char* what) {
    log_printf("crypto: %s failed\n", what);
    std::abort();
}

void hash_desc::digest(const void* data, size_t n, uint8_t* out) const {
    auto ctx = new_context();
    ctx->update(data, n);
    ctx->final(out);
}

bytes hash_desc::digest(std::string_view data) const {
    bytes out(output_size(), '\0');
    digest(data.data(), data.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

namespace {

// ---- SHA-0 ----

class sha0_ctx final : public hash_ctx {
public:
    explicit sha0_ctx(const hash_desc& d) : hash_ctx(d) { m_state.init(); }
    void update(const void* data, size_t n) override { m_state.update(data, n); }
    void final(uint8_t* out) override { m_state.final(out); }
    // The cast is unchecked: `other` must be a context of this same hash.
    void copy_from(const hash_ctx& other) override {
        m_state = static_cast<const sha0_ctx&>(other).m_state;
    }

private:
    sha0_state m_state;
};

class sha0_hash final : public hash_desc {
public:
    constexpr sha0_hash() : hash_desc(64, 20) {}
    std::unique_ptr<hash_ctx> new_context() const override {
        return std::make_unique<sha0_ctx>(*this);
    }
};

// ---- MD5 and SHA-1 through EVP ----

class evp_ctx final : public hash_ctx {
public:
    evp_ctx(const hash_desc& d, const EVP_MD* md) : hash_ctx(d), m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx)
            throw std::bad_alloc();
        if (!EVP_DigestInit_ex2(m_ctx, md, nullptr))
            crypto_fatal("EVP_DigestInit_ex2");
    }
    ~evp_ctx() override { EVP_MD_CTX_free(m_ctx); }
    void update(const void* data, size_t n) override {
        if (!EVP_DigestUpdate(m_ctx, data, n))
            crypto_fatal("EVP_DigestUpdate");
    }
    void final(uint8_t* out) override {
        // Finalise a copy so that the running hash can go on.
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        if (!copy)
            throw std::bad_alloc();
        bool ok = EVP_MD_CTX_copy_ex(copy, m_ctx) && EVP_DigestFinal_ex(copy, out, nullptr);
        // Freed before the result is tested, so both outcomes release the copy.
        EVP_MD_CTX_free(copy);
        if (!ok)
            crypto_fatal("EVP_DigestFinal_ex");
    }
    void copy_from(const hash_ctx& other) override {
        if (!EVP_MD_CTX_copy_ex(m_ctx, static_cast<const evp_ctx&>(other).m_ctx))
            crypto_fatal("EVP_MD_CTX_copy_ex");
    }

private:
    EVP_MD_CTX* m_ctx;
};

class evp_hash final : public hash_desc {
public:
    constexpr evp_hash(const char* name, uint32_t block, uint32_t out)
        : hash_desc(block, out), m_name(name) {}
    std::unique_ptr<hash_ctx> new_context() const override {
        return std::make_unique<evp_ctx>(*this, md());
    }

private:
    // Fetched once and kept for the life of the process: freeing it from a static destructor
    // could run after the library has cleaned up.
    const EVP_MD* md() const {
        // The first context asked for triggers the fetch; call_once lets several threads ask at
        // the same time.
        std::call_once(m_once, [this] {
            m_md = EVP_MD_fetch(nullptr, m_name, nullptr);
            if (!m_md)
                crypto_fatal(m_name);
        });
        return m_md;
    }
    const char* m_name;
    mutable std::once_flag m_once;
    mutable EVP_MD* m_md = nullptr;
};

sha0_hash sha0_instance;
evp_hash md5_instance("MD5", 64, 16);
evp_hash sha1_instance("SHA1", 64, 20);

} // namespace

const hash_desc* const md5_desc = &md5_instance;
const hash_desc* const sha0_desc = &sha0_instance;
const hash_desc* const sha1_desc = &sha1_instance;

// ---- HMAC ----

class hmac_ctx final : public hash_ctx {
public:
    // Starts from the state that has already absorbed the inner key block, so update takes message
    // bytes only.
    explicit hmac_ctx(const hmac_desc& d)
        : hash_ctx(d), m_hmac(d), m_inner(d.m_hash.new_context()) {
        m_inner->copy_from(*d.m_inner0);
    }
    void update(const void* data, size_t n) override { m_inner->update(data, n); }
    void final(uint8_t* out) override {
        // The full digest goes to a local buffer first, because `out` need only hold the possibly
        // shortened output: 12 bytes, say, of SHA-1's 20.
        uint8_t inner[64], full[64];
        const hash_desc& h = m_hmac.m_hash;
        m_inner->final(inner);
        auto outer = h.new_context();
        outer->copy_from(*m_hmac.m_outer0);
        outer->update(inner, h.output_size());
        outer->final(full);
        std::memcpy(out, full, m_hmac.output_size());
    }
    // Only the inner state is copied, not the descriptor. Both contexts must belong to the same
    // key, or final would join one key's inner hash to another's outer one.
    void copy_from(const hash_ctx& other) override {
        m_inner->copy_from(*static_cast<const hmac_ctx&>(other).m_inner);
    }

private:
    // A reference, so the descriptor must outlive its contexts.
    const hmac_desc& m_hmac;
    std::unique_ptr<hash_ctx> m_inner;
};

hmac_desc::hmac_desc(const hash_desc& hash, std::string_view key, uint32_t output_size)
    : hash_desc(hash.block_size(), std::min(output_size, hash.output_size())), m_hash(hash) {
    // Digests and blocks of every hash here fit the fixed buffers of the contexts.
    if (hash.output_size() > 64 || hash.block_size() > 128)
        crypto_fatal("hmac_new (hash too large)");
    uint8_t block[128] = {};
    // A key longer than a block is replaced by its digest; a shorter one keeps the zeros behind it
    // as padding.
    if (key.size() > hash.block_size())
        hash.digest(key.data(), key.size(), block);
    else
        std::memcpy(block, key.data(), key.size());
    uint32_t bs = hash.block_size();
    for (uint32_t i = 0; i < bs; ++i)
        block[i] ^= 0x36;
    m_inner0 = hash.new_context();
    m_inner0->update(block, bs);
    for (uint32_t i = 0; i < bs; ++i)
        block[i] ^= 0x36 ^ 0x5c;
    m_outer0 = hash.new_context();
    m_outer0->update(block, bs);
    // Working contexts that mac overwrites on each call, which spares it an allocation per
    // message.
    m_inner = hash.new_context();
    m_outer = hash.new_context();
    // Compares addresses, so only the one shared SHA-0 descriptor gets the plain states that
    // mac_pair needs.
    if (&hash == sha0_desc) {
        m_sha0 = true;
        m_sha0_outer0.init();
        m_sha0_outer0.update(block, bs);
        // The block holds the outer pad by now; this turns it back into the inner one.
        for (uint32_t i = 0; i < bs; ++i)
            block[i] ^= 0x5c ^ 0x36;
        m_sha0_inner0.init();
        m_sha0_inner0.update(block, bs);
    }
    // Wipes the padded key with a call the compiler does not optimise away.
    OPENSSL_cleanse(block, sizeof block);
}

std::unique_ptr<hash_ctx> hmac_desc::new_context() const {
    return std::make_unique<hmac_ctx>(*this);
}

// Uses the descriptor's own working contexts, so two threads must not call it on one descriptor at
// once; contexts from new_context have their own inner state.
void hmac_desc::mac(const void* data, size_t n, uint8_t* out) {
    uint8_t digest[64];
    m_inner->copy_from(*m_inner0);
    m_inner->update(data, n);
    m_inner->final(digest);
    m_outer->copy_from(*m_outer0);
    m_outer->update(digest, m_hash.output_size());
    m_outer->final(digest);
    std::memcpy(out, digest, output_size());
}

void hmac_desc::mac_pair(const void* a, size_t na, uint8_t* out_a, const void* b, size_t nb,
                         uint8_t* out_b) {
    // Other hashes run one after the other. The first result is written before `b` is read, so
    // out_a must not overlap `b`.
    if (!m_sha0) {
        mac(a, na, out_a);
        mac(b, nb, out_b);
        return;
    }
    // Copies by value, so the saved key states stay intact for the next pair.
    sha0_state ia = m_sha0_inner0, ib = m_sha0_inner0;
    sha0_update_pair(ia, static_cast<const uint8_t*>(a), na, ib, static_cast<const uint8_t*>(b),
                     nb);
    uint8_t da[20], db[20];
    ia.final(da);
    ib.final(db);
    sha0_state oa = m_sha0_outer0, ob = m_sha0_outer0;
    sha0_update_pair(oa, da, sizeof da, ob, db, sizeof db);
    oa.final(da);
    ob.final(db);
    std::memcpy(out_a, da, output_size());
    std::memcpy(out_b, db, output_size());
}

std::unique_ptr<hmac_desc> hmac_new(const hash_desc& hash, std::string_view key,
                                    uint32_t output_size) {
    return std::make_unique<hmac_desc>(hash, key, output_size);
}

// ---- random bytes and byte helpers ----

void random_bytes(void* buf, size_t n) {
    auto p = static_cast<unsigned char*>(buf);
    while (n != 0) {
        // RAND_bytes takes an int length, so larger requests go in pieces of 1 GiB.
        int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        if (RAND_bytes(p, chunk) != 1)
            crypto_fatal("RAND_bytes");
        p += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

void random_fill(bytes& b, size_t n) {
    b.resize(n);
    random_bytes(b.data(), n);
}

// Each byte depends only on its own index, so `out` may be the same buffer as `a` or `b`.
uint8_t* xor_bytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
    while (n != 0) {
        --n;
        out[n] = a[n] ^ b[n];
    }
    return out;
}

bool mac_equal(std::string_view a, std::string_view b) {
    // The sizes must match first, or the comparison would read past the shorter one. Its time does
    // not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Counts as a big-endian number, carrying towards the front: 00 FF becomes 01 00, and all FF wraps
// to zero.
void seq_increment(uint8_t* counter, size_t n) {
    while (n != 0) {
        --n;
        if (++counter[n] != 0)
            return;
    }
}

} // namespace tv
