// The context menus of the tree (a network, a member, a member waiting for approval) as models:
// which items a menu has, which are greyed, checked or the default, decided from plain inputs, so
// that the rules are tested without a display. render_menu (menu_model.h) shows them.
#pragma once

#include "foundation/bytes.h"
#include "ui/menu_model.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace tv {

class config_store;
class network;
class session_api;
class SessionModel;
class ui_settings;

// The member menu's item that runs the user's own command (CustomMenuItem, CustomMenuCommand).
constexpr uint32_t cmd_custom_item = 32861;

struct network_menu_input {
    uint32_t perm = 0;   // what the user may do in the network
    uint32_t bits = 0;   // the network's bits (0x20: a password is needed to join)
    bool online = false; // the user has the network online
    bool logged_in = false;
    uint32_t engine_flags = 0;
    bool unread = false; // the network chat has unseen lines
    // Whether the details and the password dialogs are there to open.
    bool details_dialog = false;
    bool password_dialog = false;
};
menu_model network_menu(const network_menu_input& in);

struct peer_menu_input {
    uint32_t perm = 0;     // the user's rights in the member's network
    bool is_owner = false; // the member owns the network
    uint32_t state = 0;    // peer state (ps_*), 0 without a record
    bool blocked = false;
    uint32_t caps = 0; // the peer's capability bits
    uint32_t engine_flags = 0;
    bool chat_open = false; // a chat window with the peer is open
    bool unread = false;    // the peer chat has unseen lines
    bool block_ms_ports = false;
    bool ping_program = true;    // a terminal to run ping in exists
    bool custom_item = false;    // CustomMenuItem is set
    QString custom_text;         // CustomMenuItem
    bool custom_command = false; // CustomMenuCommand is set
    uint32_t dbl_click = 1;      // 1 ping, 2 chat, 3 browse, 4 the custom command
    uint8_t label_type = 0;      // 0 default, 1 address, 2 nickname, 3 own text
};
menu_model peer_menu(const peer_menu_input& in);
// What a double-click on the member runs (a command id), or 0 for nothing.
uint32_t peer_double_click(const peer_menu_input& in);

struct request_menu_input {
    uint32_t perm = 0;
    bool logged_in = false;
};
menu_model request_menu(const request_menu_input& in);

// The inputs as the engine's records, the model and the settings give them now; false when the
// network (or, for a member, the network or the peer's record) is gone: no menu then. What the
// window alone knows (open chat windows, connected dialogs) is left for the caller to fill in.
bool network_menu_input_for(session_api& api, const SessionModel& model, const bytes& name,
                            network_menu_input& out);
bool peer_menu_input_for(session_api& api, const SessionModel& model, const config_store& cfg,
                         const ui_settings& ui, const bytes& net, uint32_t peer_id,
                         peer_menu_input& out);
bool request_menu_input_for(session_api& api, const bytes& net, request_menu_input& out);

} // namespace tv
