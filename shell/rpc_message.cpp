// Encoders and decoders of the link's messages and of the two configuration records.
#include "shell/rpc_message.h"

#include "foundation/config.h"
#include "foundation/clock.h"
#include "foundation/key_record.h"
#include "foundation/log.h"
#include "foundation/log_throttle.h"
#include "foundation/text.h"

#include <algorithm>
#include <type_traits>

namespace tv::rpc {

bytes& put_wide(bytes& b, std::string_view utf8) {
    std::u16string w = utf8_to_wide(utf8);
    put_count(b, static_cast<uint32_t>(w.size()));
    for (char16_t u : w) {
        b.push_back(static_cast<char>(u & 0xff));
        b.push_back(static_cast<char>(u >> 8));
    }
    return b;
}

std::string get_wide(msg_reader& r) {
    uint32_t n = get_count(r);
    if (n > r.remaining() / 2)
        throw parser::err{};
    std::string_view raw = r.take(n * 2);
    std::u16string w(n, u'\0');
    for (uint32_t i = 0; i < n; ++i)
        w[i] = static_cast<char16_t>(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
    return wide_to_utf8(w);
}

bytes& put_u32_set(bytes& b, const std::set<uint32_t>& s) {
    put_count(b, static_cast<uint32_t>(s.size()));
    for (uint32_t v : s)
        put_u32(b, v);
    return b;
}

std::set<uint32_t> get_u32_set(msg_reader& r) {
    uint32_t n = get_count(r);
    if (n > r.remaining() / 4)
        throw parser::err{};
    std::set<uint32_t> s;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = get_u32(r);
        // The writer walks an ordered set: anything else is a repeated or misplaced element.
        if (!s.empty() && v <= *s.rbegin())
            throw parser::err{};
        s.insert(s.end(), v);
    }
    return s;
}

static bytes& put_blob_set(bytes& b, const std::set<bytes>& s) { return put_str_list(b, s); }

static std::set<bytes> get_blob_set(msg_reader& r) {
    uint32_t n = get_count(r);
    if (n > r.remaining())
        throw parser::err{};
    std::set<bytes> s;
    for (uint32_t i = 0; i < n; ++i) {
        bytes v = get_blob(r);
        if (!s.empty() && v <= *s.rbegin())
            throw parser::err{};
        s.insert(s.end(), std::move(v));
    }
    return s;
}

bytes& put_u32_map(bytes& b, const std::map<uint32_t, uint32_t>& m) {
    put_count(b, static_cast<uint32_t>(m.size()));
    for (auto& [k, v] : m) {
        put_u32(b, k);
        put_u32(b, v);
    }
    return b;
}

std::map<uint32_t, uint32_t> get_u32_map(msg_reader& r) {
    uint32_t n = get_count(r);
    if (n > r.remaining() / 8)
        throw parser::err{};
    std::map<uint32_t, uint32_t> m;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t k = get_u32(r);
        uint32_t v = get_u32(r);
        if (!m.empty() && k <= m.rbegin()->first)
            throw parser::err{};
        m.emplace_hint(m.end(), k, v);
    }
    return m;
}

bytes& put_peer_infos(bytes& b, const std::map<uint32_t, peer_info>& m) {
    put_count(b, static_cast<uint32_t>(m.size()));
    for (auto& [addr, p] : m) {
        put_u32(b, addr);
        put_peer_info(b, p);
    }
    return b;
}

std::map<uint32_t, peer_info> get_peer_infos(msg_reader& r) {
    uint32_t n = get_count(r);
    if (n > r.remaining() / 4)
        throw parser::err{};
    std::map<uint32_t, peer_info> m;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t addr = get_u32(r);
        peer_info p = get_peer_info(r);
        if (!m.empty() && addr <= m.rbegin()->first)
            throw parser::err{};
        m.emplace_hint(m.end(), addr, std::move(p));
    }
    return m;
}

// A key record read off the stream: the kind byte, then two numbers.
static bytes get_key(msg_reader& r, uint8_t kind) {
    uint32_t start = r.pos();
    if (get_u8(r) != kind)
        throw parser::err{};
    get_blob(r);
    get_blob(r);
    std::string_view all = r.buffer();
    return bytes(all.substr(start, r.pos() - start));
}

bytes get_public_key(msg_reader& r) { return get_key(r, 0); }
bytes get_private_key(msg_reader& r) { return get_key(r, 1); }

// A configuration without a key still sends a record of the right layout (two empty numbers); it
// reads back as no key.
static void put_key_field(bytes& b, const bytes& rec, uint8_t kind) {
    if (rec.empty()) {
        put_u8(b, kind);
        put_blob(b, {});
        put_blob(b, {});
    } else {
        b += rec;
    }
}

static bytes get_key_field(msg_reader& r, uint8_t kind) {
    bytes rec = get_key(r, kind);
    return rec.size() == 3 ? bytes() : rec;
}

bytes frame(std::string_view body) {
    bytes out;
    put_u32(out, static_cast<uint32_t>(body.size()));
    out += body;
    return out;
}

uint8_t open_message(std::string_view msg, msg_reader& fields) {
    if (msg.size() < 5 || load_be32(msg.data()) != msg.size() - 4)
        throw parser::err{};
    fields = msg_reader(msg);
    fields.skip(5);
    return static_cast<uint8_t>(msg[4]);
}

void expect_end(const msg_reader& r) {
    if (!r.at_end())
        throw parser::err{};
}

// Opens a message that must carry `opcode`.
static msg_reader open_as(std::string_view msg, uint8_t opcode) {
    msg_reader r{{}};
    if (open_message(msg, r) != opcode)
        throw parser::err{};
    return r;
}

static bytes start(uint8_t opcode) {
    bytes b;
    put_u8(b, opcode);
    return b;
}

bytes encode_hello(const hello& h) {
    bytes b = start(op_hello);
    put_u8(b, h.version);
    put_blob(b, h.a);
    put_blob(b, h.b);
    return frame(b);
}

hello decode_hello(std::string_view msg) {
    msg_reader r = open_as(msg, op_hello);
    hello h;
    h.version = get_u8(r);
    h.a = get_blob(r);
    h.b = get_blob(r);
    expect_end(r);
    return h;
}

bytes encode_status_reply(uint8_t opcode, uint8_t status) {
    bytes b = start(opcode);
    put_u8(b, status);
    return frame(b);
}

uint8_t decode_status_reply(std::string_view msg, uint8_t opcode) {
    msg_reader r = open_as(msg, opcode);
    uint8_t s = get_u8(r);
    expect_end(r);
    return s;
}

bytes encode_sync() { return frame(start(op_sync)); }

void decode_sync(std::string_view msg) { expect_end(open_as(msg, op_sync)); }

namespace {
// The fields of each request, in wire order.
enum class shape {
    none,
    num,
    name,
    name_num,
    name_data,
    name_data_flag,
    name_flag,
    num_flag,
    num_data,
    data
};

shape request_shape(uint8_t opcode) {
    switch (opcode) {
    case op_delete_peer_key:
    case op_reconnect:
    case op_req_nickname:
    case op_req_public_key:
    case op_reset_peer:
    case op_resolve_ghost:
        return shape::num;
    case op_set_last_message:
        return shape::name_num;
    case op_go_online:
    case op_go_offline:
    case op_close_gui:
    case op_set_own_bits:
    case op_set_status_text:
    case op_nothing:
        return shape::none;
    case op_create_network:
    case op_change_network:
        return shape::name_data;
    case op_join_network:
        return shape::name_data_flag;
    case op_send_netop:
    case op_confirm_join:
        return shape::name_flag;
    case op_query_network:
        return shape::name;
    case op_set_peer_flag:
        return shape::num_flag;
    case op_change_info:
        return shape::data;
    case op_enqueue_rim:
    case op_queue_peer_message:
    case op_send_via_server:
        return shape::num_data;
    default:
        throw parser::err{};
    }
}
} // namespace

bool is_request(uint8_t opcode) {
    return opcode == op_delete_peer_key ||
           (opcode >= op_set_last_message && opcode <= op_send_via_server && opcode != 38);
}

bytes encode_request(const request& q) {
    bytes b = start(q.op);
    switch (request_shape(q.op)) {
    case shape::none:
        break;
    case shape::num:
        put_u32(b, q.num);
        break;
    case shape::name:
        put_blob(b, q.name);
        break;
    case shape::name_num:
        put_blob(b, q.name);
        put_u32(b, q.num);
        break;
    case shape::name_data:
        put_blob(b, q.name);
        put_blob(b, q.data);
        break;
    case shape::name_data_flag:
        put_blob(b, q.name);
        put_blob(b, q.data);
        put_u8(b, q.flag);
        break;
    case shape::name_flag:
        put_blob(b, q.name);
        put_u8(b, q.flag);
        break;
    case shape::num_flag:
        put_u32(b, q.num);
        put_u8(b, q.flag);
        break;
    case shape::num_data:
        put_u32(b, q.num);
        put_blob(b, q.data);
        break;
    case shape::data:
        put_blob(b, q.data);
        break;
    }
    return frame(b);
}

request decode_request(std::string_view msg) {
    msg_reader r{{}};
    request q;
    q.op = open_message(msg, r);
    shape s = request_shape(q.op);
    if (q.op == op_nothing)
        return q; // accepted whatever follows
    switch (s) {
    case shape::none:
        break;
    case shape::num:
        q.num = get_u32(r);
        break;
    case shape::name:
        q.name = get_blob(r);
        break;
    case shape::name_num:
        q.name = get_blob(r);
        q.num = get_u32(r);
        break;
    case shape::name_data:
        q.name = get_blob(r);
        q.data = get_blob(r);
        break;
    case shape::name_data_flag:
        q.name = get_blob(r);
        q.data = get_blob(r);
        q.flag = get_u8(r);
        break;
    case shape::name_flag:
        q.name = get_blob(r);
        q.flag = get_u8(r);
        break;
    case shape::num_flag:
        q.num = get_u32(r);
        q.flag = get_u8(r);
        break;
    case shape::num_data:
        q.num = get_u32(r);
        q.data = get_blob(r);
        break;
    case shape::data:
        q.data = get_blob(r);
        break;
    }
    expect_end(r);
    return q;
}

bytes encode_key_request() { return frame(start(op_peer_keys)); }

bytes encode_key_reply(const std::vector<std::pair<uint32_t, bytes>>& keys) {
    bytes b = start(op_peer_keys);
    for (auto& [addr, key] : keys) {
        put_u32(b, addr);
        put_key_field(b, key, 0);
    }
    return frame(b);
}

std::vector<std::pair<uint32_t, bytes>> decode_key_reply(std::string_view msg) {
    msg_reader r = open_as(msg, op_peer_keys);
    std::vector<std::pair<uint32_t, bytes>> out;
    while (!r.at_end()) {
        uint32_t addr = get_u32(r);
        out.emplace_back(addr, get_public_key(r));
    }
    return out;
}

bool is_notice(uint8_t opcode) {
    switch (opcode) {
    case op_session_error:
    case op_tap_timeout:
    case op_peer_removed:
    case op_network_removed:
    case op_join_request:
    case op_message:
    case op_peer_message:
    case op_close:
    case op_result:
        return true;
    default:
        return false;
    }
}

bytes encode_notice(const notice& n) {
    if (!is_notice(n.op))
        throw parser::err{};
    bytes b = start(n.op);
    switch (n.op) {
    case op_session_error:
        put_u32(b, n.num);
        put_u32(b, n.num2);
        put_u8(b, n.flag);
        break;
    case op_peer_removed:
    case op_result:
        put_u32(b, n.num);
        break;
    case op_network_removed:
        put_blob(b, n.name);
        break;
    case op_join_request:
        put_blob(b, n.name);
        put_u32(b, n.num);
        break;
    case op_message:
    case op_peer_message:
        put_u32(b, n.num);
        put_u32(b, n.num2);
        b += n.data;
        break;
    default:
        break;
    }
    return frame(b);
}

notice decode_notice(std::string_view msg) {
    msg_reader r{{}};
    notice n;
    n.op = open_message(msg, r);
    if (!is_notice(n.op))
        throw parser::err{};
    switch (n.op) {
    case op_session_error:
        n.num = get_u32(r);
        n.num2 = get_u32(r);
        n.flag = get_u8(r);
        break;
    case op_peer_removed:
    case op_result:
        n.num = get_u32(r);
        break;
    case op_network_removed:
        n.name = get_blob(r);
        break;
    case op_join_request:
        n.name = get_blob(r);
        n.num = get_u32(r);
        break;
    case op_message:
    case op_peer_message:
        n.num = get_u32(r);
        n.num2 = get_u32(r);
        n.data = bytes(r.take(r.remaining()));
        break;
    default:
        break;
    }
    expect_end(r);
    return n;
}

bytes encode_status(const status_record& s) {
    bytes b = start(op_state);
    put_u32(b, s.identity);
    put_u8(b, s.state);
    put_u8(b, s.substate);
    put_u8(b, s.prev_state);
    put_u8(b, s.prev_substate);
    put_u32(b, s.io_mode);
    put_u8(b, s.proxy_auth_bits);
    put_blob(b, s.host);
    put_u8(b, s.proxy_flag);
    put_u32(b, s.flags);
    return frame(b);
}

status_record decode_status(std::string_view msg) {
    msg_reader r = open_as(msg, op_state);
    status_record s;
    s.identity = get_u32(r);
    s.state = get_u8(r);
    s.substate = get_u8(r);
    s.prev_state = get_u8(r);
    s.prev_substate = get_u8(r);
    s.io_mode = get_u32(r);
    s.proxy_auth_bits = get_u8(r);
    s.host = get_blob(r);
    s.proxy_flag = get_u8(r);
    s.flags = get_u32(r);
    expect_end(r);
    return s;
}

bytes encode_peer(const peer_record& p) {
    bytes b = start(op_peer);
    put_u32(b, p.id);
    put_blob_set(b, p.networks);
    put_u8(b, p.state);
    put_u8(b, p.flags);
    put_u8(b, p.blocked);
    put_u8(b, p.zombi);
    put_u32(b, p.addr);
    put_u16(b, p.port);
    put_u8(b, p.over_udp);
    put_blob(b, p.status);
    put_u32(b, p.bits);
    put_u32(b, p.tunnel_bits);
    put_blob(b, p.text);
    return frame(b);
}

peer_record decode_peer(std::string_view msg) {
    msg_reader r = open_as(msg, op_peer);
    peer_record p;
    p.id = get_u32(r);
    p.networks = get_blob_set(r);
    p.state = get_u8(r);
    p.flags = get_u8(r);
    p.blocked = get_u8(r);
    p.zombi = get_u8(r);
    p.addr = get_u32(r);
    p.port = get_u16(r);
    p.over_udp = get_u8(r);
    p.status = get_blob(r);
    p.bits = get_u32(r);
    p.tunnel_bits = get_u32(r);
    p.text = get_blob(r);
    return p;
}

bytes encode_network(const network_record& n) {
    bytes b = start(op_network);
    put_blob(b, n.name);
    put_u8(b, n.online);
    put_u32(b, n.owner);
    put_u32_set(b, n.members);
    put_u32_set(b, n.online_members);
    put_u32_set(b, n.banned);
    put_u32_set(b, n.requests);
    put_u32(b, n.bits);
    put_u32(b, n.perm);
    put_u32_set(b, n.admins);
    put_u32(b, n.admin_perm);
    put_u32(b, n.capacity);
    put_blob(b, n.welcome);
    put_u8(b, n.welcome_flag);
    put_blob(b, n.announcement);
    put_u32(b, n.announcement_no);
    put_u32(b, n.last_message);
    return frame(b);
}

network_record decode_network(std::string_view msg) {
    msg_reader r = open_as(msg, op_network);
    network_record n;
    n.name = get_blob(r);
    n.online = get_u8(r);
    n.owner = get_u32(r);
    n.members = get_u32_set(r);
    n.online_members = get_u32_set(r);
    n.banned = get_u32_set(r);
    n.requests = get_u32_set(r);
    n.bits = get_u32(r);
    n.perm = get_u32(r);
    n.admins = get_u32_set(r);
    n.admin_perm = get_u32(r);
    n.capacity = get_u32(r);
    n.welcome = get_blob(r);
    n.welcome_flag = get_u8(r);
    n.announcement = get_blob(r);
    n.announcement_no = get_u32(r);
    n.last_message = get_u32(r);
    return n;
}

bytes encode_server_message(const server_message_record& m) {
    bytes b = start(op_server_message);
    put_u32(b, m.time);
    put_u8(b, m.kind);
    put_u8(b, m.flag);
    put_blob(b, m.text1);
    put_blob(b, m.text2);
    put_u32(b, m.value1);
    put_u32(b, m.value2);
    return frame(b);
}

server_message_record decode_server_message(std::string_view msg) {
    msg_reader r = open_as(msg, op_server_message);
    server_message_record m;
    m.time = get_u32(r);
    m.kind = get_u8(r);
    m.flag = get_u8(r);
    m.text1 = get_blob(r);
    m.text2 = get_blob(r);
    m.value1 = get_u32(r);
    m.value2 = get_u32(r);
    expect_end(r);
    return m;
}

bytes encode_peer_infos(const std::map<uint32_t, peer_info>& m) {
    bytes b = start(op_peer_infos);
    put_peer_infos(b, m);
    return frame(b);
}

std::map<uint32_t, peer_info> decode_peer_infos(std::string_view msg) {
    msg_reader r = open_as(msg, op_peer_infos);
    auto m = get_peer_infos(r);
    expect_end(r);
    return m;
}

// ---- Configuration records ----

namespace {

// One field of a configuration record: how it is written from and read into a configuration.
struct field {
    void (*put)(bytes&, const config&);
    void (*get)(msg_reader&, config&);
};

// What record B may do with a field on the service.
enum class b_use {
    store,      // stored
    owner_only, // stored only when the owner or root sent it
    keep,       // read and not stored: it describes the sending process, not a setting
    peer_map,   // merged entry by entry
};

struct b_field {
    field f;
    b_use use;
};

#define TV_U8(m)                                                                                   \
    field {                                                                                        \
        [](bytes& b, const config& c) { put_u8(b, static_cast<uint8_t>(c.m)); },                   \
            [](msg_reader& r, config& c) {                                                         \
                c.m = static_cast<std::remove_cvref_t<decltype(c.m)>>(get_u8(r));                  \
            }                                                                                      \
    }
#define TV_U16(m)                                                                                  \
    field {                                                                                        \
        [](bytes& b, const config& c) { put_u16(b, c.m); },                                        \
            [](msg_reader& r, config& c) { c.m = get_u16(r); }                                     \
    }
#define TV_U32(m)                                                                                  \
    field {                                                                                        \
        [](bytes& b, const config& c) { put_u32(b, static_cast<uint32_t>(c.m)); },                 \
            [](msg_reader& r, config& c) {                                                         \
                c.m = static_cast<std::remove_cvref_t<decltype(c.m)>>(get_u32(r));                 \
            }                                                                                      \
    }
#define TV_BLOB(m)                                                                                 \
    field {                                                                                        \
        [](bytes& b, const config& c) { put_blob(b, c.m); },                                       \
            [](msg_reader& r, config& c) { c.m = get_blob(r); }                                    \
    }
#define TV_WIDE(m)                                                                                 \
    field {                                                                                        \
        [](bytes& b, const config& c) { put_wide(b, c.m); },                                       \
            [](msg_reader& r, config& c) { c.m = get_wide(r); }                                    \
    }
#define TV_VERSION(m)                                                                              \
    field {                                                                                        \
        [](bytes& b, const config& c) { put_version(b, c.m); },                                    \
            [](msg_reader& r, config& c) { get_version(r, c.m); }                                  \
    }
#define TV_PUBKEY(m)                                                                               \
    field {                                                                                        \
        [](bytes& b, const config& c) { put_key_field(b, c.m, 0); },                               \
            [](msg_reader& r, config& c) { c.m = get_key_field(r, 0); }                            \
    }

const field f_server_key = TV_PUBKEY(server_key);
const field f_srv_conn_mask = TV_U32(srv_conn_mask);
const field f_srv_conn_last = TV_U32(srv_conn_last);
const field f_srv_addr = TV_BLOB(srv_addr);
const field f_srv_port = TV_U16(srv_port);
const field f_srv_ssl_addr = TV_BLOB(srv_ssl_addr);
const field f_srv_ssl_port = TV_U16(srv_ssl_port);
const field f_srv_proxy_auto = TV_U8(srv_proxy_auto);
const field f_srv_proxy_addr = TV_BLOB(srv_proxy_addr);
const field f_srv_proxy_port = TV_U16(srv_proxy_port);
const field f_srv_proxy_user = TV_BLOB(srv_proxy_user);
const field f_srv_proxy_pass = TV_BLOB(srv_proxy_pass);
const field f_srv_proxy_save_pass = TV_U8(srv_proxy_save_pass);
const field f_bits = TV_U32(bits);
const field f_status = TV_BLOB(status);
const field f_driver_flags = TV_U32(driver_flags);
const field f_fix_udp_port = TV_U8(fix_udp_port);
const field f_udp_port = TV_U16(udp_port);
const field f_fix_tcp_port = TV_U8(fix_tcp_port);
const field f_tcp_port = TV_U16(tcp_port);
const field f_peer_infos{[](bytes& b, const config& c) { put_peer_infos(b, c.peer_infos); },
                         [](msg_reader& r, config& c) { c.peer_infos = get_peer_infos(r); }};
const field f_default_peer_info{
    [](bytes& b, const config& c) { put_peer_info(b, c.default_peer_info); },
    [](msg_reader& r, config& c) { c.default_peer_info = get_peer_info(r); }};
const field f_block_ms_ports = TV_U8(block_ms_ports);
const field f_upnp = TV_U8(upnp);
const field f_remote_mode = TV_U8(remote_mode);
const field f_guide_page = TV_U32(guide_page);
const field f_guide_last = TV_U32(guide_last);
const field f_confirm_exit = TV_U8(confirm_exit);
const field f_show_offlines = TV_U8(show_offlines);
const field f_guide_show = TV_U8(guide_show);
const field f_confirm_evict = TV_U8(confirm_evict);
const field f_tray_only = TV_U8(tray_only);
const field f_auto_update = TV_U8(auto_update);
const field f_program_version = TV_VERSION(program_version);
const field f_ver_avail = TV_VERSION(ver_avail);
const field f_ver_shown = TV_VERSION(ver_shown);
const field f_install_folder = TV_WIDE(install_folder);
const field f_window_state[5] = {TV_U32(window_state[0]), TV_U32(window_state[1]),
                                 TV_U32(window_state[2]), TV_U32(window_state[3]),
                                 TV_U32(window_state[4])};
const field f_im_enable = TV_U8(im_enable);
const field f_im_sound = TV_U8(im_sound);
const field f_im_blink = TV_U8(im_blink);
const field f_sound_path = TV_WIDE(sound_path);
const field f_dbl_click = TV_U32(dbl_click);
const field f_presence = TV_U8(presence);
const field f_status_peer = TV_U8(status_peer);
const field f_auto_away = TV_U8(auto_away);
const field f_auto_away_sec = TV_U32(auto_away_sec);
const field f_custom_status = TV_BLOB(custom_status);
const field f_presence_override = TV_U8(presence_override);
const field f_away_saved_status = TV_BLOB(away_saved_status);
const field f_custom_menu_item = TV_WIDE(custom_menu_item);
const field f_custom_menu_command = TV_WIDE(custom_menu_command);
const field f_tun_reset = TV_U8(tun_reset);
const field f_log_chats = TV_U8(log_chats);
const field f_no_typing = TV_U8(no_typing);
const field f_no_splash = TV_U8(no_splash);
const field f_gui_anyone = TV_U8(gui_anyone);
const field f_gui_user{[](bytes& b, const config& c) {
                           put_count(b, static_cast<uint32_t>(c.gui_user.size()));
                           for (auto& u : c.gui_user)
                               put_wide(b, wide_to_utf8(u));
                       },
                       [](msg_reader& r, config& c) {
                           uint32_t n = get_count(r);
                           if (n > r.remaining())
                               throw parser::err{};
                           std::set<std::u16string> s;
                           for (uint32_t i = 0; i < n; ++i)
                               s.insert(utf8_to_wide(get_wide(r)));
                           c.gui_user = std::move(s);
                       }};
const field f_gui_perm_file = TV_WIDE(gui_perm_file);
const field f_tree_msg_mask = TV_U32(tree_msg_mask);

const std::vector<field>& record_a() {
    static const std::vector<field> a = {
        f_server_key,
        f_srv_conn_mask,
        f_srv_conn_last,
        f_srv_addr,
        f_srv_port,
        f_srv_ssl_addr,
        f_srv_ssl_port,
        TV_BLOB(ssl_host),
        f_srv_proxy_auto,
        TV_BLOB(proxy_host),
        TV_U16(proxy_port),
        f_srv_proxy_addr,
        f_srv_proxy_port,
        f_srv_proxy_user,
        f_srv_proxy_pass,
        f_srv_proxy_save_pass,
        TV_BLOB(fingerprint),
        TV_U8(service_mode),
        TV_U32(identity),
        TV_PUBKEY(own_public_key),
        // The private key stays in the service: the modulus and a zero private exponent.
        field{[](bytes& b, const config& c) {
                  put_u8(b, 1);
                  put_blob(b, key_record_modulus(c.own_public_key));
                  put_blob(b, {});
              },
              [](msg_reader& r, config& c) { c.own_private_key = get_private_key(r); }},
        TV_BLOB(nickname),
        TV_BLOB(build_tag),
        f_bits,
        f_status,
        TV_U32(bind_to),
        TV_U8(auto_login),
        TV_U8(retry_discovery),
        TV_U32(server_keepalive_ms),
        TV_U32(peer_keepalive_ms),
        TV_U32(ghost_keepalive_ms),
        TV_U32(ghost_timeout_ms),
        TV_U32(zombi_time_ms),
        TV_U32(unplaced_peer_ms),
        f_driver_flags,
        f_fix_udp_port,
        f_udp_port,
        f_fix_tcp_port,
        f_tcp_port,
        field{[](bytes& b, const config& c) { put_str_list(b, c.online_net); },
              [](msg_reader& r, config& c) { c.online_net = get_blob_set(r); }},
        f_peer_infos,
        f_default_peer_info,
        TV_U8(dummy_tap),
        TV_U32(tap_queue_size),
        TV_U32(net_capacity),
        TV_U32(rate_tx),
        TV_U32(rate_rx),
        f_block_ms_ports,
        TV_U32(engine_window),
        TV_U8(allow_service),
        field{[](bytes& b, const config& c) { put_u32_map(b, c.alias_to_peer); },
              [](msg_reader& r, config& c) { c.alias_to_peer = get_u32_map(r); }},
        field{[](bytes& b, const config& c) { put_u32_map(b, c.peer_to_alias); },
              [](msg_reader& r, config& c) { c.peer_to_alias = get_u32_map(r); }},
        TV_U8(obfuscate),
        TV_U32(nick_update),
        TV_U8(log_traffic),
        TV_U8(log_crypto),
        TV_WIDE(log_crypto_file),
        TV_U8(http_proxy),
        TV_U16(http_proxy_port),
        TV_U8(http_proxy_auth),
        TV_BLOB(http_proxy_user),
        TV_BLOB(http_proxy_pass),
        f_upnp,
        TV_U8(upnp_log),
        TV_WIDE(upnp_log_file),
        TV_WIDE(program_folder),
        TV_WIDE(config_folder),
        TV_U8(is_admin),
        f_remote_mode,
        f_guide_page,
        f_guide_last,
        f_confirm_exit,
        f_show_offlines,
        f_guide_show,
        f_confirm_evict,
        f_tray_only,
        f_auto_update,
        TV_VERSION(updating_to),
        f_program_version,
        f_ver_avail,
        f_ver_shown,
        TV_BLOB(update_url),
        TV_WIDE(update_setup_path),
        f_install_folder,
        f_window_state[0],
        f_window_state[1],
        f_window_state[2],
        f_window_state[3],
        f_window_state[4],
        f_im_enable,
        f_im_sound,
        f_im_blink,
        f_sound_path,
        f_dbl_click,
        TV_U8(srvany),
        TV_U8(tray_icon_hack),
        f_presence,
        f_status_peer,
        f_auto_away,
        f_auto_away_sec,
        f_custom_status,
        f_presence_override,
        f_away_saved_status,
        TV_BLOB(account_user),
        TV_BLOB(account_email),
        TV_U32(server_restart_time),
        TV_U32(server_downtime),
        f_custom_menu_item,
        f_custom_menu_command,
        f_tun_reset,
        f_log_chats,
        f_no_typing,
        f_no_splash,
        f_gui_anyone,
        f_gui_user,
        f_gui_perm_file,
        f_tree_msg_mask,
    };
    return a;
}

const std::vector<b_field>& record_b() {
    using u = b_use;
    static const std::vector<b_field> b = {
        {f_server_key, u::owner_only},
        {f_srv_conn_mask, u::store},
        {f_srv_conn_last, u::store},
        {f_srv_addr, u::owner_only},
        {f_srv_port, u::owner_only},
        {f_srv_ssl_addr, u::owner_only},
        {f_srv_ssl_port, u::owner_only},
        {f_srv_proxy_auto, u::store},
        {f_srv_proxy_addr, u::store},
        {f_srv_proxy_port, u::store},
        {f_srv_proxy_user, u::store},
        {f_srv_proxy_pass, u::store},
        {f_srv_proxy_save_pass, u::store},
        {f_bits, u::store},
        {f_status, u::store},
        {f_driver_flags, u::store},
        {f_fix_udp_port, u::store},
        {f_udp_port, u::store},
        {f_fix_tcp_port, u::store},
        {f_tcp_port, u::store},
        {f_peer_infos, u::peer_map},
        {f_default_peer_info, u::store},
        {f_block_ms_ports, u::store},
        {f_upnp, u::store},
        {f_remote_mode, u::keep},
        {f_guide_page, u::store},
        {f_guide_last, u::store},
        {f_confirm_exit, u::store},
        {f_show_offlines, u::store},
        {f_guide_show, u::store},
        {f_confirm_evict, u::store},
        {f_tray_only, u::store},
        {f_auto_update, u::store},
        {f_program_version, u::keep},
        {f_ver_avail, u::store},
        {f_ver_shown, u::store},
        {f_install_folder, u::store},
        {f_window_state[0], u::store},
        {f_window_state[1], u::store},
        {f_window_state[2], u::store},
        {f_window_state[3], u::store},
        {f_window_state[4], u::store},
        {f_im_enable, u::store},
        {f_im_sound, u::store},
        {f_im_blink, u::store},
        {f_sound_path, u::store},
        {f_dbl_click, u::store},
        {f_presence, u::store},
        {f_status_peer, u::store},
        {f_auto_away, u::store},
        {f_auto_away_sec, u::store},
        {f_custom_status, u::store},
        {f_presence_override, u::store},
        {f_away_saved_status, u::store},
        {f_custom_menu_item, u::store},
        {f_custom_menu_command, u::store},
        {f_tun_reset, u::store},
        {f_log_chats, u::store},
        {f_no_typing, u::store},
        {f_no_splash, u::store},
        {f_gui_anyone, u::owner_only},
        {f_gui_user, u::owner_only},
        {f_gui_perm_file, u::owner_only},
        {f_tree_msg_mask, u::store},
    };
    return b;
}

} // namespace

bytes encode_config_a(const config& c) {
    count_form_scope form(true);
    bytes b = start(op_config);
    for (auto& f : record_a())
        f.put(b, c);
    return frame(b);
}

void decode_config_a(std::string_view msg, config& c) {
    count_form_scope form(true);
    msg_reader r = open_as(msg, op_config);
    // Read the whole record into a scratch configuration first, then copy field by field through
    // the same codec, so that a short record stores nothing.
    config scratch;
    for (auto& f : record_a())
        f.get(r, scratch);
    for (auto& f : record_a()) {
        bytes one;
        f.put(one, scratch);
        msg_reader rr(one);
        f.get(rr, c);
    }
    // The private key field cannot be copied through its encoder, which never writes the key.
    c.own_private_key = scratch.own_private_key;
}

bytes encode_config_b(const config& c) {
    count_form_scope form(true);
    bytes b = start(op_config);
    for (auto& f : record_b())
        f.f.put(b, c);
    return frame(b);
}

namespace {

log_throttle g_log_oversized{4};

void oversized_log(const char* field, size_t size) {
    if (auto v = g_log_oversized.allow(clock_ms())) {
        log_printf("rpc: %s of %zu not taken: over its limit\n", field, size);
        log_held("rpc: ", v.held);
    }
}

// Gives every string or list of a decoded record B that is over its bound the value the service
// has, so that applying the record leaves it as it was.
void keep_oversized_b_fields(config& b, const config& current) {
    const struct {
        const char* name;
        std::string config::*member;
        size_t max;
    } strings[] = {
        {"SrvAddr", &config::srv_addr, max_host_bytes},
        {"SrvSslAddr", &config::srv_ssl_addr, max_host_bytes},
        {"SrvProxyAddr", &config::srv_proxy_addr, max_host_bytes},
        {"SrvProxyUser", &config::srv_proxy_user, max_credential_bytes},
        {"SrvProxyPass", &config::srv_proxy_pass, max_credential_bytes},
        {"Status", &config::status, max_status_bytes},
        {"CustomStatus", &config::custom_status, max_status_bytes},
        {"the status kept while away", &config::away_saved_status, max_status_bytes},
        {"the installation folder", &config::install_folder, max_path_bytes},
        {"the sound file", &config::sound_path, max_path_bytes},
        {"GuiPermFile", &config::gui_perm_file, max_path_bytes},
        {"CustomMenuItem", &config::custom_menu_item, max_menu_bytes},
        {"CustomMenuCommand", &config::custom_menu_command, max_menu_bytes},
    };
    for (const auto& f : strings) {
        if ((b.*f.member).size() > f.max) {
            oversized_log(f.name, (b.*f.member).size());
            b.*f.member = current.*f.member;
        }
    }
    if (b.default_peer_info.label_format.size() > max_label_format_bytes) {
        oversized_log("the default label format", b.default_peer_info.label_format.size());
        b.default_peer_info = current.default_peer_info;
    }
    if (b.peer_infos.size() > max_peer_entries) {
        oversized_log("the per-peer settings", b.peer_infos.size());
        b.peer_infos.clear(); // the service's stay as they are
    }
    std::erase_if(b.peer_infos, [](const auto& e) {
        if (e.second.label_format.size() <= max_label_format_bytes)
            return false;
        oversized_log("a peer's label format", e.second.label_format.size());
        return true;
    });
    const bool long_name = std::any_of(b.gui_user.begin(), b.gui_user.end(),
                                       [](const auto& u) { return u.size() > max_account_chars; });
    if (b.gui_user.size() > max_gui_users || long_name) {
        oversized_log("GuiUser", b.gui_user.size());
        b.gui_user = current.gui_user;
    }
}

} // namespace

int apply_config_b(std::string_view msg, config& c, sender_rights rights) {
    count_form_scope form(true);
    msg_reader r = open_as(msg, op_config);
    config scratch;
    for (auto& f : record_b())
        f.f.get(r, scratch);
    keep_oversized_b_fields(scratch, c);
    int skipped = 0;
    for (auto& f : record_b()) {
        switch (f.use) {
        case b_use::keep:
            continue;
        case b_use::owner_only: {
            if (rights != sender_rights::owner) {
                bytes mine, theirs;
                f.f.put(mine, c);
                f.f.put(theirs, scratch);
                skipped += mine != theirs;
                continue;
            }
            break;
        }
        case b_use::peer_map:
            // The user interface sets label settings and window places; text and blocked flag stay
            // the service's.
            for (auto& [addr, sent] : scratch.peer_infos) {
                peer_info& p = c.lookup_peer_info(addr, false);
                p.label_type = sent.label_type;
                p.label_format = sent.label_format;
                for (int i = 0; i < 4; ++i)
                    p.values[i] = sent.values[i];
            }
            continue;
        case b_use::store:
            break;
        }
        bytes one;
        f.f.put(one, scratch);
        msg_reader rr(one);
        f.f.get(rr, c);
    }
    c.request_save();
    return skipped;
}

} // namespace tv::rpc
