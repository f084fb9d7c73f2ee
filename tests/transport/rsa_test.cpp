// Big numbers, RSA records, generation, signatures (checked with openssl pkeyutl) and fingerprints.
#include "transport/rsa.h"

#include "transport/crypto.h"

#include "tests/transport/crypto_test_util.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

namespace tv {
namespace {

using test::from_hex;
using test::to_hex;

// One generated key pair for the whole suite: generation is the slow part.
class rsa : public ::testing::Test {
protected:
    // Every test in the suite reads this pair, so a test that needs other numbers copies it first.
    // The 1024-bit modulus fixes sizes used below: 128-byte signatures and digests of at most 117
    // bytes.
    static void SetUpTestSuite() { ASSERT_TRUE(rsa_generate(1024, 65537, s_pub, s_priv)); }
    static rsa_public_key s_pub;
    static rsa_private_key s_priv;
};
rsa_public_key rsa::s_pub;
rsa_private_key rsa::s_priv;

// Writes the pair as PEM files for the openssl program.
void write_pem(const rsa_public_key& pub, const rsa_private_key& priv, const std::string& key_file,
               const std::string& pub_file) {
    // The ASSERT macros leave the function with a bare return, which is why this helper returns
    // void.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    const std::pair<const char*, const bignum*> params[] = {
        {OSSL_PKEY_PARAM_RSA_N, &pub.n},
        {OSSL_PKEY_PARAM_RSA_E, &pub.e},
        {OSSL_PKEY_PARAM_RSA_D, &priv.d},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, &priv.p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &priv.q},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, &priv.dmp1},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &priv.dmq1},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &priv.iqmp},
    };
    // The builder only notes where each number lies and copies the values when
    // OSSL_PARAM_BLD_to_param runs, so the key objects must stay alive and unchanged until then.
    for (auto [name, v] : params)
        ASSERT_TRUE(OSSL_PARAM_BLD_push_BN(bld, name, v->get()));
    OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_GT(EVP_PKEY_fromdata_init(ctx), 0);
    // EVP_PKEY_KEYPAIR takes in the private numbers as well as n and e. The same key object then
    // serves for both files.
    ASSERT_GT(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, p), 0);
    BIO* out = BIO_new_file(key_file.c_str(), "w");
    // With no cipher the private key is written unencrypted, so the openssl program can read it
    // without asking for a passphrase.
    ASSERT_TRUE(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr));
    BIO_free(out);
    // Freeing the first BIO has flushed and closed the key file. The second needs the same
    // treatment before the openssl program opens it.
    out = BIO_new_file(pub_file.c_str(), "w");
    ASSERT_TRUE(PEM_write_bio_PUBKEY(out, key));
    BIO_free(out);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
    OSSL_PARAM_BLD_free(bld);
}

// Zero is the empty string, and leading zero bytes are dropped: 00 01 02 ff becomes 01 02 ff. Its
// top byte 01 has one significant bit, so the length is 1 + 16 = 17 bits in 3 bytes.
TEST(bignum, bytes_round_trip_without_leading_zeros) {
    bignum b;
    EXPECT_TRUE(b.is_zero());
    EXPECT_EQ(b.to_bytes(), "");
    ASSERT_TRUE(b.from_bytes(from_hex("000102ff")));
    EXPECT_EQ(to_hex(b.to_bytes()), "0102ff");
    EXPECT_EQ(b.bits(), 17u);
    EXPECT_EQ(b.num_bytes(), 3u);
    bignum c = b;
    ASSERT_TRUE(c.from_bytes(from_hex("05")));
    EXPECT_EQ(to_hex(b.to_bytes()), "0102ff") << "a copy is deep";
    b = c;
    EXPECT_EQ(b, c);
}

// The counts are in the 7-bit group form. In turn the inputs have no count at all, a count of 5
// with three bytes behind it, a count whose high bit promises another group that never comes, and
// a count of 2 with one byte.
TEST(bignum, record_reader_rejects_short_input) {
    const char* bad[] = {"", "05aabbcc", "80", "0280"};
    for (const char* hex : bad) {
        bytes in = from_hex(hex);
        msg_reader r(in);
        bignum v;
        EXPECT_THROW(get_bignum(r, v), parser::err) << hex;
    }
    // The count of 3 covers the leading zero byte too. The reader consumes all three bytes,
    // although the number keeps only two.
    bytes in = from_hex("0300abcd");
    msg_reader r(in);
    bignum v;
    get_bignum(r, v);
    EXPECT_EQ(to_hex(v.to_bytes()), "abcd");
    EXPECT_TRUE(r.at_end());
}

TEST_F(rsa, generated_pair_is_consistent) {
    EXPECT_EQ(s_pub.n.bits(), 1024u);
    EXPECT_EQ(to_hex(s_pub.e.to_bytes()), "010001");
    EXPECT_EQ(s_priv.n, s_pub.n);
    // BN_mul needs a BN_CTX for its temporary numbers. The product must be exactly n, since a pair
    // whose factors belong to another modulus could not use the CRT values.
    BN_CTX* ctx = BN_CTX_new();
    bignum pq;
    ASSERT_TRUE(BN_mul(pq.get(), s_priv.p.get(), s_priv.q.get(), ctx));
    BN_CTX_free(ctx);
    EXPECT_EQ(pq, s_pub.n);
}

TEST_F(rsa, public_record_in_both_count_forms) {
    const bytes n = s_pub.n.to_bytes();
    // Both expected records have the count 128 written into them, so a modulus of another length
    // would make the rows below meaningless.
    ASSERT_EQ(n.size(), 128u);
    struct row {
        bool compact;
        std::string want;
    };
    const row rows[] = {
        // Two-byte counts: 00 80 before the 128 bytes of n.
        {false, "00"
                "0080" +
                    to_hex(n) +
                    "0003"
                    "010001"},
        // 7-bit groups, low group first: 128 = 80 01.
        {true, "00"
               "8001" +
                   to_hex(n) +
                   "03"
                   "010001"},
    };
    for (const auto& r : rows) {
        // The count form is a switch outside the record, and nothing in the bytes tells which one
        // was used. Writer and reader must therefore both run while this scope is alive.
        count_form_scope form(r.compact);
        bytes rec;
        put_rsa_public(rec, s_pub);
        EXPECT_EQ(to_hex(rec), r.want);
        msg_reader rd(rec);
        rsa_public_key back;
        get_rsa_public(rd, back);
        EXPECT_TRUE(rd.at_end());
        EXPECT_EQ(back.n, s_pub.n);
        EXPECT_EQ(back.e, s_pub.e);
    }
}

TEST_F(rsa, private_record_round_trips_all_seven_numbers) {
    bytes rec;
    put_rsa_private(rec, s_priv);
    // The first byte is the record's kind: 1 for a private key, 0 for a public one.
    EXPECT_EQ(rec[0], 1);
    msg_reader rd(rec);
    rsa_private_key back;
    get_rsa_private(rd, back);
    EXPECT_TRUE(rd.at_end());
    // The two arrays list the numbers in the same order, so an index in a failure message means
    // the same number in both: 2 is p, for example.
    const bignum* a[] = {&s_priv.n,    &s_priv.d,    &s_priv.p,   &s_priv.q,
                         &s_priv.dmp1, &s_priv.dmq1, &s_priv.iqmp};
    const bignum* b[] = {&back.n, &back.d, &back.p, &back.q, &back.dmp1, &back.dmq1, &back.iqmp};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(*a[i], *b[i]) << "number " << i;
}

TEST_F(rsa, private_record_ending_after_d_clears_old_crt_values_and_signs) {
    bytes rec;
    // The record is built by hand because put_rsa_private writes all seven numbers. Ending right
    // after d is allowed and means that there are no CRT values.
    put_u8(rec, 1);
    put_bignum(rec, s_priv.n);
    put_bignum(rec, s_priv.d);
    // A key object that still holds another key's numbers.
    rsa_private_key reused;
    // Leftovers that the reader must reset to zero. A p of 11 beside the new n would describe no
    // real key.
    ASSERT_TRUE(reused.p.from_bytes(from_hex("0b")));
    ASSERT_TRUE(reused.iqmp.from_bytes(from_hex("0d")));
    msg_reader rd(rec);
    get_rsa_private(rd, reused);
    EXPECT_EQ(reused.n, s_priv.n);
    EXPECT_TRUE(reused.p.is_zero());
    EXPECT_TRUE(reused.iqmp.is_zero());

    // PKCS#1 v1.5 signature padding has no random part, so signing with d alone and signing with
    // the full key must give identical bytes.
    bytes digest = sha1_desc->digest("message"), sig_short, sig_full;
    ASSERT_TRUE(rsa_sign(reused, digest, sig_short));
    ASSERT_TRUE(rsa_sign(s_priv, digest, sig_full));
    EXPECT_EQ(sig_short, sig_full);
    EXPECT_TRUE(rsa_verify(s_pub, sig_short, digest));
}

// Each "0101" is a one-byte number of value 1 in the compact count form. A private record may stop
// after d, but once another count follows, its bytes must be there: the last row promises 5 and
// has none.
TEST(rsa_records, readers_reject_wrong_kinds_and_short_records) {
    struct row {
        const char* hex;
        bool is_public;
    };
    const row rows[] = {
        {"", true},
        {"", false},
        {"01"
         "0101"
         "0101",
         true}, // kind 1 as public
        {"00"
         "0101"
         "0101",
         false}, // kind 0 as private
        {"02"
         "0101"
         "0101",
         true},
        {"00"
         "0101",
         true}, // e missing
        {"01"
         "0101",
         false}, // d missing
        {"01"
         "0101"
         "0101"
         "05",
         false}, // p runs past the end
    };
    for (const auto& r : rows) {
        bytes in = from_hex(r.hex);
        msg_reader rd(in);
        if (r.is_public) {
            rsa_public_key k;
            EXPECT_THROW(get_rsa_public(rd, k), parser::err) << r.hex;
        } else {
            rsa_private_key k;
            EXPECT_THROW(get_rsa_private(rd, k), parser::err) << r.hex;
        }
    }
}

// The signatures can be compared byte for byte because this padding is deterministic. No digest
// algorithm is named to pkeyutl, so it pads the input as it stands, without a DigestInfo prefix,
// and the match shows that rsa_sign does the same.
TEST_F(rsa, signatures_equal_openssl_pkeyutl_and_verify_both_ways) {
    test::temp_dir dir;
    write_pem(s_pub, s_priv, dir.file("k.pem"), dir.file("pub.pem"));
    std::mt19937 rng(8);
    // 20 bytes is the digest the system signs; openssl takes at most 64 bytes as a "hash".
    for (size_t len : {20u, 1u, 36u, 64u}) {
        bytes digest = test::random_string(rng, len);
        std::string in = dir.write("digest", digest);
        test::run("openssl pkeyutl -sign -inkey " + dir.file("k.pem") +
                  " -pkeyopt rsa_padding_mode:pkcs1 -in " + in + " -out " + dir.file("sig"));
        bytes theirs = dir.read("sig");

        bytes ours;
        ASSERT_TRUE(rsa_sign(s_priv, digest, ours)) << len;
        EXPECT_EQ(ours.size(), 128u);
        EXPECT_EQ(to_hex(ours), to_hex(theirs)) << len << "-byte digest";

        dir.write("oursig", ours);
        // Here openssl undoes our signature with the public key and returns what was inside the
        // padding. That must be the bare digest, while rsa_verify below handles openssl's
        // signature.
        bytes recovered =
            test::run("openssl pkeyutl -verifyrecover -pubin -inkey " + dir.file("pub.pem") +
                      " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.file("oursig"));
        EXPECT_EQ(to_hex(recovered), to_hex(digest));
        EXPECT_TRUE(rsa_verify(s_pub, theirs, digest));
    }
}

TEST_F(rsa, verify_rejects_wrong_signatures) {
    bytes digest = sha1_desc->digest("abc"), sig;
    ASSERT_TRUE(rsa_sign(s_priv, digest, sig));
    // The untouched signature must pass first. Otherwise the refusals below would prove nothing
    // about the changes made to it.
    ASSERT_TRUE(rsa_verify(s_pub, sig, digest));
    bytes flipped = sig;
    flipped[60] ^= 0x01;
    bytes other = sha1_desc->digest("abd");
    struct row {
        const char* what;
        bytes sig, digest;
    };
    // The 19-byte digest is a prefix of the signed one, so the row catches a comparison that
    // ignores the length. The rows with a wrong signature length keep the right digest.
    const row rows[] = {
        {"one byte short", sig.substr(1), digest},
        {"one byte long", sig + '\0', digest},
        {"a flipped bit", flipped, digest},
        {"another digest", sig, other},
        {"a shorter expected digest", sig, digest.substr(0, 19)},
        {"empty", "", digest},
    };
    for (const auto& r : rows)
        EXPECT_FALSE(rsa_verify(s_pub, r.sig, r.digest)) << r.what;
    EXPECT_FALSE(rsa_verify(rsa_public_key{}, sig, digest)) << "no modulus";
}

TEST_F(rsa, sign_refuses_digests_that_leave_too_little_padding) {
    bytes sig = "stale";
    // 117 bytes is the most a 1024-bit key takes: 128 - 3 - 8 bytes of FF.
    ASSERT_TRUE(rsa_sign(s_priv, bytes(117, 'x'), sig));
    EXPECT_TRUE(rsa_verify(s_pub, sig, bytes(117, 'x')));
    // At this point sig holds the valid 117-byte result, and the refusal must empty it so that a
    // caller cannot send an old signature. One byte more would leave 128 - 3 - 118 = 7 bytes of
    // FF.
    EXPECT_FALSE(rsa_sign(s_priv, bytes(118, 'x'), sig));
    EXPECT_TRUE(sig.empty());
    EXPECT_FALSE(rsa_sign(rsa_private_key{}, bytes(20, 'x'), sig));
}

// The signer must give rsa_sign's bytes whatever the records hold: the CRT path when they allow
// it, rsa_sign when they do not, and the right signature even from wrong CRT values.
TEST_F(rsa, signer_gives_the_same_signatures_as_the_private_exponent_alone) {
    // The second pair has the same size, so its p and iqmp are wrong values of a believable
    // length, not ones that a size check would catch.
    rsa_public_key other_pub;
    rsa_private_key other_priv;
    ASSERT_TRUE(rsa_generate(1024, 65537, other_pub, other_priv));
    rsa_private_key no_crt;
    no_crt.n = s_priv.n;
    no_crt.d = s_priv.d;
    rsa_private_key wrong_p = s_priv;
    wrong_p.p = other_priv.p;
    rsa_private_key wrong_coefficient = s_priv;
    wrong_coefficient.iqmp = other_priv.iqmp;
    struct row {
        const char* what;
        const rsa_public_key& pub;
        const rsa_private_key& priv;
    };
    // The expected bytes come from rsa_sign with the row's private key. So even with another
    // pair's public key the signer must succeed and give the private key's signature, not fail on
    // the mismatch.
    const row rows[] = {
        {"a generated pair", s_pub, s_priv},
        {"a record without the CRT values", s_pub, no_crt},
        {"the public key of another pair", other_pub, s_priv},
        {"a wrong first factor", s_pub, wrong_p},
        {"a wrong coefficient", s_pub, wrong_coefficient},
    };
    std::mt19937 rng(21);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new signer for each row keeps anything it remembers from one key out of the next.
        // Within a row it is used again for every length.
        rsa_signer signer;
        for (size_t len : {20u, 1u, 117u}) {
            const bytes digest = test::random_string(rng, len);
            bytes want, got = "stale";
            ASSERT_TRUE(rsa_sign(r.priv, digest, want));
            ASSERT_TRUE(signer.sign(r.pub, r.priv, digest, got)) << len;
            EXPECT_EQ(to_hex(got), to_hex(want)) << len << "-byte digest";
        }
        bytes sig = "stale";
        EXPECT_FALSE(signer.sign(r.pub, r.priv, bytes(118, 'x'), sig));
        EXPECT_TRUE(sig.empty());
    }
}

TEST_F(rsa, signer_follows_a_key_pair_replaced_in_place) {
    // The login keys hold references to the configuration's records, which a new pair replaces.
    rsa_public_key pub = s_pub;
    // Copies, because the pair is overwritten below and the suite's own pair must stay as it is
    // for the other tests.
    rsa_private_key priv = s_priv;
    rsa_signer signer;
    const bytes digest = sha1_desc->digest("abc");
    bytes sig;
    ASSERT_TRUE(signer.sign(pub, priv, digest, sig));
    EXPECT_TRUE(rsa_verify(pub, sig, digest));
    // The new numbers land in the same two objects. A signer that recognized a key by its address
    // alone would go on signing with the old one, and the verification below would fail.
    ASSERT_TRUE(rsa_generate(1024, 65537, pub, priv));
    ASSERT_TRUE(signer.sign(pub, priv, digest, sig));
    EXPECT_TRUE(rsa_verify(pub, sig, digest));
    EXPECT_FALSE(rsa_verify(s_pub, sig, digest));
}

TEST_F(rsa, fingerprint_is_sha0_of_the_two_byte_count_record_whatever_the_form) {
    // Built by hand in the two-byte form: kind 00, count 0080 for the 128 bytes of n, then count
    // 0003 and e.
    bytes rec = from_hex("00"
                         "0080") +
                s_pub.n.to_bytes() +
                from_hex("0003"
                         "010001");
    bytes want = sha0_desc->digest(rec);
    EXPECT_EQ(key_fingerprint(s_pub), want);
    EXPECT_TRUE(compact_counts) << "the switch is set again afterwards";
    {
        count_form_scope form(false);
        EXPECT_EQ(key_fingerprint(s_pub), want);
        EXPECT_FALSE(compact_counts) << "a cleared switch stays cleared";
    }
}

// A 512-bit pair keeps this quick. The number of calls depends on the random candidates tried, so
// the test asks only that there was at least one.
TEST(rsa_generate, reports_progress_to_the_given_object) {
    struct counter : rsa_progress {
        int calls = 0;
        void on_progress(int, int) override { ++calls; }
    } c;
    rsa_public_key pub;
    rsa_private_key priv;
    ASSERT_TRUE(rsa_generate(512, 65537, pub, priv, &c));
    EXPECT_EQ(pub.n.bits(), 512u);
    EXPECT_GT(c.calls, 0);
}

} // namespace
} // namespace tv
