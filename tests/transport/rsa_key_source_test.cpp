// The configuration with real key pairs: made at the first start, saved, loaded, and usable.
#include "tests/foundation/config_fixture.h"
#include "transport/rsa.h"
#include "transport/rsa_key_source.h"

namespace tv::test {
namespace {

class rsa_key_source_test : public config_fixture {};

TEST_F(rsa_key_source_test, a_first_start_key_pair_is_saved_and_signs_after_the_next_load) {
    rsa_key_source source;
    auto c = make();
    c->key_source = &source;
    ASSERT_TRUE(c->init());
    c->identity = 0x05000001;
    ASSERT_TRUE(c->save());

    auto d = make();
    d->key_source = nullptr; // a second start must not need to make a pair
    ASSERT_TRUE(d->init());
    rsa_public_key pub;
    rsa_private_key pri;
    msg_reader rp(d->own_public_key), rq(d->own_private_key);
    get_rsa_public(rp, pub);
    get_rsa_private(rq, pri);
    EXPECT_TRUE(rp.at_end());
    EXPECT_TRUE(rq.at_end());
    EXPECT_EQ(pub.n.bits(), 1024u);
    EXPECT_EQ(pub.e.to_bytes(), bytes("\x01\x00\x01", 3));
    const bytes digest(20, '\x42');
    bytes sig;
    ASSERT_TRUE(rsa_sign(pri, digest, sig));
    EXPECT_TRUE(rsa_verify(pub, sig, digest));
}

TEST_F(rsa_key_source_test, the_server_key_is_a_record_the_rsa_code_reads) {
    auto c = load();
    rsa_public_key server;
    msg_reader r(c->server_key);
    get_rsa_public(r, server);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(server.n.num_bytes(), 256u);
}

} // namespace
} // namespace tv::test
