// Diffie-Hellman over group 14: the prime, agreement, the right-padded secret and peer value
// checks.
#include "transport/dh.h"

#include "transport/crypto.h"

#include "tests/transport/crypto_test_util.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

namespace tv {
namespace {

using test::from_hex;
using test::to_hex;

// Checks the Diffie-Hellman code against openssl's own copy of the group, then by agreement
// between two ends, and then at the edges of the accepted range. The helpers build numbers from
// hex or as an offset from the prime. The plain secret of dh_agree and the padded one of dh_shared
// are compared on the same inputs.
bignum num_hex(std::string_view hex) {
    bignum b;
    EXPECT_TRUE(b.from_bytes(from_hex(hex)));
    return b;
}

// Works on a copy of the prime. The word functions take unsigned amounts, so a negative offset is
// negated and subtracted.
bignum p_plus(long delta) {
    bignum v = dh_group14().p;
    if (delta >= 0)
        BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
    else
        BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
    return v;
}

TEST(dh, group14_is_the_prime_openssl_knows) {
    // The named group's explicit parameters, as openssl writes them (PKCS #3: p, then g).
    test::temp_dir dir;
    test::run("openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_2048 -out " +
              dir.file("g.pem"));
    std::string asn1 = test::run("openssl asn1parse -in " + dir.file("g.pem"));
    size_t at = asn1.find("INTEGER");
    ASSERT_NE(at, std::string::npos);
    // The first INTEGER in the listing is p, and its hex runs from the colon to the end of the
    // line.
    at = asn1.find(':', at) + 1;
    std::string p_hex = asn1.substr(at, asn1.find('\n', at) - at);
    for (auto& c : p_hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(to_hex(dh_group14().p.to_bytes()), p_hex);
    EXPECT_EQ(to_hex(dh_group14().g.to_bytes()), "02");
    EXPECT_EQ(dh_group14().p.bits(), 2048u);
}

TEST(dh, both_ends_agree_on_a_full_length_secret) {
    const dh_params& g = dh_group14();
    bignum xa, xb, ya, yb;
    random_bignum(xa, 256);
    random_bignum(xb, 256);
    ASSERT_TRUE(dh_public(g, xa, ya));
    ASSERT_TRUE(dh_public(g, xb, yb));
    bignum ka, kb;
    ASSERT_TRUE(dh_shared(g, xa, yb, ka));
    ASSERT_TRUE(dh_shared(g, xb, ya, kb));
    EXPECT_EQ(ka, kb);
    EXPECT_EQ(ka.to_bytes().size(), 256u);
}

TEST(dh, short_secret_is_padded_on_the_right) {
    // With x = 1 the secret is the peer value itself, so its length is ours to choose.
    bignum one = num_hex("01");
    // Secrets of 255 and 250 bytes need 1 and 6 zero bytes behind them, and 256 needs none.
    for (size_t n : {255u, 250u, 256u}) {
        bytes raw(n, '\x5a');
        // A full-length value has to stay below the prime, whose top byte is ff.
        raw[0] = n == 256 ? '\x12' : '\x7f';
        bignum peer = num_hex(to_hex(raw));
        bignum z, k;
        ASSERT_TRUE(dh_agree(dh_group14(), one, peer, z));
        EXPECT_EQ(z.to_bytes(), raw) << "the plain form keeps the minimal bytes";
        ASSERT_TRUE(dh_shared(dh_group14(), one, peer, k));
        EXPECT_EQ(to_hex(k.to_bytes()), to_hex(raw + bytes(256 - n, '\0'))) << n;
    }
}

TEST(dh, peer_values_outside_two_to_p_minus_two_are_refused) {
    const dh_params& g = dh_group14();
    bignum x, out;
    random_bignum(x, 256);
    struct row {
        const char* what;
        bignum y;
        bool ok;
    };
    // The accepted range is 2 to p - 2 with both ends included. With 1 or p - 1 the secret could
    // only be 1 or p - 1.
    const row rows[] = {
        {"0", bignum(), false},      {"1", num_hex("01"), false},  {"2", num_hex("02"), true},
        {"p - 2", p_plus(-2), true}, {"p - 1", p_plus(-1), false}, {"p", p_plus(0), false},
        {"p + 1", p_plus(1), false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(dh_peer_value_ok(g, r.y), r.ok) << r.what;
        EXPECT_EQ(dh_shared(g, x, r.y, out), r.ok) << r.what;
        EXPECT_EQ(dh_agree(g, x, r.y, out), r.ok) << r.what;
    }
}

// The modulus is 256. The peer value 3 lies well within its range, so the refusal has to come from
// the modulus.
TEST(dh, even_modulus_is_refused_not_fatal) {
    dh_params bad;
    bad.g = num_hex("02");
    bad.p = num_hex("0100");
    bignum x = num_hex("05"), out;
    EXPECT_FALSE(dh_public(bad, x, out));
    EXPECT_FALSE(dh_agree(bad, x, num_hex("03"), out));
}

} // namespace
} // namespace tv
