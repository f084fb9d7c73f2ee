// The session's settings over the configuration object: what the session writes lands in it.
#include "engine/session_config.h"
#include "tests/foundation/config_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tv {
namespace {

// Checks config_session_settings as a live view of the config it is built over: values set through
// it land in the config's fields, and later changes to those fields show in its getters. The last
// test starts from files instead, loading a config from them and passing it to set_tap_options.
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
    // The same settings object answers before and after the switch flips, so the getters must
    // consult srv_proxy_auto on each call, not once at construction.
    c.srv_proxy_auto = false;
    EXPECT_EQ(s.proxy_host(), "10.0.0.8");
    EXPECT_EQ(s.proxy_port(), 3128);
    c.srv_proxy_auto = true;
    EXPECT_EQ(s.proxy_host(), "found.example");
    EXPECT_EQ(s.proxy_port(), 8081);
}

// The adapter's read path takes RoutedTunneling (on when "routes.ini" exists) and LogTraffic from
// the loaded configuration; options left from before are overwritten either way.
class tap_options_from_config : public test::config_fixture {};

TEST_F(tap_options_from_config, follow_the_loaded_files) {
    struct row {
        const char* name;
        bool routes_file;
        const char* override_text;
        bool routed, log;
    };
    const row rows[] = {
        {"neither", false, "", false, false},
        {"routes file", true, "", true, false},
        {"log traffic", false, "LogTraffic 1\n", false, true},
        {"both", true, "LogTraffic 1\n", true, true},
    };
    for (const row& r : rows) {
        // The routes.ini of the second row would otherwise still exist in the third, which expects
        // routing off.
        std::filesystem::remove(at("routes.ini"));
        if (r.routes_file)
            test::write_text(at("routes.ini"), "");
        test::write_text(at("tervane-override.ini"), r.override_text);
        routed_tunneling = false;
        auto c = load();
        tap_options o;
        // Both options start as the opposite of the expected result, so leaving one alone fails.
        // In the first row both begin true and must come out false.
        o.routed_tunneling = !r.routed;
        o.log_traffic = !r.log;
        set_tap_options(*c, o);
        EXPECT_EQ(o.routed_tunneling.load(), r.routed) << r.name;
        EXPECT_EQ(o.log_traffic.load(), r.log) << r.name;
    }
}

} // namespace
} // namespace tv
