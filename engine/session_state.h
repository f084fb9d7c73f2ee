// The session's states, error kinds and the bits that the user interface and the shell test, as
// named values: the public vocabulary of session_api's status fields and of ses_cb's error event.
#pragma once

#include <cstdint>

namespace tv {

// session_api::state. The sub-state is 0 while the state's step is under way, 1 once it is done.
enum class session_state : uint32_t {
    offline = 1,        // disconnected (1.0 tearing down, 1.1 at rest)
    waiting = 2,        // waiting to reconnect
    proxy_detect = 3,   // choosing the connection type (system proxy discovery)
    resolve_proxy = 4,  // resolving the proxy's host name
    resolve_server = 5, // resolving the server's host name
    connecting = 6,     // 6.1 = connected
    helo = 7,           // greeting sent (7.1 = answered)
    enrl = 8,           // enrolling a new identity
    auth = 9,           // authenticating
    upnp = 10,          // mapping a port with UPnP
    disc = 11,          // discovering the network path
    tap = 12,           // waiting for the adapter
    sync = 13,          // synchronising
    online = 14,        // logged in and ready
};

constexpr uint32_t state_value(session_state s) { return static_cast<uint32_t>(s); }
// Steps are numbered in the order a login goes through them: "s < connecting" is "not yet on
// its way to the server", "s >= tap" is "past the path discovery".
constexpr bool operator<(session_state a, session_state b) { return state_value(a) < state_value(b); }
constexpr bool operator<=(session_state a, session_state b) { return !(b < a); }
constexpr bool operator>(session_state a, session_state b) { return b < a; }
constexpr bool operator>=(session_state a, session_state b) { return !(a < b); }

// The kind of ses_cb::on_session_error.
enum class error_kind : uint32_t {
    local = 1,      // a local call failed (socket, local address, key exchange, signing)
    link = 2,       // the server link closed or failed
    proxy_auth = 3, // the proxy rejected the credentials
    malformed = 4,  // a server message is malformed
    code = 5,       // a failure with a code: the look-up's error or the server's answer code
    crypto = 6,     // a server frame did not decrypt or the server's signature did not verify
    udp = 7,        // the shared UDP socket could not be opened
};

constexpr uint32_t kind_value(error_kind k) { return static_cast<uint32_t>(k); }

// Codes of error_kind::code that the server sends and the session or the user interface tells
// apart.
namespace server_code {
constexpr uint32_t protocol = 2;       // the server did not understand a message
constexpr uint32_t wrong_state = 3;    // a message came in a state where the server takes none
constexpr uint32_t redirect = 4;       // another server takes the login (data: address, port)
constexpr uint32_t silent = 5;         // the user is shown nothing, as for a redirect
constexpr uint32_t enroll_full = 12;   // no identity left to enrol
constexpr uint32_t disc_failed = 129;  // the path discovery failed
constexpr uint32_t busy = 236;         // the server asks to come back later (in state helo)
constexpr uint32_t banned = 250;       // the account is banned
} // namespace server_code

// session_api::get_flags: the account's own bits that the user interface tests.
constexpr uint32_t own_master_password = 0x100; // the account has a master password
constexpr uint32_t own_chat = 0x1000;           // chat is enabled for this account
constexpr uint32_t own_no_networks = 0x2000000; // Leave and the Networks button are greyed

// session_api::proxy_auth_bits: the web proxy asks for credentials that the user must give.
constexpr uint8_t proxy_auth_user_login = 0x02;

// The peer record's negotiated byte.
constexpr uint8_t peer_encrypted = 0x02; // traffic to the peer is encrypted
constexpr uint8_t peer_p2p = 0x04;       // a direct path to the peer exists

// session_api::reconnect's delay that asks for a random one of 60 to 119 s.
constexpr uint32_t reconnect_random = 0xFFFFFFFFu;

// session_api::send_netop's operation.
enum class netop : uint8_t { go_online = 1, go_offline = 2, leave = 3, remove = 4 };

} // namespace tv
