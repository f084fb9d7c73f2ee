// The session's settings over the configuration object: what the session writes lands in it.
#include "engine/session_config.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(session_config, writes_reach_the_configuration) {
    config c;
    config_session_settings s(c);
    s.set_conn_last(2);
    s.set_identity(0x05010203);
    s.set_auto_login(true);
    s.set_current_ssl_host("ssl-07.example.net");
    s.request_save();
    EXPECT_EQ(c.srv_conn_last, 2u);
    EXPECT_EQ(c.identity, 0x05010203u);
    EXPECT_TRUE(c.auto_login);
    EXPECT_EQ(c.ssl_host, "ssl-07.example.net");
    EXPECT_TRUE(c.save_requested);
}

TEST(session_config, proxy_is_the_discovered_one_only_with_discovery_on) {
    config c;
    config_session_settings s(c);
    c.srv_proxy_addr = "10.0.0.8";
    c.srv_proxy_port = 3128;
    c.proxy_host = "found.example";
    c.proxy_port = 8081;
    c.srv_proxy_auto = false;
    EXPECT_EQ(s.proxy_host(), "10.0.0.8");
    EXPECT_EQ(s.proxy_port(), 3128);
    c.srv_proxy_auto = true;
    EXPECT_EQ(s.proxy_host(), "found.example");
    EXPECT_EQ(s.proxy_port(), 8081);
}

} // namespace
} // namespace tv
