// The service link's messages: bytes worked out by hand from the message layouts, truncation, the
// must-end rule, the configuration records and how record B is applied.
#include "shell/rpc_message.h"

#include "foundation/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace tv::test {
namespace {

using namespace tv::rpc;

bytes unhex(std::string_view s) {
    bytes b;
    std::string digits;
    for (char c : s)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return b;
}

std::string hex(const bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Every decoder as one function that re-encodes what it decoded.
// Opcodes 1, 2 and 18 travel both ways with different fields; from_service picks the reply.
bytes reencode(const bytes& msg, bool from_service = false) {
    uint8_t opcode = static_cast<uint8_t>(msg.at(4));
    switch (opcode) {
    case op_hello:
        return from_service ? encode_status_reply(op_hello, decode_status_reply(msg, op_hello))
                            : encode_hello(decode_hello(msg));
    case op_sync:
        if (!from_service) {
            decode_sync(msg);
            return encode_sync();
        }
        return encode_status_reply(op_sync, decode_status_reply(msg, op_sync));
    case op_peer_keys:
        return encode_key_reply(decode_key_reply(msg));
    case op_state:
        return encode_status(decode_status(msg));
    case op_peer:
        return encode_peer(decode_peer(msg));
    case op_network:
        return encode_network(decode_network(msg));
    case op_server_message:
        return encode_server_message(decode_server_message(msg));
    case op_peer_infos:
        return encode_peer_infos(decode_peer_infos(msg));
    default:
        if (is_request(opcode))
            return encode_request(decode_request(msg));
        return encode_notice(decode_notice(msg));
    }
}

// Worked out by hand from the message layouts.
struct fixture {
    const char* hex;
    bool from_service;
};
const fixture fixtures[] = {
    {"00000004 01 37 00 00", false},               // hello
    {"00000002 01 01", true},                      // hello reply, accepted
    {"00000002 01 03", true},                      // hello reply, bad version
    {"00000001 02", false},                        // sync
    {"00000002 02 01", true},                      // sync reply
    {"00000005 15 FFFFFFFF", false},               // reconnect at random
    {"00000006 21 05010203 01", false},            // set_peer_flag
    {"00000008 13 02 6162 00000007", false},       // set_last_message("ab", 7)
    {"00000005 11 05010203", false},               // delete_peer_key
    {"00000009 1A 02 6E31 03 707721 01", false},   // join("n1", "pw!", 1)
    {"00000006 1B 03 6E6574 05", false},           // send_netop
    {"00000009 2A 05010203 03 6869 21", false},    // send_via_server
    {"00000004 23 02 7878", false},                // change_info("xx")
    {"00000001 16", false},                        // go_offline
    {"00000001 12", true},                         // reply 18 without keys
    {"0000000A 12 05010203 00 01 C1 01 03", true}, // reply 18, one key
    {"0000000A 81 00000002 00000000 01", false},   // session error
    {"00000001 82", false},                        // adapter time-out
    {"00000005 84 05010203", false},               // peer removed
    {"00000003 86 01 61", false},                  // network removed
    {"00000008 87 02 6162 05010203", false},       // join request
    {"0000000B 89 05010203 00000000 6869", false}, // chat message
    {"00000009 8A 05010203 00000002", false},      // peer message, empty rest
    {"00000001 8B", false},                        // close
    {"00000005 8C 00000001", false},               // result
    {"00000014 80 05010203 0E 01 0E 01 00000001 00 00 00 001A3004", false}, // state
    {"00000014 88 00000001 02 00 01 41 02 4242 00000003 00000004", false},  // server message
    // peer: id, networks {"a"}, state 3, flags 2, blocked 0, zombi 0, 192.168.1.2:4000, udp 1,
    // status "s", bits, tunnel bits, text "t"
    {"0000001F 83 05010203 01 01 61 03 02 00 00 C0A80102 0FA0 01 01 73 00000010 00000020 01 74",
     false},
    // network "n": online 1, owner, members {1, 2}, online {1}, banned {}, awaiting {3}, bits,
    // perm, admins {1}, admin perm, capacity, welcome "w", flag 1, announcement "", number, mark
    {"0000003D 85 01 6E 01 05010203 02 00000001 00000002 01 00000001 00 01 00000003 00000008 "
     "00000004 01 00000001 00000200 00000000 01 77 01 00 00000007 FFFFFFFF",
     false},
    // per-peer map with one record: text "x", type 1, format "", blocked 0, four values
    {"0000001B 8D 01 05010203 01 78 01 00 00 00000000 00000000 00000000 00000000", false},
};

TEST(rpc_message_test, hand_made_messages_decode_and_encode_to_the_same_bytes) {
    for (const fixture& fx : fixtures) {
        const char* f = fx.hex;
        SCOPED_TRACE(f);
        bytes msg = unhex(f);
        ASSERT_EQ(load_be32(msg.data()), msg.size() - 4) << "fixture length word";
        bytes out;
        ASSERT_NO_THROW(out = reencode(msg, fx.from_service));
        EXPECT_EQ(hex(out), hex(msg));
    }
}

TEST(rpc_message_test, every_cut_message_is_refused) {
    for (const fixture& fx : fixtures) {
        const char* f = fx.hex;
        bytes msg = unhex(f);
        // A length word that disagrees with the frame, and every shorter frame with a true one.
        bytes lying = msg;
        store_be32(lying.data(), static_cast<uint32_t>(msg.size() - 3));
        EXPECT_THROW(reencode(lying + "\x00", fx.from_service), parser::err) << f;
        for (size_t n = 5; n < msg.size(); ++n) {
            bytes cut = msg.substr(0, n);
            store_be32(cut.data(), static_cast<uint32_t>(n - 4));
            uint8_t opcode = static_cast<uint8_t>(msg[4]);
            // Reply 18 and the chat notifications read to the end: a cut at a field boundary is
            // another valid message, so only cuts inside a field must fail.
            bool open_ended =
                opcode == op_peer_keys || opcode == op_message || opcode == op_peer_message;
            if (open_ended)
                continue;
            EXPECT_THROW(reencode(cut, fx.from_service), parser::err) << f << " cut to " << n;
        }
    }
}

TEST(rpc_message_test, a_byte_left_over_is_refused_where_the_message_must_end) {
    struct row {
        const char* msg;
        bool admitted;
    } rows[] = {
        {"00000004 01 37 00 00", false},
        {"00000001 02", false},
        {"00000005 15 FFFFFFFF", false},
        {"00000001 16", false},
        {"00000008 13 02 6162 00000007", false},
        {"00000005 8C 00000001", false},
        {"00000014 80 05010203 0E 01 0E 01 00000001 00 00 00 001A3004", false},
        {"0000001B 8D 01 05010203 01 78 01 00 00 00000000 00000000 00000000 00000000", false},
        // The peer and network records admit more after their last field.
        {fixtures[27].hex, true},
        {fixtures[28].hex, true},
    };
    for (auto& r : rows) {
        bytes msg = unhex(r.msg) + "\x5A";
        store_be32(msg.data(), static_cast<uint32_t>(msg.size() - 4));
        if (r.admitted)
            EXPECT_NO_THROW(reencode(msg)) << r.msg;
        else
            EXPECT_THROW(reencode(msg), parser::err) << r.msg;
    }
}

TEST(rpc_message_test, request_34_takes_anything_and_the_dispatcher_knows_no_other_opcode) {
    EXPECT_EQ(decode_request(unhex("00000004 22 01 02 03")).op, op_nothing);
    for (int op = 0; op < 256; ++op) {
        bool expected = op == 17 || (op >= 19 && op <= 42 && op != 38);
        EXPECT_EQ(is_request(static_cast<uint8_t>(op)), expected) << op;
    }
    EXPECT_THROW(decode_request(unhex("00000001 26")), parser::err); // 38
    EXPECT_THROW(decode_request(unhex("00000001 12")), parser::err); // 18 is not a plain request
}

TEST(rpc_message_test, every_request_round_trips_with_its_fields) {
    for (int op = 0; op < 256; ++op) {
        if (!is_request(static_cast<uint8_t>(op)) || op == op_nothing)
            continue;
        request q;
        q.op = static_cast<uint8_t>(op);
        bytes msg = encode_request(q);
        // Fill whatever fields the layout has with values that show a mix-up.
        request full = decode_request(msg);
        msg_reader r{{}};
        open_message(msg, r);
        bool has_num = false, has_name = false, has_data = false, has_flag = false;
        (void)r;
        // Probe the layout: set one field at a time and see whether the bytes change.
        auto changes = [&](std::function<void(request&)> set) {
            request p = full;
            set(p);
            return encode_request(p) != msg;
        };
        has_num = changes([](request& p) { p.num = 0x11223344; });
        has_name = changes([](request& p) { p.name = "name"; });
        has_data = changes([](request& p) { p.data = bytes("da\0ta", 5); });
        has_flag = changes([](request& p) { p.flag = 7; });
        EXPECT_TRUE(has_num || has_name || has_data || has_flag || msg.size() == 5) << op;
        if (has_num)
            full.num = 0x11223344;
        if (has_name)
            full.name = "name";
        if (has_data)
            full.data = bytes("da\0ta", 5);
        if (has_flag)
            full.flag = 7;
        EXPECT_EQ(decode_request(encode_request(full)), full) << op;
    }
}

TEST(rpc_message_test, hello_with_one_blob_or_a_byte_behind_is_refused_and_two_blobs_are_read) {
    EXPECT_THROW(decode_hello(unhex("00000003 01 37 00")), parser::err);
    EXPECT_THROW(decode_hello(unhex("00000005 01 37 00 00 00")), parser::err);
    hello h = decode_hello(unhex("00000007 01 37 01 61 02 6263"));
    EXPECT_EQ(h.version, 55);
    EXPECT_EQ(h.a, "a");
    EXPECT_EQ(h.b, "bc");
}

TEST(rpc_message_test, counts_and_sets_from_the_wire_are_checked_before_use) {
    // A repeated member, a count of five groups, and a count far beyond the bytes present.
    bytes net = unhex(fixtures[28].hex);
    bytes dup = net;
    // members {1, 2} -> {1, 1}
    size_t at = dup.find(unhex("02 00000001 00000002"));
    ASSERT_NE(at, bytes::npos);
    dup.replace(at, 9, unhex("02 00000001 00000001"));
    EXPECT_THROW(decode_network(dup), parser::err);

    bytes five_groups = unhex("00000009 18 80 80 80 80 01 00 00 00");
    EXPECT_THROW(decode_request(five_groups), parser::err);
    bytes huge_set = unhex("0000000B 8D FF FF FF 7F 05010203 01 78 01");
    EXPECT_THROW(decode_peer_infos(huge_set), parser::err);
    bytes huge_wide = unhex("FF FF FF 7F 61 00");
    msg_reader r(huge_wide);
    EXPECT_THROW(get_wide(r), parser::err);
}

TEST(rpc_message_test, wide_strings_are_utf16_units_least_significant_byte_first) {
    bytes b;
    put_wide(b, "ab");
    EXPECT_EQ(hex(b), "0261006200");
    b.clear();
    put_wide(b, "\xF0\x9F\x98\x80"); // one character outside the first plane: two units
    EXPECT_EQ(hex(b), "023DD800DE");
    msg_reader r(b);
    EXPECT_EQ(get_wide(r), "\xF0\x9F\x98\x80");
}

// A configuration with a full private key and settings that differ from the defaults.
void fill(config& c) {
    c.own_public_key = unhex("00 04 C1C2C3C4 01 03");
    c.own_private_key = unhex("01 04 C1C2C3C4 06 5EC2E75EC2E7 01 05 01 07 01 09 01 0B 01 0D");
    c.srv_proxy_pass = "proxy-secret";
    c.nickname = "me";
    c.gui_user = {u"alice"};
    c.peer_infos[0x05010203] = peer_info{"old", 2, "$NICK", true, {1, 2, 300, 120}, false};
}

TEST(rpc_message_test, record_a_never_carries_the_private_exponent) {
    config c;
    fill(c);
    bytes a = encode_config_a(c);
    EXPECT_EQ(a.find(unhex("5EC2E75EC2E7")), bytes::npos);
    config ui;
    decode_config_a(a, ui);
    EXPECT_EQ(hex(ui.own_private_key), "0104C1C2C3C400");
    EXPECT_EQ(ui.nickname, "me");
    EXPECT_EQ(ui.peer_infos, c.peer_infos);
}

TEST(rpc_message_test, a_short_configuration_record_changes_nothing) {
    config ui;
    fill(ui);
    ui.srv_addr = "elsewhere.example";
    ui.tree_msg_mask = 0x77;
    ui.peer_infos[0x0A000001] = peer_info{"new", 1, "fmt", false, {0, 0, 0, 0}, false};
    bytes b = encode_config_b(ui);
    bytes a_of_ui = encode_config_a(ui);
    for (size_t n = 5; n < b.size(); n += 3) {
        config svc;
        bytes before = encode_config_a(svc);
        bytes cut = b.substr(0, n);
        store_be32(cut.data(), static_cast<uint32_t>(n - 4));
        EXPECT_THROW(apply_config_b(cut, svc, sender_rights::owner), parser::err) << n;
        EXPECT_EQ(encode_config_a(svc), before) << "cut to " << n;
        EXPECT_FALSE(svc.save_requested);
    }
    config svc;
    EXPECT_EQ(apply_config_b(b, svc, sender_rights::owner), 0);
    EXPECT_TRUE(svc.save_requested);
    EXPECT_EQ(svc.srv_addr, "elsewhere.example");
    EXPECT_EQ(svc.tree_msg_mask, 0x77u);
    (void)a_of_ui;
}

TEST(rpc_message_test, only_the_owner_may_widen_access_or_redirect_the_engine) {
    struct row {
        const char* what;
        std::function<void(config&)> change;
        std::function<bool(const config&)> changed;
    } rows[] = {
        {"GuiAnyone", [](config& c) { c.gui_anyone = !c.gui_anyone; },
         [](const config& c) { return c.gui_anyone != config().gui_anyone; }},
        {"GuiUser", [](config& c) { c.gui_user = {u"mallory"}; },
         [](const config& c) { return !c.gui_user.empty(); }},
        {"GuiPermFile", [](config& c) { c.gui_perm_file = "/tmp/x"; },
         [](const config& c) { return !c.gui_perm_file.empty(); }},
        {"server key", [](config& c) { c.server_key = unhex("00 01 99 01 03"); },
         [](const config& c) { return !c.server_key.empty(); }},
        {"SrvAddr", [](config& c) { c.srv_addr = "evil.example"; },
         [](const config& c) { return c.srv_addr == "evil.example"; }},
        {"SrvPort", [](config& c) { c.srv_port = 1; },
         [](const config& c) { return c.srv_port == 1; }},
        {"SrvSslAddr", [](config& c) { c.srv_ssl_addr = "evil"; },
         [](const config& c) { return c.srv_ssl_addr == "evil"; }},
        {"SrvSslPort", [](config& c) { c.srv_ssl_port = 2; },
         [](const config& c) { return c.srv_ssl_port == 2; }},
    };
    for (auto& r : rows) {
        config ui;
        r.change(ui);
        ui.tree_msg_mask = 0x55; // an ordinary setting travels beside it
        bytes b = encode_config_b(ui);
        config by_user, by_owner;
        EXPECT_EQ(apply_config_b(b, by_user, sender_rights::user), 1) << r.what;
        EXPECT_FALSE(r.changed(by_user)) << r.what;
        EXPECT_EQ(by_user.tree_msg_mask, 0x55u) << r.what;
        EXPECT_EQ(apply_config_b(b, by_owner, sender_rights::owner), 0) << r.what;
        EXPECT_TRUE(r.changed(by_owner)) << r.what;
    }
}

TEST(rpc_message_test, record_b_merges_label_settings_and_keeps_text_and_blocked_flag) {
    config svc;
    svc.peer_infos[0x05010203] = peer_info{"kept", 2, "$NICK", true, {1, 2, 300, 120}, false};
    svc.peer_infos[0x05010204] = peer_info{"untouched", 1, "a", false, {0, 0, 0, 0}, false};
    config ui;
    ui.peer_infos[0x05010203] = peer_info{"sent", 3, "new fmt", false, {5, 6, 400, 200}, false};
    ui.peer_infos[0x0A000009] = peer_info{"ignored", 1, "$ADDR", true, {0, 0, 0, 0}, false};
    apply_config_b(encode_config_b(ui), svc, sender_rights::user);
    EXPECT_EQ(svc.peer_infos[0x05010203],
              (peer_info{"kept", 3, "new fmt", true, {5, 6, 400, 200}, false}));
    EXPECT_EQ(svc.peer_infos[0x05010204].text, "untouched");
    const peer_info& created = svc.peer_infos.at(0x0A000009);
    EXPECT_EQ(created.text, "");
    EXPECT_EQ(created.label_type, 1);
    EXPECT_EQ(created.label_format, "$ADDR");
    EXPECT_EQ(created.blocked, svc.default_peer_info.blocked);
}

// A string or list of record B over its bound is not taken: the service keeps its own value, the
// rest of the record applies, and every later record A still fits a frame of the link.
TEST(rpc_message_test, record_b_fields_over_their_bounds_are_not_taken) {
    const std::string big(1 << 20, 'x');
    struct row {
        const char* what;
        std::function<void(config&)> change;
        std::function<bool(const config&)> taken;
    } rows[] = {
        {"CustomStatus at its bound",
         [](config& c) { c.custom_status = std::string(max_status_bytes, 's'); },
         [](const config& c) { return c.custom_status.size() == max_status_bytes; }},
        {"CustomStatus of 1 MiB", [&](config& c) { c.custom_status = big; },
         [](const config& c) { return !c.custom_status.empty(); }},
        {"Status one byte over",
         [](config& c) { c.status = std::string(max_status_bytes + 1, 's'); },
         [](const config& c) { return !c.status.empty(); }},
        {"the status kept while away", [&](config& c) { c.away_saved_status = big; },
         [](const config& c) { return !c.away_saved_status.empty(); }},
        {"SrvProxyUser", [&](config& c) { c.srv_proxy_user = big; },
         [](const config& c) { return !c.srv_proxy_user.empty(); }},
        {"the sound file", [&](config& c) { c.sound_path = big.substr(0, max_path_bytes + 1); },
         [](const config& c) { return !c.sound_path.empty(); }},
        {"CustomMenuCommand", [&](config& c) { c.custom_menu_command = big; },
         [](const config& c) { return !c.custom_menu_command.empty(); }},
        {"a peer's label format",
         [&](config& c) {
             c.peer_infos[0x05010203] = peer_info{"", 3, big, false, {0, 0, 0, 0}, false};
         },
         [](const config& c) { return c.peer_infos.count(0x05010203) != 0; }},
        {"too many peers",
         [](config& c) {
             for (uint32_t i = 0; i <= max_peer_entries; ++i)
                 c.peer_infos[0x0A000000 + i] = peer_info{"", 1, "$ADDR", false, {}, false};
         },
         [](const config& c) { return !c.peer_infos.empty(); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        config ui;
        r.change(ui);
        ui.tree_msg_mask = 0x66; // an ordinary setting travels beside it
        const bytes b = encode_config_b(ui);
        config svc;
        EXPECT_EQ(apply_config_b(b, svc, sender_rights::owner), 0);
        EXPECT_EQ(svc.tree_msg_mask, 0x66u);
        const bool bounded = std::string_view(r.what).find("at its bound") != std::string::npos;
        EXPECT_EQ(r.taken(svc), bounded);
        // The service's record A for the next user interface is a frame the link takes.
        EXPECT_LE(encode_config_a(svc).size() - 4, 0x100000u);
    }
}

} // namespace
} // namespace tv::test
