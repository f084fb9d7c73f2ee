// The test mediation server's crypto: digests and AES from the toolkit, RSA and DH over OpenSSL.
#include "tests/mediator/srv_crypto.h"

#include "transport/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <vector>

namespace tv::med {

namespace {

constexpr size_t dh_bytes = 256;       // the 2048-bit group: shared secrets are this long
constexpr size_t mac_bytes = 12;
constexpr size_t block = 16;

struct bn_free { void operator()(BIGNUM* b) const { BN_clear_free(b); } };
struct ctx_free { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
struct pkey_free { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct pctx_free { void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); } };
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pctx_free>;

bn_ptr bn_from(std::string_view b) {
    return bn_ptr(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()),
                            nullptr));
}

bytes bn_bytes(const BIGNUM* n) {
    bytes out(static_cast<size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

const BIGNUM* group_p() {
    static BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    return p;
}

// Big numbers of a key record: count + magnitude, in the current count form.
void put_num(bytes& b, const bytes& magnitude) { put_blob(b, magnitude); }

const char* const rsa_fields[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_D,
                                  OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,
                                  OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                  OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

pkey_ptr rsa_from(const std::vector<bytes>& f, const bytes& e, bool with_private) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<bn_ptr> keep;
    auto push = [&](const char* name, const bytes& v) {
        keep.push_back(bn_from(v));
        OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get());
    };
    push(OSSL_PKEY_PARAM_RSA_N, f[0]);
    push(OSSL_PKEY_PARAM_RSA_E, e);
    if (with_private)
        for (size_t i = 1; i < f.size(); ++i)
            push(rsa_fields[i], f[i]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    pctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    return pkey_ptr(key);
}

bytes public_exponent(const bytes& d, const bytes& p, const bytes& q) {
    std::unique_ptr<BN_CTX, ctx_free> ctx(BN_CTX_new());
    bn_ptr bd = bn_from(d), p1 = bn_from(p), q1 = bn_from(q), phi(BN_new()), g(BN_new()), l(BN_new()),
           e(BN_new()), rem(BN_new());
    if (BN_is_zero(p1.get()) || BN_is_zero(q1.get()))
        return {};
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    BN_gcd(g.get(), p1.get(), q1.get(), ctx.get());
    BN_div(l.get(), rem.get(), phi.get(), g.get(), ctx.get());
    if (!BN_mod_inverse(e.get(), bd.get(), l.get(), ctx.get()))
        return {};
    return bn_bytes(e.get());
}

// fields: n, d, p, q, dmp1, dmq1, iqmp; e apart.
class ossl_server_key final : public server_key {
public:
    ossl_server_key(pkey_ptr k, std::vector<bytes> f, bytes e)
        : m_key(std::move(k)), m_f(std::move(f)), m_e(std::move(e)) {}

    bytes private_record() const override {
        bytes b;
        put_u8(b, 1);
        for (const auto& v : m_f)
            put_num(b, v);
        return b;
    }
    bytes public_record() const override {
        bytes b;
        put_u8(b, 0);
        put_num(b, m_f[0]);
        put_num(b, m_e);
        return b;
    }
    bytes key_file_record() const override {
        count_form_scope two_byte(false);
        return public_record();
    }
    bytes sign(std::string_view digest) const override {
        pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
        size_t len = 0;
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
            return {};
        auto* d = reinterpret_cast<const unsigned char*>(digest.data());
        if (EVP_PKEY_sign(ctx.get(), nullptr, &len, d, digest.size()) != 1)
            return {};
        bytes sig(len, '\0');
        if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, d, digest.size()) != 1)
            return {};
        sig.resize(len);
        return sig;
    }

private:
    pkey_ptr m_key;
    std::vector<bytes> m_f;
    bytes m_e;
};

} // namespace

bytes sha0(std::string_view data) { return sha0_desc->digest(data); }

bytes hmac_sha0(std::string_view key, std::string_view data, size_t out_len) {
    auto mac = hmac_new(*sha0_desc, key, static_cast<uint32_t>(out_len));
    bytes out(out_len, '\0');
    mac->mac(data.data(), data.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

bytes link_keymat(std::string_view k, std::string_view ni, std::string_view nr) {
    bytes km;
    for (uint8_t c = 1; km.size() < 52; ++c) {
        bytes in = km;
        in.append(ni);
        in.append(nr);
        in.push_back(static_cast<char>(c));
        km += hmac_sha0(k, in);
    }
    return km;
}

bytes login_digest(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    bytes m;
    put_u8(m, 15);
    put_blob(m, a);
    put_blob(m, b);
    put_blob(m, c);
    put_blob(m, d);
    return sha0(m);
}

std::unique_ptr<server_key> server_key::generate(int bits) {
    pkey_ptr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!k)
        return nullptr;
    std::vector<bytes> f;
    for (const char* name : rsa_fields) {
        BIGNUM* v = nullptr;
        if (EVP_PKEY_get_bn_param(k.get(), name, &v) != 1)
            return nullptr;
        f.push_back(bn_bytes(v));
        BN_clear_free(v);
    }
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return nullptr;
    bytes eb = bn_bytes(e);
    BN_free(e);
    return std::make_unique<ossl_server_key>(std::move(k), std::move(f), std::move(eb));
}

std::unique_ptr<server_key> server_key::from_private_record(std::string_view rec) {
    try {
        msg_reader r(rec);
        if (get_u8(r) != 1)
            return nullptr;
        std::vector<bytes> f;
        for (int i = 0; i < 7; ++i)
            f.push_back(get_blob(r));
        if (!r.at_end())
            return nullptr;
        // The record carries no public exponent: e is the inverse of d modulo lcm(p-1, q-1).
        bytes e = public_exponent(f[1], f[2], f[3]);
        if (e.empty())
            return nullptr;
        auto k = rsa_from(f, e, true);
        if (!k)
            return nullptr;
        return std::make_unique<ossl_server_key>(std::move(k), std::move(f), std::move(e));
    } catch (const parser::err&) {
        return nullptr;
    }
}

bool rsa_verify_digest(std::string_view n, std::string_view e, std::string_view sig,
                       std::string_view digest) {
    if (n.empty() || sig.size() != n.size())
        return false;
    auto k = rsa_from({bytes(n)}, bytes(e), false);
    if (!k)
        return false;
    pctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    bytes out(n.size(), '\0');
    size_t len = out.size();
    if (EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(sig.data()), sig.size()) != 1)
        return false;
    out.resize(len);
    return out == digest;
}

namespace {

class native_link final : public link_crypto {
public:
    native_link(bool initiator, bytes x, bytes nonce)
        : m_initiator(initiator), m_x(bn_from(x)), m_nonce(std::move(nonce)) {
        bn_ptr g(BN_new());
        BN_set_word(g.get(), 2);
        std::unique_ptr<BN_CTX, ctx_free> ctx(BN_CTX_new());
        bn_ptr pub(BN_new());
        BN_mod_exp(pub.get(), g.get(), m_x.get(), group_p(), ctx.get());
        m_public = bn_bytes(pub.get());
    }

    const bytes& own_nonce() const override { return m_nonce; }
    bytes own_public() const override { return m_public; }
    bool keyed() const override { return m_keyed; }
    bytes shared_secret() const override { return m_k; }

    bool key(std::string_view peer_nonce, std::string_view peer_public) override {
        bn_ptr peer = bn_from(peer_public);
        bn_ptr limit(BN_dup(group_p()));
        BN_sub_word(limit.get(), 1);  // p - 1: values must lie in [2, p-2]
        if (!peer || BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), limit.get()) >= 0)
            return false;
        std::unique_ptr<BN_CTX, ctx_free> ctx(BN_CTX_new());
        bn_ptr z(BN_new());
        BN_mod_exp(z.get(), peer.get(), m_x.get(), group_p(), ctx.get());
        // Both ends key with Z's minimal bytes followed by zeros up to the modulus length.
        m_k = bn_bytes(z.get());
        m_k.resize(dh_bytes, '\0');
        const bytes pn(peer_nonce);
        bytes km = m_initiator ? link_keymat(m_k, m_nonce, pn) : link_keymat(m_k, pn, m_nonce);
        return set_keymat(km);
    }

    bool set_keymat(std::string_view km) override {
        if (km.size() < 52)
            return false;
        auto* k = reinterpret_cast<const uint8_t*>(km.data());
        m_cbc = cbc_new(aes_desc->new_context(256, 1, k));
        m_mac = hmac_new(*sha0_desc, km.substr(32, 20), mac_bytes);
        m_keyed = bool(m_cbc) && bool(m_mac);
        return m_keyed;
    }

    void protect(bytes& frame) override {
        if (!m_keyed) {
            store_be32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
            return;
        }
        seal(frame, false, 0);
    }

    void protect_datagram(bytes& d, uint32_t spi) override { seal(d, true, spi); }

    bool unprotect(bytes& f) override {
        if (!m_keyed)
            return true;
        size_t n = f.size();
        if (n < 52 || (n - 20) % block != 0)
            return false;
        uint8_t mac[mac_bytes];
        m_mac->mac(f.data(), n - mac_bytes, mac);
        if (bytes(reinterpret_cast<char*>(mac), mac_bytes) != f.substr(n - mac_bytes))
            return false;
        auto* p = reinterpret_cast<uint8_t*>(f.data());
        size_t clen = n - 8 - block - mac_bytes;
        m_cbc->set_iv(p + n - mac_bytes - block);
        m_cbc->decrypt(p + 8, p + 8, clen);
        uint8_t pad = p[8 + clen - 1];
        if (pad < 1 || pad > block)
            return false;
        for (size_t i = 2; i <= pad; ++i)
            if (p[8 + clen - i] != 0)
                return false;
        f.resize(8 + clen - pad);
        return true;
    }

private:
    void seal(bytes& f, bool spi_form, uint32_t spi) {
        size_t m = f.size() - 8;
        size_t pad = block - m % block;
        f.append(pad - 1, '\0');
        f.push_back(static_cast<char>(pad));
        uint8_t iv[block];
        random_bytes(iv, block);
        size_t clen = m + pad;
        f.append(reinterpret_cast<char*>(iv), block);
        auto* p = reinterpret_cast<uint8_t*>(f.data());
        m_cbc->set_iv(p + 8 + clen);
        m_cbc->encrypt(p + 8, p + 8, clen);
        store_be32(p, spi_form ? spi : static_cast<uint32_t>(f.size() + mac_bytes - 4));
        store_be32(p + 4, m_tx_seq++);
        uint8_t mac[mac_bytes];
        m_mac->mac(f.data(), f.size(), mac);
        f.append(reinterpret_cast<char*>(mac), mac_bytes);
    }

    bool m_initiator;
    bn_ptr m_x;
    bytes m_nonce;
    bytes m_public;
    bytes m_k;
    bool m_keyed = false;
    uint32_t m_tx_seq = 1;
    std::unique_ptr<cbc> m_cbc;
    std::unique_ptr<hmac_desc> m_mac;
};

} // namespace

std::unique_ptr<link_crypto> link_crypto::make(bool initiator) {
    bytes x, nonce;
    random_fill(x, dh_bytes);
    uint8_t r;
    random_bytes(&r, 1);
    random_fill(nonce, initiator ? 64 + (r & 31) : 64);
    return make(initiator, x, nonce);
}

std::unique_ptr<link_crypto> link_crypto::make(bool initiator, std::string_view x, std::string_view nonce) {
    return std::make_unique<native_link>(initiator, bytes(x), bytes(nonce));
}

} // namespace tv::med
