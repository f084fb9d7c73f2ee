// Two engines against the test mediation server: networks made, joined, approved, left and banned,
// presence, peer information, relayed payloads and the answers of every network request.
#include "engine/login_keys.h"
#include "engine/network_tlv.h"
#include "engine/session.h"
#include "tests/engine/client_keys.h"
#include "tests/mediator/mediator.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/run_loop.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tv::test {
namespace {

// Listener calls as short lines; peers and networks are named through the fixture.
struct event_log : ses_cb, result_cb {
    std::function<std::string(uint32_t)> who;
    std::vector<std::string> events;
    std::vector<uint8_t> results;
    std::vector<std::pair<uint32_t, bytes>> payloads; // (way, payload from its kind byte)
    std::vector<sys_message> sys;
    session_api* api = nullptr;
    // At on_network_removed: the leaving mark and how many members the record still held.
    std::vector<std::pair<uint8_t, size_t>> removed_networks;

    void on_peer_added(peer* p) override { events.push_back("peer+ " + who(p->id)); }
    void on_peer_changed(peer* p) override {
        events.push_back(p ? "peer~ " + who(p->id) + " " + std::to_string(p->state) : "peer~ -");
    }
    void on_peer_removed(peer* p) override { events.push_back("peer- " + who(p->id)); }
    void on_network_added(network* n) override { events.push_back("net+ " + n->name); }
    void on_network_changed(network* n) override { events.push_back("net~ " + n->name); }
    void on_network_removed(network* n) override {
        events.push_back("net- " + n->name);
        removed_networks.emplace_back(n->leaving, n->members.size());
    }
    void on_member_unknown(network* n, uint32_t id) override {
        events.push_back("request " + n->name + " " + who(id));
    }
    void on_peer_payload(peer* p, msg_reader& r, uint32_t way) override {
        (void)p;
        payloads.emplace_back(way, bytes(r.buffer().substr(r.pos())));
    }
    void on_server_message(const sys_message& m) override { sys.push_back(m); }
    void on_result(uint8_t code) override { results.push_back(code); }
    std::vector<uint32_t> error_kinds;
    void on_session_error(uint32_t kind, uint32_t, uint8_t) override {
        error_kinds.push_back(kind);
    }
};

struct client {
    client_keys ck;
    fake_settings cfg;
    std::unique_ptr<session> s;
    std::unique_ptr<tap> adapter;
    event_log log;

    client(const bytes& server_record, uint16_t port) : ck(server_record) {
        cfg.host = "127.0.0.1";
        cfg.port = port;
        s = std::make_unique<session>(cfg, *ck.keys);
        adapter.reset(new_null_tap(s.get()));
        s->set_tap(adapter.get());
        log.api = s.get();
        s->set_ses_cb(&log);
        s->set_result_cb(&log);
        s->start(0);
    }
    ~client() {
        s->go_offline();
        s->set_ses_cb(nullptr);
        s->set_result_cb(nullptr);
    }
    uint32_t id() const { return cfg.id; }
    network* net(const char* name) { return s->get_network(name); }
    peer* peer_of(const client& other) { return s->get_peer(other.id()); }
};

class membership_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        ASSERT_TRUE(med.start());
        med.start_thread();
        a = login();
        b = login();
        ASSERT_TRUE(a && b);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        med.stop();
    }
    std::unique_ptr<client> login() {
        auto c = std::make_unique<client>(med.key_file_record(), med.tcp_endpoint().port);
        c->log.who = [this](uint32_t id) { return name_of(id); };
        c->s->go_online();
        if (!run_until([&] { return c->s->state == st_online; }))
            return nullptr;
        c->log.events.clear();
        return c;
    }
    std::string name_of(uint32_t id) {
        if (a && id == a->id())
            return "A";
        if (b && id == b->id())
            return "B";
        return ip_to_text(id);
    }
    static std::string ip_to_text(uint32_t id) { return std::to_string(id); }
    bool until(const std::function<bool()>& pred) { return run_until(pred); }
    // Lets messages already on their way arrive, and whatever they set off.
    void settle() {
        ASSERT_TRUE(run_until_settled(med.tcp_endpoint().port, [&] { return med.links_quiet(); }));
    }

    med::mediator med;
    std::unique_ptr<client> a, b;
};

uint32_t state_of(client& c, const client& other) {
    peer* p = c.peer_of(other);
    return p ? p->state : 0;
}

TEST_F(membership_fx, created_network_joined_with_password_puts_both_online_in_it) {
    a->cfg.online_nets = {"e2e"};
    b->cfg.online_nets = {"e2e"};
    a->s->create_network("e2e", "secret");
    ASSERT_TRUE(until([&] { return a->net("e2e") && a->net("e2e")->online; }));
    b->s->join_network("e2e", "secret", 0);
    ASSERT_TRUE(until([&] { return state_of(*a, *b) == 3 && state_of(*b, *a) == 3; }));
    settle();

    // Owner side: the network, its presence, then the new member and its presence.
    const std::vector<std::string> a_expected = {
        "net+ e2e", "net~ e2e", "peer+ B", "net~ e2e", "peer~ B 3", "net~ e2e",
    };
    // Joiner side: the member list names A (online), then the network, A's status line that the
    // server passes on at admission, then the own presence.
    const std::vector<std::string> b_expected = {
        "peer+ A", "peer~ A 2", "net+ e2e", "peer~ A 2", "peer~ A 3", "net~ e2e",
    };
    EXPECT_EQ(a->log.events, a_expected);
    EXPECT_EQ(b->log.events, b_expected);
    // Only the answers to the requests: the status text each sent at its login and the netop the
    // engine sent for its OnlineNet entry were asked by no listener.
    EXPECT_EQ(a->log.results, (std::vector<uint8_t>{1})); // create
    EXPECT_EQ(b->log.results, (std::vector<uint8_t>{1})); // join

    network* na = a->net("e2e");
    network* nb = b->net("e2e");
    ASSERT_TRUE(na && nb);
    EXPECT_EQ(na->members, (std::set<uint32_t>{b->id()})); // the own identity is never a member
    EXPECT_EQ(nb->members, (std::set<uint32_t>{a->id()}));
    EXPECT_EQ(nb->online_members, (std::set<uint32_t>{a->id()}));
    EXPECT_EQ(na->owner, a->id());
    EXPECT_EQ(nb->owner, a->id());
    EXPECT_EQ(na->admins, (std::set<uint32_t>{a->id()})); // own id in the admin list is kept
    EXPECT_EQ(na->perm, med::owner_perm);
    EXPECT_EQ(nb->perm, med::member_perm);
    EXPECT_EQ(nb->bits, 0x08u);
    EXPECT_EQ(a->peer_of(*b)->present, 1u);
    EXPECT_EQ(a->peer_of(*b)->reachable, 1u);
    std::set<bytes> names;
    a->s->list_networks(names);
    EXPECT_EQ(names, (std::set<bytes>{"e2e"}));
    std::set<uint32_t> ids;
    b->s->list_peers(ids);
    EXPECT_EQ(ids, (std::set<uint32_t>{a->id()}));
    for (const auto& l : med.links())
        EXPECT_TRUE(l.violations.empty()) << l.violations.front();
}

TEST_F(membership_fx, request_is_approved_then_ban_and_leave_remove_the_member) {
    a->s->create_network("club", "pw");
    ASSERT_TRUE(until([&] { return a->net("club") != nullptr; }));
    b->s->join_network("club", "", 1);
    ASSERT_TRUE(until([&] { return a->net("club")->requests.count(b->id()) != 0; }));
    settle();
    EXPECT_EQ(a->log.events.back(), "request club B");
    EXPECT_TRUE(a->s->any_network_marked());
    EXPECT_EQ(b->net("club"), nullptr); // not a member until approved

    net_answer_requests(*a->s, "club", request_approve, {b->id()});
    ASSERT_TRUE(until([&] { return b->net("club") && a->peer_of(*b); }));
    settle();
    EXPECT_TRUE(a->net("club")->requests.empty());
    EXPECT_FALSE(a->s->any_network_marked());
    EXPECT_EQ(a->net("club")->members, (std::set<uint32_t>{b->id()}));

    // A second network that B leaves by itself.
    a->s->create_network("open", "pw2");
    ASSERT_TRUE(until([&] { return a->net("open") != nullptr; }));
    b->s->join_network("open", "pw2", 0);
    ASSERT_TRUE(until([&] { return b->net("open") && a->net("open")->members.count(b->id()); }));
    settle();
    a->log.events.clear();
    b->log.events.clear();

    b->s->send_netop("open", 3);
    ASSERT_TRUE(until([&] { return !b->net("open") && !a->net("open")->members.count(b->id()); }));
    settle();
    // Still shared through "club": the records stay, only the network goes.
    EXPECT_EQ(b->log.events, (std::vector<std::string>{"net- open", "peer~ A 1"}));
    EXPECT_EQ(a->log.events, (std::vector<std::string>{"peer~ B 1", "net~ open"}));
    ASSERT_NE(b->peer_of(*a), nullptr);
    a->log.events.clear();
    b->log.events.clear();

    net_evict_members(*a->s, "club", {b->id()}, true);
    ASSERT_TRUE(until([&] { return !b->net("club") && a->net("club")->banned.count(b->id()); }));
    settle();
    // The network goes before its members, and while it goes it still holds them.
    EXPECT_EQ(b->log.events, (std::vector<std::string>{"net- club", "peer- A"}));
    ASSERT_EQ(b->log.removed_networks.size(), 2u);
    EXPECT_EQ(b->log.removed_networks.back(), (std::pair<uint8_t, size_t>{1, 1}));
    EXPECT_EQ(a->log.events, (std::vector<std::string>{"peer- B", "net~ club", "net~ club"}));
    EXPECT_EQ(a->peer_of(*b), nullptr);
    EXPECT_EQ(b->peer_of(*a), nullptr);

    // Banned: the password no longer lets B in.
    b->log.results.clear();
    b->s->join_network("club", "pw", 0);
    ASSERT_TRUE(until([&] { return !b->log.results.empty(); }));
    EXPECT_EQ(b->log.results, (std::vector<uint8_t>{232}));
}

TEST_F(membership_fx, public_key_is_cached_only_when_asked_and_nicknames_reach_the_others) {
    a->s->create_network("keys", "k");
    ASSERT_TRUE(until([&] { return a->net("keys") != nullptr; }));
    b->s->join_network("keys", "k", 0);
    ASSERT_TRUE(until([&] { return b->peer_of(*a) && a->peer_of(*b); }));
    settle();
    EXPECT_TRUE(b->cfg.peer_keys.empty());

    b->s->req_public_key(a->id());
    b->s->req_public_key(a->id()); // outstanding: not asked twice
    ASSERT_TRUE(until([&] { return b->cfg.peer_keys.count(a->id()) != 0; }));
    settle();
    EXPECT_EQ(b->cfg.peer_keys[a->id()], med.accounts().at(a->id()).public_record);
    int asked = 0;
    for (const auto& e : med.net_events())
        asked += e.from == b->id() && e.type == 29 && e.code == 64;
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(a->cfg.peer_keys.empty());

    set_nickname(*a->s, "alice");
    ASSERT_TRUE(until([&] { return b->cfg.infos[a->id()].text == "alice"; }));
    EXPECT_EQ(med.accounts().at(a->id()).nickname, "alice");
    EXPECT_EQ(a->log.results.back(), 1);

    a->cfg.infos.clear();
    a->s->req_nickname(b->id());
    ASSERT_TRUE(until([&] { return a->cfg.infos[b->id()].text == "nick"; }));
}

// Every request of the control interface reaches the server, and its answer the result listener.
TEST_F(membership_fx, requests_reach_the_server_and_answers_reach_the_listener) {
    a->s->create_network("ops", "pw");
    ASSERT_TRUE(until([&] { return a->net("ops") != nullptr; }));
    b->s->join_network("ops", "pw", 0);
    ASSERT_TRUE(until([&] { return a->peer_of(*b) && b->peer_of(*a); }));
    settle();
    med.with_knobs([](med::knobs& k) { k.relay_way = 77; });

    struct step {
        const char* what;
        std::function<void()> call;
        client* who;
        uint8_t code; // expected result code
    };
    const std::vector<step> steps = {
        {"create an existing name", [&] { a->s->create_network("ops", "x"); }, a.get(), 15},
        {"join an unknown network", [&] { b->s->join_network("nope", "x", 0); }, b.get(), 20},
        {"join a network it is in", [&] { b->s->join_network("ops", "bad", 0); }, b.get(), 22},
        {"change without rights", [&] { net_set_bits(*b->s, "ops", 0); }, b.get(), 3},
        {"change bits", [&] { net_set_bits(*a->s, "ops", 0x08 | 0x4000); }, a.get(), 1},
        {"announcement", [&] { net_set_text140(*a->s, "ops", "hello all"); }, a.get(), 1},
        {"welcome text", [&] { net_set_text139(*a->s, "ops", "welcome"); }, a.get(), 1},
        {"admins", [&] { net_set_admins(*a->s, "ops", {b->id()}, {}); }, a.get(), 1},
        {"admin rights", [&] { net_set_tlv136(*a->s, "ops", 0x204); }, a.get(), 1},
        {"password", [&] { net_set_password(*a->s, "ops", "new"); }, a.get(), 1},
        {"go online", [&] { b->s->send_netop("ops", 1); }, b.get(), 1},
        {"go offline", [&] { b->s->send_netop("ops", 2); }, b.get(), 1},
        {"destroy without owning", [&] { b->s->send_netop("ops", 4); }, b.get(), 3},
        // The engine's own profile updates are answered to nobody: the next answer is the join's.
        {"own bits",
         [&] {
             b->s->set_own_bits();
             b->s->join_network("nope", "x", 0);
         },
         b.get(), 20},
        {"account password", [&] { set_account_password(*b->s, "", "pw"); }, b.get(), 1},
        {"account password, wrong old", [&] { set_account_password(*b->s, "x", "y"); }, b.get(),
         235},
        {"status text",
         [&] {
             b->s->set_status_text();
             b->s->join_network("nope", "x", 0);
         },
         b.get(), 20},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        size_t before = s.who->log.results.size();
        s.call();
        ASSERT_TRUE(until([&] { return s.who->log.results.size() > before; }));
        EXPECT_EQ(s.who->log.results.back(), s.code);
        EXPECT_EQ(s.who->log.results.size(), before + 1);
    }
    settle();
    EXPECT_EQ(b->net("ops")->bits, 0x08u); // the transient bit is never kept
    EXPECT_EQ(b->net("ops")->announcement, "hello all");
    EXPECT_EQ(b->net("ops")->welcome, "welcome");
    EXPECT_EQ(b->net("ops")->admins, (std::set<uint32_t>{a->id(), b->id()}));
    EXPECT_EQ(b->net("ops")->admin_perm, 0x204u);
    EXPECT_EQ(med.accounts().at(b->id()).status, "here");
    EXPECT_EQ(med.networks().at("ops").password, "new");

    // The network query fills the announcement and the capacity.
    a->log.events.clear();
    a->s->query_network("ops");
    ASSERT_TRUE(
        until([&] { return b->cfg.default_capacity == 0 && a->cfg.default_capacity != 0; }));
    EXPECT_EQ(a->cfg.default_capacity, med::default_capacity);
    EXPECT_EQ(a->log.events.back(), "net~ ops");

    // A payload relayed by the server: first byte 0, then a kind-1 payload.
    a->s->send_via_server(b->id(), bytes("\x00\x01hi", 4));
    ASSERT_TRUE(until([&] { return !b->log.payloads.empty(); }));
    EXPECT_EQ(b->log.payloads[0], (std::pair<uint32_t, bytes>{77, bytes("\x01hi", 3)}));

    // The join confirmation and the peer reset reach the server.
    b->s->confirm_join("ops", 1);
    a->s->reset_peer(b->id());
    ASSERT_TRUE(until([&] {
        bool confirm = false, reset = false;
        for (const auto& e : med.net_events()) {
            confirm |= e.type == 36 && e.from == b->id() && e.name == "ops" && e.code == 1;
            reset |= e.type == 44 && e.from == a->id() && e.code == 1;
        }
        return confirm && reset;
    }));

    // A system message (kind 5: restart notice).
    bytes fields;
    put_u32(fields, 600);
    put_u32(fields, 30);
    med.send_system_message(a->id(), 5, fields);
    ASSERT_TRUE(until([&] { return !a->log.sys.empty(); }));
    EXPECT_EQ(a->log.sys[0].kind, 5);
    EXPECT_EQ(a->log.sys[0].value1, 600u);
    EXPECT_EQ(a->log.sys[0].value2, 30u);

    // Destroying the network removes it on both sides.
    a->s->send_netop("ops", 4);
    ASSERT_TRUE(until([&] { return !a->net("ops") && !b->net("ops"); }));
    EXPECT_EQ(a->peer_of(*b), nullptr);
    EXPECT_EQ(b->peer_of(*a), nullptr);
    for (const auto& l : med.links())
        EXPECT_TRUE(l.violations.empty()) << l.violations.front();
}

TEST_F(membership_fx, auto_join_network_and_logout_take_presence_away) {
    med.with_knobs([](med::knobs& k) { k.auto_join = "lan"; });
    a->cfg.online_nets = {"lan"};
    b->cfg.online_nets = {"lan"};
    // The knob acts when a client comes online: log both in again.
    a->s->go_offline();
    b->s->go_offline();
    a->s->go_online();
    ASSERT_TRUE(
        until([&] { return a->s->state == st_online && a->net("lan") && a->net("lan")->online; }));
    b->s->go_online();
    ASSERT_TRUE(until([&] { return state_of(*a, *b) == 3 && state_of(*b, *a) == 3; }));

    b->s->go_offline();
    EXPECT_EQ(b->s->get_network("lan"), nullptr); // no record outlives the session
    EXPECT_EQ(b->s->get_peer(a->id()), nullptr);
    ASSERT_TRUE(until([&] { return state_of(*a, *b) == 1; }));
    EXPECT_EQ(a->net("lan")->online_members, std::set<uint32_t>{});
}

TEST_F(membership_fx, unknown_network_tlv_is_a_malformed_message) {
    a->s->create_network("home", "pw");
    ASSERT_TRUE(until([&] { return a->net("home") != nullptr; }));
    // An owner change, then tag 138 (no length field: nothing after it can be read).
    bytes m(1, char(16));
    put_blob(m, "home");
    put_u8(m, 1);
    put_u32(m, 0x05090909);
    put_u8(m, 138);
    put_blob(m, "pw");
    med.send_message(a->id(), m);
    ASSERT_TRUE(until([&] { return !a->log.error_kinds.empty(); }));
    EXPECT_EQ(a->log.error_kinds[0], err_malformed);
}

} // namespace
} // namespace tv::test
