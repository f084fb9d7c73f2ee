// The mediation-server protocol: message types, frame layout, the inbound acceptance table and
// codecs.
#pragma once

#include "engine/session_state.h"
#include "foundation/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

// Thrown by a server-message handler (or the dispatcher) when a message arrives in a state that
// does not accept it; the message is dropped and the session keeps its state.
struct bad_state {};

// Message types. Inbound and outbound share numbers where they pair up (1 HELO / HELO answer).
namespace msg {
// inbound (server -> client)
constexpr uint8_t helo_answer = 1, auth_answer = 2, enrl_answer = 3, sync_answer = 5;
constexpr uint8_t create_result = 6, change_result = 7, join_result = 9, netop_answer = 10;
constexpr uint8_t noop = 11, error = 14, network = 16, leave = 18, own_info_result = 22;
constexpr uint8_t system_message = 23, disc_answer = 24, h2_preq = 25, h2_peer = 28;
constexpr uint8_t peer_info = 29, query_answer = 30, secret = 33, h5_ereq = 34, status = 40;
constexpr uint8_t relay_ack = 42, relayed_payload = 43, peer_reset = 44, h15_peer = 48;
constexpr uint8_t h15_create = 49, h15_connect = 50, h15_accept = 51, h15_close = 52;
constexpr uint8_t h15_ereq = 53;
constexpr uint8_t last_inbound = 53;
// outbound (client -> server)
constexpr uint8_t helo = 1, auth = 2, enrl = 3, sync = 5, create_network = 6, change_network = 7;
constexpr uint8_t join_network = 9, netop = 10, keepalive = 15, own_info = 22, disc = 24;
constexpr uint8_t ping_answer = 27, query_peer = 29, query_network = 30, logout = 32;
constexpr uint8_t echo_result = 35, join_confirm = 36, relay = 42, reset_peer = 44;
constexpr uint8_t tcp_created = 49, tcp_connected = 50, tcp_accepted = 51, tcp_closed = 52;
constexpr uint8_t tcp_rtt = 54;
} // namespace msg

// Frame: u32 length (bytes after this field), u32 sequence word, u8 type, payload.
constexpr uint32_t frame_header_bytes = 8;
constexpr uint32_t server_frame_limit = 0x80000;

// Version byte of HELO and of the login digests.
constexpr uint8_t login_version = 15;

// Session states and error kinds as the engine's code spells them; engine/session_state.h names
// them for the user interface and the shell.
enum : uint32_t {
    st_offline = state_value(session_state::offline),
    st_waiting = state_value(session_state::waiting),
    st_proxy_detect = state_value(session_state::proxy_detect),
    st_resolve_proxy = state_value(session_state::resolve_proxy),
    st_resolve_server = state_value(session_state::resolve_server),
    st_connecting = state_value(session_state::connecting),
    st_helo = state_value(session_state::helo),
    st_enrl = state_value(session_state::enrl),
    st_auth = state_value(session_state::auth),
    st_upnp = state_value(session_state::upnp),
    st_disc = state_value(session_state::disc),
    st_tap = state_value(session_state::tap),
    st_sync = state_value(session_state::sync),
    st_online = state_value(session_state::online),
};

enum : uint32_t {
    err_local = kind_value(error_kind::local),
    err_link = kind_value(error_kind::link),
    err_proxy_auth = kind_value(error_kind::proxy_auth),
    err_malformed = kind_value(error_kind::malformed),
    err_code = kind_value(error_kind::code),
    err_crypto = kind_value(error_kind::crypto),
    err_udp = kind_value(error_kind::udp),
};

// What the dispatcher does with an inbound message before calling its handler.
enum class inbound_verdict { ignored, bad_state, accept };

// When the message is accepted: the state condition of the type, plus two gates that protect the
// login. Until the link is keyed (native mode: the server channel's own key exchange has not
// completed) only the HELO answer and the error message are taken; until the server has proved
// itself on this link with its signature, no message that acts on the session (a pre-shared secret,
// peer records, probes, relayed data, results) is taken either.
struct link_trust {
    bool keyed = false;
    bool server_verified = false;
};

inbound_verdict check_inbound(uint8_t type, uint32_t state, uint8_t substate, link_trust trust);

// Name of a type for log lines and tests; "?" for a type the client does not know.
const char* inbound_name(uint8_t type);

// Writes the length field of a frame whose first 8 bytes are reserved (the sequence word stays as
// set).
void seal_plain_frame(bytes& frame);

// A message starts with its type byte; this prefixes the 8 reserved header bytes.
bytes frame_from_message(std::string_view message);

// Raises parser::err unless the reader is at the end (handlers whose message must end there).
void expect_end(const msg_reader& r);

// Redirect data of an error code 4: exactly a u32 IPv4 address and a u16 port.
struct redirect_target {
    uint32_t addr = 0;
    uint16_t port = 0;
};
redirect_target parse_redirect(msg_reader r);

// The IO modes that carry the server link and their names in the log.
constexpr uint32_t io_native = 1, io_ssl = 2, io_proxy = 4;
const char* io_mode_name(uint32_t mode);

} // namespace tv
