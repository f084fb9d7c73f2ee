// The listening end of the service link over real Unix sockets: admission by user id, the greeting
// and refusal deadlines on loop 0 (driven by a test clock), the socket's mode, and one current
// session that each new user interface replaces.
#include "shell/rpc_server.h"

#include "foundation/config.h"
#include "shell/named_object.h"
#include "shell/rpc_socket.h"
#include "tests/shell/rpc_fake_engine.h"
#include "tests/support/forked.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::test {
namespace {

using namespace tv::rpc;

struct server_fixture : ::testing::Test {
    temp_root root;
    test_clock clock;
    fake_engine engine;
    config cfg;
    std::unique_ptr<rpc_server> server;

    void SetUp() override {
        fdl_init();
        cfg.config_folder = root.config_home() + "/Tervane";
        std::filesystem::create_directories(cfg.config_folder);
    }
    void start() {
        server = std::make_unique<rpc_server>(engine, cfg);
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server.reset();
        run_rounds(2);
    }

    std::unique_ptr<link_client> connect() {
        int fd = rpc_connect(rpc_server::socket_path());
        EXPECT_GE(fd, 0) << errno;
        return std::make_unique<link_client>(fd);
    }
    // Greets and returns the answer byte (-1: closed without one).
    int greet(link_client& c) {
        c.send(bytes(1, '\0'));
        run_until([&] {
            c.pump();
            return !c.raw().empty() || c.closed();
        });
        if (c.raw().empty())
            return -1;
        int b = static_cast<uint8_t>(c.raw()[0]);
        c.raw().erase(0, 1);
        return b;
    }
    // An admitted user interface that has finished its handshake.
    std::unique_ptr<link_client> synchronised_client() {
        auto c = connect();
        EXPECT_EQ(greet(*c), 0);
        c->send(encode_hello({}));
        auto r = c->next();
        EXPECT_TRUE(r && decode_status_reply(*r, op_hello) == 1);
        c->send(encode_sync());
        for (;;) {
            auto f = c->next();
            if (!f || static_cast<uint8_t>(f->at(4)) == op_sync)
                break;
        }
        return c;
    }
};

TEST_F(server_fixture, silent_and_refused_clients_never_hold_up_the_engine) {
    start();
    auto ui = synchronised_client();
    // From now on the same user is refused.
    cfg.gui_anyone = false;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto silent = connect();
        auto refused = connect();
        EXPECT_EQ(greet(*refused), 1);
        // With both waiting on their deadlines, the engine's side answers the admitted client.
        engine.cb->on_peer_removed(&engine.add_peer(0x05010200 + round));
        auto f = ui->next();
        ASSERT_TRUE(f);
        EXPECT_EQ(decode_notice(*f).num, 0x05010200u + round);
        ui->send(encode_request(request{op_reset_peer, uint32_t(round), {}, {}, 0}));
        ASSERT_TRUE(run_until([&] { return engine.calls.size() == size_t(round + 1); }));
        EXPECT_TRUE(silent->pump());
        EXPECT_TRUE(refused->pump());
        EXPECT_EQ(server->pending(), 2u);
        // The greeting deadline closes the silent one; the refused one stays a second.
        clock.advance(rpc_listener::greeting_ms);
        EXPECT_TRUE(silent->wait_closed());
        EXPECT_TRUE(refused->pump());
        clock.advance(rpc_listener::refusal_ms - rpc_listener::greeting_ms);
        EXPECT_TRUE(refused->wait_closed());
        EXPECT_EQ(server->pending(), 0u);
    }
    EXPECT_TRUE(ui->pump());
}

TEST_F(server_fixture, users_are_admitted_by_account_not_by_name_case) {
    struct row {
        bool anyone;
        std::set<std::u16string> users;
        int answer;
    } rows[] = {
        {true, {}, 0},
        {false, {}, 1},
        {false, {u"root"}, 0},
        {false, {u"ROOT"}, 1}, // another spelling names another account (or none)
        {false, {u"no-such-user-here", u"root"}, 0},
    };
    start();
    for (auto& r : rows) {
        cfg.gui_anyone = r.anyone;
        cfg.gui_user = r.users;
        auto c = connect();
        EXPECT_EQ(greet(*c), r.answer);
        clock.advance(rpc_listener::refusal_ms);
        run_until([&] { return server->pending() == 0; });
    }
}

// Every greeting checks GuiUser on loop 0: the user database is asked once per name and
// minute, whatever the answer, and not at every connection a user (refused or not) makes.
TEST(account_cache_test, names_are_looked_up_once_a_minute) {
    test_clock clock;
    std::map<std::string, int> asked;
    account_cache cache([&](const std::string& name) -> std::optional<uint32_t> {
        ++asked[name];
        if (name == "alice")
            return 1000;
        return std::nullopt;
    });
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(cache.uid_of("alice"), std::optional<uint32_t>(1000));
        EXPECT_EQ(cache.uid_of("nobody-here"), std::nullopt);
    }
    EXPECT_EQ(asked, (std::map<std::string, int>{{"alice", 1}, {"nobody-here", 1}}));
    clock.advance(account_cache_ms - 1);
    cache.uid_of("alice");
    EXPECT_EQ(asked["alice"], 1);
    clock.advance(1); // an account made or removed meanwhile is seen now
    cache.uid_of("alice");
    EXPECT_EQ(asked["alice"], 2);
}

TEST_F(server_fixture, a_bad_greeting_is_closed_without_an_answer_and_one_refusal_per_user_waits) {
    start();
    auto bad = connect();
    bad->send(bytes(1, '\x01'));
    EXPECT_TRUE(bad->wait_closed());
    EXPECT_TRUE(bad->raw().empty());

    cfg.gui_anyone = false;
    auto first = connect();
    EXPECT_EQ(greet(*first), 1);
    auto second = connect();
    EXPECT_EQ(greet(*second), -1); // the same user already has a refusal waiting
    EXPECT_TRUE(first->pump());
    // The next client can connect at once after a refused one.
    cfg.gui_anyone = true;
    auto third = connect();
    EXPECT_EQ(greet(*third), 0);
}

TEST_F(server_fixture, bytes_behind_the_greeting_start_the_message_stream) {
    start();
    auto c = connect();
    c->send(bytes(1, '\0') + encode_hello({}));
    auto hello_reply = [&] {
        run_until([&] {
            c->pump();
            return c->raw().size() >= 7 || c->closed();
        });
        return c->raw();
    }();
    EXPECT_EQ(hex_of(hello_reply), "00"
                                   "0000000201"
                                   "01");
}

TEST_F(server_fixture, a_new_user_interface_replaces_the_current_one) {
    start();
    auto first = synchronised_client();
    auto second = connect();
    EXPECT_EQ(greet(*second), 0);
    EXPECT_TRUE(first->wait_closed());
    EXPECT_EQ(engine.cb, static_cast<ses_cb*>(server->current()));
    // The new one gets a full replay on its sync.
    engine.add_peer(0x05010203);
    second->send(encode_hello({}));
    ASSERT_TRUE(second->next());
    second->send(encode_sync());
    std::vector<uint8_t> ops;
    for (;;) {
        auto f = second->next();
        ASSERT_TRUE(f);
        ops.push_back(static_cast<uint8_t>(f->at(4)));
        if (ops.back() == op_sync)
            break;
    }
    EXPECT_EQ(ops, (std::vector<uint8_t>{op_config, op_peer, op_state, op_sync}));
}

TEST_F(server_fixture, the_socket_takes_the_access_files_mode_or_the_default) {
    start();
    struct stat st {};
    ASSERT_EQ(stat(rpc_server::socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    server.reset();

    std::string access = cfg.config_folder + "/GuiAccess";
    std::ofstream(access) << "";
    ASSERT_EQ(chmod(access.c_str(), 0604), 0);
    start();
    ASSERT_EQ(stat(rpc_server::socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    server.reset();

    // GuiPermFile names the file instead; one that cannot be read leaves the default.
    cfg.gui_perm_file = cfg.config_folder + "/missing";
    start();
    ASSERT_EQ(stat(rpc_server::socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(server_fixture, record_b_from_another_user_cannot_widen_access) {
    start();
    // Root is the profile's owner here; a folder owned by someone else makes root still owner.
    EXPECT_EQ(server->rights_of(0), sender_rights::owner);
    ASSERT_EQ(chown(cfg.config_folder.c_str(), 4242, 4242), 0);
    EXPECT_EQ(server->rights_of(4242), sender_rights::owner);
    EXPECT_EQ(server->rights_of(4243), sender_rights::user);
}

// With no descriptor left, a waiting connection keeps the listening socket readable; the listener
// must not try again on every pass (a busy loop) but after a pause, and take it once it can.
TEST_F(server_fixture, running_out_of_descriptors_pauses_accepting_instead_of_spinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own checks open descriptors (UBSan's vptr check probes memory through a
    // pipe), so with none left they report errors of their own; the plain build runs this test.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    start();
    forked_end end = run_forked([&] {
        auto c = connect();
        // Use up every descriptor, keeping one spare to give back later.
        std::vector<int> held;
        for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;)
            held.push_back(fd);
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = static_cast<rlim_t>(held.back() + 1);
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 10;
        run_rounds(50);
        if (server->accept_failures() != 1)
            return 11; // tried again on a pass before the pause ended
        clock.advance(rpc_listener::retry_ms);
        run_rounds(5);
        if (server->accept_failures() != 2)
            return 12; // never tried again after the pause
        for (int fd : held)
            ::close(fd);
        clock.advance(rpc_listener::retry_ms);
        return greet(*c) == 0 ? 0 : 13;
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0);
}

} // namespace
} // namespace tv::test
