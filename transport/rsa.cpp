// Big numbers over the library's BIGNUM, RSA records, generation, signatures and fingerprints.
#include "transport/rsa.h"

#include "transport/crypto.h"
#include "transport/crypto_internal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace tv {

// ---- bignum ----

bignum::bignum() : m_bn(BN_new()) {
    if (!m_bn)
        throw std::bad_alloc();
}

bignum::bignum(const bignum& other) : m_bn(BN_dup(other.m_bn)) {
    if (!m_bn)
        throw std::bad_alloc();
}

bignum& bignum::operator=(const bignum& other) {
    // BN_copy writes into the existing BIGNUM, so a pointer taken earlier with get() stays valid
    // across an assignment.
    if (this != &other && !BN_copy(m_bn, other.m_bn))
        throw std::bad_alloc();
    return *this;
}

// The digits are wiped before the memory goes back, because the number may be a private exponent,
// a prime or a shared secret.
bignum::~bignum() { BN_clear_free(m_bn); }

uint32_t bignum::bits() const { return static_cast<uint32_t>(BN_num_bits(m_bn)); }

bool bignum::from_bytes(const void* data, size_t n) {
    // BN_bin2bn takes its length as an int, so a larger size would turn into a wrong or negative
    // length in the cast.
    if (n > INT_MAX)
        return false;
    BIGNUM* tmp = BN_bin2bn(static_cast<const unsigned char*>(data), static_cast<int>(n), nullptr);
    if (!tmp)
        return false;
    // The import swaps in a new BIGNUM instead of filling the old one. Pointers taken earlier with
    // get() dangle after a successful call, unlike after an assignment.
    BN_free(m_bn);
    m_bn = tmp;
    return true;
}

void bignum::to_bytes(bytes& out) const {
    // BN_bn2bin checks no bound and writes num_bytes() bytes, so the buffer must have its size
    // first. For 65537, bits() is 17 and (17 + 7) / 8 gives 3 bytes: 01 00 01.
    out.resize(num_bytes());
    BN_bn2bin(m_bn, reinterpret_cast<unsigned char*>(out.data()));
}

bytes bignum::to_bytes() const {
    bytes b;
    to_bytes(b);
    return b;
}

bool operator==(const bignum& a, const bignum& b) { return BN_cmp(a.m_bn, b.m_bn) == 0; }

// Nothing forces the leading bits on, so the number can come out shorter than n bytes.
void random_bignum(bignum& out, size_t n) {
    bytes b;
    random_fill(b, n);
    if (!out.from_bytes(b))
        throw std::bad_alloc();
}

// ---- records ----

bytes& put_bignum(bytes& b, const bignum& v) {
    // The count is written in whatever form is in force, which callers such as key_fingerprint
    // select with a count_form_scope. Zero becomes a count of 0 with no bytes after it, and
    // get_bignum reads that back as zero.
    bytes raw = v.to_bytes();
    put_count(b, static_cast<uint32_t>(raw.size()));
    b += raw;
    return b;
}

msg_reader& get_bignum(msg_reader& r, bignum& v) {
    uint32_t n;
    get_count(r, n);
    std::string_view raw = r.take(n);
    if (!v.from_bytes(raw))
        throw parser::err{};
    return r;
}

bytes& put_rsa_public(bytes& b, const rsa_public_key& k) {
    put_u8(b, 0);
    put_bignum(b, k.n);
    return put_bignum(b, k.e);
}

bytes& put_rsa_private(bytes& b, const rsa_private_key& k) {
    put_u8(b, 1);
    // This order is the record format: get_rsa_private reads n and d first and the five CRT values
    // after them. The public exponent is not in the record, which is why rsa_signer::sign also
    // takes the public key.
    for (const bignum* v : {&k.n, &k.d, &k.p, &k.q, &k.dmp1, &k.dmq1, &k.iqmp})
        put_bignum(b, *v);
    return b;
}

msg_reader& get_rsa_public(msg_reader& r, rsa_public_key& k) {
    if (get_u8(r) != 0)
        throw parser::err{};
    // The numbers go straight into k as they are read. If reading e throws, k already has the new
    // n beside its old e, so k must not be used after an exception.
    get_bignum(r, k.n);
    return get_bignum(r, k.e);
}

msg_reader& get_rsa_private(msg_reader& r, rsa_private_key& k) {
    if (get_u8(r) != 1)
        throw parser::err{};
    get_bignum(r, k.n);
    get_bignum(r, k.d);
    bignum* crt[] = {&k.p, &k.q, &k.dmp1, &k.dmq1, &k.iqmp};
    if (r.at_end()) {
        // Old records hold n and d only. Keeping CRT values of an earlier key would pair them
        // with the wrong modulus: clear them.
        for (bignum* v : crt)
            *v = bignum();
        return r;
    }
    // Once any byte follows d, all five values must be there: a record that stops partway through
    // them throws. Bytes after iqmp stay in the reader for the caller.
    for (bignum* v : crt)
        get_bignum(r, *v);
    return r;
}

// ---- generation ----

namespace {

struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct pkey_free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct bn_ctx_free {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// The numbers of a key pair by the library's names: n and e from the public record, the rest from
// the private one.
template <class Pub, class Priv,
          class Num = std::conditional_t<std::is_const_v<Pub>, const bignum, bignum>>
std::array<std::pair<const char*, Num*>, 8> key_pair_parts(Pub& pub, Priv& priv) {
    // The entries point into the caller's records, so those must outlive the array. The order is
    // fixed, which lets rsa_signer::sign compare two key pairs index by index. The private
    // record's own n is not listed; users of the array have to set or compare it themselves.
    return {{{OSSL_PKEY_PARAM_RSA_N, &pub.n},
             {OSSL_PKEY_PARAM_RSA_E, &pub.e},
             {OSSL_PKEY_PARAM_RSA_D, &priv.d},
             {OSSL_PKEY_PARAM_RSA_FACTOR1, &priv.p},
             {OSSL_PKEY_PARAM_RSA_FACTOR2, &priv.q},
             {OSSL_PKEY_PARAM_RSA_EXPONENT1, &priv.dmp1},
             {OSSL_PKEY_PARAM_RSA_EXPONENT2, &priv.dmq1},
             {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &priv.iqmp}}};
}

// The library calls this during generation. Returning 1 lets it go on, while 0 would abort the
// generation.
int keygen_cb(EVP_PKEY_CTX* ctx) {
    auto* p = static_cast<rsa_progress*>(EVP_PKEY_CTX_get_app_data(ctx));
    if (p)
        p->on_progress(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1));
    return 1;
}

bool get_param(const EVP_PKEY* key, const char* name, bignum& out) {
    // Starting from null makes the library allocate the number, which this function then owns. It
    // is copied out and wiped, since it may be a private part.
    BIGNUM* v = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &v))
        return false;
    bool ok = BN_copy(out.get(), v) != nullptr;
    BN_clear_free(v);
    return ok;
}

} // namespace

bool rsa_generate(uint32_t bits, uint32_t public_exponent, rsa_public_key& pub,
                  rsa_private_key& priv, rsa_progress* progress) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0)
        return false;
    // The set1 call below takes its own copy of e, so the context does not depend on this local.
    bignum e;
    if (!BN_set_word(e.get(), public_exponent) ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
        return false;
    if (progress) {
        EVP_PKEY_CTX_set_app_data(ctx.get(), progress);
        EVP_PKEY_CTX_set_cb(ctx.get(), keygen_cb);
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) <= 0)
        return false;
    pkey_ptr key(raw);
    // The parts are collected in local records and copied to pub and priv at the very end, so a
    // false return leaves the caller's keys as they were.
    rsa_public_key p;
    rsa_private_key s;
    for (auto [name, out] : key_pair_parts(p, s))
        if (!get_param(key.get(), name, *out))
            return false;
    // key_pair_parts covers n in the public record only. Without this copy the private record
    // would have a zero modulus, and both signing paths would turn it down.
    s.n = p.n;
    pub = p;
    priv = s;
    return true;
}

// ---- signatures ----

bool rsa_sign(const rsa_private_key& key, std::string_view digest, bytes& sig) {
    // The digest must not be a view into sig, which is emptied before the digest is read.
    sig.clear();
    // For a 1024-bit n, k is 128 and the longest digest is 117 bytes. A 20-byte digest gives 00
    // 01, 105 bytes of FF, 00 and the digest. The modulus must be odd because Montgomery
    // multiplication works for odd moduli only.
    const size_t k = key.n.num_bytes();
    // The type-1 block: 00 01, at least eight FF bytes, 00, the digest.
    if (k < 11 || digest.size() > k - 11 || !BN_is_odd(key.n.get()))
        return false;
    bytes block(k, '\xff');
    block[0] = 0;
    block[1] = 1;
    block[k - digest.size() - 1] = 0;
    std::memcpy(block.data() + k - digest.size(), digest.data(), digest.size());
    // The private exponent alone (records may lack the CRT values), in constant time. The
    // library's own RSA needs e, which a private record does not hold; the bytes are the same.
    std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_secure_new());
    // The block's leading zero byte keeps m below n, whose top byte is nonzero by the way
    // num_bytes counts.
    bignum m, s;
    if (!ctx || !m.from_bytes(block) ||
        !BN_mod_exp_mont_consttime(s.get(), m.get(), key.d.get(), key.n.get(), ctx.get(), nullptr))
        return false;
    sig.resize(k);
    // The padded export keeps leading zero bytes. With bignum::to_bytes a small result would give
    // fewer than k bytes, and rsa_verify refuses a signature of another length.
    if (BN_bn2binpad(s.get(), reinterpret_cast<unsigned char*>(sig.data()), static_cast<int>(k)) !=
        static_cast<int>(k)) {
        sig.clear();
        return false;
    }
    return true;
}

namespace {

// Zero stands for a missing value: get_rsa_private leaves these five at zero for records that end
// after d.
bool has_crt_values(const rsa_private_key& k) {
    return !k.p.is_zero() && !k.q.is_zero() && !k.dmp1.is_zero() && !k.dmq1.is_zero() &&
           !k.iqmp.is_zero();
}

using key_value = std::pair<const char*, const bignum*>;

// The library's RSA key from named numbers (selection: public key or key pair); null when it
// refuses them.
template <class Values>
pkey_ptr rsa_key_from(const Values& values, int selection) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    if (!bld)
        return nullptr;
    for (auto [name, v] : values)
        if (!OSSL_PARAM_BLD_push_BN(bld.get(), name, v->get()))
            return nullptr;
    // The builder refers to the numbers until this call copies them into params, so the bignums
    // behind values must stay alive up to here.
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    pkey_ctx_ptr fctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !fctx || EVP_PKEY_fromdata_init(fctx.get()) <= 0 ||
        EVP_PKEY_fromdata(fctx.get(), &raw, selection, params.get()) <= 0)
        return nullptr;
    return pkey_ptr(raw);
}

pkey_ptr make_key_pair(const rsa_public_key& pub, const rsa_private_key& priv) {
    return rsa_key_from(key_pair_parts(pub, priv), EVP_PKEY_KEYPAIR);
}

} // namespace

// The mutex guards all the other fields. A null key with made set means the library refused this
// pair; that is remembered, so later signatures go to rsa_sign without another try.
struct rsa_signer::cache {
    std::mutex lock;
    rsa_public_key pub;   // what key was made from
    rsa_private_key priv;
    pkey_ptr key;         // null: not made yet, or the library refused the records
    bool made = false;
};

rsa_signer::rsa_signer() : m_cache(std::make_unique<cache>()) {}
rsa_signer::~rsa_signer() = default;

bool rsa_signer::sign(const rsa_public_key& pub, const rsa_private_key& priv,
                      std::string_view digest, bytes& sig) {
    sig.clear();
    const size_t k = priv.n.num_bytes();
    // The size and oddness tests match those in rsa_sign, so input that cannot be signed is
    // refused there, and a usable key without CRT values is still signed from n and d.
    if (!has_crt_values(priv) || pub.e.is_zero() || !(pub.n == priv.n) || k < 11 ||
        digest.size() > k - 11 || !BN_is_odd(priv.n.get()))
        return rsa_sign(priv, digest, sig);
    pkey_ptr key;
    {
        // The lock covers the comparison and a possible rebuild but not the signing, so several
        // threads can sign at the same time.
        std::lock_guard<std::mutex> g(m_cache->lock);
        cache& c = *m_cache;
        const auto held = key_pair_parts(std::as_const(c.pub), std::as_const(c.priv));
        const auto given = key_pair_parts(pub, priv);
        // Before the first signature made is false and the comparison is skipped. The private n
        // needs no check in the loop, since it was found equal to the public n above.
        bool same = c.made;
        for (size_t i = 0; same && i < held.size(); ++i)
            same = *held[i].second == *given[i].second;
        if (!same) {
            c.pub = pub;
            c.priv = priv;
            c.key = make_key_pair(pub, priv);
            c.made = true;
        }
        // This call takes its own reference. Another thread may replace c.key once the lock is
        // released, and the key in use here must survive that.
        if (c.key && EVP_PKEY_up_ref(c.key.get()) == 1)
            key.reset(c.key.get());
    }
    if (!key)
        return rsa_sign(priv, digest, sig);
    // No digest set: the input is signed as it is, in a type-1 block, as rsa_sign does.
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // len goes in as the room in sig and comes back as the bytes written. Any failure below falls
    // back to rsa_sign, which empties sig before it starts.
    size_t len = k;
    sig.resize(k);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) <= 0 ||
        len != k)
        return rsa_sign(priv, digest, sig);
    return true;
}

bool rsa_verify(const rsa_public_key& key, std::string_view sig, std::string_view digest) {
    const size_t k = key.n.num_bytes();
    if (k == 0 || sig.size() != k)
        return false;
    const key_value values[] = {{OSSL_PKEY_PARAM_RSA_N, &key.n}, {OSSL_PKEY_PARAM_RSA_E, &key.e}};
    pkey_ptr pkey = rsa_key_from(values, EVP_PKEY_PUBLIC_KEY);
    if (!pkey)
        return false;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return false;
    // The recovered bytes are what is left of the block once its padding is checked and removed,
    // so k bytes are always room enough.
    bytes out(k, '\0');
    size_t outlen = out.size();
    if (EVP_PKEY_verify_recover(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outlen,
                                reinterpret_cast<const unsigned char*>(sig.data()),
                                sig.size()) <= 0)
        return false;
    // The lengths are compared first, so the memory comparison cannot read past the end of digest.
    return outlen == digest.size() && CRYPTO_memcmp(out.data(), digest.data(), outlen) == 0;
}

bytes key_fingerprint(const rsa_public_key& key) {
    bytes record;
    {
        // put_bignum follows the count form in force, so the form is fixed here to make the
        // fingerprint independent of the caller's. The inner block ends the scope before hashing.
        // For a 1024-bit n and e = 65537 the record is 1 + 2 + 128 + 2 + 3 = 136 bytes.
        count_form_scope two_byte_counts(false);
        put_rsa_public(record, key);
    }
    return sha0_desc->digest(record);
}

} // namespace tv
