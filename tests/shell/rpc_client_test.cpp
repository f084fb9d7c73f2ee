// The user interface's end of the link: requests and notifications against the real service end
// over a fake engine, the mirror after the handshake, coalesced saves, limited waits, messages held
// during a wait, and bad input from the service.
#include "shell/rpc_client.h"

#include "foundation/config.h"
#include "shell/rpc_session.h"
#include "tests/shell/rpc_fake_engine.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clock.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace tv::test {
namespace {

using namespace tv::rpc;

io* stack_over(int fd) {
    return frame_io_new(buf_io_new(file_io_new(fd), 0x100000), 0x100000, false);
}

bytes from_hex(std::string_view h) {
    std::string digits;
    for (char c : h)
        if (c != ' ')
            digits += c;
    bytes b;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return b;
}

// Records every listener call as a line of text.
struct recording_listener final : ses_cb, result_cb {
    std::vector<std::string> calls;
    void rec(std::string s) { calls.push_back(std::move(s)); }
    static std::string n(uint32_t v) { return std::to_string(v); }
    void on_state_changed() override { rec("state_changed"); }
    void on_session_error(uint32_t k, uint32_t c, uint8_t r) override {
        rec("session_error " + n(k) + " " + n(c) + " " + n(r));
    }
    bool on_tap_timeout() override {
        rec("tap_timeout");
        return false;
    }
    void on_peer_added(peer* p) override { rec("peer_added " + n(p->id)); }
    void on_peer_changed(peer* p) override {
        rec(p != nullptr ? "peer_changed " + n(p->id) : std::string("peer_changed all"));
    }
    void on_peer_removed(peer* p) override { rec("peer_removed " + n(p->id)); }
    void on_network_added(network* nw) override { rec("network_added " + nw->name); }
    void on_network_changed(network* nw) override { rec("network_changed " + nw->name); }
    void on_network_removed(network* nw) override { rec("network_removed " + nw->name); }
    void on_member_unknown(network* nw, uint32_t id) override {
        rec("member_unknown " + nw->name + " " + n(id));
    }
    void on_server_message(const sys_message& m) override {
        rec("server_message " + n(m.kind) + " " + m.text1 + " " + m.text2);
    }
    void on_message(peer* p, msg_reader& r, uint32_t v) override {
        rec("message " + n(p->id) + " " + n(v) + " " + std::string(r.buffer().substr(r.pos())));
    }
    void on_peer_payload(peer* p, msg_reader& r, uint32_t v) override {
        rec("peer_payload " + n(p->id) + " " + n(v) + " " +
            std::string(r.buffer().substr(r.pos())));
    }
    uint32_t on_close_gui() override {
        rec("close_gui");
        return 0;
    }
    void on_result(uint8_t code) override { rec("result " + n(code)); }
};

// Both ends in this process over a socket pair: the service's session over a fake engine and a
// real configuration, and the client, both on loop 0 of the test thread.
struct both_ends : ::testing::Test {
    temp_root root;
    fake_engine engine;
    config cfg;
    std::unique_ptr<rpc_session> session;
    rpc_client client{rpc_client::wait_scope::whole_loop};
    recording_listener ui;
    int ui_fd = -1;

    void SetUp() override {
        fdl_init();
        cfg.config_folder = root.config_home() + "/Tervane";
        std::filesystem::create_directories(cfg.config_folder);
        cfg.nickname = "svc";
        cfg.identity = 0x05000001;
        cfg.status = "at work";
    }
    void TearDown() override {
        session.reset();
        run_rounds(2);
    }
    void connect() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        session = std::make_unique<rpc_session>(engine, cfg, sender_rights::owner);
        session->attach(stack_over(sv[1]));
        ui_fd = sv[0];
        ASSERT_TRUE(client.init(stack_over(sv[0]))) << client.failure();
        client.set_ses_cb(&ui);
        client.set_result_cb(&ui);
    }
    // Runs loop 0 until the engine has recorded n calls.
    bool engine_calls(size_t n) {
        return run_until([&] { return engine.calls.size() >= n; });
    }
    bool ui_calls(size_t n) {
        return run_until([&] { return ui.calls.size() >= n; });
    }
};

peer& with_fields(peer& p, uint32_t state, std::set<bytes> nets) {
    p.state = state;
    p.networks = std::move(nets);
    p.negotiated = 3;
    p.blocked = 1;
    p.udp_addr = 0x0A000002;
    p.udp_port = 4000;
    p.addr_known = 1;
    p.status = "busy";
    p.caps = 0x1A3004;
    p.p2p_bits = 0x20;
    return p;
}

void expect_same_peer(const peer& a, const peer& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.networks, b.networks);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.negotiated, b.negotiated);
    EXPECT_EQ(a.blocked, b.blocked);
    EXPECT_EQ(a.zombi, b.zombi);
    EXPECT_EQ(a.udp_addr, b.udp_addr);
    EXPECT_EQ(a.udp_port, b.udp_port);
    EXPECT_EQ(a.addr_known, b.addr_known);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.caps, b.caps);
    EXPECT_EQ(a.p2p_bits, b.p2p_bits);
}

void expect_same_network(const network& a, const network& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.online, b.online);
    EXPECT_EQ(a.owner, b.owner);
    EXPECT_EQ(a.members, b.members);
    EXPECT_EQ(a.online_members, b.online_members);
    EXPECT_EQ(a.banned, b.banned);
    EXPECT_EQ(a.requests, b.requests);
    EXPECT_EQ(a.admins, b.admins);
    EXPECT_EQ(a.bits, b.bits);
    EXPECT_EQ(a.perm, b.perm);
    EXPECT_EQ(a.admin_perm, b.admin_perm);
    EXPECT_EQ(a.capacity, b.capacity);
    EXPECT_EQ(a.welcome, b.welcome);
    EXPECT_EQ(a.welcome_flag, b.welcome_flag);
    EXPECT_EQ(a.announcement, b.announcement);
    EXPECT_EQ(a.announcement_word, b.announcement_word);
}

// Every mirror record equals the engine's, and the two hold the same ids and names.
void expect_mirror_equals_engine(rpc_client& c, fake_engine& e) {
    std::set<uint32_t> mine, theirs;
    c.list_peers(mine);
    e.list_peers(theirs);
    EXPECT_EQ(mine, theirs);
    for (uint32_t id : theirs)
        if (peer* p = c.get_peer(id))
            expect_same_peer(*p, *e.get_peer(id));
    std::set<bytes> my_names, their_names;
    c.list_networks(my_names);
    e.list_networks(their_names);
    EXPECT_EQ(my_names, their_names);
    for (const bytes& n : their_names)
        if (network* nw = c.get_network(n))
            expect_same_network(*nw, *e.get_network(n));
}

TEST_F(both_ends, the_handshake_fills_the_mirror_and_the_copy_without_calling_the_listener) {
    with_fields(engine.add_peer(0x05010203), ps_direct, {"lan"});
    with_fields(engine.add_peer(0x05010204), ps_relay_slow, {"lan", "lab"});
    network& lan = engine.add_network("lan");
    lan.members = {0x05010203, 0x05010204, 0x05000001};
    lan.online_members = {0x05010203};
    lan.requests = {0x05010209};
    lan.owner = 0x05010203;
    lan.welcome = "hello";
    lan.announcement_word = 7;
    engine.add_network("lab").capacity = 16;
    engine.state = 14;
    engine.substate = 2;
    engine.host = "10.0.0.1";
    cfg.lookup_peer_info(0x05010203, false).text = "alice";
    cfg.set_last_message("lan", 42);
    connect();

    EXPECT_TRUE(ui.calls.empty());
    expect_mirror_equals_engine(client, engine);
    EXPECT_EQ(client.nickname, "svc");
    EXPECT_EQ(client.status, "at work");
    EXPECT_EQ(client.identity, 0x05000001u);
    EXPECT_EQ(client.remote_mode, 1);
    EXPECT_EQ(client.state, 14u);
    EXPECT_EQ(client.substate, 2);
    EXPECT_EQ(client.host, "10.0.0.1");
    EXPECT_EQ(client.get_flags(), engine.flags);
    EXPECT_EQ(client.lookup_peer_info(0x05010203).text, "alice");
    // Queries answered from the mirror.
    EXPECT_TRUE(client.any_peer_in_state_6());
    EXPECT_FALSE(client.any_peer_in_state_4());
    EXPECT_FALSE(client.any_peer_ghost());
    EXPECT_TRUE(client.any_network_marked()); // lan has a member awaiting approval
    EXPECT_TRUE(client.is_network(client.get_network("lan")));
    EXPECT_FALSE(client.is_network(engine.get_network("lan")));
    EXPECT_EQ(client.get_last_message("lan"), 42u);
    EXPECT_EQ(client.get_last_message("nowhere"), 0xFFFFFFFFu);
}

// A configuration too big for the link cannot reach the user interface; a window that went on
// without it would send its defaults back as the service's settings.
TEST_F(both_ends, a_configuration_too_big_for_the_link_ends_it_and_the_settings_stay) {
    cfg.srv_proxy_addr = "proxy.corp";
    cfg.srv_addr = "my.server";
    for (uint32_t i = 0; cfg.peer_infos.size() < 48000; ++i)
        cfg.peer_infos[0x0A000000u + i].label_format = "x";
    ASSERT_GT(encode_config_a(cfg).size(), 0x100004u);
    engine.add_peer(0x05010203);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    session = std::make_unique<rpc_session>(engine, cfg, sender_rights::owner);
    session->attach(stack_over(sv[1]));
    EXPECT_FALSE(client.init(stack_over(sv[0])));
    EXPECT_EQ(client.failure(), "closed");
    EXPECT_EQ(session->state(), rpc_session::detached);
    run_rounds(5);
    EXPECT_EQ(cfg.srv_proxy_addr, "proxy.corp");
    EXPECT_EQ(cfg.srv_addr, "my.server");
    EXPECT_EQ(cfg.status, "at work");
    EXPECT_EQ(cfg.nickname, "svc");
}

// A busy server link holds the user interface's requests back, but not its handshake.
TEST_F(both_ends, a_user_interface_gets_ready_while_the_server_link_is_busy) {
    engine.busy = true;
    engine.add_peer(0x05010203);
    connect();
    EXPECT_EQ(client.state_no(), rpc_client::ready);
    EXPECT_EQ(client.nickname, "svc");
    EXPECT_NE(client.get_peer(0x05010203), nullptr);
}

TEST_F(both_ends, every_control_operation_reaches_the_engine_with_its_arguments) {
    engine.add_peer(7);
    connect();
    struct row {
        std::function<void(rpc_client&)> call;
        const char* engine_sees; // nullptr: nothing is sent
    } rows[] = {
        {[](rpc_client& c) { c.go_online(); }, "go_online"},
        {[](rpc_client& c) { c.reconnect(0xFFFFFFFF); }, "reconnect 4294967295"},
        {[](rpc_client& c) { c.go_offline(); }, "go_offline"},
        {[](rpc_client& c) { c.create_network("net", "pw"); }, "create_network net pw"},
        {[](rpc_client& c) { c.change_network("net", "chg"); }, "change_network net chg"},
        {[](rpc_client& c) { c.join_network("net", "pw", 1); }, "join_network net pw 1"},
        {[](rpc_client& c) { c.send_netop("net", 3); }, "send_netop net 3"},
        {[](rpc_client& c) { c.query_network("net"); }, "query_network net"},
        {[](rpc_client& c) { c.req_nickname(9); }, "req_nickname 9"},
        {[](rpc_client& c) { c.req_public_key(9); }, "req_public_key 9"},
        {[](rpc_client& c) { c.reset_peer(9); }, "reset_peer 9"},
        {[](rpc_client& c) { c.resolve_ghost(9); }, "resolve_ghost 9"},
        {[](rpc_client& c) { c.set_peer_flag(99, 1); }, nullptr}, // not in the mirror
        {[](rpc_client& c) { c.set_peer_flag(7, 1); }, "set_peer_flag 7 1"},
        {[](rpc_client& c) { c.change_info("info"); }, "change_info info"},
        {[](rpc_client& c) { c.set_own_bits(); }, "set_own_bits"},
        {[](rpc_client& c) { c.set_status_text(); }, "set_status_text"},
        {[](rpc_client& c) { c.confirm_join("net", 1); }, "confirm_join net 1"},
        {[](rpc_client& c) { c.enqueue_rim(9, "hi"); }, "enqueue_rim 9 hi"},
        {[](rpc_client& c) { c.queue_peer_message(9, "q"); }, "queue_peer_message 9 q"},
        {[](rpc_client& c) { c.send_via_server(9, "s"); }, "send_via_server 9 s"},
        {[](rpc_client& c) { c.close_gui(); }, "close_gui"},
    };
    for (auto& r : rows) {
        engine.calls.clear();
        r.call(client);
        // A marker request after each row: everything the row sent arrives before it.
        client.req_nickname(0xABCD);
        ASSERT_TRUE(engine_calls(r.engine_sees ? 2 : 1));
        std::vector<std::string> want;
        if (r.engine_sees)
            want.push_back(r.engine_sees);
        want.push_back("req_nickname 43981");
        EXPECT_EQ(engine.calls, want);
    }
    EXPECT_EQ(client.get_peer(7)->blocked, 1);
}

TEST_F(both_ends, settings_requests_change_the_services_configuration) {
    engine.add_network("lan");
    connect();
    client.status = "lunch";
    client.bits = 0x1234;
    client.set_status_text(); // the record goes before the request
    ASSERT_TRUE(engine_calls(1));
    EXPECT_EQ(engine.calls[0], "set_status_text");
    EXPECT_EQ(cfg.status, "lunch");
    EXPECT_EQ(cfg.bits, 0x1234u);

    client.set_last_message("lan", 9);
    client.set_last_message("elsewhere", 3); // sent although the network is unknown here
    client.req_nickname(1);
    ASSERT_TRUE(engine_calls(2));
    EXPECT_EQ(cfg.get_last_message("lan"), 9u);
    EXPECT_EQ(client.get_last_message("lan"), 9u);
    EXPECT_EQ(client.get_last_message("elsewhere"), 0xFFFFFFFFu);
}

// The nickname dialog stores the name the server took into the window's copy; the service's
// configuration must keep it too, while a name the service learned on its own is not undone by a
// window whose copy is older.
TEST_F(both_ends, a_nickname_changed_in_the_window_reaches_the_service_and_no_other_undoes_one) {
    cfg.nickname = "alice";
    connect();
    ASSERT_EQ(client.nickname, "alice");

    client.nickname = "bob";
    client.request_save();
    ASSERT_TRUE(run_until([&] { return cfg.nickname == "bob"; })) << cfg.nickname;
    EXPECT_TRUE(cfg.save_requested);

    // The server tells the service another name; the window saves an unrelated setting.
    cfg.nickname = "from the server";
    client.tree_msg_mask = 0x42;
    client.request_save();
    ASSERT_TRUE(run_until([&] { return cfg.tree_msg_mask == 0x42u; }));
    EXPECT_EQ(cfg.nickname, "from the server");
}

TEST_F(both_ends, every_engine_event_reaches_the_window_in_order) {
    with_fields(engine.add_peer(5), ps_direct, {"lan"});
    engine.add_network("lan");
    engine.state = 14; // logged in: results are owed to the window's requests
    connect();
    fake_engine& e = engine;
    struct row {
        std::function<void()> event;
        std::vector<std::string> window_sees;
    } rows[] = {
        {[&] { e.cb->on_state_changed(); }, {"state_changed"}},
        {[&] { e.cb->on_session_error(2, 7, 1); }, {"session_error 2 7 1"}},
        {[&] { e.cb->on_tap_timeout(); }, {"tap_timeout"}},
        {[&] { e.cb->on_peer_added(&e.add_peer(6)); }, {"peer_added 6"}},
        {[&] { e.cb->on_peer_changed(e.get_peer(6)); }, {"peer_changed 6"}},
        {[&] { e.cb->on_peer_changed(nullptr); }, {"peer_changed all"}},
        {[&] { e.cb->on_network_added(&e.add_network("lab")); }, {"network_added lab"}},
        {[&] { e.cb->on_network_changed(e.get_network("lab")); }, {"network_changed lab"}},
        {[&] { e.cb->on_member_unknown(e.get_network("lan"), 9); }, {"member_unknown lan 9"}},
        {[&] {
             sys_message m;
             m.kind = 4;
             m.text1 = "down";
             m.text2 = "soon";
             e.cb->on_server_message(m);
         },
         {"server_message 4 down soon"}},
        {[&] {
             msg_reader r("xxhello");
             r.skip(2);
             e.cb->on_message(e.get_peer(5), r, 0);
         },
         {"message 5 0 hello"}},
        {[&] {
             msg_reader r("data");
             e.cb->on_peer_payload(e.get_peer(5), r, 2);
         },
         {"peer_payload 5 2 data"}},
        {[&] {
             client.send_netop("lan", 2);
             ASSERT_TRUE(run_until([&] { return e.calls.size() == 2; }));
             e.rcb->on_result(1);
         },
         {"result 1"}},
        {[&] {
             e.cb->on_peer_removed(e.get_peer(6));
             e.peers.erase(6);
         },
         {"peer_removed 6"}},
        {[&] {
             e.cb->on_network_removed(e.get_network("lab"));
             e.networks.erase("lab");
         },
         {"network_removed lab"}},
    };
    for (auto& r : rows) {
        ui.calls.clear();
        e.calls.clear();
        client.send_netop("lan", 1); // answered by the marker
        ASSERT_TRUE(engine_calls(1));
        r.event();
        e.rcb->on_result(99); // a marker behind the row's notifications
        ASSERT_TRUE(ui_calls(r.window_sees.size() + 1));
        std::vector<std::string> want = r.window_sees;
        want.push_back("result 99");
        EXPECT_EQ(ui.calls, want);
        expect_mirror_equals_engine(client, engine);
    }
    EXPECT_EQ(client.get_peer(6), nullptr);
    EXPECT_EQ(client.get_network("lab"), nullptr);
}

// The replay of a network of n peers: what the client sends until the link is quiet.
uint64_t bytes_sent_at_sync(size_t n, size_t* records) {
    fake_engine engine;
    config cfg;
    network& nw = engine.add_network("big");
    for (size_t i = 0; i < n; ++i) {
        uint32_t id = 0x05100000 + uint32_t(i);
        with_fields(engine.add_peer(id), ps_direct, {"big"});
        nw.members.insert(id);
    }
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    rpc_session session(engine, cfg, sender_rights::owner);
    session.attach(stack_over(sv[1]));
    rpc_client client(rpc_client::wait_scope::whole_loop);
    EXPECT_TRUE(client.init(stack_over(sv[0])));
    // The records the replay created reach the service; a marker request behind them.
    client.req_nickname(1);
    EXPECT_TRUE(run_until([&] { return !engine.calls.empty(); }));
    EXPECT_EQ(cfg.peer_infos.size(), n);
    config one;
    one.copy_settings_from(client, client);
    *records = client.bytes_sent() / encode_config_b(one).size();
    return client.bytes_sent();
}

// The service passes on answers codes alone, in the order of the requests: each reaches the
// listener that asked, never the dialog opened after it, and a request the service's engine could
// not send while it was out of its login owes nothing.
TEST_F(both_ends, an_answer_reaches_only_the_listener_that_asked_through_the_link) {
    engine.state = 14;
    connect();
    fake_engine& e = engine;
    recording_listener later;
    const struct {
        const char* what;
        std::function<void()> between; // after the first request, before the second
        std::vector<std::string> first_gets, later_gets;
    } rows[] = {
        {"the first asker closes, the next one asks",
         [&] {
             client.set_result_cb(nullptr);
             client.set_result_cb(&later);
         },
         {},
         {"result 20"}},
        {"the asker stays",
         [] {},
         {"result 15", "result 20"},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ui.calls.clear();
        later.calls.clear();
        e.calls.clear();
        client.set_result_cb(&ui);
        client.create_network("lab1", "pw");
        r.between();
        client.join_network("lab2", "pw", 0);
        ASSERT_TRUE(engine_calls(2));
        e.rcb->on_result(15);
        e.rcb->on_result(20);
        const size_t total = r.first_gets.size() + r.later_gets.size();
        ASSERT_TRUE(run_until([&] { return ui.calls.size() + later.calls.size() >= total; }));
        run_rounds(2);
        EXPECT_EQ(ui.calls, r.first_gets);
        EXPECT_EQ(later.calls, r.later_gets);
    }

    // The engine leaves its login with a request out: that request is never answered, and the
    // next answer belongs to the next request.
    ui.calls.clear();
    client.set_result_cb(&ui);
    client.create_network("lab3", "pw");
    e.state = 2;
    e.cb->on_state_changed();
    e.state = 14;
    e.cb->on_state_changed();
    ASSERT_TRUE(run_until([&] { return ui.calls.size() >= 2; }));
    client.join_network("lab4", "pw", 0);
    e.rcb->on_result(20);
    ASSERT_TRUE(run_until([&] { return ui.calls.size() >= 3; }));
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"state_changed", "state_changed", "result 20"}));
}

TEST(rpc_client_saves, a_sync_of_many_new_peers_sends_one_configuration_record) {
    size_t rec100 = 0, rec200 = 0;
    uint64_t b100 = bytes_sent_at_sync(100, &rec100);
    uint64_t b200 = bytes_sent_at_sync(200, &rec200);
    std::printf("bytes sent by the user interface at sync: 100 peers %llu, 200 peers %llu\n",
                static_cast<unsigned long long>(b100), static_cast<unsigned long long>(b200));
    // One record B (whose per-peer map grows with n) plus the hello, the sync and the marker: the
    // bytes grow linearly; a record per new peer would make 200 peers cost four times 100.
    EXPECT_EQ(rec100, 1u);
    EXPECT_EQ(rec200, 1u);
    EXPECT_LT(double(b200), 2.2 * double(b100));
}

// A service end driven by hand: each pass of loop 0 reads what the client sent and lets the test
// answer; the test clock moves 100 ms per pass so limits end after a known number of passes.
struct scripted_service final : fdl_handler {
    test_clock clock;
    fdl_entry entry{this, 0};
    std::unique_ptr<link_client> end;
    std::vector<uint8_t> seen; // opcodes the client sent
    std::function<void(uint8_t, scripted_service&)> answer;
    rpc_client client{rpc_client::wait_scope::whole_loop};
    recording_listener ui;

    scripted_service() {
        fdl_init();
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        end = std::make_unique<link_client>(sv[1]);
        m_client_fd = sv[0];
        entry.period = 0;
        fdl_add(entry);
    }
    ~scripted_service() override { fdl_remove(entry); }
    void on_event(fdl_entry&, uint32_t) override {
        clock.advance(100);
        if (!end)
            return;
        end->pump();
        while (auto f = end->take()) {
            uint8_t op = static_cast<uint8_t>((*f)[4]);
            seen.push_back(op);
            if (answer)
                answer(op, *this);
        }
    }
    void send(std::string_view hex) { end->send(from_hex(hex)); }
    // Answers the handshake as a service with one peer 5.1.2.3 in network "ab" would.
    void answer_handshake(uint8_t op) {
        if (op == op_hello)
            send("00000002 01 01");
        if (op == op_sync) {
            config c;
            end->send(encode_config_a(c));
            peer_record p;
            p.id = 0x05010203;
            p.networks = {"ab"};
            p.state = 5;
            end->send(encode(p));
            network_record n;
            n.name = "ab";
            n.members = {0x05010203};
            end->send(encode(n));
            send("00000002 02 01");
        }
    }
    bool start() { return client.init(stack_over(m_client_fd)); }

private:
    int m_client_fd = -1;
};

TEST(rpc_client_waits, init_gives_up_when_the_service_never_gets_ready) {
    struct row {
        const char* name;
        std::function<void(uint8_t, scripted_service&)> answer;
        const char* failure;
        size_t rounds_at_least; // the limit counts in passes of 100 ms of the test clock
    } rows[] = {
        {"silent", nullptr, "time-out", 150},
        {"hello refused", [](uint8_t, scripted_service& s) { s.send("00000002 01 03"); }, "rc_init",
         0},
        {"sync refused",
         [](uint8_t op, scripted_service& s) {
             s.send(op == op_hello ? "00000002 01 01" : "00000002 02 02");
         },
         "rc_sync", 0},
        {"hello reply with a byte behind it",
         [](uint8_t, scripted_service& s) { s.send("00000003 01 01 00"); }, "syntax", 0},
        {"sync done without the configuration record",
         [](uint8_t op, scripted_service& s) {
             s.send(op == op_hello ? "00000002 01 01" : "00000002 02 01");
         },
         "no_config", 0},
    };
    for (auto& r : rows) {
        scripted_service s;
        s.answer = r.answer;
        uint64_t t0 = s.clock.now_ms();
        EXPECT_FALSE(s.start()) << r.name;
        EXPECT_EQ(s.client.failure(), r.failure) << r.name;
        EXPECT_EQ(s.client.state_no(), rpc_client::failed) << r.name;
        EXPECT_GE(s.clock.now_ms() - t0, r.rounds_at_least * 100) << r.name;
        EXPECT_LT(s.clock.now_ms() - t0, rpc_client::init_limit_ms + 1000) << r.name;
        EXPECT_FALSE(s.client.init(nullptr)) << r.name;
        // Requests after a failure are dropped.
        uint64_t sent = s.client.bytes_sent();
        s.client.go_online();
        EXPECT_EQ(s.client.bytes_sent(), sent) << r.name;
    }
}

TEST(rpc_client_waits, a_key_request_without_answer_ends_at_its_limit_and_the_link_stays) {
    scripted_service s;
    s.answer = [](uint8_t op, scripted_service& sv) { sv.answer_handshake(op); };
    ASSERT_TRUE(s.start());
    {
        // A second init leaves the link alone.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        io* other = stack_over(sv[0]);
        EXPECT_FALSE(s.client.init(other));
        other->close();
        ::close(sv[1]);
    }
    struct visitor final : peer_key_visitor {
        int n = 0;
        void on_peer_key(uint32_t, const bytes&) override { ++n; }
    } v;
    uint64_t t0 = s.clock.now_ms();
    s.client.for_each_peer_key(v);
    EXPECT_EQ(v.n, 0);
    EXPECT_GE(s.clock.now_ms() - t0, rpc_client::request_limit_ms);
    EXPECT_EQ(s.client.state_no(), rpc_client::ready);
}

TEST(rpc_client_waits, notifications_during_a_wait_reach_the_window_after_it_in_order) {
    scripted_service s;
    s.answer = [](uint8_t op, scripted_service& sv) {
        sv.answer_handshake(op);
        if (op == op_peer_keys) {
            sv.send("00000005 84 05010203");        // the peer goes ...
            sv.send("00000005 8C 00000001");        // ... a result ...
            bytes key = from_hex("00 01 01 01 03"); // kind 0, n = 1, e = 3
            bytes reply = from_hex("12 05010204") + key;
            sv.end->send(frame(reply)); // ... and the reply
        }
    };
    ASSERT_TRUE(s.start());
    s.client.set_ses_cb(&s.ui);
    s.client.set_result_cb(&s.ui);
    s.client.state = 14; // logged in: the result is owed to this request
    s.client.send_netop("lan", 1);
    struct visitor final : peer_key_visitor {
        rpc_client* c;
        recording_listener* ui;
        std::vector<std::string> seen;
        void on_peer_key(uint32_t a, const bytes&) override {
            // The window still sees the peer and has heard nothing while it waited.
            seen.push_back(std::to_string(a) + (c->get_peer(0x05010203) ? " peer" : " gone") + " " +
                           std::to_string(ui->calls.size()));
        }
    } v;
    v.c = &s.client;
    v.ui = &s.ui;
    s.client.for_each_peer_key(v);
    EXPECT_EQ(v.seen, std::vector<std::string>{std::to_string(0x05010204) + " peer 0"});
    ASSERT_TRUE(run_until([&] { return s.ui.calls.size() >= 2; }));
    EXPECT_EQ(s.ui.calls,
              (std::vector<std::string>{"peer_removed " + std::to_string(0x05010203), "result 1"}));
    EXPECT_EQ(s.client.get_peer(0x05010203), nullptr);
}

// Reads one whole frame from a blocking socket; empty when the other end closed.
bytes read_frame(int fd) {
    bytes f(4, '\0');
    if (recv(fd, f.data(), 4, MSG_WAITALL) != 4)
        return {};
    size_t len = load_be32(f.data());
    f.resize(4 + len);
    if (len != 0 && recv(fd, f.data() + 4, len, MSG_WAITALL) != ssize_t(len))
        return {};
    return f;
}

TEST(rpc_client_waits, a_wait_serves_only_its_own_link_and_no_other_entry_of_the_loop) {
    fdl_init();
    // Another entry of loop 0 (in the user interface: anything else the window's loop runs).
    struct pass_counter final : fdl_handler {
        int passes = 0;
        fdl_entry entry{this, 0};
        pass_counter() {
            entry.period = 0;
            fdl_add(entry);
        }
        ~pass_counter() override { fdl_remove(entry); }
        void on_event(fdl_entry&, uint32_t) override { ++passes; }
    } other;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The service in a thread of its own, answering frame by frame on a blocking socket.
    std::thread service([fd = sv[1]] {
        for (bytes f; !(f = read_frame(fd)).empty();) {
            bytes out;
            switch (static_cast<uint8_t>(f[4])) {
            case op_hello:
                out = encode(hello_reply{1});
                break;
            case op_sync: {
                config c;
                peer_record p;
                p.id = 0x05010203;
                p.state = 5;
                out = encode_config_a(c) + encode(p) + encode(sync_reply{1});
                break;
            }
            case op_peer_keys:
                out = from_hex("00000005 84 05010203") +
                      encode(peer_keys{{{0x05010204, from_hex("00 01 01 01 03")}}});
                break;
            default:
                break;
            }
            if (!out.empty() &&
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
                break;
        }
        ::close(fd);
    });
    {
        rpc_client client;
        recording_listener ui;
        ASSERT_TRUE(client.init(stack_over(sv[0]))) << client.failure();
        EXPECT_EQ(other.passes, 0);
        client.set_ses_cb(&ui);
        struct visitor final : peer_key_visitor {
            int n = 0;
            void on_peer_key(uint32_t, const bytes&) override { ++n; }
        } v;
        client.for_each_peer_key(v);
        EXPECT_EQ(v.n, 1);
        EXPECT_EQ(other.passes, 0);
        EXPECT_TRUE(ui.calls.empty());
        EXPECT_NE(client.get_peer(0x05010203), nullptr);
        // The removal that came during the wait reaches the window at the next pass.
        ASSERT_TRUE(run_until([&] { return !ui.calls.empty(); }));
        EXPECT_EQ(ui.calls, std::vector<std::string>{"peer_removed " + std::to_string(0x05010203)});
    }
    service.join();
}

TEST(rpc_client_input, bad_messages_from_the_service_end_the_link_and_change_nothing) {
    struct row {
        const char* name;
        std::function<bytes()> message;
    } rows[] = {
        {"unknown opcode", [] { return from_hex("00000001 03"); }},
        {"a request opcode", [] { return from_hex("00000001 14"); }},
        {"notification with a byte too many", [] { return from_hex("00000006 84 05010203 00"); }},
        {"peer removal cut short", [] { return from_hex("00000003 84 0501"); }},
        {"network list with a repeated member",
         [] {
             network_record n;
             n.name = "ab";
             n.members = {1, 2};
             bytes m = encode(n);
             // members: count 2, then 00000001 00000002 -> make the second 00000001
             size_t at = m.find(from_hex("02 00000001 00000002"));
             m[at + 8] = 1;
             return m;
         }},
        {"configuration record cut short",
         [] {
             config c;
             c.nickname = "changed";
             bytes a = encode_config_a(c);
             a.resize(a.size() - 3);
             store_be32(a.data(), uint32_t(a.size() - 4));
             return a;
         }},
    };
    for (auto& r : rows) {
        scripted_service s;
        s.answer = [](uint8_t op, scripted_service& sv) { sv.answer_handshake(op); };
        ASSERT_TRUE(s.start()) << r.name;
        s.client.set_ses_cb(&s.ui);
        std::string before = describe_client(s.client);
        s.end->send(r.message());
        ASSERT_TRUE(run_until([&] { return s.client.state_no() == rpc_client::failed; })) << r.name;
        EXPECT_EQ(s.client.failure(), "syntax") << r.name;
        EXPECT_EQ(s.ui.calls, std::vector<std::string>{"close_gui"}) << r.name;
        EXPECT_EQ(describe_client(s.client), before) << r.name;
        EXPECT_TRUE(s.end->wait_closed()) << r.name;
    }
}

TEST(rpc_client_input, the_link_closing_tells_the_window_once) {
    scripted_service s;
    s.answer = [](uint8_t op, scripted_service& sv) { sv.answer_handshake(op); };
    ASSERT_TRUE(s.start());
    s.client.set_ses_cb(&s.ui);
    s.end.reset();
    ASSERT_TRUE(run_until([&] { return !s.ui.calls.empty(); }));
    run_rounds(3);
    EXPECT_EQ(s.ui.calls, std::vector<std::string>{"close_gui"});
    EXPECT_EQ(s.client.failure(), "closed");
    // The mirror keeps answering as it last stood.
    EXPECT_NE(s.client.get_peer(0x05010203), nullptr);
}

} // namespace
} // namespace tv::test
