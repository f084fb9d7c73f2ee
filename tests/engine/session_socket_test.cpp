// The session's own server link over real loopback sockets: connect, refusal, the first frame.
#include "engine/session.h"
#include "foundation/log.h"
#include "tests/engine/session_fixture.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"

#include <gtest/gtest.h>

namespace tv::test {
namespace {

class socket_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        cfg.host = "127.0.0.1";
        s.set_tap(&tp);
        cb.api = &s;
        s.set_ses_cb(&cb);
    }
    void TearDown() override {
        s.go_offline();
        s.set_ses_cb(nullptr);
    }
    // A loopback listener that the configuration names as the server.
    void listen() {
        uint16_t port = 0;
        listener = tcp_listener(port);
        cfg.port = port;
    }
    // Accepts the session's connection and runs until it has sent its greeting.
    unique_fd accept_until_helo() {
        unique_fd peer;
        EXPECT_TRUE(run_until([&] {
            if (!peer)
                peer = accept_one(listener.get());
            return s.state == st_helo;
        }));
        return peer;
    }
    fake_settings cfg;
    fake_keys keys;
    fake_tap tp;
    recording_cb cb;
    session s{cfg, keys};
    unique_fd listener;
};

TEST_F(socket_fx, refused_connect_reaches_the_listener_as_a_link_error) {
    cfg.port = closed_tcp_port();
    s.go_online();
    ASSERT_TRUE(run_until([&] { return !cb.errors.empty(); }));
    EXPECT_EQ(cb.errors[0].kind, err_link);
    EXPECT_EQ(cb.errors[0].retryable, 1);
    EXPECT_EQ(s.state, st_offline);
}

TEST_F(socket_fx, connected_link_sends_helo_in_one_frame) {
    listen();
    s.go_online();
    unique_fd peer = accept_until_helo();
    ASSERT_EQ(s.state, st_helo);
    EXPECT_EQ(s.local_addr(), 0x7f000001u);
    std::string got;
    ASSERT_TRUE(run_until([&] {
        got += read_some(peer.get());
        return got.size() >= 9 && got.size() >= 4 + load_be32(got.data());
    }));
    msg_reader r(got);
    EXPECT_EQ(get_u32(r), got.size() - 4);
    EXPECT_EQ(get_u32(r), 0u); // the sequence word of the unkeyed greeting
    EXPECT_EQ(get_u8(r), msg::helo);
    EXPECT_EQ(get_u8(r), login_version);
    EXPECT_EQ(get_blob(r), keys.server_key_fingerprint());
    EXPECT_EQ(get_blob(r), "client-nonce");
    EXPECT_EQ(get_blob(r), "client-dh");
    EXPECT_TRUE(r.at_end());
}

// Support reads these lines by address alone: the port lives in the configuration.
TEST_F(socket_fx, connect_log_names_the_server_by_address) {
    listen();
    s.go_online();
    ASSERT_TRUE(run_until([&] { return s.state >= st_connecting; }));
    std::string log = log_history();
    EXPECT_NE(log.find("connecting to 127.0.0.1 ("), std::string::npos) << log;
    EXPECT_NE(log.find("c2s: connecting to 127.0.0.1 ...\n"), std::string::npos) << log;
}

// Names are looked up on a thread and answered on loop 0 ("localhost" comes from the hosts file, so
// nothing leaves the machine).
TEST_F(socket_fx, server_name_is_looked_up_before_connecting) {
    listen();
    cfg.host = "localhost";
    s.go_online();
    EXPECT_EQ(s.state, st_resolve_server);
    EXPECT_EQ(s.host, "localhost");
    unique_fd peer = accept_until_helo();
    ASSERT_EQ(s.state, st_helo);
    EXPECT_EQ(s.server_addr(), 0x7f000001u);
}

TEST_F(socket_fx, failed_look_up_is_offered_as_retryable) {
    cfg.host = "";
    s.go_online();
    ASSERT_TRUE(run_until([&] { return !cb.errors.empty(); }));
    EXPECT_EQ(cb.errors[0].kind, err_code);
    EXPECT_NE(cb.errors[0].code, 0u);
    EXPECT_EQ(cb.errors[0].retryable, 1);
    EXPECT_EQ(s.state, st_offline);
}

TEST_F(socket_fx, server_closing_the_link_during_login_fails_it) {
    listen();
    s.go_online();
    unique_fd peer = accept_until_helo();
    ASSERT_EQ(s.state, st_helo);
    peer.reset();
    ASSERT_TRUE(run_until([&] { return !cb.errors.empty(); }));
    EXPECT_EQ(cb.errors[0].kind, err_link);
    EXPECT_EQ(s.state, st_offline);
    EXPECT_FALSE(s.link_up());
}

} // namespace
} // namespace tv::test
