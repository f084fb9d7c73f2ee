// The network and peer operations of the control interface over a memory link: the message each
// request writes, the answers that reach the result listener, and the local queries.
#include "engine/datagram.h"
#include "engine/membership.h"
#include "engine/network_tlv.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "tests/engine/session_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace tv::test {
namespace {

class session_ops : public session_fx {
protected:
    void SetUp() override {
        session_fx::SetUp();
        cfg.id = 0x05010001;
        cfg.status = "busy";
    }
};

bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts)
        b += p;
    return b;
}
bytes blob(const bytes& v) {
    bytes b;
    return put_blob(b, v);
}
bytes u32(uint32_t v) {
    bytes b;
    return put_u32(b, v);
}
bytes u16(uint16_t v) {
    bytes b;
    return put_u16(b, v);
}
bytes u8(uint8_t v) { return bytes(1, char(v)); }

TEST_F(session_ops, each_request_writes_its_message) {
    log_in();
    struct row {
        const char* what;
        std::function<void()> call;
        uint8_t type;
        bytes payload;
    };
    const std::vector<row> rows = {
        {"create", [&] { s.create_network("net", "pw"); }, 6,
         cat({blob("net"), u8(0), u8(0), blob("pw"), u8(0)})},
        {"change", [&] { s.change_network("net", "\x85raw"); }, 7, cat({blob("net"), "\x85raw"})},
        {"join", [&] { s.join_network("net", "pw", 1); }, 9, cat({blob("net"), blob("pw"), u8(1)})},
        {"netop", [&] { s.send_netop("net", 3); }, 10, cat({blob("net"), u8(3)})},
        {"query", [&] { s.query_network("net"); }, 30, cat({blob("net"), u8(140)})},
        {"nickname", [&] { s.req_nickname(0x05010002); }, 29, cat({u32(0x05010002), u8(65)})},
        {"public key", [&] { s.req_public_key(0x05010002); }, 29, cat({u32(0x05010002), u8(64)})},
        {"reset", [&] { s.reset_peer(0x05010002); }, 44, cat({u32(0x05010002), u8(1)})},
        {"change info", [&] { s.change_info("\x41x"); }, 22, "\x41x"},
        {"own bits", [&] { s.set_own_bits(); }, 22, cat({u8(66), u32(cfg.bits_)})},
        {"status", [&] { s.set_status_text(); }, 22, cat({u8(68), blob("busy")})},
        {"confirm", [&] { s.confirm_join("net", 2); }, 36, cat({blob("net"), u8(2)})},
        {"via server", [&] { s.send_via_server(0x05010002, "data"); }, 42,
         cat({u32(0x05010002), blob("data")})},
        {"password", [&] { net_set_password(s, "net", "pw"); }, 7,
         cat({blob("net"), u8(138), blob("pw")})},
        {"bits", [&] { net_set_bits(s, "net", 9); }, 7, cat({blob("net"), u8(133), u32(9)})},
        {"tlv136", [&] { net_set_tlv136(s, "net", 7); }, 7, cat({blob("net"), u8(136), u32(7)})},
        {"text139", [&] { net_set_text139(s, "net", "w"); }, 7,
         cat({blob("net"), u8(139), blob("w")})},
        {"text140", [&] { net_set_text140(s, "net", "a"); }, 7,
         cat({blob("net"), u8(140), blob("a")})},
        {"unban", [&] { net_set_tlv137(s, "net", {5}); }, 7,
         cat({blob("net"), u8(137), u8(0x20), u8(1), u32(5)})},
        {"evict", [&] { net_evict_members(s, "net", {5}, false); }, 7,
         cat({blob("net"), u8(131), u8(0x20), u8(1), u32(5)})},
        {"evict and ban",
         [&] {
             net_evict_members(s, "net", {5, 6}, true);
         },
         7,
         cat({blob("net"), u8(131), u8(0x20), u8(2), u32(5), u32(6), u8(137), u8(0x10), u8(2),
              u32(5), u32(6)})},
        {"admins, none", [&] { net_set_admins(s, "net", {}, {}); }, 7,
         cat({blob("net"), u8(135), u8(0x10), u8(0), u8(135), u8(0x20), u8(0)})},
        {"admins", [&] { net_set_admins(s, "net", {5}, {6}); }, 7,
         cat({blob("net"), u8(135), u8(0x10), u8(1), u32(5), u8(135), u8(0x20), u8(1), u32(6)})},
        {"approve", [&] { net_answer_requests(s, "net", request_approve, {5}); }, 7,
         cat({blob("net"), u8(141), u8('!'), u8(1), u32(5)})},
        {"reject", [&] { net_answer_requests(s, "net", request_reject, {5}); }, 7,
         cat({blob("net"), u8(141), u8(' '), u8(1), u32(5)})},
        {"set nickname", [&] { set_nickname(s, "me"); }, 22, cat({u8(65), blob("me")})},
        {"account password", [&] { set_account_password(s, "a", "b"); }, 22,
         cat({u8(144), blob("a"), blob("b")})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        r.call();
        auto m = sent();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].type, r.type);
        EXPECT_EQ(m[0].payload, r.payload);
    }
    s.req_public_key(0x05010002); // still outstanding
    EXPECT_TRUE(sent().empty());
}

// The server never answered: on the session's clock the request expires, and the key is asked for
// again (once).
TEST_F(session_ops, an_unanswered_public_key_request_is_sent_again_later) {
    log_in();
    s.req_public_key(0x05010002);
    ASSERT_EQ(sent().size(), 1u);
    clk.advance(1000);
    s.req_public_key(0x05010002);
    EXPECT_TRUE(sent().empty());
    clk.advance(membership::key_request_expiry_ms);
    s.req_public_key(0x05010002);
    s.req_public_key(0x05010002);
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, 29);
    EXPECT_EQ(m[0].payload, cat({u32(0x05010002), u8(64)}));
}

TEST_F(session_ops, status_text_goes_out_only_when_logged_in) {
    s.set_status_text();
    EXPECT_EQ(cb.states.size(), 1u); // the listener hears of it all the same
    EXPECT_FALSE(s.link);
}

TEST_F(session_ops, result_answers_reach_the_listener_and_must_end_after_the_code) {
    log_in();
    answer(msg::own_info_result, u8(1)); // the status text's of the login: nobody asked
    s.create_network("n1", "p");
    s.change_network("n1", cat({u8(134), u32(0)}));
    s.join_network("n2", "p", 0);
    s.change_info(cat({u8(66), u32(0)}));
    s.send_netop("n1", 1);
    for (uint8_t type :
         {msg::create_result, msg::change_result, msg::join_result, msg::own_info_result})
        answer(type, u8(type));
    answer(msg::netop_answer, cat({u8(1), u8(9)}));
    EXPECT_EQ(results.codes, (std::vector<uint8_t>{6, 7, 9, 22, 9}));
    EXPECT_TRUE(cb.errors.empty());
    s.join_network("n2", "p", 0);
    answer(msg::join_result, cat({u8(1), u8(0)}));
    ASSERT_EQ(cb.errors.size(), 1u);
    EXPECT_EQ(cb.errors[0].kind, err_malformed);
}

TEST_F(session_ops, local_queries_over_the_tables) {
    log_in();
    bytes n = blob("home");
    n += cat({u8(134), u32(0x204), u8(131), u8(0x10), u8(2), u32(7), u32(8), u8(141), u8(0), u8(1),
              u32(9)});
    answer(msg::network, n);
    std::set<uint32_t> ids = {1};
    s.list_peers(ids);
    EXPECT_EQ(ids, (std::set<uint32_t>{7, 8}));
    std::set<bytes> names = {"x"};
    s.list_networks(names);
    EXPECT_EQ(names, (std::set<bytes>{"home"}));
    network* home = s.get_network("home");
    ASSERT_NE(home, nullptr);
    EXPECT_TRUE(s.is_network(home));
    network stranger{"home"};
    EXPECT_FALSE(s.is_network(&stranger));
    EXPECT_TRUE(s.any_network_marked());
    EXPECT_FALSE(s.any_peer_ghost());
    EXPECT_FALSE(s.any_peer_in_state_4());

    s.set_network_field("home", 11);
    s.set_network_field("nope", 12);
    s.set_peer_field(7, 13);
    s.set_peer_field(99, 14);
    s.set_peer_flag(8, 1);
    EXPECT_EQ(home->ui_word, 11u);
    EXPECT_EQ(s.get_peer(7)->ui_word, 13u);
    EXPECT_EQ(s.get_peer(8)->blocked, 1);
    EXPECT_EQ(s.get_peer(99), nullptr);

    traffic_block tx, rx;
    s.get_peer(7)->tx.packets = 5;
    EXPECT_TRUE(s.get_peer_traffic(7, tx, rx, 0));
    EXPECT_EQ(tx.packets, 5u);
    tx.packets = 42;
    EXPECT_FALSE(s.get_peer_traffic(99, tx, rx, 0));
    EXPECT_EQ(tx.packets, 42u); // untouched
    clear_traffic_counters(tx);
    EXPECT_EQ(tx.packets, 0u);

    // Going offline leaves no record.
    s.go_offline();
    s.list_peers(ids);
    s.list_networks(names);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(names.empty());
}

TEST_F(session_ops, block_flag_and_traffic_counters_go_through_the_tap_lock) {
    // The packet thread reads the block flag and counts traffic per packet, under the tap lock.
    lock_watch wt(s.table_lock());
    log_in();
    answer(msg::network, cat({blob("home"), u8(131), u8(0x10), u8(1), u32(7)}));
    peer* p = s.get_peer(7);
    ASSERT_NE(p, nullptr);
    wt.probe = [p] { return std::to_string(p->blocked); };
    wt.arm();
    s.set_peer_flag(7, 1);
    EXPECT_EQ(p->blocked, 1);
    EXPECT_EQ(wt.unlocked_changes(), 0);

    p->tx.packets = 3;
    traffic_block tx, rx;
    const int locks = wt.locks;
    ASSERT_TRUE(s.get_peer_traffic(7, tx, rx, 0));
    EXPECT_EQ(tx.packets, 3u);
    EXPECT_GT(wt.locks, locks);
    EXPECT_EQ(wt.depth, 0);
    wt.probe = nullptr; // going offline frees the peer
    s.go_offline();
}

// ---- upkeep at login: the nickname refresh and the status text

class login_upkeep : public session_ops {
protected:
    // Logs in and returns what the client wrote from the SYNC answer on.
    std::vector<sent_msg> log_in_taking_upkeep() {
        connect();
        answer(msg::helo_answer, helo_ok());
        answer(msg::auth_answer, auth_ok());
        answer(msg::disc_answer, bytes(1, '\x01'));
        EXPECT_EQ(s.state, st_sync);
        sent();
        answer(msg::sync_answer, sync_ok(0x1B3004));
        EXPECT_EQ(s.state, st_online);
        return sent();
    }
    // The peers whose nicknames a login asked for.
    std::vector<uint32_t> nicknames_asked() {
        std::vector<uint32_t> ids;
        for (const sent_msg& m : log_in_taking_upkeep()) {
            if (m.type != msg::query_peer)
                continue;
            msg_reader r(m.payload);
            uint32_t id = get_u32(r);
            EXPECT_EQ(get_u8(r), itag::nickname);
            EXPECT_TRUE(r.at_end());
            ids.push_back(id);
        }
        s.go_offline();
        return ids;
    }
    std::vector<bytes> statuses_sent(const std::vector<sent_msg>& msgs) {
        std::vector<bytes> out;
        for (const sent_msg& m : msgs) {
            if (m.type != msg::own_info)
                continue;
            msg_reader r(m.payload);
            EXPECT_EQ(get_u8(r), itag::status);
            out.push_back(get_blob(r));
            EXPECT_TRUE(r.at_end());
        }
        return out;
    }
    uint32_t calendar_now() { return static_cast<uint32_t>(calendar_s()); }
};

TEST_F(login_upkeep, nicknames_of_peers_labelled_by_them_are_asked_for_by_label) {
    struct row {
        uint8_t label_type; // of the record
        uint8_t by_default; // LabelType
        bool asked;
    };
    const row rows[] = {
        {0, 3, true}, {0, 2, true}, {0, 1, false}, {1, 3, false}, {1, 1, false},
        {2, 1, true}, {3, 1, true}, {2, 3, true},  {3, 3, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.label_type) + "/" + std::to_string(r.by_default));
        cfg.infos.clear();
        cfg.infos[0x05010009].label_type = r.label_type;
        cfg.label_type = r.by_default;
        cfg.nick_updated = calendar_now() - nick_refresh_s - 1;
        const std::vector<uint32_t> asked = nicknames_asked();
        EXPECT_EQ(asked, r.asked ? std::vector<uint32_t>{0x05010009} : std::vector<uint32_t>{});
        EXPECT_EQ(cfg.infos.count(0x05010009), 1u) << "the record is kept";
    }
}

TEST_F(login_upkeep, nicknames_are_asked_for_again_at_the_first_login_after_6_h) {
    cfg.infos[0x05010002].label_type = 2;
    cfg.infos[0x05010003].label_type = 3;
    cfg.infos[0x05010004].label_type = 1;
    cfg.infos[0x05010005].label_type = 0;
    cfg.infos[0x05010005].temporary = true;
    const std::vector<uint32_t> all{0x05010002, 0x05010003, 0x05010005};
    // Never refreshed: the first login asks, notes the time and has it saved.
    const int saves = cfg.saves;
    EXPECT_EQ(nicknames_asked(), all);
    const uint32_t refreshed = calendar_now();
    EXPECT_EQ(cfg.nick_updated, refreshed);
    EXPECT_GT(cfg.saves, saves);
    // Within 6 h no login asks again.
    clk.advance(3600 * 1000);
    EXPECT_TRUE(nicknames_asked().empty());
    clk.set((uint64_t(refreshed) + nick_refresh_s - test_clock::calendar_origin_s) * 1000);
    EXPECT_TRUE(nicknames_asked().empty());
    EXPECT_EQ(cfg.nick_updated, refreshed);
    // The first login after 6 h asks for all of them again.
    clk.advance(1000);
    EXPECT_EQ(nicknames_asked(), all);
    EXPECT_EQ(cfg.nick_updated, refreshed + nick_refresh_s + 1);
}

TEST_F(login_upkeep, status_text_goes_out_after_login_when_the_server_has_not_had_it) {
    cfg.status = "busy";
    // The first login tells the server.
    EXPECT_EQ(statuses_sent(log_in_taking_upkeep()), std::vector<bytes>{"busy"});
    s.go_offline();
    // Unchanged: the server keeps it.
    EXPECT_TRUE(statuses_sent(log_in_taking_upkeep()).empty());
    // Set while online: sent then, not again at the next login.
    cfg.status = "lunch";
    s.set_status_text();
    EXPECT_EQ(statuses_sent(sent()), std::vector<bytes>{"lunch"});
    s.go_offline();
    EXPECT_TRUE(statuses_sent(log_in_taking_upkeep()).empty());
    s.go_offline();
    // Set while offline: nothing can go then, so the next login sends it.
    cfg.status = "away";
    s.set_status_text();
    EXPECT_EQ(statuses_sent(log_in_taking_upkeep()), std::vector<bytes>{"away"});
    // A link lost and logged in again: the status stays sent.
    s.link->peer_close();
    ASSERT_EQ(s.state, st_waiting);
    clk.advance(*s.next_attempt() - clk.now_ms());
    s.tick();
    s.link->ready();
    answer(msg::helo_answer, helo_ok());
    answer(msg::auth_answer, auth_ok());
    answer(msg::disc_answer, bytes(1, '\x01'));
    answer(msg::sync_answer, sync_ok(0x1B3004));
    ASSERT_EQ(s.state, st_online);
    EXPECT_TRUE(statuses_sent(sent()).empty());
}

// ---- changes of the machine's addresses and routes

TEST_F(session_ops, address_or_route_change_is_logged_and_shortens_the_wait_after_a_lost_link) {
    struct row {
        const char* name;
        std::function<void(session&)> change; // made while logged in
        const char* line;                     // the log line it writes
        bool soon;
    };
    const row rows[] = {
        {"no change", nullptr, "", false},
        {"address", [](session& x) { x.on_addr_change(); }, "on_ip_change()\n", true},
        {"route", [](session& x) { x.on_route_change(); }, "on_rt_change()\n", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_in();
        if (r.change) {
            r.change(s);
            EXPECT_TRUE(log_history().ends_with(r.line));
        }
        s.link->peer_close();
        ASSERT_EQ(s.state, st_waiting);
        ASSERT_TRUE(s.next_attempt());
        const uint64_t wait = *s.next_attempt() - clk.now_ms();
        if (r.soon) {
            EXPECT_EQ(wait, net_change_retry_ms);
        } else {
            EXPECT_GE(wait, 60000u);
        }
        // The mark is spent: the next link lost waits the random minute again.
        clk.advance(wait);
        s.tick();
        ASSERT_EQ(s.state, st_connecting);
        s.go_offline();
    }
}

TEST_F(session_ops, address_change_before_going_online_leaves_the_random_wait) {
    s.on_addr_change(); // offline: the next attempt starts on the new addresses anyway
    log_in();
    s.link->peer_close();
    ASSERT_TRUE(s.next_attempt());
    EXPECT_GE(*s.next_attempt() - clk.now_ms(), 60000u);
    // While waiting, a change brings the attempt forward to 5 s.
    s.on_route_change();
    EXPECT_EQ(*s.next_attempt() - clk.now_ms(), net_change_retry_ms);
    s.go_offline();
}

TEST_F(session_ops,
       aliases_routes_and_routed_tunneling_reach_the_packet_thread_under_the_tap_lock) {
    cfg.routed = true;
    cfg.aliases = {{0x05AA0002, 0x05010002}};
    cfg.peer_aliases = {{0x05010002, 0x05AA0002}};
    cfg.routes = {{0x05010002, {ip_range{0x0A010000, 0x0A01FFFF}}}};
    auto render = [this] {
        const dg_options& o = s.path_options();
        std::string r = std::to_string(o.routed_tunneling);
        for (auto [k, v] : o.alias_to_peer)
            r += " a" + std::to_string(k) + ">" + std::to_string(v);
        for (auto [k, v] : o.peer_to_alias)
            r += " p" + std::to_string(k) + ">" + std::to_string(v);
        for (const auto& [k, v] : o.peer_routes)
            for (const ip_range& x : v)
                r += " r" + std::to_string(k) + ":" + std::to_string(x.first) + "-" +
                     std::to_string(x.last);
        return r;
    };
    lock_watch wt(s.table_lock());
    wt.probe = render;
    wt.arm();
    const std::string before = render();
    s.start(0);
    EXPECT_NE(render(), before);
    const dg_options& o = s.path_options();
    EXPECT_TRUE(o.routed_tunneling);
    EXPECT_EQ(o.alias_to_peer, cfg.aliases);
    EXPECT_EQ(o.peer_to_alias, cfg.peer_aliases);
    ASSERT_EQ(o.peer_routes.size(), 1u);
    EXPECT_EQ(o.peer_routes.at(0x05010002)[0].last, 0x0A01FFFFu);
    EXPECT_EQ(wt.unlocked_changes(), 0);
    wt.probe = nullptr;
}

// ---- a server link that fails while a peer record is taken in

// Remembers the peers reported removed and counts every later report about one of them.
struct peer_watch : recording_cb {
    std::set<const peer*> removed;
    int stale_reports = 0;
    void on_peer_removed(peer* p) override { removed.insert(p); }
    void on_peer_changed(peer* p) override { stale_reports += removed.count(p) ? 1 : 0; }
};

// The key exchange that a peer record, or the peer's bits, start asks the server for the peer's
// key; a link that fails on that write is handled at once, and takes the peer's tunnel (logged in:
// the link is tried again later) or the whole record (still logging in: the session goes offline)
// from under the handler.
TEST_F(session_ops, key_exchange_whose_key_request_fails_the_link) {
    const bytes record = cat({u32(7), u8(1), u32(0x7f000001), u16(40000), u32(0x2000), u32(0x1000),
                              blob(bytes(64, 'k')), blob(""), u32(0)});
    const bytes bits = cat({u32(7), u8(1), u8(itag::bits), u32(cap_pke)});
    struct row {
        const char* what;
        bool logged_in;
        bool bits_first; // the bits come before the record (which starts the exchange), or after
        uint32_t state_after; // the session's state once the failure was handled
    };
    const row rows[] = {
        {"record, logged in", true, true, st_waiting},
        {"record, waiting for the sync answer", false, true, st_offline},
        {"bits, logged in", true, false, st_waiting},
        {"bits, waiting for the sync answer", false, false, st_offline},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        peer_watch watch;
        watch.api = &s;
        s.set_ses_cb(&watch);
        connect();
        answer(msg::helo_answer, helo_ok());
        answer(msg::auth_answer, auth_ok());
        answer(msg::disc_answer, bytes(1, '\x01'));
        ASSERT_EQ(s.state, st_sync);
        if (r.logged_in)
            answer(msg::sync_answer, sync_ok(0x1B3004)); // own flags allow the key exchange
        // Peer 7 online in a network where the user is online.
        answer(msg::network, cat({blob("home"), u8(ntlv::members), u8(list_add), u8(1), u32(7),
                                  u8(ntlv::online), u8(list_add), u8(1), u32(7)}));
        answer(msg::status, cat({blob("home"), u8(1)}));
        ASSERT_NE(s.get_peer(7), nullptr);
        ASSERT_EQ(s.get_peer(7)->state, ps_reachable);
        answer(r.bits_first ? msg::peer_info : msg::h2_peer, r.bits_first ? bits : record);
        sent();

        s.link->st().write_error = 104; // ECONNRESET on the key request
        answer(r.bits_first ? msg::h2_peer : msg::peer_info, r.bits_first ? record : bits);
        EXPECT_EQ(s.state, r.state_after);
        EXPECT_EQ(watch.stale_reports, 0);
        if (const peer* p = s.get_peer(7)) {
            EXPECT_FALSE(p->primary_sa);
            EXPECT_FALSE(p->pke_sa);
        }
        s.set_ses_cb(&cb);
        s.go_offline();
    }
}

} // namespace
} // namespace tv::test
