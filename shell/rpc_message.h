// The messages of the link between the service and the user-interface process: framing, field
// encodings, requests, replies, notifications and the two configuration records.
#pragma once

#include "foundation/bytes.h"
#include "foundation/peer_info.h"
#include "foundation/version.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

class config;

namespace rpc {

constexpr uint8_t protocol_version = 55;
constexpr uint32_t max_message = 0x100000; // largest frame, the length word not counted

enum op : uint8_t {
    op_hello = 1,
    op_sync = 2,
    op_config = 16,
    op_delete_peer_key = 17,
    op_peer_keys = 18,
    op_set_last_message = 19,
    op_go_online = 20,
    op_reconnect = 21,
    op_go_offline = 22,
    op_close_gui = 23,
    op_create_network = 24,
    op_change_network = 25,
    op_join_network = 26,
    op_send_netop = 27,
    op_query_network = 28,
    op_req_nickname = 29,
    op_req_public_key = 30,
    op_reset_peer = 31,
    op_resolve_ghost = 32,
    op_set_peer_flag = 33,
    op_nothing = 34,
    op_change_info = 35,
    op_set_own_bits = 36,
    op_set_status_text = 37,
    op_confirm_join = 39,
    op_enqueue_rim = 40,
    op_queue_peer_message = 41,
    op_send_via_server = 42,
    op_state = 128,
    op_session_error = 129,
    op_tap_timeout = 130,
    op_peer = 131,
    op_peer_removed = 132,
    op_network = 133,
    op_network_removed = 134,
    op_join_request = 135,
    op_server_message = 136,
    op_message = 137,
    op_peer_message = 138,
    op_close = 139,
    op_result = 140,
    op_peer_infos = 141,
};

// Field encodings beyond the byte-buffer codec (counts are always the 7-bit form here).
bytes& put_wide(bytes& b, std::string_view utf8); // count of UTF-16 units, units little-endian
std::string get_wide(msg_reader& r);              // as UTF-8
bytes& put_u32_set(bytes& b, const std::set<uint32_t>& s);
std::set<uint32_t> get_u32_set(msg_reader& r); // refuses a repeated or unordered element
bytes& put_u32_map(bytes& b, const std::map<uint32_t, uint32_t>& m);
std::map<uint32_t, uint32_t> get_u32_map(msg_reader& r);
bytes& put_peer_infos(bytes& b, const std::map<uint32_t, peer_info>& m);
std::map<uint32_t, peer_info> get_peer_infos(msg_reader& r);
// RSA key records as they travel: kind 0 with n and e, or kind 1 with n and d.
bytes get_public_key(msg_reader& r);
bytes get_private_key(msg_reader& r);

// Puts the length word in front of an opcode and its fields.
bytes frame(std::string_view body);
// Checks a whole message (length word included) and returns a reader behind the opcode.
// Throws parser::err for a message shorter than 5 bytes or whose length word disagrees.
uint8_t open_message(std::string_view msg, msg_reader& fields);
void expect_end(const msg_reader& r); // parser::err when bytes are left over

// Handshake.
struct hello {
    uint8_t version = protocol_version;
    bytes a, b;
};
bytes encode_hello(const hello& h);
hello decode_hello(std::string_view msg);
bytes encode_status_reply(uint8_t opcode, uint8_t status); // hello reply and sync reply
uint8_t decode_status_reply(std::string_view msg, uint8_t opcode);
bytes encode_sync();
void decode_sync(std::string_view msg);

// Requests 17 and 19 to 42 (16 is the configuration record, 18 the key request), with their
// fields in one record: num is the address, delay, mark or peer id; name, data and flag the rest.
struct request {
    uint8_t op = 0;
    uint32_t num = 0;
    bytes name;
    bytes data; // password, change payload or message payload
    uint8_t flag = 0;
    bool operator==(const request&) const = default;
};
// True for the opcodes that request() encodes and decodes.
bool is_request(uint8_t opcode);
bytes encode_request(const request& q);
request decode_request(std::string_view msg); // request 34 takes any fields

// Request 18 has no fields; its reply lists the cached peer keys until the end of the message.
bytes encode_key_request();
bytes encode_key_reply(const std::vector<std::pair<uint32_t, bytes>>& keys);
std::vector<std::pair<uint32_t, bytes>> decode_key_reply(std::string_view msg);

// Notifications.
struct status_record {
    uint32_t identity = 0;
    uint8_t state = 0, substate = 0, prev_state = 0, prev_substate = 0;
    uint32_t io_mode = 0;
    uint8_t proxy_auth_bits = 0;
    bytes host;
    uint8_t proxy_flag = 0;
    uint32_t flags = 0;
    bool operator==(const status_record&) const = default;
};
struct peer_record {
    uint32_t id = 0;
    std::set<bytes> networks;
    uint8_t state = 0, flags = 0, blocked = 0, zombi = 0;
    uint32_t addr = 0; // endpoint, first dotted number in the high byte
    uint16_t port = 0;
    uint8_t over_udp = 0;
    bytes status;
    uint32_t bits = 0, tunnel_bits = 0;
    bytes text; // the per-peer record's text
    bool operator==(const peer_record&) const = default;
};
struct network_record {
    bytes name;
    uint8_t online = 0;
    uint32_t owner = 0;
    std::set<uint32_t> members, online_members, banned, requests;
    uint32_t bits = 0, perm = 0;
    std::set<uint32_t> admins;
    uint32_t admin_perm = 0, capacity = 0;
    bytes welcome;
    uint8_t welcome_flag = 0;
    bytes announcement;
    uint32_t announcement_no = 0;
    uint32_t last_message = 0;
    bool operator==(const network_record&) const = default;
};
struct server_message_record {
    uint32_t time = 0;
    uint8_t kind = 0, flag = 0;
    bytes text1, text2;
    uint32_t value1 = 0, value2 = 0;
    bool operator==(const server_message_record&) const = default;
};
// The notifications without a record of their own: 129 (num, num2, flag), 130, 132 (num),
// 134 (name), 135 (name, num), 137 and 138 (num = peer, num2 = value, data = the rest), 139,
// 140 (num).
struct notice {
    uint8_t op = 0;
    uint32_t num = 0, num2 = 0;
    uint8_t flag = 0;
    bytes name, data;
    bool operator==(const notice&) const = default;
};
bool is_notice(uint8_t opcode);
bytes encode_notice(const notice& n);
notice decode_notice(std::string_view msg);

bytes encode_status(const status_record& s);
status_record decode_status(std::string_view msg);
// Peer and network records admit bytes after their last field.
bytes encode_peer(const peer_record& p);
peer_record decode_peer(std::string_view msg);
bytes encode_network(const network_record& n);
network_record decode_network(std::string_view msg);
bytes encode_server_message(const server_message_record& m);
server_message_record decode_server_message(std::string_view msg);
bytes encode_peer_infos(const std::map<uint32_t, peer_info>& m);
std::map<uint32_t, peer_info> decode_peer_infos(std::string_view msg);

// Configuration record A (service to user interface). The own private key never leaves the
// service: in its place travels a record of the same layout with the public modulus and a zero
// private exponent.
bytes encode_config_a(const config& c);
// Decodes record A into c; nothing is stored when the record runs short. Bytes after the last
// field are admitted.
void decode_config_a(std::string_view msg, config& c);

// Configuration record B (user interface to service): the settings the user interface may change.
struct config_b;
bytes encode_config_b(const config& c);

// Who sent a record B: only the profile's owner or root may change the settings that widen access
// to the link or send the engine to another server.
enum class sender_rights { user, owner };
// The longest strings a record B may set (bytes of UTF-8 unless named otherwise). The service
// keeps what it is sent and repeats all of it in every record A, which must still fit a frame.
constexpr size_t max_host_bytes = 255;        // a DNS name (server, secure server, proxy)
constexpr size_t max_credential_bytes = 255;  // proxy user name or password
constexpr size_t max_status_bytes = 64 * 3;   // the status dialog takes 64 UTF-16 units
constexpr size_t max_path_bytes = 4096;       // the system's longest path
constexpr size_t max_menu_bytes = 1024;       // the custom menu item and its command
constexpr size_t max_label_format_bytes = 128; // a peer label with its place-holders
constexpr size_t max_peer_entries = 4096;     // per-peer settings of one record
constexpr size_t max_gui_users = 64;          // accounts named in GuiUser
constexpr size_t max_account_chars = 256;     // one account name (UTF-16 units)
// Decodes record B whole and only then applies it to c; a record that runs short changes nothing
// and throws parser::err. A string or list over its bound above is not taken (with a log line):
// the service keeps its own. Returns the number of fields skipped for lack of rights.
int apply_config_b(std::string_view msg, config& c, sender_rights rights);

} // namespace rpc
} // namespace tv
