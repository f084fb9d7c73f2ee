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
// Beside each, its body after the type byte: integers big-endian; count and blob (a count, then
// that many bytes) as msg_reader reads them; "text" is a blob without a terminator.
namespace msg {
// inbound (server -> client)
constexpr uint8_t helo_answer = 1;    // u8 code; when 1: blob Nr, blob Gr (server DH value)
constexpr uint8_t auth_answer = 2;    // u8 code; when 1: blob signature, u32 server SPI
constexpr uint8_t enrl_answer = 3;    // u8 code; when 1: u32 identity, blob signature, u32 SPI
constexpr uint8_t sync_answer = 5;    // u8 code, u32 flags, u32, u32 (not used)
constexpr uint8_t create_result = 6;  // u8 code
constexpr uint8_t change_result = 7;  // u8 code
constexpr uint8_t join_result = 9;    // u8 code
constexpr uint8_t netop_answer = 10;  // u8 op, u8 code
constexpr uint8_t noop = 11;          // anything; not read
constexpr uint8_t error = 14;         // u8 code, data to the end (code 4: u32 addr, u16 port)
constexpr uint8_t network = 16;       // text network name, then network TLVs to the end
constexpr uint8_t leave = 18;         // text network name
constexpr uint8_t own_info_result = 22; // u8 code
constexpr uint8_t system_message = 23;  // u8 kind; 1: text; 2: text, text; 4: text, u8; 5: u32, u32
constexpr uint8_t disc_answer = 24;     // u8 code
constexpr uint8_t h2_preq = 25;  // count, each: u32 addr, u16 port, u16 ports, u8 ttl, blob data
constexpr uint8_t h2_peer = 28;  // u32 peer, u8 rc; when 1: u32 addr, u16 port, u32 SPI in,
                                 // u32 SPI out, blob keys, blob relay key, u32 rate
constexpr uint8_t peer_info = 29;    // u32 peer, u8 rc; when 1: own-info TLVs to the end
constexpr uint8_t query_answer = 30; // text network name, u8 rc; when 1, tagged values to the
                                     // end: 129 u32, u32; 130 16 bytes; 140 u8, u32, u32, text
constexpr uint8_t secret = 33;       // blob pre-shared secret
constexpr uint8_t h5_ereq = 34;      // count, each: u32 addr, u16 port, u32 echo id, u32 probe id
constexpr uint8_t status = 40;       // text network name, u8 op
constexpr uint8_t relay_ack = 42;    // u8
constexpr uint8_t relayed_payload = 43; // u32 peer, u32 way, blob payload
constexpr uint8_t peer_reset = 44;      // u8 flag, u32 peer
constexpr uint8_t h15_peer = 48; // u32 peer, u8 rc; when 1: u32, u32 (link id), u32 SPI in,
                                 // u32 SPI out, blob keys, u8 relayed, u32 rate
constexpr uint8_t h15_create = 49;  // u32, u32 (link id), u8 role
constexpr uint8_t h15_connect = 50; // u32, u32 (link id), u32 addr, u16 port, u8 direct
constexpr uint8_t h15_accept = 51;  // u8 verdict, u32, u32 (listener), u32, u32 (connection)
constexpr uint8_t h15_close = 52;   // u32, u32 (link id)
constexpr uint8_t h15_ereq = 53;    // count, each: u32 addr, u16 port, u32 echo id, u32 probe id
constexpr uint8_t last_inbound = 53;
// outbound (client -> server)
constexpr uint8_t helo = 1; // u8 15, blob server key fingerprint, blob Ni, blob Gi (DH value)
constexpr uint8_t auth = 2; // u32 identity, u8 method (1 key, 2 secret), blob signature,
                            // text build tag, blob machine fingerprint
constexpr uint8_t enrl = 3; // public key record, text nickname, text build tag, blob machine
                            // fingerprint
constexpr uint8_t sync = 5;            // u32 own bits
constexpr uint8_t create_network = 6;  // text name, u8 0, u8 0, text password, u8 0
constexpr uint8_t change_network = 7;  // text network name, then network TLVs to the end
constexpr uint8_t join_network = 9;    // text name, text password, u8 flag
constexpr uint8_t netop = 10;          // text network name, u8 op
constexpr uint8_t keepalive = 15;      // empty
constexpr uint8_t own_info = 22;       // own-info TLVs to the end
constexpr uint8_t disc = 24;           // u32 local addr, u16 local port, u32 0, u16 0, u32 flags
constexpr uint8_t ping_answer = 27;    // u32 ping id, u32 source addr, u16 source port
constexpr uint8_t query_peer = 29;     // u32 peer, u8 tag (64 public key, 65 nickname)
constexpr uint8_t query_network = 30;  // text network name, u8 140
constexpr uint8_t logout = 32;         // empty
constexpr uint8_t echo_result = 35;    // u32 echo id, u32 elapsed ms
constexpr uint8_t join_confirm = 36;   // text network name, u8 answer
constexpr uint8_t relay = 42;          // u32 peer, blob payload
constexpr uint8_t reset_peer = 44;     // u32 peer, u8 1
constexpr uint8_t tcp_created = 49;    // u8 status, u32, u32 (link id); when 1: u32 addr, u16 port
constexpr uint8_t tcp_connected = 50;  // u8 status, u32, u32 (link id)
constexpr uint8_t tcp_accepted = 51;   // u32, u32 (listener), u32, u32 (connection), u32 addr,
                                       // u16 port
constexpr uint8_t tcp_closed = 52;     // u8 status, u32, u32 (link id)
constexpr uint8_t tcp_rtt = 54;        // u32 echo value, u32 elapsed ms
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
