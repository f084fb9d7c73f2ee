// The service link's messages: bytes worked out by hand from the message layouts, each beside the
// field values it must decode to; truncation, the must-end rule, bounded strings, the configuration
// records and how record B is applied.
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

std::string hex(std::string_view b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A message shown field by field, each field as its own bytes, so that a failure shows which
// field holds what.
template <link_message M> std::string show(const M& m) {
    std::string out;
    M::fields(m, [&](const auto& v, auto e) {
        bytes one;
        field_writer{one}(v, e);
        out += (out.empty() ? "" : " | ") + hex(one);
    });
    return out.empty() ? "(no fields)" : out;
}
template <class... M> std::string show(const std::variant<M...>& v) {
    return std::visit([](const auto& m) { return show(m); }, v);
}

// Everything that travels, from either end. Requests and notifications are read through their
// families, as the two ends read them.
using any = std::variant<hello, hello_reply, sync_request, sync_reply, key_request, peer_keys,
                         request, notice, status_record, peer_record, network_record,
                         server_message_record, all_peer_infos>;

template <class M> M read_as(std::string_view msg) {
    if constexpr (std::is_same_v<M, request>)
        return decode_request(msg);
    else if constexpr (std::is_same_v<M, notice>)
        return decode_notice(msg);
    else
        return decode<M>(msg);
}
template <class M> bytes write(const M& m) {
    if constexpr (std::is_same_v<M, request>)
        return encode_request(m);
    else if constexpr (std::is_same_v<M, notice>)
        return encode_notice(m);
    else
        return encode(m);
}

// Reads msg as the kind of message `like` holds; throws parser::err as the decoder does.
any read_like(const any& like, std::string_view msg) {
    return std::visit([&](const auto& m) -> any { return read_as<std::decay_t<decltype(m)>>(msg); },
                      like);
}

// Bytes worked out by hand from the message layouts, and the values they carry. Neighbouring
// fields of one type hold different values, so that two fields read in each other's place show.
struct fixture {
    const char* hex;
    any want;
};
const fixture fixtures[] = {
    // Handshake.
    {"00000007 01 37 01 61 02 6263", hello{55, "a", "bc"}},
    {"00000004 01 37 00 00", hello{}},
    {"00000002 01 01", hello_reply{1}},
    {"00000002 01 03", hello_reply{3}},
    {"00000001 02", sync_request{}},
    {"00000002 02 02", sync_reply{2}},
    // Requests.
    {"00000005 11 05010203", delete_peer_key{0x05010203}},
    {"00000001 12", key_request{}},
    {"00000008 13 02 6162 00000007", set_last_message{.network = "ab", .mark = 7}},
    {"00000001 14", go_online{}},
    {"00000005 15 FFFFFFFF", reconnect{0xFFFFFFFF}},
    {"00000001 16", go_offline{}},
    {"00000001 17", close_gui{}},
    {"00000008 18 02 6E31 03 707721", create_network{.name = "n1", .password = "pw!"}},
    {"0000000A 19 03 6E6574 04 8A027077",
     change_network{.network = "net", .change = unhex("8A 02 7077")}},
    {"00000009 1A 02 6E31 03 707721 01",
     join_network{.name = "n1", .password = "pw!", .approval = 1}},
    {"00000006 1B 03 6E6574 03", send_netop{.network = "net", .netop = 3}},
    {"00000005 1C 03 6E6574", query_network{"net"}},
    {"00000005 1D 05010203", req_nickname{0x05010203}},
    {"00000005 1E 05010204", req_public_key{0x05010204}},
    {"00000005 1F 05010205", reset_peer{0x05010205}},
    {"00000005 20 05010206", resolve_ghost{0x05010206}},
    {"00000006 21 05010203 01", set_peer_flag{.peer = 0x05010203, .blocked = 1}},
    {"00000001 22", nothing{}},
    {"00000006 23 04 41026D65", change_info{unhex("41 02 6D65")}},
    {"00000001 24", set_own_bits{}},
    {"00000001 25", set_status_text{}},
    {"00000006 27 03 6E6574 01", confirm_join{.name = "net", .answer = 1}},
    {"00000008 28 05010203 02 6869", enqueue_rim{.peer = 0x05010203, .payload = "hi"}},
    {"00000008 29 05010204 02 6869", queue_peer_message{.peer = 0x05010204, .payload = "hi"}},
    {"00000009 2A 05010205 03 686921", send_via_server{.peer = 0x05010205, .payload = "hi!"}},
    // Reply 18: none, one and two keys.
    {"00000001 12", peer_keys{}},
    {"0000000A 12 05010203 00 01 C1 01 03", peer_keys{{{0x05010203, unhex("00 01 C1 01 03")}}}},
    {"00000013 12 05010203 00 01 C1 01 03 05010204 00 02 C2C3 00",
     peer_keys{{{0x05010203, unhex("00 01 C1 01 03")}, {0x05010204, unhex("00 02 C2C3 00")}}}},
    // Notifications.
    {"0000000A 81 00000002 00000007 01", session_error{.kind = 2, .code = 7, .offer = 1}},
    {"00000001 82", tap_timeout{}},
    {"00000005 84 05010203", peer_removed{0x05010203}},
    {"00000003 86 01 61", network_removed{"a"}},
    {"00000008 87 02 6162 05010203", join_request{.network = "ab", .peer = 0x05010203}},
    {"0000000B 89 05010203 00000000 6869",
     message_notice{.peer = 0x05010203, .age = 0, .payload = "hi"}},
    {"0000000B 8A 05010203 0000003C 0168", peer_message_notice{0x05010203, 60, unhex("01 68")}},
    {"00000009 8A 05010203 00000002",
     peer_message_notice{.peer = 0x05010203, .age = 2, .payload = {}}},
    {"00000001 8B", close_ui{}},
    {"00000005 8C 000000EB", result{235}},
    // state: identity, state 14, substate 1, previous 13 and 2, mode 4, byte 3, host "h", flag 0,
    // flags
    {"00000015 80 05010203 0E 01 0D 02 00000004 03 01 68 00 000A3004",
     status_record{.identity = 0x05010203,
                   .state = 14,
                   .substate = 1,
                   .prev_state = 13,
                   .prev_substate = 2,
                   .io_mode = 4,
                   .proxy_auth_bits = 3,
                   .host = "h",
                   .proxy_flag = 0,
                   .flags = 0xA3004}},
    // server message: time 1, kind 2, flag 0, "A", "BB", 3, 4
    {"00000014 88 00000001 02 00 01 41 02 4242 00000003 00000004",
     server_message_record{1, 2, 0, "A", "BB", 3, 4}},
    // peer: id, networks {"a", "b"}, state 5, flags 6, blocked 1, zombi 0, 192.168.1.2:4000,
    // over UDP 0, status "s", bits, tunnel bits, text "t"
    {"00000021 83 05010203 02 01 61 01 62 05 06 01 00 C0A80102 0FA0 00 01 73 00000010 00000020 01 "
     "74",
     peer_record{.id = 0x05010203,
                 .networks = {"a", "b"},
                 .state = 5,
                 .flags = 6,
                 .blocked = 1,
                 .zombi = 0,
                 .addr = 0xC0A80102,
                 .port = 4000,
                 .over_udp = 0,
                 .status = "s",
                 .bits = 0x10,
                 .tunnel_bits = 0x20,
                 .text = "t"}},
    // the same peer with blocked 0, zombi 1 and over UDP 0, and no networks
    {"0000001D 83 05010203 00 05 06 00 01 C0A80102 0FA0 00 01 73 00000010 00000020 01 74",
     peer_record{.id = 0x05010203,
                 .networks = {},
                 .state = 5,
                 .flags = 6,
                 .blocked = 0,
                 .zombi = 1,
                 .addr = 0xC0A80102,
                 .port = 4000,
                 .over_udp = 0,
                 .status = "s",
                 .bits = 0x10,
                 .tunnel_bits = 0x20,
                 .text = "t"}},
    // network "n": online 1, owner, members {1, 2, 3}, online {1}, banned {4}, awaiting {3}, bits
    // 8, permissions 4, administrators {2}, their permissions 0x200, capacity 0, welcome "w", flag
    // 0, announcement "", its number 7, mark
    {"00000045 85 01 6E 01 05010203 03 00000001 00000002 00000003 01 00000001 01 00000004 01 "
     "00000003 00000008 00000004 01 00000002 00000200 00000000 01 77 00 00 00000007 FFFFFFFF",
     network_record{.name = "n",
                    .online = 1,
                    .owner = 0x05010203,
                    .members = {1, 2, 3},
                    .online_members = {1},
                    .banned = {4},
                    .requests = {3},
                    .bits = 8,
                    .perm = 4,
                    .admins = {2},
                    .admin_perm = 0x200,
                    .capacity = 0,
                    .welcome = "w",
                    .welcome_flag = 0,
                    .announcement = "",
                    .announcement_no = 7,
                    .last_message = 0xFFFFFFFF}},
    // per-peer map with one record: text "x", type 1, format "", blocked 0, four values
    {"0000001B 8D 01 05010203 01 78 01 00 00 00000000 00000000 00000000 00000000",
     all_peer_infos{{{0x05010203, peer_info{"x", 1, "", false, {0, 0, 0, 0}, false}}}}},
};

TEST(rpc_message_test, hand_made_messages_decode_to_their_values_and_the_values_encode_to_them) {
    for (const fixture& fx : fixtures) {
        SCOPED_TRACE(fx.hex);
        bytes msg = unhex(fx.hex);
        ASSERT_EQ(load_be32(msg.data()), msg.size() - 4) << "fixture length word";
        any got;
        ASSERT_NO_THROW(got = read_like(fx.want, msg));
        EXPECT_TRUE(got == fx.want)
            << "got  " << std::visit([](auto& m) { return show(m); }, got) << "\nwant "
            << std::visit([](auto& m) { return show(m); }, fx.want);
        EXPECT_EQ(hex(std::visit([](const auto& m) { return write(m); }, fx.want)), hex(msg));
    }
}

TEST(rpc_message_test, every_cut_message_is_refused) {
    for (const fixture& fx : fixtures) {
        bytes msg = unhex(fx.hex);
        // A length word that disagrees with the frame, and every shorter frame with a true one.
        bytes lying = msg;
        store_be32(lying.data(), static_cast<uint32_t>(msg.size() - 3));
        EXPECT_THROW(read_like(fx.want, lying), parser::err) << fx.hex;
        EXPECT_THROW(read_like(fx.want, msg.substr(0, 4)), parser::err) << fx.hex;
        uint8_t opcode = static_cast<uint8_t>(msg[4]);
        // Reply 18 and the chat notifications read to the end: a cut at a field boundary is another
        // valid message, so only cuts inside a field must fail.
        if (opcode == op_peer_keys || opcode == op_message || opcode == op_peer_message)
            continue;
        for (size_t n = 5; n < msg.size(); ++n) {
            bytes cut = msg.substr(0, n);
            store_be32(cut.data(), static_cast<uint32_t>(n - 4));
            EXPECT_THROW(read_like(fx.want, cut), parser::err) << fx.hex << " cut to " << n;
        }
    }
}

TEST(rpc_message_test, a_byte_left_over_is_refused_except_after_request_34_and_the_two_records) {
    for (const fixture& fx : fixtures) {
        bytes msg = unhex(fx.hex) + "\x5A";
        store_be32(msg.data(), static_cast<uint32_t>(msg.size() - 4));
        uint8_t opcode = static_cast<uint8_t>(msg[4]);
        if (opcode == op_peer_keys || opcode == op_message || opcode == op_peer_message)
            continue; // these read to the end
        if (opcode == op_nothing || opcode == op_peer || opcode == op_network)
            EXPECT_NO_THROW(read_like(fx.want, msg)) << fx.hex;
        else
            EXPECT_THROW(read_like(fx.want, msg), parser::err) << fx.hex;
    }
}

TEST(rpc_message_test, request_34_takes_anything_and_the_dispatcher_knows_no_other_opcode) {
    EXPECT_TRUE(decode_request(unhex("00000004 22 01 02 03")) == request(nothing{}));
    for (int op = 0; op < 256; ++op) {
        bool expected = op == 17 || (op >= 19 && op <= 42 && op != 38);
        EXPECT_EQ(is_request(static_cast<uint8_t>(op)), expected) << op;
        bool notice_expected = op == 129 || op == 130 || op == 132 || op == 134 || op == 135 ||
                               (op >= 137 && op <= 140);
        EXPECT_EQ(is_notice(static_cast<uint8_t>(op)), notice_expected) << op;
    }
    EXPECT_THROW(decode_request(unhex("00000001 26")), parser::err); // 38
    EXPECT_THROW(decode_request(unhex("00000001 12")), parser::err); // 18 is not a plain request
    EXPECT_THROW(decode_notice(unhex("00000001 80")), parser::err);  // 128 has its own record
}

// A message of bounded strings, as a field list that names a bound declares them.
struct bounded {
    static constexpr uint8_t opcode = 0x7F;
    bytes b;
    std::string w;
    std::set<bytes> s;
    std::set<std::u16string> ws;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.b, enc::blob{3});
        f(m.w, enc::wide{2});
        f(m.s, enc::blob_set{1});
        f(m.ws, enc::wide_set{1});
    }
};

TEST(rpc_message_test, a_string_longer_than_its_field_allows_is_refused) {
    struct row {
        const char* hex;
        bool taken;
    } rows[] = {
        {"00000011 7F 03 616263 02 61006200 01 01 61 01 01 6100", true},
        {"00000012 7F 04 61626364 02 61006200 01 01 61 01 01 6100", false},
        {"00000013 7F 03 616263 03 610062006300 01 01 61 01 01 6100", false},
        {"00000012 7F 03 616263 02 61006200 01 02 6162 01 01 6100", false},
        {"00000013 7F 03 616263 02 61006200 01 01 61 01 02 61006200", false},
    };
    for (auto& r : rows) {
        bytes msg = unhex(r.hex);
        ASSERT_EQ(load_be32(msg.data()), msg.size() - 4) << r.hex;
        if (r.taken) {
            bounded m = decode<bounded>(msg);
            EXPECT_EQ(m.b, "abc");
            EXPECT_EQ(m.w, "ab");
            EXPECT_EQ(m.s, std::set<bytes>{"a"});
            EXPECT_EQ(m.ws, std::set<std::u16string>{u"a"});
        } else {
            EXPECT_THROW(decode<bounded>(msg), parser::err) << r.hex;
        }
    }
}

TEST(rpc_message_test, a_reader_that_keeps_leaves_a_field_over_its_bound_as_it_was) {
    // Every field over its bound, then a field within it that must still be read in step.
    bytes over = unhex("04 61626364 03 610062006300 01 02 6162 01 02 61006200");
    bounded m{"old", "old", {"o"}, {u"o"}};
    msg_reader r(over);
    bounded::fields(m, field_reader(r, {.bounds = over_bound::keep}));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(m.b, "old");
    EXPECT_EQ(m.w, "old");
    EXPECT_EQ(m.s, std::set<bytes>{"o"});
    EXPECT_EQ(m.ws, std::set<std::u16string>{u"o"});
    msg_reader again(over);
    bounded::fields(m, field_reader(again, {.bounds = over_bound::unchecked}));
    EXPECT_EQ(m.b, "abcd");
    EXPECT_EQ(m.ws, std::set<std::u16string>{u"ab"});
}

TEST(rpc_message_test, counts_and_sets_from_the_wire_are_checked_before_use) {
    // A repeated member, a count of five groups, and a count far beyond the bytes present.
    bytes net = unhex(fixtures[std::size(fixtures) - 2].hex);
    bytes dup = net;
    // members {1, 2, 3} -> {1, 1, 3}
    size_t at = dup.find(unhex("03 00000001 00000002 00000003"));
    ASSERT_NE(at, bytes::npos);
    dup.replace(at, 13, unhex("03 00000001 00000001 00000003"));
    EXPECT_THROW(decode<network_record>(dup), parser::err);

    bytes five_groups = unhex("00000009 18 80 80 80 80 01 00 00 00");
    EXPECT_THROW(decode_request(five_groups), parser::err);
    bytes huge_set = unhex("0000000B 8D FF FF FF 7F 05010203 01 78 01");
    EXPECT_THROW(decode<all_peer_infos>(huge_set), parser::err);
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
    c.identity = 0x05010203;
    c.nickname = "me";
    c.gui_user = {u"alice"};
    c.tree_msg_mask = 0x77;
    c.peer_infos[0x05010203] = peer_info{"old", 2, "$NICK", true, {1, 2, 300, 120}, false};
}

// The own public key, the private key and the nickname, as they follow each other in record A.
const char* const own_keys_and_nickname = "00 04 C1C2C3C4 01 03 %s 02 6D65";

std::string keys_with(const char* private_key) {
    char buf[256];
    std::snprintf(buf, sizeof buf, own_keys_and_nickname, private_key);
    return buf;
}

TEST(rpc_message_test, record_a_writes_all_seven_key_numbers_and_only_the_modulus_has_a_value) {
    config c;
    fill(c);
    bytes a = encode_config_a(c);
    EXPECT_EQ(a.find(unhex("5EC2E75EC2E7")), bytes::npos);
    EXPECT_NE(a.find(unhex(keys_with("01 04 C1C2C3C4 00 00 00 00 00 00"))), bytes::npos) << hex(a);
}

TEST(rpc_message_test, record_a_is_read_with_its_private_key_in_seven_numbers_or_in_two) {
    struct row {
        const char* what;
        const char* key;
    } rows[] = {
        {"seven, the private ones empty", "01 04 C1C2C3C4 00 00 00 00 00 00"},
        {"two, as older services wrote it", "01 04 C1C2C3C4 00"},
        {"seven, all with values", "01 04 C1C2C3C4 06 5EC2E75EC2E7 01 05 01 07 01 09 01 0B 01 0D"},
    };
    config c;
    fill(c);
    bytes written = encode_config_a(c);
    bytes ours = unhex(keys_with("01 04 C1C2C3C4 00 00 00 00 00 00"));
    size_t at = written.find(ours);
    ASSERT_NE(at, bytes::npos);
    for (auto& r : rows) {
        bytes a = written;
        a.replace(at, ours.size(), unhex(keys_with(r.key)));
        store_be32(a.data(), static_cast<uint32_t>(a.size() - 4));
        config ui;
        ASSERT_NO_THROW(decode_config_a(a, ui)) << r.what;
        EXPECT_EQ(hex(ui.own_private_key), hex(unhex(r.key))) << r.what;
        // Every field after the key is read in step.
        EXPECT_EQ(ui.identity, 0x05010203u) << r.what;
        EXPECT_EQ(ui.nickname, "me") << r.what;
        EXPECT_EQ(ui.peer_infos, c.peer_infos) << r.what;
        EXPECT_EQ(ui.gui_user, c.gui_user) << r.what;
        EXPECT_EQ(ui.tree_msg_mask, 0x77u) << r.what;
        // And what is read writes out in today's form.
        EXPECT_EQ(hex(encode_config_a(ui)), hex(written)) << r.what;
    }
}

TEST(rpc_message_test, a_short_configuration_record_changes_nothing) {
    config ui;
    fill(ui);
    ui.srv_addr = "elsewhere.example";
    ui.peer_infos[0x0A000001] = peer_info{"new", 1, "fmt", false, {0, 0, 0, 0}, false};
    bytes b = encode_config_b(ui);
    bytes a = encode_config_a(ui);
    for (size_t n = 5; n < b.size(); n += 3) {
        config svc;
        bytes before = encode_config_a(svc);
        bytes cut = b.substr(0, n);
        store_be32(cut.data(), static_cast<uint32_t>(n - 4));
        EXPECT_THROW(apply_config_b(cut, svc, sender_rights::owner), parser::err) << n;
        EXPECT_EQ(encode_config_a(svc), before) << "cut to " << n;
        EXPECT_FALSE(svc.save_requested);
    }
    for (size_t n = 5; n < a.size(); n += 7) {
        config copy;
        bytes before = encode_config_a(copy);
        bytes cut = a.substr(0, n);
        store_be32(cut.data(), static_cast<uint32_t>(n - 4));
        EXPECT_THROW(decode_config_a(cut, copy), parser::err) << n;
        EXPECT_EQ(encode_config_a(copy), before) << "cut to " << n;
    }
    config svc;
    EXPECT_EQ(apply_config_b(b, svc, sender_rights::owner), 0);
    EXPECT_TRUE(svc.save_requested);
    EXPECT_EQ(svc.srv_addr, "elsewhere.example");
    EXPECT_EQ(svc.tree_msg_mask, 0x77u);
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

// A record B of an older user interface ends at its last field and leaves the service's nickname;
// a changed one travels behind it, within its bound; bytes after the record that are no name are
// ignored as before.
TEST(rpc_message_test, a_changed_nickname_behind_record_b_is_taken_within_its_bound) {
    const bytes bound(max_nickname_bytes, 'n');
    const bytes over(max_nickname_bytes + 1, 'n');
    struct row {
        const char* what;
        std::function<bytes(const config&)> record;
        bytes want;
    } rows[] = {
        {"without a name", [](const config& c) { return encode_config_b(c); }, "kept"},
        {"with a name", [](const config& c) { bytes n = "Zoë"; return encode_config_b(c, &n); },
         "Zoë"},
        {"at its bound", [&](const config& c) { return encode_config_b(c, &bound); }, bound},
        {"over its bound", [&](const config& c) { return encode_config_b(c, &over); }, "kept"},
        {"a cut name",
         [](const config& c) {
             bytes n = "abcdef";
             bytes b = encode_config_b(c, &n);
             b.resize(b.size() - 2);
             store_be32(b.data(), static_cast<uint32_t>(b.size() - 4));
             return b;
         },
         "kept"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        config ui;
        ui.nickname = "not sent";
        ui.tree_msg_mask = 0x66;
        config svc;
        svc.nickname = "kept";
        EXPECT_EQ(apply_config_b(r.record(ui), svc, sender_rights::user), 0);
        EXPECT_EQ(svc.nickname, r.want);
        EXPECT_EQ(svc.tree_msg_mask, 0x66u);
        EXPECT_TRUE(svc.save_requested);
    }
}

} // namespace
} // namespace tv::test
