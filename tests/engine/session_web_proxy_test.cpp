// The session runs the built-in web proxy on its virtual address from login to logout, with the
// configured port and credentials (as root, inside a network namespace of the test's own).
#include "engine/login_keys.h"
#include "engine/session.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "tests/engine/session_fixture.h"
#include "tests/mediator/mediator.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/run_loop.h"
#include "tests/support/tcp_extra.h"
#include "transport/rsa.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tv::test {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs curl against the proxy while loop 0 keeps serving it; the response headers and body.
std::pair<int, std::string> curl_through(const temp_dir& dir, const std::string& proxy,
                                         const std::vector<std::string>& args) {
    const std::string out = dir.file("out");
    std::filesystem::remove(out);
    std::vector<std::string> argv{"curl", "-sS", "-D", out, "-o", out + ".body", "-x", proxy};
    argv.insert(argv.end(), args.begin(), args.end());
    child_process c;
    if (!c.start(argv))
        return {-1, ""};
    int code = -1;
    run_until([&] { return c.ended(code); });
    return {code, read_file(out) + read_file(out + ".body")};
}

TEST(session_web_proxy, runs_on_the_virtual_address_while_logged_in) {
    if (!running_as_root())
        GTEST_SKIP() << "needs root for a network namespace";
    if (find_program("curl").empty())
        GTEST_SKIP() << "curl is not installed (scripts/deps installs it)";
    netns ns;
    ASSERT_TRUE(ns.ok());
    const bool entered = ns.run_inside([&] {
        fdl_init();
        test_clock clk;
        temp_dir dir;
        med::mediator med;
        ASSERT_TRUE(med.start());
        med.start_thread();
        rsa_public_key server, pub;
        rsa_private_key priv;
        dh_group group;
        {
            count_form_scope two_byte(false);
            const bytes record = med.key_file_record();
            msg_reader r(record);
            get_rsa_public(r, server);
        }
        ASSERT_TRUE(rsa_generate(1024, 65537, pub, priv));
        rsa_login_keys keys(server, pub, priv, group);
        fake_settings cfg;
        cfg.host = "127.0.0.1";
        cfg.port = med.tcp_endpoint().port;
        cfg.http_proxy_ = true;
        cfg.http_proxy_port_ = 8081;
        cfg.http_proxy_auth_ = true;
        cfg.http_proxy_user_ = "alice";
        cfg.http_proxy_pass_ = "s3cret";
        fake_tap tp;
        recording_cb cb;
        std::unique_ptr<session> s;
        auto log_in = [&] {
            if (s)
                s->set_ses_cb(nullptr);
            s = std::make_unique<session>(cfg, keys);
            s->set_tap(&tp);
            cb = recording_cb{};
            cb.api = s.get();
            s->set_ses_cb(&cb);
            s->start(0);
            s->go_online();
            return run_until([&] { return s->state == st_online || !cb.errors.empty(); }) &&
                   s->state == st_online;
        };

        // The first login learns the virtual address, which no interface carries yet: the proxy
        // cannot listen there and is not kept.
        ASSERT_TRUE(log_in());
        EXPECT_EQ(s->local_web_proxy(), nullptr);
        const uint32_t id = cfg.id;
        const std::string proxy = "http://" + ip_to_str(id) + ":8081";
        s->go_offline();

        // Once the adapter's address exists the next login starts it there.
        ASSERT_TRUE(ns.ip({"addr", "add", ip_to_str(id) + "/32", "dev", "lo"}));
        ASSERT_TRUE(log_in());
        ASSERT_NE(s->local_web_proxy(), nullptr);
        EXPECT_EQ(s->local_web_proxy()->address(), id);

        auto [code, answer] = curl_through(dir, proxy, {"http://127.0.0.1:1/"});
        EXPECT_EQ(code, 0);
        EXPECT_EQ(answer.rfind("HTTP/1.0 407 ", 0), 0u) << answer;
        std::tie(code, answer) =
            curl_through(dir, proxy, {"--proxy-user", "alice:s3cret", "http://127.0.0.1:1/"});
        EXPECT_EQ(code, 0);
        EXPECT_EQ(answer.rfind("HTTP/1.0 504 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("<i>Tervane Web Proxy at " + ip_to_str(id) + "</i>"),
                  std::string::npos)
            << answer;

        // Someone who can route to the address but is no member is not served.
        ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.9/32", "dev", "lo"}));
        std::tie(code, answer) = curl_through(
            dir, proxy, {"--interface", "192.0.2.9", "--proxy-user", "alice:s3cret",
                         "http://127.0.0.1:1/"});
        EXPECT_NE(code, 0);
        EXPECT_EQ(answer, "") << "closed without an answer";
        EXPECT_EQ(s->local_web_proxy()->stats().refused, 1u);

        // Logging out ends it: nothing listens there any more.
        s->go_offline();
        EXPECT_EQ(s->local_web_proxy(), nullptr);
        std::tie(code, answer) = curl_through(dir, proxy, {"http://127.0.0.1:1/"});
        EXPECT_EQ(code, 7) << "curl's code for a refused connection";
        s->set_ses_cb(nullptr);
        s.reset();
        med.stop();
    });
    EXPECT_TRUE(entered);
}

} // namespace
} // namespace tv::test
