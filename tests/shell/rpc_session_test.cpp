// The service's end of one connection over a real socket and io stack: the handshake and its
// replay, requests reaching the engine, engine events reaching the user interface, and the link
// ending on bad input.
#include "shell/rpc_session.h"

#include "engine/tap_lock.h"
#include "foundation/config.h"
#include "tests/engine/log_capture.h"
#include "tests/shell/rpc_fake_engine.h"
#include "tests/support/test_clock.h"
#include "tests/support/temp_root.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tv::test {
namespace {

using namespace tv::rpc;

struct session_fixture : ::testing::Test {
    temp_root root;
    fake_engine engine;
    config cfg;
    std::unique_ptr<rpc_session> ses;
    std::unique_ptr<link_client> ui;

    void SetUp() override {
        fdl_init();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        ui = std::make_unique<link_client>(sv[1]);
        cfg.config_folder = root.config_home() + "/Tervane";
        cfg.identity = 0x05000001;
        cfg.nickname = "svc";
        ses = std::make_unique<rpc_session>(engine, cfg, sender_rights::owner);
        ses->attach(frame_io_new(buf_io_new(file_io_new(sv[0]), 0x100000), 0x100000, false));
    }
    void TearDown() override {
        ses.reset();
        run_rounds(2);
    }

    uint8_t op_of(const bytes& f) { return static_cast<uint8_t>(f.at(4)); }

    void handshake() {
        ui->send(encode(hello{}));
        auto r = ui->next();
        ASSERT_TRUE(r);
        ASSERT_EQ(decode<hello_reply>(*r).status, 1);
        ui->send(encode(sync_request{}));
        for (;;) {
            auto f = ui->next();
            ASSERT_TRUE(f);
            if (op_of(*f) == op_sync)
                break;
        }
    }
};

TEST_F(session_fixture, the_sync_sends_the_configuration_then_peers_networks_and_status) {
    peer& p = engine.add_peer(0x05010203);
    p.networks = {"n1"};
    p.state = ps_direct;
    p.udp_addr = 0xC0A80102;
    p.udp_port = 4000;
    engine.add_peer(0x05010201);
    network& nw = engine.add_network("n1");
    nw.members = {0x05010203, 0x05010201};
    cfg.set_last_message("n1", 7);
    engine.state = 14;
    engine.substate = 1;

    ui->send(encode(hello{55, "x", "y"}));
    auto reply = ui->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(decode<hello_reply>(*reply).status, 1);
    ui->send(encode(sync_request{}));

    std::vector<bytes> got;
    for (int i = 0; i < 6; ++i) {
        auto f = ui->next();
        ASSERT_TRUE(f) << i;
        got.push_back(*f);
    }
    ASSERT_EQ(op_of(got[0]), op_config);
    config ui_copy;
    decode_config_a(got[0], ui_copy);
    EXPECT_EQ(ui_copy.nickname, "svc");
    EXPECT_EQ(decode<peer_record>(got[1]).id, 0x05010201u); // ascending ids
    peer_record pr = decode<peer_record>(got[2]);
    EXPECT_EQ(pr.id, 0x05010203u);
    EXPECT_EQ(pr.networks, std::set<bytes>{"n1"});
    EXPECT_EQ(pr.state, ps_direct);
    EXPECT_EQ(pr.addr, 0xC0A80102u);
    EXPECT_EQ(pr.port, 4000);
    network_record nr = decode<network_record>(got[3]);
    EXPECT_EQ(nr.name, "n1");
    EXPECT_EQ(nr.members.size(), 2u);
    EXPECT_EQ(nr.last_message, 7u);
    status_record st = decode<status_record>(got[4]);
    EXPECT_EQ(st.identity, 0x05000001u);
    EXPECT_EQ(st.state, 14);
    EXPECT_EQ(st.flags, engine.flags);
    EXPECT_EQ(decode<sync_reply>(got[5]).status, 1);
    EXPECT_EQ(ses->state(), rpc_session::synchronised);
}

TEST_F(session_fixture, handshake_states_answer_as_the_protocol_says) {
    // A sync before the hello gets no reply at all; a wrong version is answered 3 and may be
    // followed by a right one; a second hello is answered 2; a second sync is answered 2.
    ui->send(encode(sync_request{}));
    ui->send(encode(hello{54, {}, {}}));
    auto r = ui->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(hex_of(*r), "0000000201"
                          "03");
    EXPECT_EQ(ses->state(), rpc_session::attached);
    ui->send(encode(hello{}));
    r = ui->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(decode<hello_reply>(*r).status, 1);
    ui->send(encode(hello{}));
    r = ui->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(decode<hello_reply>(*r).status, 2);
    ui->send(encode(sync_request{}));
    for (;;) {
        auto f = ui->next();
        ASSERT_TRUE(f);
        if (op_of(*f) == op_sync) {
            EXPECT_EQ(decode<sync_reply>(*f).status, 1);
            break;
        }
    }
    ui->send(encode(sync_request{}));
    r = ui->next();
    ASSERT_TRUE(r);
    EXPECT_EQ(decode<sync_reply>(*r).status, 2);
}

TEST_F(session_fixture, every_request_reaches_the_engine_with_its_arguments) {
    struct row {
        request q;
        const char* call;
    } rows[] = {
        {go_online{}, "go_online"},
        {reconnect{0xFFFFFFFF}, "reconnect 4294967295"},
        {go_offline{}, "go_offline"},
        {create_network{.name = "net", .password = "pw"}, "create_network net pw"},
        {change_network{.network = "net", .change = "chg"}, "change_network net chg"},
        {join_network{.name = "net", .password = "pw", .approval = 1}, "join_network net pw 1"},
        {send_netop{.network = "net", .netop = 3}, "send_netop net 3"},
        {query_network{"net"}, "query_network net"},
        {req_nickname{7}, "req_nickname 7"},
        {req_public_key{8}, "req_public_key 8"},
        {reset_peer{9}, "reset_peer 9"},
        {resolve_ghost{10}, "resolve_ghost 10"},
        {set_peer_flag{.peer = 11, .blocked = 1}, "set_peer_flag 11 1"},
        {change_info{"info"}, "change_info info"},
        {set_own_bits{}, "set_own_bits"},
        {set_status_text{}, "set_status_text"},
        {confirm_join{.name = "net", .answer = 2}, "confirm_join net 2"},
        {enqueue_rim{.peer = 12, .payload = "rim"}, "enqueue_rim 12 rim"},
        {queue_peer_message{.peer = 13, .payload = "q"}, "queue_peer_message 13 q"},
        {send_via_server{.peer = 14, .payload = "v"}, "send_via_server 14 v"},
    };
    // Requests are served before the handshake too; 34 and unknown opcodes do nothing.
    ui->send(frame(bytes("\x22\x01\x02", 3)));
    ui->send(frame(bytes("\x26", 1)));
    ui->send(frame(bytes("\x05\xff", 2)));
    for (auto& r : rows)
        ui->send(encode_request(r.q));
    ASSERT_TRUE(run_until([&] { return engine.calls.size() >= std::size(rows); }));
    ASSERT_EQ(engine.calls.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(engine.calls[i], rows[i].call);
    EXPECT_EQ(ses->state(), rpc_session::attached);

    ui->send(encode(set_last_message{.network = "n1", .mark = 5}));
    ui->send(encode(delete_peer_key{0x05010203}));
    ASSERT_TRUE(run_until([&] { return cfg.get_last_message("n1") == 5; }));
}

TEST_F(session_fixture, notifications_wait_for_the_sync_except_messages_results_and_close) {
    peer& p = engine.add_peer(0x05010203);
    network& nw = engine.add_network("n1");
    sys_message sm;
    sm.kind = 2;
    sm.text1 = "hi";
    bytes body("xxhello", 7);
    auto fire_all = [&] {
        engine.cb->on_state_changed();
        engine.cb->on_session_error(1, 2, 1);
        EXPECT_TRUE(engine.cb->on_tap_timeout());
        engine.cb->on_peer_added(&p);
        engine.cb->on_peer_changed(nullptr);
        engine.cb->on_peer_removed(&p);
        engine.cb->on_network_changed(&nw);
        engine.cb->on_network_removed(&nw);
        engine.cb->on_member_unknown(&nw, 0x05010204);
        engine.cb->on_server_message(sm);
        msg_reader r(body);
        r.skip(2);
        engine.cb->on_message(&p, r, 0);
        engine.cb->on_peer_payload(&p, r, 3);
        engine.rcb->on_result(1);
    };
    fire_all();
    // Before the sync only the server message, the two chat notifications and the result leave.
    std::vector<uint8_t> before;
    ui->send(encode(hello{}));
    for (;;) {
        auto f = ui->next();
        ASSERT_TRUE(f);
        if (op_of(*f) == op_hello)
            break;
        before.push_back(op_of(*f));
    }
    EXPECT_EQ(before,
              (std::vector<uint8_t>{op_server_message, op_message, op_peer_message, op_result}));
    ui->send(encode(sync_request{}));
    for (;;) {
        auto f = ui->next();
        ASSERT_TRUE(f);
        if (op_of(*f) == op_sync)
            break;
    }
    fire_all();
    std::vector<uint8_t> after;
    for (int i = 0; i < 13; ++i) {
        auto f = ui->next();
        ASSERT_TRUE(f);
        after.push_back(op_of(*f));
        if (op_of(*f) == op_message) {
            EXPECT_EQ(decode<message_notice>(*f).payload, "hello");
        }
        if (op_of(*f) == op_join_request) {
            EXPECT_EQ(decode<join_request>(*f), (join_request{"n1", 0x05010204}));
        }
    }
    EXPECT_EQ(after, (std::vector<uint8_t>{op_state, op_session_error, op_tap_timeout, op_peer,
                                           op_peer_infos, op_peer_removed, op_network,
                                           op_network_removed, op_join_request, op_server_message,
                                           op_message, op_peer_message, op_result}));
}

// A user interface sets label settings for the peers the service told it of. Addresses that are
// neither in the service's per-peer map nor peers of its engine get no record: each would stay in
// the saved peer list and in every later configuration record.
TEST_F(session_fixture, a_configuration_from_the_user_interface_adds_records_only_for_known_peers) {
    cfg.peer_infos[0x05010203] = peer_info{"kept", 2, "$NICK", true, {1, 2, 300, 120}, false};
    engine.add_peer(0x05010204); // not in the map yet
    handshake();
    const size_t before = cfg.peer_infos.size();
    ASSERT_EQ(before, 2u); // the replay made the engine peer's record
    cfg.peer_infos.erase(0x05010204);
    struct row {
        uint32_t addr;
        bool taken;
    } rows[] = {
        {0x05010203, true},  // has a record
        {0x05010204, true},  // a peer of the engine
        {0x05010205, false}, // neither
    };
    // Each record is served before the request behind it.
    for (uint32_t round = 0; round < 3; ++round) {
        config sent;
        for (uint32_t i = 0; i < 1000; ++i)
            sent.peer_infos[0x0A000000u + round * 1000 + i] =
                peer_info{"", 3, "x", false, {}, false};
        for (auto& r : rows)
            sent.peer_infos[r.addr] = peer_info{"sent", 3, "fmt", false, {5, 6, 400, 200}, false};
        ui->send(encode_config_b(sent));
        ui->send(encode(req_nickname{round}));
        ASSERT_TRUE(run_until([&] { return engine.calls.size() == round + 1; }));
        EXPECT_EQ(cfg.peer_infos.size(), before);
    }
    for (auto& r : rows) {
        SCOPED_TRACE(r.addr);
        auto it = cfg.peer_infos.find(r.addr);
        ASSERT_EQ(it != cfg.peer_infos.end(), r.taken);
        if (!r.taken)
            continue;
        EXPECT_EQ(it->second.label_type, 3);
        EXPECT_EQ(it->second.label_format, "fmt");
        EXPECT_EQ(it->second.values[3], 200u);
    }
    EXPECT_EQ(cfg.peer_infos.at(0x05010203).text, "kept");
}

// The settings for addresses the engine does not know are not taken with a line in the log; a user
// interface saving its settings many times a second writes a few such lines a second, and the
// records held back are counted in the next one.
TEST_F(session_fixture, settings_for_unknown_addresses_are_dropped_with_a_throttled_line) {
    test_clock clk;
    engine.add_peer(0x05010204);
    handshake();
    log_capture logs;
    const std::string line = "addresses the engine does not know not taken";
    uint32_t served = 0;
    auto send_record = [&](std::vector<uint32_t> addrs) {
        config sent;
        for (uint32_t a : addrs)
            sent.peer_infos[a] = peer_info{"", 3, "x", false, {}, false};
        ui->send(encode_config_b(sent));
        ui->send(encode(req_nickname{served}));
        ++served;
        ASSERT_TRUE(run_until([&] { return engine.calls.size() == served; }));
    };
    // Known addresses only: no line.
    send_record({0x05010204});
    EXPECT_EQ(logs.count(line).written, 0u);
    for (int i = 0; i < 10; ++i)
        send_record({0x05010204, 0x0A000007, 0x0A000008});
    EXPECT_EQ(logs.count("per-peer settings for 2 " + line + " (the first 10.0.0.7)").written, 4u);
    clk.advance(1000);
    send_record({0x0A000009});
    const line_count c = logs.count(line);
    EXPECT_EQ(c.written, 5u);
    EXPECT_EQ(c.held, 6u);
    EXPECT_EQ(cfg.peer_infos.count(0x0A000007) + cfg.peer_infos.count(0x0A000009), 0u);
}

// While the server link is busy the requests wait, in order, and nothing more is read from the
// user interface; once it drains they reach the engine as they came.
TEST_F(session_fixture, requests_wait_while_the_server_link_is_busy) {
    handshake();
    engine.calls.clear();
    engine.busy = true;
    constexpr uint32_t sent = 200;
    for (uint32_t i = 0; i < sent; ++i)
        ui->send(encode(req_nickname{i}));
    run_rounds(20);
    EXPECT_TRUE(engine.calls.empty());
    // The link is not read meanwhile: what the user interface sends stays in the socket.
    ui->send(encode(req_nickname{sent}));
    run_rounds(20);
    EXPECT_TRUE(engine.calls.empty());
    int unread = 0;
    ASSERT_EQ(::ioctl(ui->fd(), TIOCOUTQ, &unread), 0);
    EXPECT_GT(unread, 0);
    engine.busy = false;
    ASSERT_TRUE(run_until([&] { return engine.calls.size() == sent + 1; }));
    for (uint32_t i = 0; i <= sent; ++i)
        EXPECT_EQ(engine.calls[i], "req_nickname " + std::to_string(i));
    // And the link is read again.
    ui->send(encode(req_nickname{7777}));
    ASSERT_TRUE(run_until([&] { return engine.calls.size() == sent + 2; }));
    EXPECT_EQ(engine.calls.back(), "req_nickname 7777");
}

// What never writes towards the server, and Offline and Exit, are served at once while its link is
// busy, unless requests already wait: then they wait behind them.
TEST_F(session_fixture, the_handshake_offline_and_exit_pass_a_busy_server_link) {
    engine.busy = true;
    struct row {
        bytes msg;
        uint8_t reply;    // the first frame back, 0 for none
        const char* call; // the engine call it makes, or nullptr
    } rows[] = {
        {encode(hello{}), op_hello, nullptr},
        {encode(sync_request{}), op_config, nullptr},
        {encode(key_request{}), op_peer_keys, nullptr},
        {encode(go_offline{}), 0, "go_offline"},
        {encode(close_gui{}), op_close, "close_gui"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(op_of(r.msg));
        const size_t calls = engine.calls.size();
        ui->send(r.msg);
        if (r.reply != 0) {
            auto f = ui->next();
            ASSERT_TRUE(f);
            EXPECT_EQ(op_of(*f), r.reply);
            if (r.reply == op_config) {
                for (;;) { // the rest of the replay
                    f = ui->next();
                    ASSERT_TRUE(f);
                    if (op_of(*f) == op_sync)
                        break;
                }
                EXPECT_EQ(ses->state(), rpc_session::synchronised);
            }
        }
        if (r.call != nullptr) {
            ASSERT_TRUE(run_until([&] { return engine.calls.size() > calls; }));
            EXPECT_EQ(engine.calls.back(), r.call);
        }
    }
    // Behind a held request, Offline keeps its place.
    engine.calls.clear();
    ui->send(encode(req_nickname{1}));
    ui->send(encode(go_offline{}));
    run_rounds(20);
    EXPECT_TRUE(engine.calls.empty());
    engine.busy = false;
    ASSERT_TRUE(run_until([&] { return engine.calls.size() == 2; }));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"req_nickname 1", "go_offline"}));
}

// A notification goes to another process, which may be slow to read it; meanwhile the packet thread
// may be waiting for the tap lock. An event raised under it is a broken rule, and aborts.
TEST_F(session_fixture, an_event_raised_under_the_tap_lock_aborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    handshake();
    peer& p = engine.add_peer(0x05010203);
    tap_lock table;
    EXPECT_DEATH(
        {
            tap_lock::guard g(table);
            engine.cb->on_peer_changed(&p);
        },
        "tap lock: held in rpc_session::send");
    engine.cb->on_peer_changed(&p);
    auto f = ui->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(op_of(*f), op_peer);
}

TEST_F(session_fixture, close_request_sends_139_and_sets_the_stop_byte_which_outlives_the_link) {
    ui->send(encode(close_gui{}));
    auto f = ui->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(hex_of(*f), "000000018B");
    EXPECT_TRUE(ses->stop_requested());
    ::shutdown(ui->fd(), SHUT_RDWR);
    ASSERT_TRUE(run_until([&] { return ses->state() == rpc_session::detached; }));
    EXPECT_TRUE(ses->stop_requested());
}

TEST_F(session_fixture, bad_input_ends_the_link_and_the_engine_forgets_the_listener) {
    struct row {
        const char* what;
        bytes msg;
    } rows[] = {
        {"short", bytes("\x00\x00\x00\x00", 4)},
        {"left over", frame(bytes("\x15\x00\x00\x00\x01\x02", 6))},
        {"runs short", frame(bytes("\x18\x05", 2))},
        {"short record B", frame(bytes("\x10\x00", 2))},
    };
    for (auto& r : rows) {
        SetUp();
        bool before = cfg.save_requested;
        ui->send(r.msg);
        EXPECT_TRUE(ui->wait_closed()) << r.what;
        EXPECT_EQ(ses->state(), rpc_session::detached) << r.what;
        EXPECT_EQ(engine.cb, &no_ses_cb()) << r.what;
        EXPECT_EQ(engine.rcb, &no_result_cb()) << r.what;
        EXPECT_EQ(cfg.save_requested, before) << r.what;
        EXPECT_TRUE(engine.calls.empty()) << r.what;
    }
}

TEST_F(session_fixture, key_reply_lists_cached_keys_only_when_synchronised) {
    // Without a key folder the reply is the bare opcode. The request before the handshake gets
    // none: the first frame after the sync reply is the answer to the second request.
    ui->send(encode(key_request{}));
    handshake();
    ui->send(encode(key_request{}));
    auto f = ui->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(hex_of(*f), "0000000112");
    EXPECT_FALSE(ui->take());
}

} // namespace
} // namespace tv::test
