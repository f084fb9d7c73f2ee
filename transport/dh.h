// Diffie-Hellman over an explicit group {g, p}: public values and the two forms of shared secret.
#pragma once

#include "transport/rsa.h"

namespace tv {

struct dh_params {
    bignum g;
    bignum p;
};

// RFC 3526 group 14: the 2048-bit MODP prime, g = 2. Made once, shared read-only.
const dh_params& dh_group14();

// A peer's public value is usable only when 1 < y < p - 1: 0, 1 and p - 1 would give a secret
// that an attacker knows without the private value.
bool dh_peer_value_ok(const dh_params& group, const bignum& y);

// g^x mod p. False when the library refuses the group (p must be odd).
bool dh_public(const dh_params& group, const bignum& x, bignum& out);

// Z = peer^x mod p as a plain number (minimal bytes): the TLS pre-master secret form.
// False for a peer value outside (1, p - 1) or a group the library refuses.
bool dh_agree(const dh_params& group, const bignum& x, const bignum& peer, bignum& z);

// The security association's form: Z's minimal bytes at the start of a zero-filled buffer of
// (bytes of p) bytes, read back as a number. A Z shorter than p is thereby shifted left by the
// missing bytes, and to_bytes() of the result is always (bytes of p) bytes. Same failures.
bool dh_shared(const dh_params& group, const bignum& x, const bignum& peer, bignum& out);

} // namespace tv
