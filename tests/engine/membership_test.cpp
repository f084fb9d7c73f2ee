// The peer and network tables: network TLVs, id lists, presence, peer information, relayed payloads
// and the malformed cases, against a stand-in session.
#include "engine/datagram.h"
#include "engine/membership.h"
#include "engine/network_tlv.h"
#include "foundation/log.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/membership_fakes.h"
#include "transport/rsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace tv::test {
namespace {

constexpr uint32_t own = 100;

bytes u8s(std::initializer_list<int> v) {
    bytes b;
    for (int x : v)
        b.push_back(static_cast<char>(x));
    return b;
}
bytes tlv_u32(uint8_t tag, uint32_t v) {
    bytes b(1, static_cast<char>(tag));
    return put_u32(b, v);
}
bytes tlv_ids(uint8_t tag, uint8_t op, std::initializer_list<uint32_t> ids) {
    bytes b(1, static_cast<char>(tag));
    put_u8(b, op);
    put_count(b, static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        put_u32(b, id);
    return b;
}
bytes named(const bytes& name, const bytes& rest = {}) {
    bytes b;
    put_blob(b, name);
    return b + rest;
}

size_t count_in_log(const std::string& what) {
    std::string h = log_history();
    size_t n = 0;
    for (size_t at = h.find(what); at != std::string::npos; at = h.find(what, at + 1))
        ++n;
    return n;
}

class tables : public ::testing::Test {
protected:
    tables() { host.cfg.id = own; }
    // Hands one message body to a handler.
    void feed(void (membership::*handler)(msg_reader&), const bytes& body) {
        msg_reader r(body);
        (m.*handler)(r);
    }
    void network_msg(const bytes& name, const bytes& tlvs = {}) {
        feed(&membership::on_network, named(name, tlvs));
    }
    network& net(const bytes& name) {
        network* n = m.find_network(name);
        EXPECT_NE(n, nullptr) << name;
        static network none{""};
        return n ? *n : none;
    }
    std::vector<std::string> take_lines() { return std::exchange(host.ev.lines, {}); }

    fake_member_host host;
    membership m{host};
};

TEST(id_lists, set_rule_by_operation) {
    struct row {
        uint8_t op;
        std::vector<uint32_t> ids;
        std::set<uint32_t> expected;
    };
    const std::set<uint32_t> start = {1, 2, 3};
    const std::vector<row> rows = {
        {list_replace, {7, 8}, {7, 8}},
        {list_replace, {}, {}},
        {list_add, {3, 4}, {1, 2, 3, 4}},
        {list_remove, {2, 9}, {1, 3}},
        {list_add_alt, {5}, {1, 2, 3}},      // only 131 knows 0x11
        {list_remove_ghost, {1}, {1, 2, 3}}, // only 132 knows 0x21
        {0x30, {1}, {1, 2, 3}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.op));
        std::set<uint32_t> s = start;
        apply_id_set(s, id_list{r.op, r.ids});
        EXPECT_EQ(s, r.expected);
    }
}

TEST(id_lists, short_lists_are_malformed) {
    const std::vector<bytes> cases = {
        {},                                        // no op
        u8s({0x10}),                               // no count
        u8s({0x10, 2, 0, 0, 0, 1}),                // count 2, one id
        u8s({0x10, 1, 0, 0, 0}),                   // id cut short
        u8s({0x10, 0xff, 0xff, 0xff, 0x7f}),       // a huge count with nothing behind it
        u8s({0x10, 0x80, 0x80, 0x80, 0x80, 0x01}), // a count of five groups
    };
    for (const bytes& c : cases) {
        msg_reader r(c);
        EXPECT_THROW(get_id_list(r), parser::err) << c.size();
    }
}

TEST_F(tables, own_identity_is_skipped_in_member_lists_but_kept_in_the_id_sets) {
    size_t asserts = count_in_log("the_session.assert");
    network_msg("home", tlv_u32(ntlv::perm, 0x204) + tlv_ids(ntlv::members, list_add, {own, 200}) +
                            tlv_ids(ntlv::online, list_add, {own, 200}) +
                            tlv_ids(ntlv::admins, list_replace, {own, 200}) +
                            tlv_ids(ntlv::banned, list_add, {own}) +
                            tlv_ids(ntlv::requests, list_replace, {own}));
    network& n = net("home");
    EXPECT_EQ(n.members, (std::set<uint32_t>{200}));
    EXPECT_EQ(n.online_members, (std::set<uint32_t>{200}));
    EXPECT_EQ(n.admins, (std::set<uint32_t>{own, 200}));
    EXPECT_EQ(n.banned, (std::set<uint32_t>{own}));
    EXPECT_EQ(n.requests, (std::set<uint32_t>{own}));
    EXPECT_EQ(m.find_peer(own), nullptr);
    EXPECT_EQ(count_in_log("the_session.assert") - asserts, 3u); // one per id set
}

TEST_F(tables, scalar_tlvs_fill_the_record) {
    bytes t139 = u8s({ntlv::welcome, 9});
    put_blob(t139, "hi there");
    bytes t140 = u8s({ntlv::announcement, 1});
    put_u32(t140, 0x11223344);
    put_u32(t140, 0x55667788);
    put_blob(t140, "news");
    network_msg("home", tlv_u32(ntlv::owner, 0x05010203) + tlv_u32(ntlv::bits, 0x4000 | 0x08) +
                            tlv_u32(ntlv::perm, 0x4) + tlv_u32(ntlv::admin_perm, 0x204) + t139 +
                            t140);
    network& n = net("home");
    EXPECT_EQ(n.owner, 0x05010203u);
    EXPECT_EQ(n.bits, 0x08u); // the transient bit is never stored
    EXPECT_EQ(n.perm, 0x4u);
    EXPECT_EQ(n.admin_perm, 0x204u);
    EXPECT_EQ(n.welcome_flag, 9);
    EXPECT_EQ(n.welcome, "hi there");
    EXPECT_EQ(n.announcement_word, 0x11223344u);
    EXPECT_EQ(n.announcement, "news");
    EXPECT_NE(log_history().find("  bits  : 00004008"), std::string::npos); // logged as received

    // An announcement marked absent empties the text.
    bytes absent = u8s({ntlv::announcement, 0});
    put_u32(absent, 1);
    put_u32(absent, 2);
    network_msg("home", absent);
    EXPECT_EQ(n.announcement, "");
    EXPECT_EQ(n.announcement_word, 1u);
}

TEST_F(tables, fresh_network_has_no_owner_until_told) {
    network_msg("home");
    EXPECT_EQ(net("home").owner, 0xFFFFFFFFu);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net+ home"}));
    network_msg("home"); // existing, no TLVs: changed and nothing else
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net~ home"}));
}

TEST_F(tables, requests_are_announced_once_and_go_with_the_right_to_answer) {
    network_msg("home", tlv_u32(ntlv::perm, 0x204));
    take_lines();
    network_msg("home", tlv_ids(ntlv::requests, list_add, {7}));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net~ home", "request home 7"}));
    network_msg("home", tlv_ids(ntlv::requests, list_add, {7}));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net~ home"}));
    network_msg("home", tlv_ids(ntlv::requests, list_replace, {7, 8}));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net~ home", "request home 8"}));
    EXPECT_TRUE(m.any_network_marked());

    // Losing the right empties the set; nothing is announced for what was emptied.
    network_msg("home", tlv_ids(ntlv::requests, list_add, {9}) + tlv_u32(ntlv::perm, 0x4));
    EXPECT_TRUE(net("home").requests.empty());
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net~ home"}));
    EXPECT_FALSE(m.any_network_marked());
}

TEST_F(tables, malformed_network_messages) {
    struct row {
        const char* what;
        bytes tlvs;
    };
    bytes no_blob139 = u8s({ntlv::welcome, 0});
    bytes no_blob140 = u8s({ntlv::announcement, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    const std::vector<row> rows = {
        {"password tlv (never sent by a server)", u8s({ntlv::password, 0})},
        {"unknown tag", u8s({2, 0, 0, 0, 0})},
        {"owner cut short", u8s({ntlv::owner, 0, 0})},
        {"member list cut short", u8s({ntlv::members, 0x10, 2, 0, 0, 0, 200})},
        {"welcome without text", no_blob139},
        {"announcement without text", no_blob140},
        {"huge count", u8s({ntlv::admins, 0, 0xff, 0xff, 0xff, 0x7f})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new network: nothing is announced, and no half-made record is left behind.
        EXPECT_THROW(network_msg("new", tlv_u32(ntlv::bits, 0x08) + r.tlvs), parser::err);
        EXPECT_EQ(m.find_network("new"), nullptr);
        // An existing one keeps what the TLVs before the fault changed; nothing is announced.
        network_msg("old");
        take_lines();
        EXPECT_THROW(network_msg("old", tlv_u32(ntlv::owner, 42) + r.tlvs), parser::err);
        EXPECT_EQ(net("old").owner, 42u);
        EXPECT_TRUE(take_lines().empty());
    }
    EXPECT_THROW(feed(&membership::on_network, {}), parser::err) << "no name";
    EXPECT_THROW(feed(&membership::on_network, u8s({3, 'a'})), parser::err) << "name cut short";
}

TEST_F(tables, without_a_server_link_nothing_is_applied_or_announced) {
    host.link = false;
    network_msg("home", tlv_u32(ntlv::owner, 7) + tlv_ids(ntlv::members, list_add, {200}));
    EXPECT_EQ(net("home").owner, 0xFFFFFFFFu);
    EXPECT_EQ(m.find_peer(200), nullptr);
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(tables, networks_in_online_net_are_asked_online) {
    host.cfg.online_nets = {"home", "work"};
    bytes netop_home = u8s({msg::netop}) + named("home", u8s({1}));
    bytes netop_work = u8s({msg::netop}) + named("work", u8s({1}));
    network_msg("home");
    network_msg("other");
    EXPECT_EQ(host.sent, (std::vector<bytes>{netop_home})); // new network in OnlineNet only
    host.sent.clear();
    network_msg("work", tlv_u32(ntlv::perm, 0));
    host.sent.clear();
    network_msg("work", tlv_u32(ntlv::perm, 0x4)); // the right to go online arrives
    network_msg("work", tlv_u32(ntlv::perm, 0x4)); // and stays: not asked again
    network_msg("home", tlv_u32(ntlv::perm, 0x4)); // made without the right, now given it
    EXPECT_EQ(host.sent, (std::vector<bytes>{netop_work, netop_home}));
}

TEST_F(tables, peers_are_announced_once_across_networks_and_repeats) {
    network_msg("a", tlv_ids(ntlv::members, list_add, {200}));
    network_msg("b", tlv_ids(ntlv::members, list_add_alt, {200}));
    network_msg("a", tlv_ids(ntlv::members, list_add, {200}));
    // The second shared network changes the record the listener mirrors; the repeat does not.
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{"peer+ 200", "net+ a", "peer~ 200 1", "net+ b", "net~ a"}));
    peer* p = m.find_peer(200);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->networks, (std::set<bytes>{"a", "b"}));
    EXPECT_EQ(p->negotiated, 3);

    // Leaving one network keeps the record; leaving the last removes it after the network goes.
    feed(&membership::on_leave, named("a"));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net- a", "peer~ 200 1"}));
    feed(&membership::on_leave, named("b"));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"net- b", "peer- 200"}));
    EXPECT_EQ(m.find_peer(200), nullptr);
    EXPECT_THROW(feed(&membership::on_leave, named("b", u8s({0}))), parser::err);
}

// The listener's mirror of a peer follows its flag byte: keys exchanged (0x03 -> 0x07) and
// compression agreed change the record while its encryption stays as it was.
TEST_F(tables, a_new_flag_byte_is_reported_as_a_change) {
    network_msg("a", tlv_u32(ntlv::bits, netbit_encrypted) +
                         tlv_ids(ntlv::members, list_add, {200}) +
                         tlv_ids(ntlv::online, list_add, {200}));
    feed(&membership::on_status, named("a", u8s({1})));
    peer* p = m.find_peer(200);
    ASSERT_NE(p, nullptr);
    // Each refresh under the lock, as the engine takes it: the event comes once it is released.
    auto refresh = [&] {
        tap_lock::guard g(host.lock);
        m.refresh_peer(*p);
    };
    p->state = ps_direct;
    p->primary_sa = std::make_unique<sa>(test_group(), false);
    refresh();
    ASSERT_EQ(p->negotiated, 3);
    take_lines();
    struct step {
        const char* what;
        std::function<void()> act;
        uint8_t flags;
        bool reported;
    };
    host.cfg.peer_bits_v = 1;
    const std::vector<step> steps = {
        {"nothing changed", [] {}, 3, false},
        {"keys exchanged", [&] { p->pke_sa = std::make_unique<sa>(test_group(), false); }, 7, true},
        {"again, nothing changed", [] {}, 7, false},
        {"compression agreed", [&] { p->p2p_bits = 1; }, 15, true},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        refresh();
        EXPECT_EQ(p->negotiated, s.flags);
        EXPECT_EQ(take_lines(), s.reported ? std::vector<std::string>{"peer~ 200 5"}
                                           : std::vector<std::string>{});
    }
}

TEST_F(tables, presence_moves_peer_states) {
    struct step {
        const char* what;
        std::function<void()> act;
        uint32_t state, present, reachable;
        bool torn_down; // the tunnel is released
    };
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    auto status = [&](uint8_t op) { feed(&membership::on_status, named("home", u8s({op}))); };
    auto online = [&](uint8_t op) { network_msg("home", tlv_ids(ntlv::online, op, {200})); };
    const std::vector<step> steps = {
        {"member comes online", [&] { online(list_add); }, 2, 1, 0, false},
        {"user goes online", [&] { status(1); }, 3, 1, 1, false},
        {"user online again (repeat)", [&] { status(1); }, 3, 1, 1, false},
        {"member online again (repeat)", [&] { online(list_add); }, 3, 1, 1, false},
        {"user goes offline", [&] { status(0); }, 2, 1, 0, true},
        {"user offline again (repeat)", [&] { status(0); }, 2, 1, 0, false},
        {"user back online", [&] { status(1); }, 3, 1, 1, false},
        {"member goes offline", [&] { online(list_remove); }, 1, 0, 0, true},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        peer* p = m.find_peer(200);
        EXPECT_EQ(!host.released.empty(), s.torn_down);
        host.released.clear();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->state, s.state);
        EXPECT_EQ(p->present, s.present);
        EXPECT_EQ(p->reachable, s.reachable);
    }
    EXPECT_EQ(host.cfg.online_nets, std::set<bytes>{"home"});
    status(7); // unknown op: nothing
    EXPECT_EQ(host.cfg.online_nets, std::set<bytes>{"home"});
}

TEST_F(tables, presence_changes_states_only_under_the_tap_lock) {
    // The packet thread drops packets by the peer's state, reading it under the tap lock.
    lock_watch tap(host.lock);
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    peer* p = m.find_peer(200);
    ASSERT_NE(p, nullptr);
    tap.probe = [p] { return std::to_string(p->state); };
    tap.arm();
    network_msg("home", tlv_ids(ntlv::online, list_add, {200}));
    feed(&membership::on_status, named("home", u8s({1})));
    EXPECT_EQ(p->state, ps_reachable);
    feed(&membership::on_status, named("home", u8s({0})));
    feed(&membership::on_status, named("home", u8s({1})));
    network_msg("home", tlv_ids(ntlv::online, list_remove, {200}));
    EXPECT_EQ(p->state, ps_no_network);
    EXPECT_EQ(tap.unlocked_changes(), 0);
    EXPECT_EQ(tap.depth, 0);
}

// Deactivating a peer changes what the packet thread reads (associations, the adapter's table):
// without the tap lock that is a broken invariant, not a race left to chance.
TEST_F(tables, deactivating_a_peer_without_the_tap_lock_aborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    peer* p = m.find_peer(200);
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(m.deactivate_peer(*p), "not held in membership::deactivate_peer");
    EXPECT_DEATH(m.refresh_peer(*p), "not held in membership::refresh_peer");
    tap_lock::guard g(host.lock);
    m.deactivate_peer(*p);
    m.refresh_peer(*p);
}

// Turning a network's encryption on changes its members' associations under the tap lock; the
// listener hears of each changed peer only once the lock is let go (the service's listener writes
// to the user interface's socket, while the packet thread may be waiting for the lock).
TEST_F(tables, encryption_change_is_reported_after_the_tap_lock_is_released) {
    network_msg("home", tlv_ids(ntlv::members, list_add, {200, 300}) +
                            tlv_ids(ntlv::online, list_add, {200, 300}));
    feed(&membership::on_status, named("home", u8s({1})));
    for (uint32_t id : {200u, 300u}) {
        peer* p = m.find_peer(id);
        ASSERT_NE(p, nullptr);
        p->state = ps_direct;
        p->present = 1;
        p->primary_sa = std::make_unique<sa>(test_group(), false);
        p->primary_sa->set_auth_only(true);
    }
    take_lines();
    network_msg("home", tlv_u32(ntlv::bits, netbit_encrypted));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"peer~ 200 5", "peer~ 300 5", "net~ home"}));
    EXPECT_FALSE(m.find_peer(200)->primary_sa->auth_only());
    EXPECT_EQ(host.lock.held_by_me(), false);
}

TEST_F(tables, ghosts_survive_leaving_a_network_but_not_the_user_going_offline) {
    network_msg("home", tlv_ids(ntlv::members, list_add, {200, 300}) +
                            tlv_ids(ntlv::online, list_add, {200, 300}));
    feed(&membership::on_status, named("home", u8s({1})));
    for (uint32_t id : {200u, 300u}) {
        peer* p = m.find_peer(id);
        p->state = ps_direct;
        p->caps = 0x8000;
    }
    // Leaving with 0x21: a direct peer that may be a ghost becomes one and stays one.
    network_msg("home", tlv_ids(ntlv::online, list_remove_ghost, {200}));
    EXPECT_EQ(m.find_peer(200)->state, ps_ghost);
    EXPECT_TRUE(m.any_peer_in(ps_ghost));
    // 300 becomes a ghost too, then the user goes offline: it drops to state 2.
    m.make_ghost(*m.find_peer(300));
    feed(&membership::on_status, named("home", u8s({0})));
    EXPECT_EQ(m.find_peer(300)->state, ps_away);
    // A ghost that comes back online ends its ghost state first.
    network_msg("home", tlv_ids(ntlv::online, list_add, {200}));
    EXPECT_EQ(m.find_peer(200)->state, ps_away);
    // Resolving: only ghosts; one without networks goes to the recycle bin without an event.
    m.find_peer(300)->state = ps_ghost;
    m.find_peer(300)->networks.clear();
    take_lines();
    m.resolve_ghost(300);
    EXPECT_EQ(m.find_peer(300), nullptr);
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(tables, purge_ends_on_inconsistent_members) {
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    net("home").members.insert(999); // a member without a record
    m.find_network("home")->members.insert(998);
    m.purge_network("home");
    EXPECT_EQ(m.find_network("home"), nullptr);
    EXPECT_EQ(m.find_peer(200), nullptr);
}

TEST_F(tables, clearing_leaves_no_record) {
    network_msg("home", tlv_ids(ntlv::members, list_add, {200, 300}));
    m.make_ghost(*m.find_peer(300));
    m.clear_all();
    EXPECT_TRUE(m.networks().empty());
    EXPECT_TRUE(m.peers().empty());
}

TEST_F(tables, system_messages_by_kind) {
    struct row {
        uint8_t kind;
        bytes fields;
        bool delivered;
    };
    bytes b1, b2, b4, b4flag, b5;
    put_blob(b1, "1.2.3");
    put_blob(put_blob(b2, "name"), "mail");
    put_u8(put_blob(b4, "home"), 0);
    put_u8(put_blob(b4flag, "home"), 1);
    put_u32(put_u32(b5, 600), 30);
    const std::vector<row> rows = {
        {1, b1, true},
        {2, b2, true},
        {4, b4, true},
        {4, b4flag, false},
        {5, b5, true},
        {3, {}, false},
        {9, u8s({1, 2, 3}), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.kind));
        host.ev.sys.clear();
        feed(&membership::on_system_message, u8s({r.kind}) + r.fields);
        ASSERT_EQ(host.ev.sys.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(host.ev.sys[0].kind, r.kind);
        }
    }
    EXPECT_THROW(feed(&membership::on_system_message, u8s({5}) + b5 + u8s({0})), parser::err);
    EXPECT_THROW(feed(&membership::on_system_message, u8s({1})), parser::err);
}

bytes peer_info(uint32_t id, uint8_t rc, const bytes& tags = {}) {
    bytes b;
    put_u32(b, id);
    put_u8(b, rc);
    return b + tags;
}

TEST_F(tables, own_information_updates_profile_and_flags) {
    bytes tags = u8s({itag::nickname});
    put_blob(tags, "me");
    tags += tlv_u32(itag::bits, 0x80000);
    tags += tlv_u32(itag::bits_mask, 0xFF);
    feed(&membership::on_peer_info, peer_info(own, 1, tags));
    EXPECT_EQ(host.cfg.nick, "me");
    EXPECT_EQ(host.flags, 0x80000u);
    EXPECT_EQ(m.own_bits_mask(), 0xFFu);
    EXPECT_EQ(host.ev.state_changes, 1);
    EXPECT_THROW(feed(&membership::on_peer_info, peer_info(own, 1, tlv_u32(itag::status, 0))),
                 parser::err);
    // A refusal reads nothing further.
    feed(&membership::on_peer_info, peer_info(own, 2, u8s({0xEE})));
}

// Nicknames are text wherever they are shown or saved: one with a NUL byte ends there, with a
// line in the log.
TEST_F(tables, a_nickname_ends_at_a_nul_byte) {
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    struct row {
        uint32_t id;
        bytes sent, kept;
    } rows[] = {
        {own, bytes("me\0\0\0", 5), "me"},
        {200, bytes("bob\0evil\nline", 13), "bob"},
        {200, bytes("\0", 1), ""},
        {200, "plain", "plain"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kept);
        host.now += 1000; // past the log line's throttle
        size_t lines = count_in_log("holds a NUL byte, cut there");
        bytes tags = u8s({itag::nickname});
        put_blob(tags, r.sent);
        feed(&membership::on_peer_info, peer_info(r.id, 1, tags));
        EXPECT_EQ(r.id == own ? host.cfg.nick : host.cfg.infos[200].text, r.kept);
        EXPECT_EQ(count_in_log("holds a NUL byte, cut there") - lines,
                  r.sent.size() != r.kept.size() ? 1u : 0u);
    }
}

TEST_F(tables, peer_information_fills_records_and_keys_only_when_asked) {
    rsa_public_key k;
    rsa_private_key priv;
    ASSERT_TRUE(rsa_generate(512, 65537, k, priv));
    bytes key_record;
    put_rsa_public(key_record, k);

    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    take_lines();
    // Not asked: dropped.
    feed(&membership::on_peer_info, peer_info(200, 1, u8s({itag::public_key}) + key_record));
    EXPECT_TRUE(host.cfg.peer_keys.empty());
    // Asked twice, sent once; the answer is cached and ends the request.
    m.req_public_key(200);
    m.req_public_key(200);
    EXPECT_EQ(host.sent.size(), 1u);
    feed(&membership::on_peer_info, peer_info(200, 1, u8s({itag::public_key}) + key_record));
    EXPECT_EQ(host.cfg.peer_keys[200], key_record);
    EXPECT_FALSE(m.key_requested(200));

    bytes tags = u8s({itag::nickname});
    put_blob(tags, "bob");
    tags += tlv_u32(itag::bits, 0x80000);
    tags += u8s({itag::status});
    put_blob(tags, "away");
    peer* p = m.find_peer(200);
    p->state = ps_direct;
    take_lines();
    feed(&membership::on_peer_info, peer_info(200, 1, tags));
    EXPECT_EQ(host.cfg.infos[200].text, "bob");
    EXPECT_FALSE(host.cfg.infos[200].temporary);
    EXPECT_EQ(p->caps, 0x80000u);
    EXPECT_EQ(p->status, "away");
    EXPECT_EQ(host.key_exchanges, std::vector<uint32_t>{200}); // the capability just arrived
    EXPECT_EQ(take_lines(), std::vector<std::string>{"peer~ 200 5"});
    feed(&membership::on_peer_info, peer_info(200, 1, tlv_u32(itag::bits, 0x80000)));
    EXPECT_EQ(host.key_exchanges.size(), 1u); // not again while it holds
    take_lines();

    // No record: a temporary settings record, and a change without a record.
    feed(&membership::on_peer_info, peer_info(300, 1, tags));
    EXPECT_EQ(host.cfg.infos[300].text, "bob");
    EXPECT_TRUE(host.cfg.infos[300].temporary);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"peer~ -"});

    for (uint8_t bad : {itag::bits_mask, uint8_t(99)})
        EXPECT_THROW(feed(&membership::on_peer_info, peer_info(200, 1, tlv_u32(bad, 0))),
                     parser::err);
    EXPECT_THROW(feed(&membership::on_peer_info, peer_info(200, 1, u8s({itag::public_key, 0}))),
                 parser::err);
}

// A key request the server never answers stops holding back new ones after a while; until then the
// peer's key is asked for once, and a late answer is still taken.
TEST_F(tables, an_unanswered_key_request_gives_way_after_a_while) {
    rsa_public_key k;
    rsa_private_key priv;
    ASSERT_TRUE(rsa_generate(512, 65537, k, priv));
    bytes key_record;
    put_rsa_public(key_record, k);
    bytes ask(1, char(msg::query_peer));
    put_u32(ask, 200);
    put_u8(ask, itag::public_key);

    m.req_public_key(200);
    ASSERT_EQ(host.sent, std::vector<bytes>{ask});
    host.now += membership::key_request_expiry_ms - 1;
    m.req_public_key(200);
    EXPECT_EQ(host.sent.size(), 1u);
    host.now += 1;
    m.req_public_key(200);
    EXPECT_EQ(host.sent, (std::vector<bytes>{ask, ask}));
    // The second request is outstanding afresh: held back again for the whole time.
    host.now += membership::key_request_expiry_ms - 1;
    m.req_public_key(200);
    EXPECT_EQ(host.sent.size(), 2u);
    // Another peer's request is not held back by this one.
    m.req_public_key(300);
    EXPECT_EQ(host.sent.size(), 3u);
    // An answer that comes late (after the expiry, before a new request) is still the one asked
    // for.
    host.now += 5 * membership::key_request_expiry_ms;
    EXPECT_TRUE(m.key_requested(200));
    feed(&membership::on_peer_info, peer_info(200, 1, u8s({itag::public_key}) + key_record));
    EXPECT_EQ(host.cfg.peer_keys[200], key_record);
    EXPECT_FALSE(m.key_requested(200));
    m.req_public_key(200);
    EXPECT_EQ(host.sent.size(), 4u);
}

TEST_F(tables, peer_capabilities_change_only_under_the_tap_lock) {
    // The packet thread picks the framing (tagged or not) and IPX from a peer's capabilities.
    lock_watch tap(host.lock);
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    peer* p = m.find_peer(200);
    ASSERT_NE(p, nullptr);
    p->state = ps_direct;
    tap.probe = [p] { return std::to_string(p->caps); };
    tap.arm();
    feed(&membership::on_peer_info, peer_info(200, 1, tlv_u32(itag::bits, cap_tagged | cap_ipx)));
    EXPECT_EQ(p->caps, cap_tagged | cap_ipx);
    EXPECT_EQ(tap.unlocked_changes(), 0);
    EXPECT_EQ(tap.depth, 0);
}

TEST_F(tables, network_query_answer) {
    network_msg("home");
    take_lines();
    bytes ok = named("home", u8s({1}));
    ok += tlv_u32(129, 32);
    put_u32(ok, 11);
    ok += u8s({130}) + bytes(16, 'x');
    ok += u8s({ntlv::announcement, 1});
    put_u32(put_u32(ok, 5), 6);
    put_blob(ok, "news");
    feed(&membership::on_query_answer, ok);
    EXPECT_EQ(host.cfg.default_capacity, 32u);
    EXPECT_EQ(net("home").capacity, 11u);
    EXPECT_EQ(net("home").announcement, "news");
    EXPECT_EQ(net("home").announcement_word, 5u);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"net~ home"});
    // Unknown network or a refusal: nothing, even with garbage after it.
    feed(&membership::on_query_answer, named("other", u8s({1, 0xEE})));
    feed(&membership::on_query_answer, named("home", u8s({2, 0xEE})));
    EXPECT_TRUE(take_lines().empty());
    EXPECT_THROW(feed(&membership::on_query_answer, named("home", u8s({1, 0xEE}))), parser::err);
}

TEST_F(tables, netop_answer_reports_its_second_byte) {
    feed(&membership::on_netop_answer, u8s({3, 7}));
    EXPECT_EQ(host.ev.results, std::vector<uint8_t>{7});
    EXPECT_THROW(feed(&membership::on_netop_answer, u8s({3, 7, 0})), parser::err);
    EXPECT_THROW(feed(&membership::on_netop_answer, u8s({3})), parser::err);
}

bytes relayed(uint32_t from, uint32_t way, const bytes& payload) {
    bytes b;
    put_u32(put_u32(b, from), way);
    return put_blob(b, payload);
}

TEST_F(tables, relayed_payloads) {
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    struct row {
        const char* what;
        bytes payload;
        bool delivered;
    };
    const std::vector<row> rows = {
        {"peer chat", u8s({0, 1, 'h', 'i'}), true},
        {"network chat", u8s({0, 2, 'x'}), true},
        {"not a queued message", u8s({5, 1, 'h'}), false},
        {"kind 0", u8s({0, 0}), false},
        {"kind 4", u8s({0, 4}), false},
        {"p2p bits without a keyed tunnel", u8s({0, 3, 0, 0, 0, 1}), false},
        {"p2p bits cut short (dropped, not fatal)", u8s({0, 3, 0}), false},
        {"nothing after the marker", u8s({0}), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        host.ev.payloads.clear();
        feed(&membership::on_relayed_payload, relayed(200, 42, r.payload));
        ASSERT_EQ(host.ev.payloads.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(host.ev.payloads[0], (std::pair<uint32_t, bytes>{42, r.payload.substr(1)}));
        }
    }
    EXPECT_EQ(m.find_peer(200)->p2p_bits, 0u);
    feed(&membership::on_relayed_payload, relayed(300, 1, u8s({0, 1}))); // unknown peer: nothing
    EXPECT_THROW(feed(&membership::on_relayed_payload, relayed(200, 1, {})), parser::err);
    EXPECT_THROW(feed(&membership::on_relayed_payload, relayed(200, 1, u8s({0, 1})) + u8s({0})),
                 parser::err);
}

TEST_F(tables, peer_reset_by_flag_and_state) {
    network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
    struct row {
        uint8_t flag;
        uint32_t before, after;
    };
    const std::vector<row> rows = {
        {1, ps_direct, ps_reachable},    {1, ps_relay_fast, ps_reachable},
        {1, ps_reachable, ps_reachable}, {1, ps_away, ps_away},
        {0, ps_direct, ps_direct},       {2, ps_direct, ps_direct},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.flag) + "/" + std::to_string(r.before));
        m.find_peer(200)->state = r.before;
        bytes b = u8s({r.flag});
        put_u32(b, 200);
        feed(&membership::on_peer_reset, b);
        EXPECT_EQ(m.find_peer(200)->state, r.after);
    }
    EXPECT_THROW(feed(&membership::on_peer_reset, u8s({1, 0, 0, 0})), parser::err);
}

// ---- a new login that keeps working tunnels

// A peer online in the given networks with a tunnel from a peer record, last heard `ago` ms before
// the host's now (0: never heard).
peer& tunnelled(membership& m, fake_member_host& host, uint32_t id,
                std::initializer_list<const char*> nets, uint32_t state, uint64_t ago) {
    for (const char* n : nets) {
        bytes b = named(n, tlv_ids(ntlv::members, list_add, {id}) +
                               tlv_ids(ntlv::online, list_add, {id}));
        msg_reader r(b);
        m.on_network(r);
    }
    peer& p = *m.find_peer(id);
    p.state = state;
    p.primary_sa = std::make_unique<sa>(test_group(), false);
    p.last_receive = ago == 0 ? 0 : host.now - ago;
    return p;
}

// Losing the server link and logging in again keep the same tunnels: those of peers the server
// allows as ghosts, and direct ones heard within 30 s.
TEST_F(tables, link_loss_and_new_login_keep_the_same_tunnels) {
    host.now = 100000;
    struct row {
        uint32_t state;
        uint32_t caps;
        bool with_sa;
        uint64_t ago; // ms since last heard; 0 = never
        bool kept;
    };
    const row rows[] = {
        {ps_direct, 0, true, 1, true},
        {ps_direct, 0, true, 29999, true},
        {ps_direct, 0, true, 30000, false},
        {ps_direct, 0, true, 0, false},
        {ps_direct, 0, false, 1, false},
        {ps_relay_fast, 0, true, 1, false},
        {ps_reachable, 0, true, 1, false},
        {ps_direct, cap_ghost_ok, true, 0, true},
        {ps_relay_slow, cap_ghost_ok, true, 0, true},
        {ps_relay_fast, cap_ghost_ok, true, 40000, true},
        {ps_direct, cap_ghost_ok, false, 1, false},
        {ps_refused, cap_ghost_ok, true, 1, false},
        {ps_reachable, cap_ghost_ok, true, 1, false},
    };
    uint32_t id = 200;
    for (const row& r : rows) {
        for (bool link_loss : {true, false}) {
            SCOPED_TRACE(std::to_string(id) + (link_loss ? " link loss" : " new login"));
            peer& p = tunnelled(m, host, id, {"home"}, r.state, r.ago);
            p.caps = r.caps;
            if (!r.with_sa)
                p.primary_sa.reset();
            host.released.clear();
            take_lines();
            if (link_loss) {
                m.ghost_peers();
                // Nobody is online without the server; the networks wait for the next login.
                ASSERT_NE(m.find_network("home"), nullptr);
                EXPECT_TRUE(net("home").online_members.empty());
                std::vector<std::string> lines = take_lines();
                EXPECT_NE(std::find(lines.begin(), lines.end(), "net~ home"), lines.end());
            } else {
                m.new_login();
                EXPECT_TRUE(m.networks().empty());
            }
            peer* kept = m.find_peer(id);
            if (r.kept) {
                ASSERT_NE(kept, nullptr);
                EXPECT_EQ(kept->state, ps_ghost);
                EXPECT_NE(kept->primary_sa, nullptr);
                EXPECT_TRUE(host.released.empty()) << "the tunnel stays bound";
                if (!link_loss) {
                    EXPECT_EQ(kept->kept_networks, std::set<bytes>{"home"});
                }
            } else {
                if (link_loss) {
                    ASSERT_NE(kept, nullptr);
                    EXPECT_EQ(kept->state, ps_no_network);
                    EXPECT_EQ(kept->primary_sa, nullptr);
                } else {
                    EXPECT_EQ(kept, nullptr);
                }
                EXPECT_NE(std::find(host.released.begin(), host.released.end(), id),
                          host.released.end());
            }
            m.clear_all();
        }
        ++id;
    }
}

// A ghost made when the link went keeps its tunnel and networks through the next login, however
// long ago it was last heard when that login comes.
TEST_F(tables, ghost_of_a_lost_link_is_kept_across_the_next_login) {
    tunnelled(m, host, 200, {"home", "work"}, ps_direct, 1);
    tunnelled(m, host, 300, {"home"}, ps_direct, 0);
    m.ghost_peers();
    // The next login comes a while later: the ghost's own timers decide whether it lives.
    host.now += 31000;
    m.new_login();
    ASSERT_NE(m.find_peer(200), nullptr);
    EXPECT_EQ(m.find_peer(200)->state, ps_ghost);
    EXPECT_EQ(m.find_peer(200)->kept_networks, (std::set<bytes>{"home", "work"}));
    EXPECT_EQ(m.find_peer(300), nullptr);
    take_lines();
    // The first records of both networks omit it: it goes.
    network_msg("home", tlv_ids(ntlv::members, list_add, {300}));
    EXPECT_NE(m.find_peer(200), nullptr);
    network_msg("work", tlv_ids(ntlv::members, list_add, {300}));
    EXPECT_EQ(m.find_peer(200), nullptr);
    std::vector<std::string> lines = take_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "peer- 200"), lines.end());
}

TEST_F(tables, kept_peer_goes_once_no_first_record_of_its_networks_lists_it) {
    struct row {
        const char* name;
        std::vector<bytes> records_without; // first records of its networks that omit it
        bool listed_in_work;                // then the record of "work" lists it
        bool kept;
    };
    const row rows[] = {
        {"both omit it", {"home", "work"}, false, false},
        {"one omits it", {"home"}, false, true}, // the record of "work" has not come yet
        {"one lists it", {"home"}, true, true},
        {"an unrelated network", {"other"}, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tunnelled(m, host, 200, {"home", "work"}, ps_direct, 1);
        m.new_login();
        take_lines();
        host.released.clear();
        for (const bytes& n : r.records_without)
            network_msg(n, tlv_ids(ntlv::members, list_add, {300}));
        if (r.listed_in_work)
            network_msg("work", tlv_ids(ntlv::members, list_add, {200}));
        peer* p = m.find_peer(200);
        ASSERT_EQ(p != nullptr, r.kept);
        if (r.kept) {
            EXPECT_EQ(p->state, ps_ghost);
            EXPECT_TRUE(host.released.empty());
        } else {
            EXPECT_EQ(host.released, std::vector<uint32_t>{200});
            std::vector<std::string> lines = take_lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "peer- 200"), lines.end());
        }
        // Listed again, a kept peer is not announced as a new one.
        if (r.listed_in_work) {
            for (const std::string& l : take_lines())
                EXPECT_NE(l, "peer+ 200");
        }
        m.clear_all();
    }
}

TEST_F(tables, kept_peer_that_times_out_before_its_networks_return_is_reported_removed) {
    tunnelled(m, host, 200, {"home"}, ps_direct, 1);
    m.new_login();
    take_lines();
    m.resolve_ghost(200); // the ghost timeout
    EXPECT_EQ(m.find_peer(200), nullptr);
    EXPECT_EQ(take_lines(), std::vector<std::string>{"peer- 200"});
}

TEST_F(tables, ghost_back_online_keeps_a_heard_tunnel_until_paired_anew) {
    struct row {
        const char* name;
        bool with_sa;
        uint8_t zombi;
        uint32_t state; // after member_online
        bool released;
    };
    const row rows[] = {
        {"heard tunnel", true, 0, ps_ghost, false},
        {"zombi", true, 1, ps_reachable, true},
        {"no tunnel", false, 0, ps_reachable, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tunnelled(m, host, 200, {"home"}, ps_direct, 1);
        feed(&membership::on_status, named("home", u8s({1})));
        m.new_login();
        network_msg("home", tlv_ids(ntlv::members, list_add, {200}));
        feed(&membership::on_status, named("home", u8s({1})));
        peer& p = *m.find_peer(200);
        if (!r.with_sa)
            p.primary_sa.reset();
        p.zombi = r.zombi;
        host.released.clear();
        network_msg("home", tlv_ids(ntlv::online, list_add, {200}));
        EXPECT_EQ(p.state, r.state);
        EXPECT_EQ(p.present, 1u);
        EXPECT_EQ(p.reachable, 1u);
        EXPECT_EQ(!host.released.empty(), r.released);
        m.clear_all();
    }
}

} // namespace
} // namespace tv::test
