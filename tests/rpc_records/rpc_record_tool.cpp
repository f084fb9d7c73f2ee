// Prints the configuration records of the service link for a fixed configuration, as hexadecimal,
// for the independent encoder in rpc_records_oracle.py to compare with. Every value follows from
// the field's place in record A: flags alternate, numbers and texts carry the place.
#include "foundation/config.h"
#include "shell/rpc_message.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

using namespace tv;

namespace {

// Builds one fixed configuration and prints its record A or B, or reads a record A in hexadecimal,
// decodes it and prints it encoded again. The small helpers turn a place number into a value of
// each type, fill() assigns them to the members, and main() picks the mode from the first
// argument. Only the encoded record goes to standard output; errors go to standard error with a
// non-zero exit code.
uint8_t f8(int i) { return static_cast<uint8_t>(i % 2); }
uint16_t f16(int i) { return static_cast<uint16_t>(0x1000 + i); }
// Place 2 gives 0x01020002. The differing upper bytes make a wrong byte order visible.
uint32_t f32(int i) { return 0x01020000u + static_cast<uint32_t>(i); }
std::string fblob(int i) { return "f" + std::to_string(i); }
// The three added characters take two, three and four bytes in UTF-8, and the last needs a
// surrogate pair in UTF-16, so a faulty text conversion shows.
std::string fwide(int i) { return "w" + std::to_string(i) + "\u00e9\u20ac\U0001F600"; }
// Four consecutive numbers: place 78 gives 78, 79, 80, 81, so swapped parts show.
version_num fver(int i) {
    uint32_t v = static_cast<uint32_t>(i);
    return {v, v + 1, v + 2, v + 3};
}
// Sixteen equal bytes with the top bit set: place 1 gives 0xC1, place 20 gives 0xD4. The mask
// makes places 64 apart collide.
bytes modulus(int i) { return bytes(16, static_cast<char>(0xC0 | (i & 0x3F))); }
bytes fpub(int i) {
    bytes b;
    put_u8(b, 0);
    put_blob(b, modulus(i));
    // The length is explicit because the value contains a zero byte, where a plain literal would
    // end.
    put_blob(b, std::string_view("\x01\x00\x01", 3));
    return b;
}

// The number passed to a helper is the member's place. Members set without a helper still take
// one: the private key is 21, the nets and peer tables 40 to 42, the alias maps 51 and 52,
// gui_user 115. The independent encoder must use the same numbers.
void fill(config& c) {
    c.server_key = fpub(1);
    c.srv_conn_mask = f32(2);
    c.srv_conn_last = f32(3);
    c.srv_addr = fblob(4);
    c.srv_port = f16(5);
    c.srv_ssl_addr = fblob(6);
    c.srv_ssl_port = f16(7);
    c.ssl_host = fblob(8);
    c.srv_proxy_auto = f8(9);
    c.proxy_host = fblob(10);
    c.proxy_port = f16(11);
    c.srv_proxy_addr = fblob(12);
    c.srv_proxy_port = f16(13);
    c.srv_proxy_user = fblob(14);
    c.srv_proxy_pass = fblob(15);
    c.srv_proxy_save_pass = f8(16);
    c.fingerprint = fblob(17);
    c.service_mode = f8(18);
    c.identity = f32(19);
    c.own_public_key = fpub(20);
    // A complete private key record; none of it may appear in record A but the modulus.
    c.own_private_key.clear();
    put_u8(c.own_private_key, 1);
    // The same modulus as in own_public_key at place 20, so the two keys belong together.
    put_blob(c.own_private_key, modulus(20));
    for (const char* n : {"secret-d", "p", "q", "dmp1", "dmq1", "iqmp"})
        put_blob(c.own_private_key, n);
    c.nickname = fblob(22);
    c.build_tag = fblob(23);
    c.bits = f32(24);
    c.status = fblob(25);
    c.bind_to = f32(26);
    c.auto_login = f8(27);
    c.retry_discovery = f8(28);
    c.server_keepalive_ms = f32(29);
    c.peer_keepalive_ms = f32(30);
    c.ghost_keepalive_ms = f32(31);
    c.ghost_timeout_ms = f32(32);
    c.zombi_time_ms = f32(33);
    c.unplaced_peer_ms = f32(34);
    c.driver_flags = f32(35);
    c.fix_udp_port = f8(36);
    c.udp_port = f16(37);
    c.fix_tcp_port = f8(38);
    c.tcp_port = f16(39);
    // Out of alphabetical order, so the record shows whether the order is kept or sorted.
    c.online_net = {"net-b", "net-a"};
    c.peer_infos.clear();
    // One entry is mostly filled and the other mostly empty or zero, which exercises both kinds of
    // field.
    c.peer_infos[0x05010203] = peer_info{"t1", 2, "$NICK", true, {10, 20, 400, 300}, false};
    c.peer_infos[0x0A000001] = peer_info{"", 3, "x", false, {0, 0, 0, 0}, false};
    c.default_peer_info = peer_info{"", 1, "$ADDR", false, {0, 0, 0, 0}, false};
    c.dummy_tap = f8(43);
    c.tap_queue_size = f32(44);
    c.net_capacity = f32(45);
    c.rate_tx = f32(46);
    c.rate_rx = f32(47);
    c.block_ms_ports = f8(48);
    c.engine_window = f32(49);
    c.allow_service = f8(50);
    // The two maps mirror each other and refer to the first peer above.
    c.alias_to_peer = {{0x0A000002, 0x05010203}};
    c.peer_to_alias = {{0x05010203, 0x0A000002}};
    c.obfuscate = f8(53);
    c.nick_update = f32(54);
    c.log_traffic = f8(55);
    c.log_crypto = f8(56);
    c.log_crypto_file = fwide(57);
    c.http_proxy = f8(58);
    c.http_proxy_port = f16(59);
    c.http_proxy_auth = f8(60);
    c.http_proxy_user = fblob(61);
    c.http_proxy_pass = fblob(62);
    c.upnp = f8(63);
    c.upnp_log = f8(64);
    c.upnp_log_file = fwide(65);
    c.program_folder = fwide(66);
    c.config_folder = fwide(67);
    c.is_admin = f8(68);
    c.remote_mode = f8(69);
    c.guide_page = f32(70);
    c.guide_last = f32(71);
    c.confirm_exit = f8(72);
    c.show_offlines = f8(73);
    c.guide_show = f8(74);
    c.confirm_evict = f8(75);
    c.tray_only = f8(76);
    c.auto_update = f8(77);
    c.updating_to = fver(78);
    c.program_version = fver(79);
    c.ver_avail = fver(80);
    c.ver_shown = fver(81);
    c.update_url = fblob(82);
    c.update_setup_path = fwide(83);
    c.install_folder = fwide(84);
    // Five places, 85 to 89, which is why the next member starts at 90.
    for (int k = 0; k < 5; ++k)
        c.window_state[k] = static_cast<int32_t>(f32(85 + k));
    c.im_enable = f8(90);
    c.im_sound = f8(91);
    c.im_blink = f8(92);
    c.sound_path = fwide(93);
    c.dbl_click = f32(94);
    c.srvany = f8(95);
    c.tray_icon_hack = f8(96);
    c.presence = f8(97);
    c.status_peer = f8(98);
    c.auto_away = f8(99);
    c.auto_away_sec = f32(100);
    c.custom_status = fblob(101);
    c.presence_override = f8(102);
    c.away_saved_status = fblob(103);
    c.account_user = fblob(104);
    c.account_email = fblob(105);
    c.server_restart_time = f32(106);
    c.server_downtime = f32(107);
    c.custom_menu_item = fwide(108);
    c.custom_menu_command = fwide(109);
    c.tun_reset = f8(110);
    c.log_chats = f8(111);
    c.no_typing = f8(112);
    c.no_splash = f8(113);
    c.gui_anyone = f8(114);
    c.gui_user = {u"alice", u"Bob"};
    c.gui_perm_file = fwide(116);
    c.tree_msg_mask = f32(117);
}

std::string hex(const bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // The bytes are read as unsigned: a negative char would index before the digit table. 0xC1
    // becomes "c1".
    for (unsigned char ch : b) {
        s += d[ch >> 4];
        s += d[ch & 15];
    }
    return s;
}

bytes unhex(const std::string& s) {
    bytes b;
    // Takes digits in pairs and leaves out a lone last one, so "0a1" gives the single byte 0a.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument the text is empty, matches no mode and ends in the usage message with
    // code 2.
    std::string what = argc > 1 ? argv[1] : "";
    config c;
    if (what == "a" || what == "b") {
        fill(c);
        std::printf("%s\n",
                    hex(what == "a" ? rpc::encode_config_a(c) : rpc::encode_config_b(c)).c_str());
        return 0;
    }
    if (what == "decode-a") {
        std::string in((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
        // Line ends must go first: in "c1\r\n" the last two characters would form a pair that
        // std::stoi cannot convert and throws on.
        while (!in.empty() && (in.back() == '\n' || in.back() == '\r'))
            in.pop_back();
        try {
            rpc::decode_config_a(unhex(in), c);
        } catch (const parser::err&) {
            std::fprintf(stderr, "record A refused\n");
            return 1;
        }
        // Encoded from the decoded configuration and not echoed, so a field of record A lost in
        // decoding makes the output differ from the input.
        std::printf("%s\n", hex(rpc::encode_config_a(c)).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: rpc-record-tool a | b | decode-a\n");
    return 2;
}
