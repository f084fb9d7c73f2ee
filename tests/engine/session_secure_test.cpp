// The session's secure modes against the test mediation server over loopback: the secure channel
// straight to the server's TLS port (mode 2) and through a real HTTP proxy (mode 4), the login
// bound to the channel, and the fall-through from mode to mode.
#include "engine/login_keys.h"
#include "engine/session.h"
#include "foundation/process.h"
#include "tests/engine/client_keys.h"
#include "tests/engine/session_fixture.h"
#include "tests/mediator/mediator.h"
#include "tests/support/child_process.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "transport/rsa.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tv::test {
namespace {

class secure_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        ASSERT_TRUE(med.start());
        med.start_thread();
        ck = std::make_unique<client_keys>(med.key_file_record());
        cfg.host = "127.0.0.1";
        cfg.port = med.tcp_endpoint().port;
        cfg.pattern = "127.0.0.1"; // no number field: every attempt names the same host
        cfg.sslport = med.ssl_endpoint().port;
        cfg.pauto = false;
    }
    void TearDown() override {
        if (s) {
            s->go_offline();
            s->set_ses_cb(nullptr);
        }
        med.stop();
        if (proxy.running()) {
            proxy.kill();
            int code = 0;
            proxy.wait(5000, code);
        }
        // A killed squid leaves its shared memory behind, named after its service name.
        remove_shm_files("tvtest" + std::to_string(cfg.proxyport) + "-");
    }
    void make_session() {
        if (s)
            s->set_ses_cb(nullptr);
        s = std::make_unique<session>(cfg, *ck->keys);
        s->set_tap(&tp);
        cb = recording_cb{};
        cb.api = s.get();
        s->set_ses_cb(&cb);
        s->start(0);
    }
    bool reach(uint32_t st) {
        return run_until([&] { return s->state == st || !cb.errors.empty(); }) && s->state == st;
    }
    med::link_info last_link() {
        auto ls = med.links();
        return ls.empty() ? med::link_info{} : ls.back();
    }
    // Enrols, logs out, then logs in again with the key: both over the current mode.
    void enrol_then_log_in(uint32_t mode) {
        make_session();
        s->go_online();
        ASSERT_TRUE(reach(st_online)) << (cb.errors.empty() ? 0 : cb.errors[0].kind);
        EXPECT_EQ(s->io_mode, mode);
        EXPECT_EQ(last_link().login, med::link_info::method::enrol);
        EXPECT_TRUE(last_link().secure);
        s->go_offline();
        ASSERT_TRUE(med.wait_until(
            [&](const auto& ls, const auto&) { return !ls.empty() && ls.back().logged_out; },
            10000));
        make_session();
        s->go_online();
        ASSERT_TRUE(reach(st_online));
        EXPECT_EQ(s->io_mode, mode);
        EXPECT_EQ(last_link().login, med::link_info::method::rsa);
        EXPECT_TRUE(last_link().secure);
        EXPECT_EQ(cfg.last, mode) << "the mode that reached the server is remembered";
        EXPECT_TRUE(last_link().violations.empty()) << last_link().violations[0];
        EXPECT_TRUE(cb.errors.empty());
    }
    // The server's datagram under its SPI reaches the client only when both ends keyed the
    // server association from the channel's extra key material alike.
    void server_ping_is_answered() {
        clk.advance(200); // a slow tick tells the datagram path the server's SPI
        s->tick();
        med.send_udp_ping(cfg.id, 0x5eed);
        ASSERT_TRUE(run_until([&] {
            fdl_wait(0, 1); // the shared UDP socket is served by loop 1
            return !last_link().ping_answers.empty();
        }));
        EXPECT_EQ(last_link().ping_answers[0].first, 0x5eedu);
    }
    void start_tinyproxy(const std::string& extra) {
        const std::string prog = find_program("tinyproxy");
        if (prog.empty())
            GTEST_SKIP() << "tinyproxy is not installed (scripts/deps installs it)";
        cfg.proxy = "127.0.0.1";
        cfg.proxyport = closed_tcp_port();
        const std::string conf = dir.write(
            "tinyproxy.conf", "Port " + std::to_string(cfg.proxyport) +
                                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                                  "LogFile \"" +
                                  dir.file("tinyproxy.log") + "\"\nAllow 127.0.0.1\nConnectPort " +
                                  std::to_string(cfg.sslport) + "\n" + extra);
        ASSERT_TRUE(proxy.start({prog, "-d", "-c", conf}));
        int code = 0;
        ASSERT_TRUE(wait_listening(cfg.proxyport, proxy, code))
            << "tinyproxy did not start listening: it ended with " << code << ", its log says:\n"
            << dir.read("tinyproxy.log");
    }

    void start_squid() {
        const std::string prog = find_program("squid");
        if (prog.empty())
            GTEST_SKIP() << "squid is not installed (scripts/deps installs it)";
        const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
        if (!std::filesystem::exists(helper))
            GTEST_SKIP() << "squid's basic_ncsa_auth helper is missing";
        // alice:s3cret in the Apache MD5 form basic_ncsa_auth reads.
        const std::string passwd =
            dir.write("passwd", "alice:$apr1$vSRTb5f/$ZZ07bs5kqKj31awPWchl00\n");
        cfg.proxy = "127.0.0.1";
        cfg.proxyport = closed_tcp_port();
        const std::string d = dir.path();
        // squid started as root works as its own user: it must reach the folder's files.
        std::filesystem::permissions(
            d, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
            std::filesystem::perm_options::add);
        // Its log, where it says why it could not start, is written as that user too.
        std::filesystem::permissions(dir.write("cache.log", ""),
                                     std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::add);
        const std::string conf = dir.write(
            "squid.conf",
            "http_port 127.0.0.1:" + std::to_string(cfg.proxyport) +
                "\npid_filename none\ncache_log " + d +
                "/cache.log\naccess_log none\ncache deny all\ncache_mem 8 MB\n" + "coredump_dir " +
                d + "\nshutdown_lifetime 0 seconds\nauth_param basic program " + helper + " " +
                passwd +
                "\nauth_param basic realm tervane-test\nacl authed proxy_auth REQUIRED\n"
                "acl CONNECT method CONNECT\nacl dest port " +
                std::to_string(cfg.sslport) +
                "\nhttp_access allow CONNECT dest authed\nhttp_access deny all\n");
        ASSERT_TRUE(
            proxy.start({prog, "-N", "-n", "tvtest" + std::to_string(cfg.proxyport), "-f", conf}));
        int code = 0;
        ASSERT_TRUE(wait_listening(cfg.proxyport, proxy, code))
            << "squid did not start listening: it ended with " << code << ", its log says:\n"
            << dir.read("cache.log");
    }

    test_clock clk;
    med::mediator med;
    std::unique_ptr<client_keys> ck;
    fake_settings cfg;
    fake_tap tp;
    recording_cb cb;
    std::unique_ptr<session> s;
    temp_dir dir;
    child_process proxy;
};

TEST_F(secure_fx, logs_in_over_the_secure_channel) {
    cfg.mask = io_ssl;
    enrol_then_log_in(io_ssl);
    server_ping_is_answered();
}

TEST_F(secure_fx, logs_in_through_tinyproxy) {
    start_tinyproxy("");
    if (IsSkipped() || HasFatalFailure())
        return;
    cfg.mask = io_proxy;
    enrol_then_log_in(io_proxy);
    // The local address is that of the connection to the proxy: the UDP socket and DISC use it.
    EXPECT_EQ(s->local_addr(), 0x7f000001u);
    EXPECT_EQ(last_link().disc.ip, 0x7f000001u);
    server_ping_is_answered();
    // The proxy carried the link: it logged the CONNECT to the TLS host and port.
    EXPECT_NE(dir.read("tinyproxy.log").find("127.0.0.1:" + std::to_string(cfg.sslport)),
              std::string::npos)
        << dir.read("tinyproxy.log");
}

// The proxy asks for Basic credentials (407): the link goes again over a new connection with
// SrvProxyUser and the password, and remembers that Basic got through.
TEST_F(secure_fx, logs_in_through_a_proxy_that_wants_basic_authentication) {
    start_tinyproxy("BasicAuth alice s3cret\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    cfg.mask = io_proxy;
    cfg.proxy_user_ = "alice";
    cfg.proxy_pass_ = "s3cret";
    enrol_then_log_in(io_proxy);
}

TEST_F(secure_fx, logs_in_through_squid_with_basic_authentication) {
    start_squid();
    if (IsSkipped() || HasFatalFailure())
        return;
    cfg.mask = io_proxy;
    cfg.proxy_user_ = "alice";
    cfg.proxy_pass_ = "s3cret";
    enrol_then_log_in(io_proxy);
}

// Credentials the proxy refuses again end the attempt for good (kind 3, not retried), whatever
// other modes remain.
TEST_F(secure_fx, refused_proxy_credentials_are_fatal) {
    start_squid();
    if (IsSkipped() || HasFatalFailure())
        return;
    cfg.mask = io_proxy;
    cfg.proxy_user_ = "alice";
    cfg.proxy_pass_ = "wrong";
    make_session();
    s->go_online();
    ASSERT_TRUE(run_until([&] { return !cb.errors.empty(); }));
    EXPECT_EQ(cb.errors[0].kind, err_proxy_auth);
    EXPECT_EQ(cb.errors[0].retryable, 0);
    EXPECT_EQ(s->state, st_offline);
    EXPECT_TRUE(med.links().empty());
}

// Native refused (nothing listens there), the secure channel refused (a server that is no TLS
// server answers on that port): the proxy mode gets through. Then SrvConnLast puts it first.
TEST_F(secure_fx, falls_through_to_the_mode_that_works) {
    start_tinyproxy("");
    if (IsSkipped() || HasFatalFailure())
        return;
    cfg.port = closed_tcp_port();
    cfg.mask = io_native | io_ssl | io_proxy;
    const uint16_t ssl_port = cfg.sslport;
    cfg.sslport = med.tcp_endpoint().port; // the native listener: no TLS there
    make_session();
    // The proxy mode's destination is read when the pipe asks for it: the right port by then.
    s->go_online();
    ASSERT_TRUE(run_until([&] { return s->io_mode == io_proxy || !cb.errors.empty(); }));
    cfg.sslport = ssl_port;
    ASSERT_TRUE(reach(st_online)) << (cb.errors.empty() ? 0 : cb.errors[0].kind);
    EXPECT_EQ(s->io_mode, io_proxy);
    EXPECT_EQ(cfg.last, io_proxy);
    EXPECT_TRUE(cb.errors.empty());
    auto ls = med.links();
    ASSERT_GE(ls.size(), 2u);
    EXPECT_FALSE(ls.front().secure) << "the secure attempt reached the native listener";
    EXPECT_TRUE(ls.back().secure);
}

} // namespace
} // namespace tv::test

namespace tv::test {
namespace {

// The answers the session gives the mode-4 proxy pipe: the scheme that last got through is tried
// first; after a 407 it is forgotten and the offer decides (plain, then Basic when a user is
// configured, then give up).
TEST_F(session_fx, proxy_schemes_follow_the_offer_and_the_last_success) {
    cfg.mask = io_proxy;
    cfg.pauto = false;
    cfg.proxy = "192.0.2.8";
    cfg.proxyport = 3128;
    cfg.proxy_user_ = "alice";
    cfg.proxy_pass_ = "s3cret";
    s.secure_channel = true;
    s.go_online();
    std::string basic;
    s.proxy_basic(basic);
    EXPECT_EQ(basic, "YWxpY2U6czNjcmV0");
    struct {
        uint8_t offered, tried, want;
    } steps[] = {
        {0, 0, 1}, // nothing got through yet: no authentication
        {3, 1, 2}, // a 407 offering Basic
        {3, 3, 0}, // Basic refused as well: give up
    };
    for (auto& st : steps)
        EXPECT_EQ(s.proxy_auth(st.offered, st.tried), st.want)
            << int(st.offered) << "/" << int(st.tried);

    // A link that got through with Basic: the next connection starts with Basic.
    s.go_offline();
    s.go_online();
    EXPECT_EQ(s.proxy_auth(0, 0), 1);
    EXPECT_EQ(s.proxy_auth(3, 1), 2);
    s.on_traffic_hash(bytes(20, 'd'), bytes(1024, 'k')); // the channel's report comes first
    s.link->ready();
    ASSERT_EQ(s.state, st_helo);
    EXPECT_EQ(s.proxy_auth(0, 0), 2);
    // A 407 on that scheme forgets it.
    EXPECT_EQ(s.proxy_auth(3, 2), 1);
    EXPECT_EQ(s.proxy_auth(0, 0), 1);

    // Without a user name Basic is never chosen.
    cfg.proxy_user_.clear();
    EXPECT_EQ(s.proxy_auth(3, 1), 0);
}

// The pipe's address and destination: the resolved proxy with its configured port, and the TLS
// host of this attempt with SrvSslPort; the session then names that host as the one contacted.
TEST_F(session_fx, proxy_pipe_gets_the_proxy_and_the_tls_host) {
    cfg.mask = io_proxy;
    cfg.pauto = false;
    cfg.proxy = "proxy.example";
    cfg.proxyport = 3128;
    cfg.sslport = 4433;
    s.resolve_to = 0xC0000208;
    s.secure_channel = true;
    s.go_online();
    ASSERT_EQ(s.lookups.size(), 1u);
    EXPECT_EQ(s.lookups[0], "proxy.example") << "the server's name is never looked up";
    uint32_t ip = 0;
    uint16_t port = 0;
    s.proxy_address(ip, port);
    EXPECT_EQ(ip, 0xC0000208u);
    EXPECT_EQ(port, 3128);
    std::string dest;
    s.proxy_dest(dest, port);
    EXPECT_EQ(dest, cfg.ssl_host);
    EXPECT_EQ(dest.rfind("ssl-", 0), 0u);
    EXPECT_EQ(port, 4433);
    EXPECT_EQ(s.host, cfg.ssl_host);
    EXPECT_EQ(s.proxy_flag, 0);
}

} // namespace
} // namespace tv::test
