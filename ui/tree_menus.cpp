// The tree's context menus (see tree_menus.h).
#include "ui/tree_menus.h"

#include "engine/network.h"
#include "engine/peer.h"
#include "engine/session_api.h"
#include "engine/session_state.h"
#include "foundation/config.h"
#include "ui/session_model.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"

namespace tv {

namespace {

// Rights in a network as the menus read them.
constexpr uint32_t perm_leave = 0x0002;
// Without this right, going online and offline is greyed in the network menu, not removed.
constexpr uint32_t perm_online = 0x0004;
constexpr uint32_t perm_delete = 0x8000;
constexpr uint32_t perm_evict = 0x0020;
constexpr uint32_t perm_ban = 0x0040;
constexpr uint32_t perm_requests = 0x0200;
// The rights that open the details; exactly perm_password alone opens the password only.
constexpr uint32_t perm_details_group = 0x31d8;
// Also one of the bits in perm_details_group, as is perm_ban. A perm of 0x0048 therefore opens the
// details, while 0x000a leaves just 0x0008 of the group and offers the password entry instead.
constexpr uint32_t perm_password = 0x0008;
// Tested against the network's bits, not against the rights.
constexpr uint32_t netbit_password = 0x20;
// Tested against the peer's caps; own_chat in the engine flags is the matching switch on this
// side.
constexpr uint32_t cap_chat = 0x1000;

menu_entry item(uint32_t id) { return menu_command(id); }

menu_entry separator() { return menu_separator(); }

} // namespace

// Starts from the full list and takes away: a missing right mostly removes an entry, a passing
// condition greys it. The order matters, since the unread step must undo the greying done for a
// logged-out session.
menu_model network_menu(const network_menu_input& in) {
    using namespace ids;
    menu_model m;
    m.key = IDM_NET_USER;
    m.items = {item(ID_ONLINE), item(ID_OFFLINE), item(ID_CHAT_NET),
               separator(),     item(ID_DETAILS), item(ID_CHANGE_PASS),
               separator(),     item(ID_LEAVE),   item(ID_DESTROY)};
    if (!(in.perm & perm_leave))
        m.remove(ID_LEAVE);
    else if (in.engine_flags & own_no_networks)
        m.grey(ID_LEAVE);
    if (!(in.perm & perm_delete))
        m.remove(ID_DESTROY);
    const uint32_t group = in.perm & perm_details_group;
    if (group == 0) {
        m.remove(ID_DETAILS);
        m.remove(ID_CHANGE_PASS);
    } else if (group == perm_password) {
        m.remove(ID_DETAILS);
        if (!(in.bits & netbit_password))
            m.grey(ID_CHANGE_PASS);
    } else {
        m.remove(ID_CHANGE_PASS);
    }
    if (in.logged_in) {
        if (in.online) {
            // Just the opposite of the current state stays on offer, and it becomes the default.
            // When logged out both entries remain, greyed.
            m.remove(ID_ONLINE);
            m.default_id = ID_OFFLINE;
        } else {
            m.remove(ID_OFFLINE);
            m.default_id = ID_ONLINE;
        }
    } else {
        // Some of these may have been removed above, so grey() has to accept an id that is no
        // longer in the menu.
        for (uint32_t id :
             {ID_ONLINE, ID_OFFLINE, ID_CHANGE_PASS, ID_LEAVE, ID_DESTROY, ID_CHAT_NET, ID_DETAILS})
            m.grey(id);
    }
    if (!(in.perm & perm_online)) {
        m.grey(ID_ONLINE);
        m.grey(ID_OFFLINE);
    }
    // An unread message stays reachable even when logged out, and takes the default from the
    // online or offline entry.
    if (in.unread) {
        if (menu_entry* chat = m.find(ID_CHAT_NET))
            chat->enabled = true;
        m.default_id = ID_CHAT_NET;
    }
    // Dialogs that are not there cannot be opened.
    if (!in.details_dialog)
        m.grey(ID_DETAILS);
    if (!in.password_dialog)
        m.grey(ID_CHANGE_PASS);
    // Comes last because removals can leave separators side by side or at the end: with perm 0
    // both the middle and the last group are empty.
    m.tidy();
    return m;
}

namespace {

// A chat that is already open counts as usable whatever the peer's state or caps. The state test
// relies on the numeric order of the ps_ values.
bool chat_usable(const peer_menu_input& in) {
    return ((in.caps & cap_chat) && in.state >= ps_direct) || in.chat_open;
}

} // namespace

// Rights and settings decide which entries exist; the peer's state decides which are greyed. The
// default is chosen afterwards, along the lines of peer_double_click, so a change to one usually
// needs the other.
menu_model peer_menu(const peer_menu_input& in) {
    using namespace ids;
    menu_model m;
    m.key = IDM_PEER;
    menu_entry custom = item(cmd_custom_item);
    custom.own_text = in.custom_text;
    menu_entry label = menu_submenu(IDS_M_SET_LABEL, {});
    for (uint32_t id : {ID_DEFAULT, ID_ADDRESS, ID_NICKNAME, ID_CUSTOM}) {
        menu_entry r = item(id);
        r.checkable = r.radio = true;
        // Needs the four ids to be consecutive in the order of the loop: label_type 2 checks
        // ID_DEFAULT + 2, the nickname. A value above 3 checks none.
        r.checked = in.label_type <= 3 && id == ID_DEFAULT + in.label_type;
        label.items.push_back(r);
    }
    menu_entry block = item(ID_NODE_BLOCK);
    block.checkable = true;
    block.checked = in.blocked;
    m.items = {item(ID_CHAT2),
               item(ID_PING),
               item(ID_BROWSE),
               custom,
               separator(),
               item(ID_COPY_IP),
               block,
               item(ID_PURGE),
               separator(),
               label,
               separator(),
               item(ID_NODE_EVICT),
               item(ID_NODE_BAN)};
    if (!(in.perm & perm_evict))
        m.remove(ID_NODE_EVICT);
    if (!(in.perm & perm_ban))
        m.remove(ID_NODE_BAN);
    // The network's owner cannot be evicted or banned, even by someone who holds the rights.
    if (in.is_owner) {
        m.grey(ID_NODE_EVICT);
        m.grey(ID_NODE_BAN);
    }
    // These three need a reachable peer that is not blocked. Chat has its own test below.
    if (in.state < ps_direct || in.blocked) {
        m.grey(ID_BROWSE);
        m.grey(ID_PING);
        m.grey(cmd_custom_item);
    }
    if (!(in.engine_flags & own_chat))
        m.remove(ID_CHAT2);
    else if (!chat_usable(in))
        m.grey(ID_CHAT2);
    if (in.block_ms_ports)
        m.remove(ID_BROWSE);
    if (!in.custom_item)
        m.remove(cmd_custom_item);
    else if (!in.custom_command)
        m.grey(cmd_custom_item); // an item with nothing to run
    if (!in.ping_program)
        m.grey(ID_PING);
    // Purge is offered for a peer in the ps_ghost state and no other.
    if (in.state != ps_ghost)
        m.remove(ID_PURGE);
    switch (in.dbl_click) {
    case 1:
        m.set_default(ID_PING);
        break;
    case 2:
        m.set_default(ID_CHAT2);
        break;
    case 3:
        m.set_default(ID_BROWSE);
        break;
    case 4:
        if (in.custom_command)
            m.set_default(cmd_custom_item);
        break;
    default:
        break;
    }
    // Overrides the configured double click. The own_chat test is needed because the chat entry
    // was removed above without it.
    if (in.unread && (in.engine_flags & own_chat))
        m.set_default(ID_CHAT2);
    m.tidy();
    return m;
}

// Returns the command to run, or 0 for none. Ping, browse and the custom command are chosen from
// the settings alone, without a look at the peer's state or blocked.
uint32_t peer_double_click(const peer_menu_input& in) {
    using namespace ids;
    uint32_t cmd = 0;
    switch (in.dbl_click) {
    case 1:
        cmd = ID_PING;
        break;
    case 2:
        cmd = ID_CHAT2;
        break;
    case 3:
        cmd = in.block_ms_ports ? 0 : ID_BROWSE;
        break;
    case 4:
        cmd = in.custom_command ? cmd_custom_item : 0;
        break;
    default:
        break;
    }
    if (in.unread && (in.engine_flags & own_chat))
        cmd = ID_CHAT2;
    // Runs after the unread override, so it covers both ways to chat. With dbl_click 1, an unread
    // message and a peer that cannot chat, the result is 0 and not a fall back to ping.
    if (cmd == ID_CHAT2 && (!(in.engine_flags & own_chat) || !chat_usable(in)))
        return 0;
    return cmd;
}

// Lacking perm_requests greys approve and reject, while lacking perm_ban removes the ban entry.
// Being logged out greys whatever is left.
menu_model request_menu(const request_menu_input& in) {
    using namespace ids;
    menu_model m;
    m.key = IDM_REQUESTS;
    m.items = {item(ID_APPROVE), item(ID_REJECT), separator(), item(ID_REJECT_AND_BAN)};
    if (!(in.perm & perm_requests)) {
        m.grey(ID_APPROVE);
        m.grey(ID_REJECT);
    }
    if (!(in.perm & perm_ban))
        m.remove(ID_REJECT_AND_BAN);
    if (!in.logged_in)
        for (uint32_t id : {ID_APPROVE, ID_REJECT, ID_REJECT_AND_BAN})
            m.grey(id);
    m.tidy();
    return m;
}

// ---- inputs -----------------------------------------------------------------------------------

bool network_menu_input_for(session_api& api, const SessionModel& model, const bytes& name,
                            network_menu_input& out) {
    // An unknown network returns false before out is touched. On success details_dialog and
    // password_dialog are not filled here and keep what the caller put in.
    const network* n = api.get_network(name);
    if (!n)
        return false;
    out.perm = n->perm;
    out.bits = n->bits;
    out.online = n->online != 0;
    out.logged_in = session_state(api.state) == session_state::online;
    out.engine_flags = api.get_flags();
    out.unread = model.network_attention(name);
    return true;
}

bool peer_menu_input_for(session_api& api, const SessionModel& model, const config_store& cfg,
                         const ui_settings& ui, const bytes& net, uint32_t peer_id,
                         peer_menu_input& out) {
    // Both must exist, or out stays untouched. The chat_open and ping_program fields are left to
    // the caller.
    const network* n = api.get_network(net);
    const peer* p = api.get_peer(peer_id);
    if (!n || !p)
        return false;
    // Rights and ownership come from the given network, so one peer can have different menus under
    // two networks.
    out.perm = n->perm;
    out.is_owner = n->owner == peer_id;
    out.state = p->state;
    out.blocked = p->blocked != 0;
    out.caps = p->caps;
    out.engine_flags = api.get_flags();
    out.unread = model.peer_attention(peer_id);
    out.block_ms_ports = cfg.block_ms_ports;
    out.custom_item = !ui.custom_menu_item.empty();
    out.custom_text = QString::fromStdString(ui.custom_menu_item);
    out.custom_command = !ui.custom_menu_command.empty();
    out.dbl_click = ui.dbl_click;
    const auto it = cfg.peer_infos.find(peer_id);
    // A peer with no stored record, or one whose label type is still unfilled, counts as 0, which
    // checks ID_DEFAULT in the label submenu.
    out.label_type = it == cfg.peer_infos.end() || it->second.label_type == label_unfilled
                         ? 0
                         : it->second.label_type;
    return true;
}

// Needs just the network, as the request menu depends on rights and login alone; false leaves out
// unchanged.
bool request_menu_input_for(session_api& api, const bytes& net, request_menu_input& out) {
    const network* n = api.get_network(net);
    if (!n)
        return false;
    out.perm = n->perm;
    out.logged_in = session_state(api.state) == session_state::online;
    return true;
}

} // namespace tv
