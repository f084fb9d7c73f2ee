// The messages of the link between the service and the user-interface process: each one a record
// with named fields whose field list (see rpc_fields.h) drives both its encoder and its decoder,
// plus the two configuration records.
#pragma once

#include "shell/rpc_fields.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>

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

// A message without fields.
template <uint8_t Opcode> struct bare {
    static constexpr uint8_t opcode = Opcode;
    template <class S, class F> static void fields(S&, F&&) {}
    bool operator==(const bare&) const = default;
};

// ---- Handshake ----

// The user interface's first message.
struct hello {
    static constexpr uint8_t opcode = op_hello;
    uint8_t version = protocol_version;
    bytes spare1, spare2; // sent empty, read and ignored
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.version, enc::u8);
        f(m.spare1, enc::blob{});
        f(m.spare2, enc::blob{});
    }
    bool operator==(const hello&) const = default;
};

// The service's answers: 1 accepted (done); 2 not in the state for it; 3 (hello) not version 55.
template <uint8_t Opcode> struct status_reply {
    static constexpr uint8_t opcode = Opcode;
    uint8_t status = 0;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.status, enc::u8); }
    bool operator==(const status_reply&) const = default;
};
using hello_reply = status_reply<op_hello>;
using sync_request = bare<op_sync>;
using sync_reply = status_reply<op_sync>;

// ---- Requests of the user interface ----
// Each names the engine or configuration call that the service makes with its fields.

struct delete_peer_key {
    static constexpr uint8_t opcode = op_delete_peer_key;
    uint32_t addr = 0;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.addr, enc::u32); }
    bool operator==(const delete_peer_key&) const = default;
};

// Request 18 has no fields; the reply lists the cached peer keys to the end of the message.
using key_request = bare<op_peer_keys>;
struct peer_keys {
    static constexpr uint8_t opcode = op_peer_keys;
    key_list keys;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.keys, enc::peer_keys); }
    bool operator==(const peer_keys&) const = default;
};

struct set_last_message {
    static constexpr uint8_t opcode = op_set_last_message;
    bytes network;
    uint32_t mark = 0;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.network, enc::blob{});
        f(m.mark, enc::u32);
    }
    bool operator==(const set_last_message&) const = default;
};

using go_online = bare<op_go_online>;

struct reconnect {
    static constexpr uint8_t opcode = op_reconnect;
    uint32_t delay_ms = 0; // 0xFFFFFFFF: a random delay
    template <class S, class F> static void fields(S& m, F&& f) { f(m.delay_ms, enc::u32); }
    bool operator==(const reconnect&) const = default;
};

using go_offline = bare<op_go_offline>;
using close_gui = bare<op_close_gui>;

struct create_network {
    static constexpr uint8_t opcode = op_create_network;
    bytes name, password;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.name, enc::blob{});
        f(m.password, enc::blob{});
    }
    bool operator==(const create_network&) const = default;
};

struct change_network {
    static constexpr uint8_t opcode = op_change_network;
    bytes network;
    bytes change; // one network-change payload: a type byte and its value
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.network, enc::blob{});
        f(m.change, enc::blob{});
    }
    bool operator==(const change_network&) const = default;
};

struct join_network {
    static constexpr uint8_t opcode = op_join_network;
    bytes name, password;
    uint8_t approval = 0; // 1: the user asks an administrator to admit them
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.name, enc::blob{});
        f(m.password, enc::blob{});
        f(m.approval, enc::u8);
    }
    bool operator==(const join_network&) const = default;
};

struct send_netop {
    static constexpr uint8_t opcode = op_send_netop;
    bytes network;
    uint8_t netop = 0; // 1 online, 2 offline, 3 leave, 4 delete
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.network, enc::blob{});
        f(m.netop, enc::u8);
    }
    bool operator==(const send_netop&) const = default;
};

struct query_network {
    static constexpr uint8_t opcode = op_query_network;
    bytes network;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.network, enc::blob{}); }
    bool operator==(const query_network&) const = default;
};

// Requests about one peer.
template <uint8_t Opcode> struct peer_request {
    static constexpr uint8_t opcode = Opcode;
    uint32_t peer = 0;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.peer, enc::u32); }
    bool operator==(const peer_request&) const = default;
};
using req_nickname = peer_request<op_req_nickname>;
using req_public_key = peer_request<op_req_public_key>;
using reset_peer = peer_request<op_reset_peer>;
using resolve_ghost = peer_request<op_resolve_ghost>;

struct set_peer_flag {
    static constexpr uint8_t opcode = op_set_peer_flag;
    uint32_t peer = 0;
    uint8_t blocked = 0;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.peer, enc::u32);
        f(m.blocked, enc::u8);
    }
    bool operator==(const set_peer_flag&) const = default;
};

// Request 34: accepted with anything after it, and does nothing.
struct nothing {
    static constexpr uint8_t opcode = op_nothing;
    static constexpr bool admits_more = true;
    template <class S, class F> static void fields(S&, F&&) {}
    bool operator==(const nothing&) const = default;
};

struct change_info {
    static constexpr uint8_t opcode = op_change_info;
    bytes change; // one own-information payload: a type byte and its value
    template <class S, class F> static void fields(S& m, F&& f) { f(m.change, enc::blob{}); }
    bool operator==(const change_info&) const = default;
};

using set_own_bits = bare<op_set_own_bits>;       // from the configuration record sent before
using set_status_text = bare<op_set_status_text>; // likewise

struct confirm_join {
    static constexpr uint8_t opcode = op_confirm_join;
    bytes name;
    uint8_t answer = 0; // 1 yes, 0 no
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.name, enc::blob{});
        f(m.answer, enc::u8);
    }
    bool operator==(const confirm_join&) const = default;
};

// Requests that hand a payload to one peer.
template <uint8_t Opcode> struct peer_payload_request {
    static constexpr uint8_t opcode = Opcode;
    uint32_t peer = 0;
    bytes payload;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.peer, enc::u32);
        f(m.payload, enc::blob{});
    }
    bool operator==(const peer_payload_request&) const = default;
};
using enqueue_rim = peer_payload_request<op_enqueue_rim>;
using queue_peer_message = peer_payload_request<op_queue_peer_message>;
using send_via_server = peer_payload_request<op_send_via_server>;

// Requests 17 and 19 to 42 (16 is configuration record B, 18 the key request).
using requests = one_of<delete_peer_key, set_last_message, go_online, reconnect, go_offline,
                        close_gui, create_network, change_network, join_network, send_netop,
                        query_network, req_nickname, req_public_key, reset_peer, resolve_ghost,
                        set_peer_flag, nothing, change_info, set_own_bits, set_status_text,
                        confirm_join, enqueue_rim, queue_peer_message, send_via_server>;
using request = requests::value;
inline bool is_request(uint8_t opcode) { return requests::has(opcode); }
inline request decode_request(std::string_view msg) { return requests::decode(msg); }
inline bytes encode_request(const request& q) { return requests::encode(q); }

// ---- Notifications of the service ----

struct session_error {
    static constexpr uint8_t opcode = op_session_error;
    uint32_t kind = 0, code = 0;
    uint8_t offer = 0; // reconnecting is worth offering
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.kind, enc::u32);
        f(m.code, enc::u32);
        f(m.offer, enc::u8);
    }
    bool operator==(const session_error&) const = default;
};

using tap_timeout = bare<op_tap_timeout>;

struct peer_removed {
    static constexpr uint8_t opcode = op_peer_removed;
    uint32_t peer = 0;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.peer, enc::u32); }
    bool operator==(const peer_removed&) const = default;
};

struct network_removed {
    static constexpr uint8_t opcode = op_network_removed;
    bytes network;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.network, enc::blob{}); }
    bool operator==(const network_removed&) const = default;
};

struct join_request {
    static constexpr uint8_t opcode = op_join_request;
    bytes network;
    uint32_t peer = 0;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.network, enc::blob{});
        f(m.peer, enc::u32);
    }
    bool operator==(const join_request&) const = default;
};

// 137 (a message from a peer) and 138 (a queued or relayed peer message).
template <uint8_t Opcode> struct peer_payload_notice {
    static constexpr uint8_t opcode = Opcode;
    uint32_t peer = 0;
    uint32_t age = 0; // seconds a relayed message waited at the server; 0 otherwise
    bytes payload;    // to the end of the message
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.peer, enc::u32);
        f(m.age, enc::u32);
        f(m.payload, enc::rest);
    }
    bool operator==(const peer_payload_notice&) const = default;
};
using message_notice = peer_payload_notice<op_message>;
using peer_message_notice = peer_payload_notice<op_peer_message>;

using close_ui = bare<op_close>; // the user interface is asked to end

struct result {
    static constexpr uint8_t opcode = op_result;
    uint32_t code = 0; // 1 success, else the server's failure code
    template <class S, class F> static void fields(S& m, F&& f) { f(m.code, enc::u32); }
    bool operator==(const result&) const = default;
};

// The notifications without a record of the engine's behind them.
using notices = one_of<session_error, tap_timeout, peer_removed, network_removed, join_request,
                       message_notice, peer_message_notice, close_ui, result>;
using notice = notices::value;
inline bool is_notice(uint8_t opcode) { return notices::has(opcode); }
inline notice decode_notice(std::string_view msg) { return notices::decode(msg); }
inline bytes encode_notice(const notice& n) { return notices::encode(n); }

// 128: the session's public status fields.
struct status_record {
    static constexpr uint8_t opcode = op_state;
    uint32_t identity = 0;
    uint8_t state = 0, substate = 0, prev_state = 0, prev_substate = 0;
    uint32_t io_mode = 0;
    uint8_t proxy_auth_bits = 0;
    bytes host;
    uint8_t proxy_flag = 0;
    uint32_t flags = 0;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.identity, enc::u32);
        f(m.state, enc::u8);
        f(m.substate, enc::u8);
        f(m.prev_state, enc::u8);
        f(m.prev_substate, enc::u8);
        f(m.io_mode, enc::u32);
        f(m.proxy_auth_bits, enc::u8);
        f(m.host, enc::blob{});
        f(m.proxy_flag, enc::u8);
        f(m.flags, enc::u32);
    }
    bool operator==(const status_record&) const = default;
};

// 131: the public part of the engine's peer record and the peer's per-peer text. Bytes after the
// last field are admitted.
struct peer_record {
    static constexpr uint8_t opcode = op_peer;
    static constexpr bool admits_more = true;
    uint32_t id = 0;
    std::set<bytes> networks;
    uint8_t state = 0, flags = 0, blocked = 0, zombi = 0;
    uint32_t addr = 0; // endpoint, first dotted number in the high byte
    uint16_t port = 0;
    uint8_t over_udp = 0;
    bytes status;
    uint32_t bits = 0, tunnel_bits = 0;
    bytes text; // the per-peer record's text
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.id, enc::u32);
        f(m.networks, enc::blob_set{});
        f(m.state, enc::u8);
        f(m.flags, enc::u8);
        f(m.blocked, enc::u8);
        f(m.zombi, enc::u8);
        f(m.addr, enc::u32);
        f(m.port, enc::u16);
        f(m.over_udp, enc::u8);
        f(m.status, enc::blob{});
        f(m.bits, enc::u32);
        f(m.tunnel_bits, enc::u32);
        f(m.text, enc::blob{});
    }
    bool operator==(const peer_record&) const = default;
};

// 133: the engine's network record and the network's last-message mark. Bytes after the last field
// are admitted.
struct network_record {
    static constexpr uint8_t opcode = op_network;
    static constexpr bool admits_more = true;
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
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.name, enc::blob{});
        f(m.online, enc::u8);
        f(m.owner, enc::u32);
        f(m.members, enc::u32_set);
        f(m.online_members, enc::u32_set);
        f(m.banned, enc::u32_set);
        f(m.requests, enc::u32_set);
        f(m.bits, enc::u32);
        f(m.perm, enc::u32);
        f(m.admins, enc::u32_set);
        f(m.admin_perm, enc::u32);
        f(m.capacity, enc::u32);
        f(m.welcome, enc::blob{});
        f(m.welcome_flag, enc::u8);
        f(m.announcement, enc::blob{});
        f(m.announcement_no, enc::u32);
        f(m.last_message, enc::u32);
    }
    bool operator==(const network_record&) const = default;
};

// 136: a system message from the server.
struct server_message_record {
    static constexpr uint8_t opcode = op_server_message;
    uint32_t time = 0;
    uint8_t kind = 0, flag = 0;
    bytes text1, text2;
    uint32_t value1 = 0, value2 = 0;
    template <class S, class F> static void fields(S& m, F&& f) {
        f(m.time, enc::u32);
        f(m.kind, enc::u8);
        f(m.flag, enc::u8);
        f(m.text1, enc::blob{});
        f(m.text2, enc::blob{});
        f(m.value1, enc::u32);
        f(m.value2, enc::u32);
    }
    bool operator==(const server_message_record&) const = default;
};

// 141: the service's whole per-peer map, after the per-peer settings of all peers changed.
struct all_peer_infos {
    static constexpr uint8_t opcode = op_peer_infos;
    std::map<uint32_t, tv::peer_info> infos;
    template <class S, class F> static void fields(S& m, F&& f) { f(m.infos, enc::peer_infos); }
    bool operator==(const all_peer_infos&) const = default;
};

// ---- Configuration records (opcode 16) ----

// Record A (service to user interface). The own private key never leaves the service: in its place
// travels a private key record of the full layout holding the modulus and six empty numbers.
bytes encode_config_a(const config& c);
// Decodes record A into c; nothing is stored when the record runs short. Bytes after the last
// field are admitted. The private key is read with seven numbers or, from older services, two. A
// string or list over the bound its field names keeps the value c had.
void decode_config_a(std::string_view msg, config& c);

// Record B (user interface to service): the settings the user interface may change. A nickname
// the user changed in this user interface follows the record's last field when given; a service
// that does not take it ignores bytes after the record, and one that does keeps its own name when
// the record ends at its last field.
bytes encode_config_b(const config& c, const bytes* changed_nickname = nullptr);

// Who sent a record B: only the profile's owner or root may change the settings that widen access
// to the link or send the engine to another server.
enum class sender_rights { user, owner };
// The bounds that the configuration records' fields name: the longest strings a record B may set
// (bytes of UTF-8 unless named otherwise). The service keeps what it is sent and repeats all of it
// in every record A, which must still fit a frame.
constexpr size_t max_host_bytes = 255;         // a DNS name (server, secure server, proxy)
constexpr size_t max_credential_bytes = 255;   // proxy user name or password
constexpr size_t max_status_bytes = 64 * 3;    // the status dialog takes 64 UTF-16 units
constexpr size_t max_path_bytes = 4096;        // the system's longest path
constexpr size_t max_menu_bytes = 1024;        // the custom menu item and its command
constexpr size_t max_label_format_bytes = 128; // a peer label with its place-holders
constexpr size_t max_peer_entries = 4096;      // per-peer settings of one record
constexpr size_t max_gui_users = 64;           // accounts named in GuiUser
constexpr size_t max_account_chars = 256;      // one account name (UTF-16 units)
constexpr size_t max_nickname_bytes = 127 * 3; // the nickname dialog takes 127 UTF-16 units
// Which addresses without a per-peer record in the service's configuration may get one from record
// B; empty: every address.
using peer_filter = std::function<bool(uint32_t addr)>;
// Decodes record B whole and only then applies it to c; a record that runs short changes nothing
// and throws parser::err. A string or list over the bound its field names is not taken (with a log
// line): the service keeps its own. A per-peer entry for an address that has no record in c and
// that may_add refuses is not taken. Returns the number of fields skipped for lack of rights.
int apply_config_b(std::string_view msg, config& c, sender_rights rights,
                   const peer_filter& may_add = {});

} // namespace rpc
} // namespace tv
