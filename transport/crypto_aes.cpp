// AES through the library's EVP ciphers: single blocks in ECB, whole chains in the library's CBC.
#include "transport/crypto.h"

#include "transport/crypto_internal.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace tv {

void cipher_ctx::cbc_encrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
    const size_t bs = desc().block_size();
    uint8_t x[32];
    const uint8_t* prev = iv;
    for (size_t i = 0; i < n; i += bs) {
        xor_bytes(x, in + i, prev, bs);
        encrypt_block(x, out + i);
        prev = out + i;
    }
}

void cipher_ctx::cbc_decrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
    // From the last block back to the first, so that in == out works.
    const size_t bs = desc().block_size();
    uint8_t x[32];
    for (size_t i = n; i != 0;) {
        i -= bs;
        decrypt_block(in + i, x);
        xor_bytes(out + i, x, i == 0 ? iv : in + i - bs, bs);
    }
}

namespace {

// Four keyed library contexts: ECB for single blocks and CBC for chains, each way. Only the IV is
// set per CBC call, so the key schedule is made once per key.
class aes_ctx final : public cipher_ctx {
public:
    aes_ctx(const cipher_desc& d, uint32_t bits, const uint8_t* key) : cipher_ctx(d) {
        m_rounds = bits == 128 ? 10 : bits == 192 ? 12 : 14;
        char ecb[16], cbc[16];
        std::snprintf(ecb, sizeof ecb, "AES-%u-ECB", bits);
        std::snprintf(cbc, sizeof cbc, "AES-%u-CBC", bits);
        static const uint8_t zero_iv[16] = {};
        init(m_ecb_enc, ecb, key, nullptr, 1);
        init(m_ecb_dec, ecb, key, nullptr, 0);
        init(m_cbc_enc, cbc, key, zero_iv, 1);
        init(m_cbc_dec, cbc, key, zero_iv, 0);
    }
    ~aes_ctx() override {
        EVP_CIPHER_CTX_free(m_ecb_enc);
        EVP_CIPHER_CTX_free(m_ecb_dec);
        EVP_CIPHER_CTX_free(m_cbc_enc);
        EVP_CIPHER_CTX_free(m_cbc_dec);
    }

    void encrypt_block(const uint8_t* in, uint8_t* out) override { run(m_ecb_enc, in, out, 16); }
    void decrypt_block(const uint8_t* in, uint8_t* out) override { run(m_ecb_dec, in, out, 16); }
    uint32_t rounds() const override { return m_rounds; }

    // The library's CBC contexts keep running from the last block of the previous call; setting
    // a new IV through them costs more than a short packet's blocks. So the IV is folded into the
    // first block instead: E(P1 ^ iv) is E((P1 ^ iv ^ chain) ^ chain), and D(C1) ^ iv is the
    // library's D(C1) ^ chain with chain ^ iv added. Lengths are whole blocks.
    void cbc_encrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override {
        if (n == 0)
            return;
        uint8_t first[16];
        for (int i = 0; i < 16; ++i)
            first[i] = uint8_t(in[i] ^ iv[i] ^ m_enc_chain[i]);
        run(m_cbc_enc, first, out, 16);
        run(m_cbc_enc, in + 16, out + 16, n - 16);
        std::memcpy(m_enc_chain, out + n - 16, 16);
    }
    void cbc_decrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) override {
        if (n == 0)
            return;
        uint8_t last[16], fix[16];
        std::memcpy(last, in + n - 16, 16); // before an in-place call overwrites it
        for (int i = 0; i < 16; ++i)
            fix[i] = uint8_t(iv[i] ^ m_dec_chain[i]);
        run(m_cbc_dec, in, out, n);
        for (int i = 0; i < 16; ++i)
            out[i] ^= fix[i];
        std::memcpy(m_dec_chain, last, 16);
    }

private:
    static void init(EVP_CIPHER_CTX*& ctx, const char* name, const uint8_t* key, const uint8_t* iv,
                     int enc) {
        ctx = EVP_CIPHER_CTX_new();
        if (!ctx)
            throw std::bad_alloc();
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
        if (!c)
            crypto_fatal(name);
        bool ok =
            EVP_CipherInit_ex2(ctx, c, key, iv, enc, nullptr) && EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CIPHER_free(c); // the context holds its own reference
        if (!ok)
            crypto_fatal("EVP_CipherInit_ex2");
    }
    // Both modes run without padding, so the output is exactly n bytes.
    static void run(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t n) {
        while (n != 0) {
            int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
            int outl = 0;
            if (!EVP_CipherUpdate(ctx, out, &outl, in, chunk) || outl != chunk)
                crypto_fatal("EVP_CipherUpdate");
            in += chunk;
            out += chunk;
            n -= static_cast<size_t>(chunk);
        }
    }

    EVP_CIPHER_CTX* m_ecb_enc = nullptr;
    EVP_CIPHER_CTX* m_ecb_dec = nullptr;
    EVP_CIPHER_CTX* m_cbc_enc = nullptr;
    EVP_CIPHER_CTX* m_cbc_dec = nullptr;
    uint8_t m_enc_chain[16] = {}; // the block each CBC context continues from (set up with zeros)
    uint8_t m_dec_chain[16] = {};
    uint32_t m_rounds;
};

class aes_cipher final : public cipher_desc {
public:
    constexpr aes_cipher() : cipher_desc(16) {}
    uint32_t check_key_bits(uint32_t bits) const override {
        if (bits == 0)
            return 256;
        return bits == 128 || bits == 192 || bits == 256 ? bits : 0;
    }
    bool check_mode(uint32_t mode) const override { return mode == 0 || mode == 1; }
    std::unique_ptr<cipher_ctx> new_context(uint32_t bits, uint32_t /*mode*/,
                                            const uint8_t* key) const override {
        bits = check_key_bits(bits);
        if (bits == 0)
            return nullptr;
        return std::make_unique<aes_ctx>(*this, bits, key);
    }
};

aes_cipher aes_instance;

} // namespace

const cipher_desc* const aes_desc = &aes_instance;

void cbc::encrypt(const uint8_t* src, uint8_t* dst, size_t n) {
    if (n == 0)
        return;
    m_cipher->cbc_encrypt(m_iv, src, dst, n);
    m_iv = dst + n - m_cipher->desc().block_size();
}

void cbc::decrypt(const uint8_t* src, uint8_t* dst, size_t n) {
    if (n == 0)
        return;
    m_cipher->cbc_decrypt(m_iv, src, dst, n);
}

std::unique_ptr<cbc> cbc_new(std::unique_ptr<cipher_ctx> cipher) {
    return std::make_unique<cbc>(std::move(cipher));
}

} // namespace tv
