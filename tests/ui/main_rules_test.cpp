// The main window's rules as tables: status line, error prompts, tree rows, icons, colours, tips,
// presence, auto-away and placement.
#include "engine/network.h"
#include "engine/peer.h"
#include "tests/ui/fake_engine.h"
#include "ui/main_rules.h"
#include "ui/ui_texts.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

// The busy flag wins over every state, even 1 and 14. Otherwise state 14 gives the nickname and
// the presence, state 1 the offline text, and a state without a text of its own its number. Only
// the lines for 1 and 14 are bold.
TEST(status_text_test, follows_state_nickname_presence_and_updater) {
    struct row {
        uint32_t state;
        std::string nick, status;
        bool busy;
        QString text;
        bool bold;
    };
    const QString ready = ui_text(txt::s_ready), away = ui_text(txt::inf_away);
    // An empty nickname is replaced by the ready text, and an empty status drops the separator. A
    // custom status of 13 characters is cut to 12 and gets two dots, while one of exactly 12 stays
    // whole.
    const row rows[] = {
        {1, "river", "%busy", false, ui_text(txt::s_offline), true},
        {14, "", "%away", false, ready + " -- " + away, true},
        {14, "river", "", false, "river", true},
        {14, "river", "%busy", false, "river -- " + ui_text(txt::inf_busy), true},
        {14, "river", "abcdefghijklm", false, "river -- abcdefghijkl..", true},
        {14, "river", "abcdefghijkl", false, "river -- abcdefghijkl", true},
        // Twelve characters, not twelve bytes.
        {14, "river",
         [] {
             // Each round adds one character of two UTF-8 bytes, U+00E4, so the status has 13
             // characters in 26 bytes. A cut at byte 12 would leave only six of them.
             std::string u;
             for (int i = 0; i < 13; ++i)
                 u += "\xc3\xa4";
             return u;
         }(),
         false, "river -- " + QString(12, QChar(0xe4)) + "..", true},
        {6, "river", "%busy", false, ui_text(txt::s_conn), false},
        {4, "river", "", false, ui_text(txt::s_resolv), false},
        {99, "river", "", false, "$fixme 99", false},
        {1, "river", "", true, ui_text(txt::s_update), false},
        {14, "river", "%away", true, ui_text(txt::s_update), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.state << " " << r.status);
        const status_line s = status_text(session_state(r.state), r.nick, r.status, r.busy);
        EXPECT_EQ(s.text, r.text);
        EXPECT_EQ(s.bold, r.bold);
    }
}

// The same code means different things in different states: kind 5 with code 7 is a proxy lookup
// failure in state 4, a lookup failure in state 5, a login failure in state 9 and the generic
// question in state 3. A new case therefore has to be checked against its neighbours in the table.
TEST(error_prompt_test, text_and_action_by_kind_code_and_state) {
    using a = error_prompt;
    // A text of 0 stands for no message, as in the rows whose action is none or proxy_login.
    struct row {
        uint32_t kind, code, state;
        uint8_t proxy_flag, proxy_bits;
        bool offer;
        a::action_t action;
        uint32_t text;
    };
    // The proxy columns matter for kinds 2 and 3. A lost connection in state 7 becomes a proxy
    // error once the proxy flag is 1, and kind 3 leads to the proxy login with bits 0x2 but only
    // to a message with bits 0x1.
    const row rows[] = {
        {5, 4, 9, 0, 0, true, a::none, 0},
        {5, 5, 14, 0, 0, false, a::none, 0},
        {5, 236, 7, 0, 0, false, a::ask, txt::e_server_busy},
        {5, 236, 8, 0, 0, false, a::inform, txt::e_enroll},
        {5, 12, 8, 0, 0, false, a::inform, txt::e_enroll_full},
        {5, 250, 9, 0, 0, false, a::inform, txt::e_banned},
        {5, 2, 9, 0, 0, true, a::ask, txt::e_proto},
        {5, 7, 4, 0, 0, false, a::inform, txt::e_resolve_proxy},
        {5, 7, 5, 0, 0, true, a::ask, txt::e_resolve},
        {5, 7, 9, 0, 0, false, a::inform, txt::e_auth},
        {5, 129, 11, 0, 0, false, a::inform, txt::e_disc_failed},
        {5, 128, 11, 0, 0, false, a::inform, txt::e_disc_partial},
        {5, 7, 3, 0, 0, false, a::ask, txt::e_generic},
        {3, 0, 6, 1, 0x2, false, a::proxy_login, 0},
        {3, 0, 6, 1, 0x1, false, a::inform, txt::e_proxy_auth},
        {2, 0, 6, 0, 0, false, a::inform, txt::e_conn_failed},
        {2, 0, 7, 0, 0, true, a::ask, txt::e_conn_lost},
        {2, 0, 7, 1, 0, false, a::inform, txt::e_proxy_conn},
        {1, 0, 9, 0, 0, false, a::inform, txt::e_internal},
        {7, 0, 14, 0, 0, false, a::inform, txt::e_tunsock},
        {6, 3, 14, 0, 0, false, a::ask, txt::e_generic},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.kind << "/" << r.code << " state " << r.state);
        const error_prompt p = choose_error_prompt(r.kind, r.code, session_state(r.state), r.proxy_flag,
                                                   r.proxy_bits, r.offer, "srv.example.net");
        EXPECT_EQ(p.action, r.action);
        EXPECT_EQ(p.text_id, r.text);
    }
}

TEST(error_prompt_test, inserts_the_server_and_the_numbers) {
    EXPECT_TRUE(choose_error_prompt(2, 0, session_state(7), 0, 0, false, "srv.example.net")
                    .text.contains("srv.example.net"));
    // The generic text takes kind, code and state in that order, here 6, 42 and 13. A percent sign
    // left in the result would mean a placeholder that was not filled.
    const error_prompt g = choose_error_prompt(6, 42, session_state(13), 0, 0, false, "x");
    EXPECT_EQ(g.text, insert_args(ui_text(txt::e_generic), {"6", "42", "13"}));
    EXPECT_FALSE(g.text.contains('%'));
    // Arguments are chosen by number and not by position, a format suffix such as !d! is swallowed
    // with its placeholder, and a placeholder without an argument stays as it is.
    EXPECT_EQ(insert_args("%2!d! of %1, %3", {"a", "7"}), "7 of a, %3");
}

// The icon is a pure function of its input. Blinking comes from the counter passed in and the
// traffic lights from the age of the last traffic, so no timer is needed here.
TEST(icon_test, picture_by_kind_state_flags_counter_and_traffic) {
    using k = item_kind;
    struct row {
        k kind;
        bool attention, blocked, has_peer;
        uint32_t state;
        uint8_t flags;
        uint32_t counter;
        uint64_t age;
        uint32_t perm;
        bool online, own;
        int image;
    };
    // For a member, a missing peer record gives -1, then attention wins over blocked, and blocked
    // wins over the state. Traffic counts as recent up to and including 750 ms: in state 5 with
    // flags 2, age 750 gives image 5 and age 751 image 4. With flags 0 the same state uses images
    // 19 and 18 instead.
    const row rows[] = {
        // Networks: attention blinks on counter bit 1; online right; owner.
        {k::network, true, false, false, 0, 0, 0, 0, 4, true, false, 16},
        {k::network, true, false, false, 0, 0, 2, 0, 4, true, false, 0},
        {k::network, false, false, false, 0, 0, 0, 0, 4, true, false, 4},
        {k::network, false, false, false, 0, 0, 0, 0, 4, false, false, 1},
        {k::network, false, false, false, 0, 0, 0, 0, 0, true, true, 17},
        {k::network, false, false, false, 0, 0, 0, 0, 0, true, false, 3},
        // Pending members blink on counter bit 2.
        {k::pending, false, false, false, 0, 0, 4, 0, 0, false, false, 22},
        {k::pending, false, false, false, 0, 0, 2, 0, 0, false, false, 0},
        // Members.
        {k::member, false, false, false, 5, 2, 0, 0, 0, false, false, -1},
        {k::member, true, true, true, 5, 2, 0, 0, 0, false, false, 16},
        {k::member, false, true, true, 5, 2, 0, 0, 0, false, false, 3},
        {k::member, false, false, true, 1, 2, 0, 0, 0, false, false, 1},
        {k::member, false, false, true, 2, 0, 0, 0, 0, false, false, 1},
        {k::member, false, false, true, 3, 2, 0, 0, 0, false, false, 1},
        {k::member, false, false, true, 3, 2, 2, 0, 0, false, false, 4},
        {k::member, false, false, true, 4, 0, 0, 0, 0, false, false, 2},
        {k::member, false, false, true, 5, 2, 0, 750, 0, false, false, 5},
        {k::member, false, false, true, 5, 2, 0, 751, 0, false, false, 4},
        {k::member, false, false, true, 5, 0, 0, 751, 0, false, false, 18},
        {k::member, false, false, true, 5, 0, 0, 10, 0, false, false, 19},
        {k::member, false, false, true, 6, 0, 0, 0, 0, false, false, 8},
        {k::member, false, false, true, 7, 2, 0, 10, 0, false, false, 7},
        {k::member, false, false, true, 7, 2, 0, 900, 0, false, false, 6},
        {k::member, false, false, true, 7, 0, 0, 900, 0, false, false, 20},
        {k::member, false, false, true, 8, 2, 0, 0, 0, false, false, 4},
        {k::member, false, false, true, 8, 0, 0, 0, 0, false, false, 18},
        {k::presence, false, false, true, 5, 2, 0, 0, 0, false, false, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.kind) << " state " << r.state << " counter "
                                        << r.counter << " age " << r.age);
        // A fresh input for each row keeps one row's values from leaking into the next.
        icon_input in;
        in.kind = r.kind;
        in.attention = r.attention;
        in.blocked = r.blocked;
        in.has_peer = r.has_peer;
        in.state = r.state;
        in.flags = r.flags;
        in.counter = r.counter;
        in.traffic_age_ms = r.age;
        in.perm = r.perm;
        in.online = r.online;
        in.own = r.own;
        EXPECT_EQ(icon_for(in), r.image);
    }
}

// Colour depends on the kind first. A network is white when online and grey otherwise, and a
// member's colour comes from its state and flags.
TEST(colour_test, text_colour_by_item_and_state) {
    using k = item_kind;
    struct row {
        colour_input in;
        QColor want;
    };
    // Fields left out of a row keep their defaults. The two state 5 rows differ only in the last
    // flag, which alone turns the text from grey to white, while state 8 has its own colours.
    const row rows[] = {
        {{k::network, true}, QColor(255, 255, 255)},
        {{k::network, false}, QColor(0xbf, 0xbf, 0xbf)},
        {{k::presence}, QColor(0xbf, 0xbf, 0xbf)},
        {{k::pending}, QColor(0xbf, 0xbf, 0xbf)},
        // Ghosts are yellow, khaki when the zombi flag is set (the skin's colours are BGR).
        {{k::member, false, true, 8, false, false}, QColor(0xff, 0xff, 0x3f)},
        {{k::member, false, true, 8, true, true}, QColor(0xdc, 0xdc, 0x88)},
        {{k::member, false, true, 5, false, false}, QColor(0xbf, 0xbf, 0xbf)},
        {{k::member, false, true, 5, false, true}, QColor(255, 255, 255)},
        {{k::member, false, false, 0, false, true}, QColor(255, 255, 255)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.in.kind) << " state " << r.in.state);
        EXPECT_EQ(colour_for(r.in), r.want);
    }
}

// A logged-in user 10.0.0.1 in network "n" with members of every kind.
struct branch_fixture : testing::Test {
    // The engine is constructed from the configuration, so cfg has to be declared before eng.
    fake_config cfg;
    fake_engine eng{cfg};
    // Points into the engine's own network, which is looked up once SetUp has filled it; the
    // fixture does not own it.
    network* n = nullptr;
    void SetUp() override {
        // Addresses are held with the first octet in the highest byte, so 0x0A000001 is 10.0.0.1.
        // The user is also added as a member below, which lets the tests see that the own id is
        // left out.
        cfg.identity = 0x0A000001;
        eng.add_network("n", cfg.identity, true);
        eng.add_member("n", 0x0A000001, ps_direct, true, "me");
        eng.add_member("n", 0x0A000003, ps_direct, true, "c", "%busy");
        eng.add_member("n", 0x0A000004, ps_no_network, false, "d");
        eng.add_member("n", 0x0A000005, ps_ghost, false, "e");
        eng.add_request("n", 0x0A000002, "b");
        n = eng.get_network("n");
    }
    // Lists the rows in the order the tree would show them. The configuration is passed twice
    // because the fake fills both of the roles branch_rows asks for.
    std::vector<uint32_t> ids() {
        std::vector<uint32_t> out;
        for (const branch_row& r : branch_rows(*n, eng, cfg, cfg))
            out.push_back(r.data);
        return out;
    }
};

TEST_F(branch_fixture, own_id_hidden_and_pending_members_last) {
    cfg.show_offlines = true;
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0x0A000003, 0x0A000004, 0x0A000005,
                                            0x0A000002 | pending_bit}));
}

// Members 4 and 5 are both offline, yet only 4 disappears, because 5 is a ghost and ghosts are
// listed regardless.
TEST_F(branch_fixture, without_show_offlines_only_online_members_and_ghosts) {
    cfg.show_offlines = false;
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0x0A000003, 0x0A000005, 0x0A000002 | pending_bit}));
    // Back online, the member is listed again at its id's place.
    n->online_members.insert(0x0A000004);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0x0A000003, 0x0A000004, 0x0A000005,
                                            0x0A000002 | pending_bit}));
}

// All three conditions must hold: the presence setting, the peer status setting, and a peer state
// that is connected. The first three rows switch off one setting at a time, the others vary only
// the state.
TEST_F(branch_fixture, presence_line_needs_presence_and_status_peer) {
    struct row {
        bool presence, status_peer;
        uint32_t state;
        branch_row::presence_t want;
    };
    const row rows[] = {
        {true, true, ps_direct, branch_row::line},
        {false, true, ps_direct, branch_row::no_line},
        {true, false, ps_direct, branch_row::no_line},
        {true, true, ps_refused, branch_row::no_line},
        {true, true, ps_no_network, branch_row::no_line},
        {true, true, ps_ghost, branch_row::no_line},
        {true, true, ps_relay_slow, branch_row::line},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.presence << r.status_peer << " state " << r.state);
        cfg.presence = r.presence;
        cfg.status_peer = r.status_peer;
        // The state is changed in the engine's own record, so the next call to branch_rows sees it
        // without rebuilding the network.
        eng.get_peer(0x0A000003)->state = r.state;
        const auto rows_now = branch_rows(*n, eng, cfg, cfg);
        EXPECT_EQ(rows_now[0].presence, r.want);
        if (r.want == branch_row::line) {
            EXPECT_EQ(rows_now[0].presence_text, ui_text(txt::inf_busy));
        }
    }
}

TEST_F(branch_fixture, pending_member_without_nickname_asks_the_server) {
    eng.add_request("n", 0x0A000009);
    // Calls recorded so far are dropped, so the comparison below proves that exactly one request
    // goes out: for the member without a nickname, and none for "b", which has one.
    eng.calls.clear();
    branch_rows(*n, eng, cfg, cfg);
    EXPECT_EQ(eng.calls, std::vector<std::string>{"req_nickname 0a000009"});
}

// An id can be in the network's sets before its peer record exists. The answer is then neither
// line nor no_line but leave, so missing data is not taken for a missing presence.
TEST_F(branch_fixture, member_without_peer_record_leaves_its_line) {
    n->members.insert(0x0A000010);
    n->online_members.insert(0x0A000010);
    for (const branch_row& r : branch_rows(*n, eng, cfg, cfg))
        if (r.data == 0x0A000010) {
            EXPECT_EQ(r.presence, branch_row::leave);
        }
}

// The second argument is the user's own id, which turns the owner into "You", and the third is the
// capacity to fall back on when the network's own is 0.
TEST(tip_test, network_capacity_owner_and_encryption) {
    network n("lab");
    n.owner = 0x0A000001;
    n.members = {1, 2, 3};
    n.online_members = {2};
    n.bits = netbit_encrypted;
    n.capacity = 0;
    // The capacity shown is one less than the number stored: the fallback of 32 gives 31 members.
    // The encryption line appears only when the bit is missing, so it is absent here.
    EXPECT_EQ(network_tip(n, 0x0A000001, 32),
              "lab\n\nOwner: You\nStatus: 3 members, 1 online\nCapacity: 31 members");
    // Neither the server nor the settings know the capacity: no line, not "-1 members".
    EXPECT_EQ(network_tip(n, 0x0A000001, 0), "lab\n\nOwner: You\nStatus: 3 members, 1 online");
    // All ones means the capacity is not known, and the line is dropped even though a fallback of
    // 32 is given.
    n.capacity = 0xFFFFFFFFu;
    n.bits = 0;
    EXPECT_EQ(network_tip(n, 0x0A000002, 32),
              "lab\n\nOwner: 10.0.0.1\nStatus: 3 members, 1 online\n" + ui_text(txt::enc_is_off));
    // A network the server made (owner 0) or whose owner is not known yet: no owner line; one
    // member is one member.
    n.members = {1};
    n.capacity = 2;
    n.bits = netbit_encrypted;
    for (uint32_t owner : {0u, 0xFFFFFFFFu}) {
        n.owner = owner;
        EXPECT_EQ(network_tip(n, 0x0A000001, 0),
                  "lab\n\nStatus: 1 member, 1 online\nCapacity: 1 member");
    }
    // The limit of 512 characters covers the whole tip, so a long enough name pushes out
    // everything after it.
    n.name = std::string(600, 'x');
    EXPECT_EQ(network_tip(n, 0, 0).size(), 512);
}

// The record is filled completely from the start, so what the first tip leaves out is left out
// because of the state and not for lack of data.
TEST(tip_test, peer_tunnel_lines_only_above_state_4) {
    peer_copy p;
    p.id = 0x0A000002;
    p.udp_addr = 0xC0A80002;
    p.udp_port = 4000;
    p.negotiated = 0x06;
    p.tx_packets = 3;
    p.tx_bytes = 20000;
    // More packets than 32 bits can count, so a narrower type anywhere on the way to the text
    // would show.
    p.rx_packets = 5000000000ull;
    p.rx_bytes = 100;
    p.state = ps_refused;
    EXPECT_EQ(peer_tip(p, "alder"),
              "alder\n\n" + ui_text(txt::inf_status) + " " + ui_text(txt::inf_unreach));
    p.state = ps_relay_slow;
    p.have_traffic = true;
    // Sizes are cut and not rounded: 20000 / 1024 is 19.5 and shows as 19 KB, while 100 stays in
    // bytes.
    EXPECT_EQ(peer_tip(p, "alder"),
              "alder\n\n" + ui_text(txt::inf_status) + " " + ui_text(txt::inf_relayed) +
                  ui_text(txt::slow) + "\n" + ui_text(txt::inf_tunnel) + " 192.168.0.2:4000\n" +
                  ui_text(txt::inf_crypto) +
                  " AES-256-SHA1, P2P\nTx: 3 p / 19 KB\nRx: 5000000000 p / 100 B");
}

// The second argument marks the peer as blocked, and the third set to true lifts that again, so
// the peer's normal status shows. A null peer gives an empty text.
TEST(tip_test, peer_status_text_blocked_and_presence) {
    peer_copy p;
    p.state = ps_direct;
    EXPECT_EQ(peer_status_text(nullptr, false, false), "");
    EXPECT_EQ(peer_status_text(&p, true, false), ui_text(txt::inf_blocked));
    EXPECT_EQ(peer_status_text(&p, true, true), ui_text(txt::inf_ready));
    p.status = "%away";
    EXPECT_EQ(peer_status_text(&p, false, false), ui_text(txt::inf_away));
    p.status = "lunch";
    EXPECT_EQ(peer_status_text(&p, false, false), "lunch");
    // A refused or ghost peer shows its state, whatever its status says.
    p.state = ps_refused;
    EXPECT_EQ(peer_status_text(&p, false, false), ui_text(txt::inf_unreach));
    p.state = ps_ghost;
    EXPECT_EQ(peer_status_text(&p, false, false), ui_text(txt::inf_ghost));
}

// The unit changes at 16 times its size, not at one: 16383 stays in bytes, 16384 becomes 16 KB,
// and 16384 KB becomes 16 MB. A negative size never reaches a larger unit and keeps its sign.
TEST(size_text_test, units_switch_at_16384) {
    EXPECT_EQ(size_text(16383), "16383 B");
    EXPECT_EQ(size_text(16384), "16 KB");
    EXPECT_EQ(size_text(16384ll * 1024), "16 MB");
    EXPECT_EQ(size_text(-5), "-5 B");
}

// Without a record the nickname is shown as three dots. The default label type gives address and
// nickname, type 1 the address alone and type 2 the nickname alone. The nickname is inserted
// exactly as stored, signs such as $ and ! included.
TEST(peer_label_test, record_type_and_format) {
    fake_config cfg;
    EXPECT_EQ(peer_label(cfg, 0x0A000002, {}), "10.0.0.2 - ...");
    cfg.peer_infos[0x0A000002].text = "$NICK!";
    EXPECT_EQ(peer_label(cfg, 0x0A000002, {}), "10.0.0.2 - $NICK!");
    cfg.peer_infos[0x0A000002].label_type = 1;
    EXPECT_EQ(peer_label(cfg, 0x0A000002, {}), "10.0.0.2");
    cfg.peer_infos[0x0A000002].label_type = 2;
    EXPECT_EQ(peer_label(cfg, 0x0A000002, {}), "$NICK!");
}

TEST(presence_test, marks_and_commands) {
    EXPECT_EQ(presence_mark(""), cmd_avail);
    EXPECT_EQ(presence_mark("%busy"), cmd_busy);
    EXPECT_EQ(presence_mark("%away"), cmd_away);
    EXPECT_EQ(presence_mark("lunch"), cmd_custom);
    fake_config cfg;
    // The override starts at 1 so that its reset by a chosen presence can be seen below.
    cfg.presence_override = 1;
    EXPECT_TRUE(apply_presence(cmd_custom, cfg, cfg, "lunch"));
    EXPECT_EQ(cfg.status, "lunch");
    EXPECT_EQ(cfg.custom_status, "lunch");
    EXPECT_EQ(cfg.presence_override, 0);
    // A command that is not a presence command is refused with false, and the status chosen before
    // must survive it.
    EXPECT_FALSE(apply_presence(32834, cfg, cfg, ""));
    EXPECT_EQ(cfg.status, "lunch");
}

TEST(auto_away_test, idle_time_status_and_return) {
    struct row {
        bool presence, auto_away;
        std::string status;
        uint64_t idle_ms;
        away_change want;
        std::string status_after;
    };
    // The idle time is compared in whole seconds and has to exceed the limit of 300: 300999 ms
    // counts as 300 and changes nothing, 301000 ms counts as 301 and sets away. A status that is
    // already set is never replaced, however long the idle time.
    const row rows[] = {
        {true, true, "", 300999, away_change::none, ""},
        {true, true, "", 301000, away_change::went_away, "%away"},
        {true, true, "%busy", 100000000, away_change::none, "%busy"},
        {true, true, "lunch", 100000000, away_change::none, "lunch"},
        {false, true, "", 100000000, away_change::none, ""},
        {true, false, "", 100000000, away_change::none, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.status << " idle " << r.idle_ms);
        fake_config cfg;
        cfg.presence = r.presence;
        cfg.auto_away = r.auto_away;
        cfg.auto_away_sec = 300;
        cfg.status = r.status;
        EXPECT_EQ(check_auto_away(cfg, cfg, r.idle_ms), r.want);
        EXPECT_EQ(cfg.status, r.status_after);
    }
}

// The check keeps track of whether it set away itself, and only then does input restore the
// status.
TEST(auto_away_test, input_brings_the_status_back_unless_the_user_chose_another) {
    fake_config cfg;
    cfg.presence = true;
    cfg.auto_away_sec = 300;
    ASSERT_EQ(check_auto_away(cfg, cfg, 400000), away_change::went_away);
    // Still idle and already away, so the change is reported once and not on every check.
    EXPECT_EQ(check_auto_away(cfg, cfg, 500000), away_change::none);
    EXPECT_EQ(check_auto_away(cfg, cfg, 1000), away_change::came_back);
    EXPECT_EQ(cfg.status, "");
    ASSERT_EQ(check_auto_away(cfg, cfg, 400000), away_change::went_away);
    // The user picks busy while auto-away is in force. The next input must then leave that choice
    // alone instead of clearing it.
    apply_presence(cmd_busy, cfg, cfg, "");
    EXPECT_EQ(check_auto_away(cfg, cfg, 0), away_change::none);
    EXPECT_EQ(cfg.status, "%busy");
}

TEST(chat_payload_test, kinds_of_peer_payloads) {
    using k = chat_event;
    struct row {
        std::string payload;
        bool wrapped; // through a peer message rather than on_message
        k::kind_t kind;
        std::string text, network;
    };
    // A network line is the type byte 2, the length of the name, the name, a second type byte and
    // then the text. Here that is 2, 3, "lab", 2, which makes the six bytes given as the length.
    const std::string net_line = std::string("\x02\x03lab\x02", 6) + "hi all";
    // In a peer message the leading byte 1 is stripped and the rest is read as a plain chat
    // payload, so "\x01\x02hello" gives the same event as "\x02hello". In the row with length 9
    // only three bytes follow, so the name would run past the end.
    const row rows[] = {
        {"\x01", false, k::typing, "", ""},
        {"\x02hello", false, k::chat_text, "hello", ""},
        {"\x03x", false, k::ignored, "", ""},
        {"", false, k::ignored, "", ""},
        {"\x01\x02hello", true, k::chat_text, "hello", ""},
        {"\x01\x01", true, k::typing, "", ""},
        {net_line, true, k::network_text, "hi all", "lab"},
        // A network line whose type byte is not 2, or that runs short, is dropped.
        {std::string("\x02\x03lab\x01", 6) + "x", true, k::ignored, "", ""},
        {std::string("\x02\x09lab", 5), true, k::ignored, "", ""},
        {"\x05", true, k::ignored, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.wrapped << " " << r.payload.size() << " bytes");
        const chat_event e =
            r.wrapped ? parse_peer_message(r.payload) : parse_chat_payload(r.payload);
        EXPECT_EQ(e.kind, r.kind);
        EXPECT_EQ(e.text, QString::fromStdString(r.text));
        EXPECT_EQ(e.network, r.network);
    }
}

TEST(tray_test, icon_and_tip_by_state) {
    // States share icons: 12 and 13 have one, and so do 3 and 11, the lowest and highest states
    // tested for that icon.
    const std::pair<uint32_t, int> icons[] = {{14, 0}, {13, 1}, {12, 1}, {11, 2},
                                              {3, 2},  {2, 3},  {1, 4}};
    for (auto [state, icon] : icons)
        EXPECT_EQ(tray_icon_for(session_state(state)), icon) << state;
    // In state 14 the tip shows the ready text rather than the status line passed in, with its
    // first letter made a capital.
    EXPECT_EQ(tray_tip("river -- busy", session_state(14)),
              "Tervane -- " + QString("R") + ui_text(txt::s_ready).mid(1));
    EXPECT_EQ(tray_tip("offline", session_state(1)), "Tervane -- Offline");
}

// A name must have 4 to 64 characters, both ends included, or the answer is 4. A name of valid
// length gets 5 when the session is in state 9 and 1 when it is in state 14.
TEST(join_request_test, name_length_and_state) {
    EXPECT_EQ(join_request_answer("abc", session_state(14)), 4);
    EXPECT_EQ(join_request_answer("abcd", session_state(14)), 1);
    EXPECT_EQ(join_request_answer(std::string(64, 'n'), session_state(14)), 1);
    EXPECT_EQ(join_request_answer(std::string(65, 'n'), session_state(14)), 4);
    EXPECT_EQ(join_request_answer("abcd", session_state(9)), 5);
}

TEST(placement_test, clamped_to_the_work_area) {
    const QRect work(0, 0, 1024, 740);
    struct row {
        QRect saved, want;
    };
    // The size is corrected first, to at least 150 by 250 and at most the height of the work area,
    // and then the position. A window wholly outside is moved to the nearest edge: from x 3000 to
    // 1024 - 200 = 824, and from y 900 to 740 - 300 = 440.
    const row rows[] = {
        {{100, 100, 100, 300}, {100, 100, 150, 300}},
        {{100, 100, 200, 100}, {100, 100, 200, 250}},
        {{100, 0, 200, 2000}, {100, 0, 200, 740}},
        {{3000, 100, 200, 300}, {824, 100, 200, 300}},
        {{-500, 100, 200, 300}, {0, 100, 200, 300}},
        {{100, -900, 200, 300}, {100, 0, 200, 300}},
        {{100, 900, 200, 300}, {100, 440, 200, 300}},
        // Partly on the work area: stays where it is.
        {{900, 600, 200, 300}, {900, 600, 200, 300}},
        {{-100, -100, 200, 300}, {-100, -100, 200, 300}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.saved.x() << "," << r.saved.y() << " "
                                        << r.saved.width() << "x" << r.saved.height());
        EXPECT_EQ(clamp_to_work_area(r.saved, work), r.want);
    }
    // A second monitor's work area to the right.
    EXPECT_EQ(clamp_to_work_area({5000, 50, 200, 300}, {1024, 0, 1280, 1024}),
              QRect(2104, 50, 200, 300));
}

} // namespace
} // namespace tv
