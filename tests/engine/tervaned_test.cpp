// The engine host as a program against the test mediation server: a first start enrols and keeps
// its identity and key pair, the next start logs in with them, SIGTERM logs out and stops cleanly.
#include "foundation/process.h"
#include "tests/mediator/mediator.h"
#include "tests/support/child_process.h"
#include "tests/support/signal_child.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tv::test {
namespace {

#ifdef TV_TERVANED_BIN

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class tervaned_fx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(med.start());
        med.start_thread();
        ASSERT_TRUE(med.write_key_file(program.path()));
        std::ofstream(program.path() + "/tervane.log"); // the log is written only when it exists
        // Settings that are never saved come from the read-only override file.
        std::ofstream ini(config.path() + "/tervane-override.ini");
        ini << "SrvAddr 127.0.0.1\n"
            << "SrvPort " << med.tcp_endpoint().port << "\n"
            << "SrvConnMask 1\n"
            << "DummyTap 1\n";
        std::ofstream(config.path() + "/tervane.ini") << "AutoLogin 1\nUpnp 0\n";
    }
    void TearDown() override { med.stop(); }

    // Runs the host until the mediator sees it logged in, then stops it with SIGTERM.
    med::link_info run_once() {
        child_process host;
        EXPECT_TRUE(host.start({TV_TERVANED_BIN, "-config", config.path(), "-program", program.path()}));
        size_t before = med.links().size();
        bool online = med.wait_until(
            [&](const auto& ls, const auto&) {
                return ls.size() > before && ls.back().at == med::link_info::phase::online;
            },
            30000);
        EXPECT_TRUE(online) << read_file(program.path() + "/tervane.log");
        EXPECT_TRUE(send_term(host.pid()));
        int code = -1;
        EXPECT_TRUE(host.wait(30000, code));
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(med.wait_until(
            [&](const auto& ls, const auto&) { return ls.size() > before && ls.back().logged_out; }, 10000));
        return med.links().back();
    }

    med::mediator med;
    temp_dir program, config;
};

TEST_F(tervaned_fx, enrols_once_then_logs_in_with_the_saved_identity) {
    med::link_info first = run_once();
    EXPECT_EQ(first.login, med::link_info::method::enrol);
    ASSERT_NE(first.identity, 0u);
    EXPECT_FALSE(read_file(config.path() + "/client.pub").empty());
    EXPECT_FALSE(read_file(config.path() + "/client.pri").empty());

    med::link_info second = run_once();
    EXPECT_EQ(second.login, med::link_info::method::rsa);
    EXPECT_EQ(second.identity, first.identity);
    EXPECT_TRUE(second.violations.empty());
}

#endif

} // namespace
} // namespace tv::test
