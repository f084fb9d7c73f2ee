// The main window's rules as plain functions: status line, error prompts, tree rows, icons and
// colours, tooltips, presence and auto-away, placement. The window only applies their answers.
#pragma once

#include "engine/session_state.h"
#include "foundation/bytes.h"

#include <QColor>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

namespace tv {

class session_api;
class config_store;
class ui_settings;
class peer;
class network;

// Text ids the main window shows (the language table's numbers).
namespace txt {
enum : uint32_t {
    join_e_dup = 20,
    e_resolve = 105,
    e_conn_failed = 106,
    e_internal = 107,
    e_proto = 108,
    e_conn_lost = 109,
    e_generic = 110,
    e_auth = 112,
    e_enroll = 113,
    confirm_exit = 115,
    e_disc_failed = 125,
    e_state = 126,
    e_parse = 128,
    e_enroll_full = 131,
    e_nic_timeout = 157,
    e_nic_firewall = 158,
    e_tunsock = 159,
    e_disc_partial = 162,
    tip_minimize = 165,
    tip_exit = 166,
    tip_power_on = 167,
    tip_networks = 168,
    tip_configure = 169,
    s_offline = 180,
    s_reconn = 181,
    s_resolv = 182,
    s_conn = 183,
    s_helo = 184,
    s_enrl = 185,
    s_auth = 186,
    s_prob = 187,
    s_vnic = 188,
    s_sync = 189,
    s_ready = 190,
    s_update = 191,
    tip_power_off = 193,
    inf_status = 194,
    inf_tunnel = 195,
    inf_crypto = 196,
    inf_blocked = 197,
    inf_offline = 198,
    inf_online = 199,
    inf_active = 200,
    inf_ready = 202,
    inf_unreach = 203,
    inf_ghost = 208,
    purge_ghosts = 209,
    inf_away = 210,
    inf_busy = 211,
    tip_presence = 213,
    inf_relayed = 214,
    slow = 215,
    m_help = 216,
    enc_is_off = 241,
    tip_hide = 276,
    confirm_hide = 277,
    e_server_busy = 280,
    inf_pending = 307,
    e_banned = 315,
    e_ipc_offline = 297,
    e_resolve_proxy = 323,
    s_connecting = 331,
    e_proxy_auth = 332,
    e_proxy_conn = 336,
};
} // namespace txt

// Replaces the numbered inserts "%1".."%9" (also in the "%2!d!" form) of a text.
QString insert_args(const QString& text, const std::vector<QString>& args);

// The status line: its text and whether it is bold.
struct status_line {
    QString text;
    bool bold = false;
    QString whole; // the text before a long custom status was cut (empty: as text)
};
status_line status_text(session_state state, const std::string& nickname,
                        const std::string& status, bool updater_busy);

// What a session error shows: nothing, a box with OK, a Yes/No question whose Yes reconnects, or
// the proxy login (whose OK goes online again).
struct error_prompt {
    enum action_t { none, inform, ask, proxy_login } action = none;
    uint32_t text_id = 0;
    QString text;
};
// The kind stays a number: a kind the client does not know gets the generic text with it.
error_prompt choose_error_prompt(uint32_t kind, uint32_t code, session_state state,
                                 uint8_t proxy_flag, uint8_t proxy_auth_bits, bool offer,
                                 const bytes& host);

// What the windows show of one peer: a copy of the engine's record, made when the engine reports a
// change, so that nothing drawn reads the record itself.
struct peer_copy {
    uint32_t id = 0;
    uint32_t state = 0;     // ps_* (engine/peer.h)
    uint8_t negotiated = 0; // peer_encrypted, peer_p2p (engine/session_state.h)
    bool blocked = false;
    bool zombi = false;
    uint32_t udp_addr = 0; // the tunnel's endpoint (host order)
    uint16_t udp_port = 0;
    bool tcp = false; // the tunnel runs through a TCP link
    bytes status;     // "" none, "%busy", "%away" or the peer's own text
    std::set<bytes> networks;
    // The traffic counters as last read (have_traffic: the engine gave them).
    bool have_traffic = false;
    uint64_t tx_packets = 0, tx_bytes = 0, rx_packets = 0, rx_bytes = 0;
    uint64_t last_tick = 0; // ms of the last counted packet either way
};
peer_copy copy_of(const peer& p);

// Peer labels as the per-peer record (or the default one) asks for them.
QString peer_label(const config_store& cfg, uint32_t id, const bytes& nickname);

// One row under a network: a member (data = peer id) or a pending member (data = id | bit 31),
// with its presence line.
constexpr uint32_t pending_bit = 0x80000000u;
struct branch_row {
    uint32_t data = 0;
    QString label;
    enum presence_t { no_line, line, leave } presence = no_line;
    QString presence_text;
};
// The rows a network's branch should have, in order: shown members by id, then pending members by
// id. Asks the server for the nickname of a pending member whose record has none.
std::vector<branch_row> branch_rows(const network& n, session_api& api, const config_store& cfg,
                                    const ui_settings& ui);
// Whether a member of the network is listed (the own id never, offline ones only with
// ShowOfflines on; ghosts always).
bool member_shown(const network& n, uint32_t id, session_api& api, const config_store& cfg,
                  const ui_settings& ui);
// The presence line of a peer, or nothing.
std::optional<QString> presence_line(const peer_copy& p, const ui_settings& ui);

// Icons of the tree, by index into the picture strip (tree_art.h); -1 = no picture.
enum class item_kind { network, member, pending, presence };
struct icon_input {
    item_kind kind = item_kind::member;
    bool attention = false;
    uint32_t counter = 0; // the animation counter, one step every 325 ms
    // Network.
    uint32_t perm = 0;
    bool online = false;
    bool own = false; // the user owns the network
    // Member.
    bool has_peer = false;
    bool blocked = false;
    uint32_t state = 0;
    uint8_t flags = 0;           // the peer's negotiated bits (peer_encrypted)
    uint64_t traffic_age_ms = 0; // since the last counted packet either way
};
int icon_for(const icon_input& in);

struct colour_input {
    item_kind kind = item_kind::member;
    bool online = false;        // network: the user is online in it
    bool has_peer = false;      // member
    uint32_t state = 0;         // member
    bool zombi = false;         // member
    bool in_online_set = false; // member: in the network's online members
};
QColor colour_for(const colour_input& in);
// 0x00BBGGRR as the skin table writes colours.
QColor skin_colour(uint32_t colorref);

// Tooltips and short status.
QString peer_status_text(const peer_copy* p, bool blocked, bool show_blocked);
QString network_tip(const network& n, uint32_t identity, uint32_t default_capacity);
// The traffic lines come from the copy's counters when it has them.
QString peer_tip(const peer_copy& p, const QString& label);
QString size_text(int64_t bytes);

// Presence: the menu command marked for a status, the status a command sets.
enum : uint32_t {
    cmd_avail = 32830,
    cmd_busy = 32831,
    cmd_away = 32832,
    cmd_custom = 32833,
};
uint32_t presence_mark(const std::string& status);
// Applies a presence command (custom uses `custom`, which becomes CustomStatus too); ends an
// auto-away. False for a command that is none of the four.
bool apply_presence(uint32_t cmd, config_store& cfg, ui_settings& ui, const std::string& custom);

// Auto-away, checked every second with the time since the last input.
enum class away_change { none, went_away, came_back };
away_change check_auto_away(config_store& cfg, ui_settings& ui, uint64_t idle_ms);

// Placement: a saved rectangle made at least 150 x 250 and no larger than the work area, moved
// back only when it lies wholly beyond an edge.
QRect clamp_to_work_area(QRect r, const QRect& work);
constexpr int min_width = 150, min_height = 250;

// A peer's chat payload, from its kind byte: 1 typing notice, 2 chat text (on_message's form);
// through a peer message, 1 wraps that form and 2 is a network chat line (name, type byte, text).
// Anything else, and a payload that runs short, is ignored.
struct chat_event {
    enum kind_t { ignored, typing, chat_text, network_text } kind = ignored;
    QString text;
    bytes network;
};
chat_event parse_chat_payload(std::string_view payload);
chat_event parse_peer_message(std::string_view payload);

// The tray's state icon (0 logged in .. 4 offline) and its tip for a session state.
int tray_icon_for(session_state state);
QString tray_tip(const QString& status_text, session_state state);

// Answer to a join request from another process: 1 taken, 4 malformed, 5 not logged in.
int join_request_answer(const bytes& name, session_state state);

// Events within this interval rebuild each marked network once.
constexpr int rebuild_delay_ms = 20;

} // namespace tv
