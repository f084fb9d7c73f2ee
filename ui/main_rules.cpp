// The main window's rules as plain functions (see main_rules.h).
#include "ui/main_rules.h"

#include "engine/network.h"
#include "engine/peer.h"
#include "engine/session_api.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "ui/ui_texts.h"

#include <QRegularExpression>

namespace tv {

namespace {

// Decides what the main window shows: status line, error prompts, peer labels, tree rows, icons,
// colours, tips and tray. Peers are read through copy_of(), whose copy then feeds presence_line(),
// peer_status_text() and peer_tip(), while branch_rows() joins labels and presence into the rows
// of one network. A presence is a plain string in which "%busy" and "%away" are marks, an empty
// one means available and anything else is the person's own text. Most functions just compute a
// result, but apply_presence() and check_auto_away() write to the settings, and branch_rows() may
// ask the session for nicknames.
QString from_utf8(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

QString dotted_q(uint32_t ip) { return from_utf8(ip_to_str(ip)); }

} // namespace

// Fills the numbered places of a text in a single pass over it. Inserted arguments are not
// scanned, so an argument that itself holds "%2" comes out unchanged.
QString insert_args(const QString& text, const std::vector<QString>& args) {
    // One digit from 1 to 9, with an optional format between exclamation marks that is matched and
    // dropped: "%1!d!" gives just the argument, and "%10" is argument 1 followed by "0".
    static const QRegularExpression re("%([1-9])(![^!]*!)?");
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        const int n = m.captured(1).toInt();
        // A place without an argument stays as written: with one argument, "%2" remains "%2".
        out += size_t(n) <= args.size() ? args[size_t(n - 1)] : m.captured(0);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

status_line status_text(session_state state, const std::string& nickname,
                        const std::string& status, bool updater_busy) {
    status_line s;
    // A busy updater hides the session's state altogether, and its line is not bold.
    if (updater_busy)
        return {ui_text(txt::s_update), false, {}};
    using enum session_state;
    switch (state) {
    case offline:
        s.text = ui_text(txt::s_offline);
        break;
    case waiting:
        s.text = ui_text(txt::s_reconn);
        break;
    case proxy_detect:
        s.text = ui_text(txt::s_connecting);
        break;
    case resolve_proxy:
    case resolve_server:
        s.text = ui_text(txt::s_resolv);
        break;
    case connecting:
        s.text = ui_text(txt::s_conn);
        break;
    case helo:
        s.text = ui_text(txt::s_helo);
        break;
    case enrl:
        s.text = ui_text(txt::s_enrl);
        break;
    case auth:
        s.text = ui_text(txt::s_auth);
        break;
    case upnp:
    case disc:
        s.text = ui_text(txt::s_prob);
        break;
    case tap:
        s.text = ui_text(txt::s_vnic);
        break;
    case sync:
        s.text = ui_text(txt::s_sync);
        break;
    case online:
        s.text = nickname.empty() ? ui_text(txt::s_ready) : QString::fromStdString(nickname);
        break;
    default:
        s.text = QString("$fixme %1").arg(state_value(state));
        break;
    }
    // Presence is added while online alone; in other states the line names the connection step.
    if (state == online && !status.empty()) {
        s.text += " -- ";
        if (status == "%busy")
            s.text += ui_text(txt::inf_busy);
        else if (status == "%away")
            s.text += ui_text(txt::inf_away);
        else {
            // Cut by characters, not bytes, so that a long text never ends in half a character.
            QString custom = QString::fromStdString(status);
            if (custom.size() > 12) {
                // Built before the cut below and left empty when nothing is cut. A text of 15
                // characters shows its first 12 and "..", while this keeps all 15.
                s.whole = s.text + custom;
                custom = custom.left(12) + "..";
            }
            s.text += custom;
        }
    }
    s.bold = state == offline || state == online;
    return s;
}

// Turns an error into a text and the way to show it. Two cases return early without a text: a
// proxy that wants a login, and the redirect and silent codes, which leave the prompt as
// constructed.
error_prompt choose_error_prompt(uint32_t kind, uint32_t code, session_state state,
                                 uint8_t proxy_flag, uint8_t proxy_auth_bits, bool offer,
                                 const bytes& host) {
    using enum session_state;
    namespace sc = server_code;
    error_prompt p;
    const QString host_text = from_utf8(host);
    bool always_ask = false;
    // The host is argument 1 of each text except the generic one, which replaces the list with the
    // kind, code and state numbers.
    std::vector<QString> args{host_text};
    auto generic = [&] {
        p.text_id = txt::e_generic;
        args = {QString::number(kind), QString::number(code), QString::number(state_value(state))};
        always_ask = true;
    };
    switch (error_kind(kind)) {
    case error_kind::local:
        p.text_id = txt::e_internal;
        break;
    case error_kind::link:
        // A proxy is named first, whatever the state. Otherwise the order of session_state
        // decides: up to connecting the link was never made, after it the link was lost.
        p.text_id = proxy_flag            ? txt::e_proxy_conn
                    : state <= connecting ? txt::e_conn_failed
                                          : txt::e_conn_lost;
        break;
    case error_kind::proxy_auth:
        if (proxy_auth_bits & proxy_auth_user_login) {
            p.action = error_prompt::proxy_login;
            return p;
        }
        p.text_id = txt::e_proxy_auth;
        break;
    case error_kind::malformed:
        p.text_id = txt::e_parse;
        break;
    case error_kind::code:
        // The codes tested first win over the state: banned during enrl gives e_banned, not
        // e_enroll. After them the state picks the text, and a pair that matches nothing, such as
        // helo with a code other than busy, ends in generic().
        if (code == sc::protocol)
            p.text_id = txt::e_proto;
        else if (code == sc::wrong_state)
            p.text_id = txt::e_state;
        else if (code == sc::redirect || code == sc::silent)
            return p;
        else if (code == sc::banned)
            p.text_id = txt::e_banned;
        else if (state == resolve_proxy)
            p.text_id = txt::e_resolve_proxy;
        else if (state == resolve_server)
            p.text_id = txt::e_resolve;
        else if (state == helo && code == sc::busy) {
            p.text_id = txt::e_server_busy;
            always_ask = true;
        } else if (state == enrl)
            p.text_id = code == sc::enroll_full ? txt::e_enroll_full : txt::e_enroll;
        else if (state == auth)
            p.text_id = txt::e_auth;
        else if (state == disc)
            p.text_id = code == sc::disc_failed ? txt::e_disc_failed : txt::e_disc_partial;
        else
            generic();
        break;
    case error_kind::udp:
        p.text_id = txt::e_tunsock;
        break;
    default:
        generic();
        break;
    }
    p.text = insert_args(ui_text(p.text_id), args);
    // Some errors ask even when the caller offers nothing; the rest ask only on an offer.
    p.action = offer || always_ask ? error_prompt::ask : error_prompt::inform;
    return p;
}

// Takes the layout and the name from separate places: a peer's own record may supply the name
// while the default record supplies the layout.
QString peer_label(const config_store& cfg, uint32_t id, const bytes& nickname) {
    const peer_info* rec = &cfg.default_peer_info;
    auto it = cfg.peer_infos.find(id);
    // Label types 0 and 4 leave the layout to the default record.
    if (it != cfg.peer_infos.end() && it->second.label_type != 0 && it->second.label_type != 4)
        rec = &it->second;
    // A name stored for the peer wins over the nickname passed in; with neither, "..." stands in
    // its place.
    const bytes& nick_b =
        it != cfg.peer_infos.end() && !it->second.text.empty() ? it->second.text : nickname;
    const QString addr = dotted_q(id);
    const QString nick = nick_b.empty() ? QString("...") : from_utf8(nick_b);
    switch (rec->label_type) {
    case 1:
        return addr;
    case 2:
        return nick;
    default: {
        QString f = from_utf8(rec->label_format);
        if (f.isEmpty())
            f = "$ADDR - $NICK";
        // The address goes in before the nickname, so a nickname that holds "$ADDR" is left as it
        // is.
        f.replace("$ADDR", addr);
        // Once only, so that a nickname holding "$NICK" is not expanded again.
        const qsizetype at = f.indexOf("$NICK");
        if (at >= 0)
            f.replace(at, 5, nick);
        return f;
    }
    }
}

// Copies what the window shows of a peer, with the TCP link reduced to whether there is one. The
// traffic fields are not filled here, so have_traffic has to be set elsewhere before peer_tip()
// shows its counters.
peer_copy copy_of(const peer& p) {
    peer_copy c;
    c.id = p.id;
    c.state = p.state;
    c.negotiated = p.negotiated;
    c.blocked = p.blocked != 0;
    c.zombi = p.zombi != 0;
    c.udp_addr = p.udp_addr;
    c.udp_port = p.udp_port;
    c.tcp = p.tcp != nullptr;
    c.status = p.status;
    c.networks = p.networks;
    return c;
}

// No value means that no line is to be shown. Both presence settings must be on, and the peer must
// have a status and be in a state other than the three named first.
std::optional<QString> presence_line(const peer_copy& p, const ui_settings& ui) {
    if (p.state == ps_no_network || p.state == ps_refused || p.state == ps_ghost)
        return std::nullopt;
    if (!ui.presence || !ui.status_peer || p.status.empty())
        return std::nullopt;
    if (p.status == "%busy")
        return ui_text(txt::inf_busy);
    if (p.status == "%away")
        return ui_text(txt::inf_away);
    return from_utf8(p.status);
}

// The own identity is never listed. With offline members hidden, a ghost still shows although it
// is not among the online members.
bool member_shown(const network& n, uint32_t id, session_api& api, const config_store& cfg,
                  const ui_settings& ui) {
    if (id == cfg.identity)
        return false;
    if (ui.show_offlines || n.is_online_member(id))
        return true;
    const peer* p = api.get_peer(id);
    return p && p->state == ps_ghost;
}

// Lists the members first, then the join requests. Both kinds are told apart later by pending_bit
// in the row's data, so ids that already carry the bit are skipped: member 5 gives 5, and request
// 5 gives 5 with the bit set.
std::vector<branch_row> branch_rows(const network& n, session_api& api, const config_store& cfg,
                                    const ui_settings& ui) {
    std::vector<branch_row> rows;
    for (uint32_t id : n.members) {
        if (id & pending_bit || !member_shown(n, id, api, cfg, ui))
            continue;
        branch_row r;
        r.data = id;
        const peer* p = api.get_peer(id);
        // No nickname is passed, so the label has the stored name or "...".
        r.label = peer_label(cfg, id, {});
        if (!p)
            r.presence = branch_row::leave;
        else if (auto line = presence_line(copy_of(*p), ui)) {
            r.presence = branch_row::line;
            r.presence_text = *line;
        }
        rows.push_back(std::move(r));
    }
    for (uint32_t id : n.requests) {
        if (id & pending_bit)
            continue;
        auto it = cfg.peer_infos.find(id);
        // Asked again at each call for as long as no name is stored.
        if (it == cfg.peer_infos.end() || it->second.text.empty())
            api.req_nickname(id);
        branch_row r;
        r.data = id | pending_bit;
        r.label = peer_label(cfg, id, {});
        rows.push_back(std::move(r));
    }
    return rows;
}

// Gives a position in the icon strip, or -1 for no icon. The order of the tests is the priority:
// for a member, attention hides blocked, and blocked hides the tunnel state.
int icon_for(const icon_input& in) {
    // The counter's second bit changes every two counts: off at 0 and 1, on at 2 and 3.
    const bool blink_on = in.counter & 2;
    switch (in.kind) {
    case item_kind::network:
        if (in.attention)
            return blink_on ? 0 : 16;
        if (in.perm & perm_online_allowed)
            return in.online ? 4 : 1;
        return in.own ? 17 : 3;
    case item_kind::pending:
        // The third bit blinks at half that rate: image 0 for counts 0 to 3, image 22 for 4 to 7.
        return in.counter & 4 ? 22 : 0;
    case item_kind::presence:
        return -1;
    case item_kind::member:
        break;
    }
    if (!in.has_peer)
        return -1;
    if (in.attention)
        return blink_on ? 0 : 16;
    if (in.blocked)
        return 3;
    int image = -1;
    // States that return at once look the same with or without encryption. Those that set the
    // image go on to the shift below: a direct tunnel with traffic in the last 750 ms is 5, or 19
    // when unencrypted.
    switch (in.state) {
    case ps_no_network:
    case ps_away:
        return 1;
    case ps_reachable:
        return blink_on ? 4 : 1;
    case ps_refused:
        return 2;
    case ps_direct:
        image = in.traffic_age_ms > 750 ? 4 : 5;
        break;
    case ps_relay_slow:
        return 8;
    case ps_relay_fast:
        image = in.traffic_age_ms > 750 ? 6 : 7;
        break;
    case ps_ghost:
        image = 4;
        break;
    default:
        return -1;
    }
    // The unencrypted variants follow 14 places later in the strip.
    if (!(in.flags & peer_encrypted))
        image += 14;
    return image;
}

// The lowest byte is red and the third is blue, the reverse of the usual web order: 0x3fffff is
// red 255, green 255, blue 63, a yellow.
QColor skin_colour(uint32_t c) {
    return QColor(int(c & 0xff), int((c >> 8) & 0xff), int((c >> 16) & 0xff));
}

QColor colour_for(const colour_input& in) {
    switch (in.kind) {
    case item_kind::network:
        return skin_colour(in.online ? 0xffffff : 0xbfbfbf);
    case item_kind::presence:
    case item_kind::pending:
        return skin_colour(0xbfbfbf);
    case item_kind::member:
        break;
    }
    // Tested before the online set, since a ghost has its own colours whether or not it is in that
    // set.
    if (in.has_peer && in.state == ps_ghost)
        return skin_colour(in.zombi ? 0x88dcdc : 0x3fffff);
    if (!in.in_online_set)
        return skin_colour(0xbfbfbf);
    return skin_colour(0xffffff);
}

// The text for a peer's state, empty for a null peer or an unknown state. With show_blocked set, a
// blocked peer gets its state or presence like any other; without it, the word for blocked
// replaces both.
QString peer_status_text(const peer_copy* p, bool blocked, bool show_blocked) {
    if (!p)
        return {};
    if (blocked && !show_blocked)
        return ui_text(txt::inf_blocked);
    QString s;
    switch (p->state) {
    case ps_no_network:
        s = ui_text(txt::inf_offline);
        break;
    case ps_away:
        s = ui_text(txt::inf_online);
        break;
    case ps_reachable:
        s = ui_text(txt::inf_active);
        break;
    case ps_refused:
        s = ui_text(txt::inf_unreach);
        break;
    case ps_direct:
        s = ui_text(txt::inf_ready);
        break;
    case ps_relay_slow:
        s = ui_text(txt::inf_relayed) + ui_text(txt::slow);
        break;
    case ps_relay_fast:
        s = ui_text(txt::inf_relayed);
        break;
    case ps_ghost:
        s = ui_text(txt::inf_ghost);
        break;
    default:
        break;
    }
    // A peer with a working or possible tunnel shows its presence instead of its state.
    const uint32_t st = p->state;
    const bool shows_presence = st == ps_away || st == ps_reachable || st == ps_direct ||
                                st == ps_relay_slow || st == ps_relay_fast;
    if (shows_presence && !p->status.empty()) {
        if (p->status == "%busy")
            return ui_text(txt::inf_busy);
        if (p->status == "%away")
            return ui_text(txt::inf_away);
        return from_utf8(p->status);
    }
    return s;
}

namespace {
constexpr qsizetype tip_bound = 512;
// Keeps a whole tip within 512 characters, however long a name or label is: a tip of 500 takes 12
// more, and later pieces are then dropped.
void append_bounded(QString& tip, const QString& piece) {
    if (tip.size() < tip_bound)
        tip += piece.left(tip_bound - tip.size());
}
} // namespace

QString network_tip(const network& n, uint32_t identity, uint32_t default_capacity) {
    QString tip;
    append_bounded(tip, from_utf8(n.name) + "\n\n");
    // A network the server made itself has no owner (0), and one whose owner has not come yet
    // has none known (all bits set): no owner line then, rather than a made-up address.
    if (n.owner == identity)
        append_bounded(tip, QString("Owner: You\n"));
    else if (n.owner != 0 && n.owner != 0xFFFFFFFFu)
        append_bounded(tip, QString("Owner: %1\n").arg(dotted_q(n.owner)));
    auto members = [](int64_t count) {
        return QString(count == 1 ? "%1 member" : "%1 members").arg(count);
    };
    append_bounded(tip, QString("Status: %1, %2 online")
                            .arg(members(int64_t(n.members.size())))
                            .arg(n.online_members.size()));
    // A capacity that is not known (none from the server, no default) shows no line.
    const uint32_t cap = n.capacity ? n.capacity : default_capacity;
    // The line shows one less than the capacity: 5 reads as 4 members. The default counts only
    // when the network's own capacity is 0.
    if (n.capacity != 0xFFFFFFFFu && cap != 0)
        append_bounded(tip, "\nCapacity: " + members(int64_t(cap) - 1));
    if (!(n.bits & netbit_encrypted))
        append_bounded(tip, "\n" + ui_text(txt::enc_is_off));
    return tip;
}

QString peer_tip(const peer_copy& p, const QString& label) {
    QString tip;
    append_bounded(tip, label);
    append_bounded(tip,
                   "\n\n" + ui_text(txt::inf_status) + " " + peer_status_text(&p, p.blocked, false));
    // Relies on the numbering of the states: only those above ps_refused have a tunnel address
    // worth showing.
    if (p.state > ps_refused) {
        QString t = "\n" + ui_text(txt::inf_tunnel) + " " +
                    QString("%1:%2").arg(dotted_q(p.udp_addr)).arg(p.udp_port);
        if (p.tcp)
            t += ", TCP";
        t += "\n" + ui_text(txt::inf_crypto) +
             (p.negotiated & peer_encrypted ? " AES-256-SHA1" : " -");
        if (p.negotiated & peer_p2p)
            t += ", P2P";
        append_bounded(tip, t);
    }
    if (p.have_traffic)
        append_bounded(tip, QString("\nTx: %1 p / %2\nRx: %3 p / %4")
                                .arg(qlonglong(p.tx_packets))
                                .arg(size_text(int64_t(p.tx_bytes)))
                                .arg(qlonglong(p.rx_packets))
                                .arg(size_text(int64_t(p.rx_bytes))));
    return tip;
}

// Whole units, rounded down. A negative count is shown as plain bytes.
QString size_text(int64_t b) {
    if (b < 0)
        return QString("%1 B").arg(b);
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // A unit holds up to 16383 of itself before the next one takes over.
    while (b >= 16384 && u < 4) {
        // 16383 stays "16383 B", 16384 becomes "16 KB" and 20000 becomes "19 KB". TB is the last
        // unit, so there the number just keeps growing.
        b /= 1024;
        ++u;
    }
    return QString("%1 %2").arg(b).arg(units[u]);
}

// The reverse of apply_presence(): finds the menu command that matches a stored status, with any
// unmarked text counting as custom.
uint32_t presence_mark(const std::string& status) {
    if (status.empty())
        return cmd_avail;
    if (status == "%busy")
        return cmd_busy;
    if (status == "%away")
        return cmd_away;
    return cmd_custom;
}

// Returns false, with nothing changed, for a command that is not a presence.
bool apply_presence(uint32_t cmd, config_store& cfg, ui_settings& ui, const std::string& custom) {
    switch (cmd) {
    case cmd_avail:
        cfg.status.clear();
        break;
    case cmd_busy:
        cfg.status = "%busy";
        break;
    case cmd_away:
        cfg.status = "%away";
        break;
    case cmd_custom:
        // Kept in the window's settings as well, so the text outlives a later change to another
        // presence.
        ui.custom_status = custom;
        cfg.status = custom;
        break;
    default:
        return false;
    }
    // A choice made by hand ends automatic away; otherwise check_auto_away() would later put the
    // saved status back over it.
    ui.presence_override = 0;
    return true;
}

// Compares the idle time with the limit and changes the status on crossing it either way;
// presence_override remembers that the away mark was set here and not by the person.
away_change check_auto_away(config_store& cfg, ui_settings& ui, uint64_t idle_ms) {
    // An override still in force keeps the check going after automatic away is turned off, so the
    // status can return.
    if (!ui.presence || (!ui.auto_away && !ui.presence_override))
        return away_change::none;
    const uint64_t idle_s = idle_ms / 1000;
    // Whole seconds, and strictly more: with a limit of 300, 300999 ms is not yet enough and
    // 301000 ms is.
    const bool exceeded = idle_s > ui.auto_away_sec;
    // Only an empty status is replaced, so busy, away or a custom text chosen by the person stays.
    if (ui.auto_away && exceeded && !ui.presence_override && cfg.status.empty()) {
        ui.presence_override = 1;
        ui.away_saved_status = cfg.status;
        cfg.status = "%away";
        return away_change::went_away;
    }
    if (ui.presence_override && !exceeded) {
        ui.presence_override = 0;
        cfg.status = ui.away_saved_status;
        return away_change::came_back;
    }
    return away_change::none;
}

// The first byte is the kind: 1 for typing, 2 for a text that fills the rest and may be empty. An
// empty payload or another kind returns the event as constructed.
chat_event parse_chat_payload(std::string_view payload) {
    chat_event e;
    if (payload.empty())
        return e;
    const uint8_t kind = uint8_t(payload[0]);
    if (kind == 1) {
        e.kind = chat_event::typing;
    } else if (kind == 2) {
        e.kind = chat_event::chat_text;
        e.text = QString::fromUtf8(payload.data() + 1, qsizetype(payload.size() - 1));
    }
    return e;
}

// Unwraps one more layer: kind 1 holds a chat payload, so the bytes 1, 2, "hi" give the chat text
// "hi". Kind 2 holds a network blob, a byte that must be 2, and then the text.
chat_event parse_peer_message(std::string_view payload) {
    if (payload.empty())
        return {};
    const uint8_t kind = uint8_t(payload[0]);
    if (kind == 1)
        return parse_chat_payload(payload.substr(1));
    if (kind != 2)
        return {};
    try {
        msg_reader r(payload);
        // Steps over the kind byte, which was read above. The reader runs over the whole payload,
        // so its position can serve as an offset into it below.
        get_u8(r);
        chat_event e;
        e.network = get_blob(r);
        if (get_u8(r) != 2)
            return {};
        e.kind = chat_event::network_text;
        const std::string_view rest = payload.substr(r.pos());
        e.text = QString::fromUtf8(rest.data(), qsizetype(rest.size()));
        return e;
    } catch (const parser::err&) {
        // A blob or byte that runs past the end throws; the half-filled event is given up and the
        // caller gets an empty one.
        log_printf("network chat line that runs short dropped\n");
        return {};
    }
}

// Compares by the order of session_state, from the furthest state down, so moving or inserting a
// state there changes the icons.
int tray_icon_for(session_state state) {
    using enum session_state;
    if (state >= online)
        return 0;
    if (state >= tap)
        return 1;
    if (state >= proxy_detect)
        return 2;
    return state == waiting ? 3 : 4;
}

QString tray_tip(const QString& status_text, session_state state) {
    // While online the status text starts with the nickname, if one is set, so the tip uses the
    // ready text instead.
    QString t = state == session_state::online ? ui_text(txt::s_ready) : status_text;
    // An empty text has no first character to change.
    if (!t.isEmpty())
        t[0] = t[0].toUpper();
    return "Tervane -- " + t;
}

// Checks the name before the session: 3 bytes give 4 even while offline. The limits count bytes,
// not characters, so accented letters use up more of the 64.
int join_request_answer(const bytes& name, session_state state) {
    if (name.size() < 4 || name.size() > 64)
        return 4;
    return state == session_state::online ? 1 : 5;
}

// Fits a window's rectangle to a screen's work area. The size is raised to the minimum first and
// cut to the area afterwards, so on a very small area the area wins.
QRect clamp_to_work_area(QRect r, const QRect& work) {
    int w = std::max(r.width(), min_width);
    int h = std::max(r.height(), min_height);
    w = std::min(w, work.width());
    h = std::min(h, work.height());
    int left = r.left(), top = r.top();
    // Computed from the widths, because QRect::right() and bottom() lie one pixel inside the edge.
    const int work_right = work.left() + work.width(), work_bottom = work.top() + work.height();
    // Moves only a window that lies wholly outside. With an area from 0 to 1920 and a final width
    // of 300, left -100 stays, -400 becomes 0 and 2000 becomes 1620.
    if (left + w < work.left())
        left = work.left();
    else if (left > work_right)
        left = work_right - w;
    if (top + h < work.top())
        top = work.top();
    else if (top > work_bottom)
        top = work_bottom - h;
    return QRect(left, top, w, h);
}

} // namespace tv
