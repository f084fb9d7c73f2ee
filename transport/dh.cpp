// Diffie-Hellman by constant-time modular exponentiation over the library's big numbers.
#include "transport/dh.h"

#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <new>

namespace tv {

namespace {

// Checks a peer's public value and raises a base to a private exponent modulo p, with each
// exponentiation going through mod_exp. dh_shared builds on dh_agree, which tests the peer value
// before any exponentiation uses it. Refusals come back as false, while failure to set up a
// context or a constant throws std::bad_alloc.
struct bn_ctx_free {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Montgomery arithmetic needs an odd modulus, so an even p, zero included, is refused first, as is
// 1. Working in r leaves out untouched when the exponentiation fails.
bool mod_exp(const bignum& base, const bignum& x, const bignum& p, bignum& out) {
    if (!BN_is_odd(p.get()) || BN_is_one(p.get()))
        return false;
    std::unique_ptr<BN_CTX, bn_ctx_free> ctx(BN_CTX_secure_new());
    if (!ctx)
        throw std::bad_alloc();
    bignum r;
    if (!BN_mod_exp_mont_consttime(r.get(), base.get(), x.get(), p.get(), ctx.get(), nullptr))
        return false;
    out = r;
    return true;
}

dh_params make_group14() {
    dh_params g;
    if (!BN_set_word(g.g.get(), 2) || !BN_get_rfc3526_prime_2048(g.p.get()))
        throw std::bad_alloc();
    return g;
}

} // namespace

const dh_params& dh_group14() {
    static const dh_params group = make_group14();
    return group;
}

bool dh_peer_value_ok(const dh_params& group, const bignum& y) {
    bignum p_minus_1 = group.p;
    if (!BN_sub_word(p_minus_1.get(), 1))
        throw std::bad_alloc();
    return BN_is_negative(y.get()) == 0 && BN_cmp(y.get(), BN_value_one()) > 0 &&
           BN_cmp(y.get(), p_minus_1.get()) < 0;
}

bool dh_public(const dh_params& group, const bignum& x, bignum& out) {
    return mod_exp(group.g, x, group.p, out);
}

bool dh_agree(const dh_params& group, const bignum& x, const bignum& peer, bignum& z) {
    return dh_peer_value_ok(group, peer) && mod_exp(peer, x, group.p, z);
}

bool dh_shared(const dh_params& group, const bignum& x, const bignum& peer, bignum& out) {
    bignum z;
    if (!dh_agree(group, x, peer, z))
        return false;
    bytes zb = z.to_bytes();
    bytes padded(group.p.num_bytes(), '\0');
    // Z is below p, so its bytes fit. With a two-byte p, Z = 0x7F becomes 7F 00.
    std::memcpy(padded.data(), zb.data(), zb.size());
    return out.from_bytes(padded);
}

} // namespace tv
