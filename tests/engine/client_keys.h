// One client identity for tests against the test mediation server: a fresh key pair and the
// server's public key, as the configuration holds them.
#pragma once

#include "engine/login_keys.h"
#include "foundation/bytes.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <gtest/gtest.h>

#include <memory>

namespace tv::test {

struct client_keys {
    rsa_public_key server, pub;
    rsa_private_key priv;
    dh_group group;
    std::unique_ptr<rsa_login_keys> keys;

    // server_file_record: the server's key file ("tervane.key"), written with two-byte counts.
    explicit client_keys(const bytes& server_file_record) {
        count_form_scope two_byte(false);
        msg_reader r(server_file_record);
        get_rsa_public(r, server);
        EXPECT_TRUE(r.at_end());
        EXPECT_TRUE(rsa_generate(1024, 65537, pub, priv));
        keys = std::make_unique<rsa_login_keys>(server, pub, priv, group);
    }
};

} // namespace tv::test
