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

QString from_utf8(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

QString dotted_q(uint32_t ip) { return from_utf8(ip_to_str(ip)); }

} // namespace

QString insert_args(const QString& text, const std::vector<QString>& args) {
    static const QRegularExpression re("%([1-9])(![^!]*!)?");
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        const int n = m.captured(1).toInt();
        out += size_t(n) <= args.size() ? args[size_t(n - 1)] : m.captured(0);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

status_line status_text(uint32_t state, const std::string& nickname, const std::string& status,
                        bool updater_busy) {
    status_line s;
    if (updater_busy)
        return {ui_text(txt::s_update), false};
    switch (state) {
    case 1:
        s.text = ui_text(txt::s_offline);
        break;
    case 2:
        s.text = ui_text(txt::s_reconn);
        break;
    case 3:
        s.text = ui_text(txt::s_connecting);
        break;
    case 4:
    case 5:
        s.text = ui_text(txt::s_resolv);
        break;
    case 6:
        s.text = ui_text(txt::s_conn);
        break;
    case 7:
        s.text = ui_text(txt::s_helo);
        break;
    case 8:
        s.text = ui_text(txt::s_enrl);
        break;
    case 9:
        s.text = ui_text(txt::s_auth);
        break;
    case 10:
    case 11:
        s.text = ui_text(txt::s_prob);
        break;
    case 12:
        s.text = ui_text(txt::s_vnic);
        break;
    case 13:
        s.text = ui_text(txt::s_sync);
        break;
    case 14:
        s.text = nickname.empty() ? ui_text(txt::s_ready) : QString::fromStdString(nickname);
        break;
    default:
        s.text = QString("$fixme %1").arg(state);
        break;
    }
    if (state == 14 && !status.empty()) {
        s.text += " -- ";
        if (status == "%busy")
            s.text += ui_text(txt::inf_busy);
        else if (status == "%away")
            s.text += ui_text(txt::inf_away);
        else {
            // Cut by characters, not bytes, so that a long text never ends in half a character.
            QString custom = QString::fromStdString(status);
            if (custom.size() > 12)
                custom = custom.left(12) + "..";
            s.text += custom;
        }
    }
    s.bold = state == 1 || state == 14;
    return s;
}

error_prompt choose_error_prompt(uint32_t kind, uint32_t code, uint32_t state, uint8_t proxy_flag,
                                 uint8_t proxy_auth_bits, bool offer, const bytes& host) {
    error_prompt p;
    const QString host_text = from_utf8(host);
    bool always_ask = false;
    std::vector<QString> args{host_text};
    auto generic = [&] {
        p.text_id = txt::e_generic;
        args = {QString::number(kind), QString::number(code), QString::number(state)};
        always_ask = true;
    };
    switch (kind) {
    case 1:
        p.text_id = txt::e_internal;
        break;
    case 2:
        p.text_id = proxy_flag   ? txt::e_proxy_conn
                    : state <= 6 ? txt::e_conn_failed
                                 : txt::e_conn_lost;
        break;
    case 3:
        if (proxy_auth_bits & 0x2) {
            p.action = error_prompt::proxy_login;
            return p;
        }
        p.text_id = txt::e_proxy_auth;
        break;
    case 4:
        p.text_id = txt::e_parse;
        break;
    case 5:
        if (code == 2)
            p.text_id = txt::e_proto;
        else if (code == 3)
            p.text_id = txt::e_state;
        else if (code == 4 || code == 5)
            return p;
        else if (code == 250)
            p.text_id = txt::e_banned;
        else if (state == 4)
            p.text_id = txt::e_resolve_proxy;
        else if (state == 5)
            p.text_id = txt::e_resolve;
        else if (state == 7 && code == 236) {
            p.text_id = txt::e_server_busy;
            always_ask = true;
        } else if (state == 8)
            p.text_id = code == 12 ? txt::e_enroll_full : txt::e_enroll;
        else if (state == 9)
            p.text_id = txt::e_auth;
        else if (state == 11)
            p.text_id = code == 129 ? txt::e_disc_failed : txt::e_disc_partial;
        else
            generic();
        break;
    case 7:
        p.text_id = txt::e_tunsock;
        break;
    default:
        generic();
        break;
    }
    p.text = insert_args(ui_text(p.text_id), args);
    p.action = offer || always_ask ? error_prompt::ask : error_prompt::inform;
    return p;
}

QString peer_label(const config_store& cfg, uint32_t id, const bytes& nickname) {
    const peer_info* rec = &cfg.default_peer_info;
    auto it = cfg.peer_infos.find(id);
    if (it != cfg.peer_infos.end() && it->second.label_type != 0 && it->second.label_type != 4)
        rec = &it->second;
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
        f.replace("$ADDR", addr);
        // Once only, so that a nickname holding "$NICK" is not expanded again.
        const qsizetype at = f.indexOf("$NICK");
        if (at >= 0)
            f.replace(at, 5, nick);
        return f;
    }
    }
}

std::optional<QString> presence_line(const peer& p, const ui_settings& ui) {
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

bool member_shown(const network& n, uint32_t id, session_api& api, const config_store& cfg,
                  const ui_settings& ui) {
    if (id == cfg.identity)
        return false;
    if (ui.show_offlines || n.is_online_member(id))
        return true;
    const peer* p = api.get_peer(id);
    return p && p->state == ps_ghost;
}

std::vector<branch_row> branch_rows(const network& n, session_api& api, const config_store& cfg,
                                    const ui_settings& ui) {
    std::vector<branch_row> rows;
    for (uint32_t id : n.members) {
        if (id & pending_bit || !member_shown(n, id, api, cfg, ui))
            continue;
        branch_row r;
        r.data = id;
        const peer* p = api.get_peer(id);
        r.label = peer_label(cfg, id, {});
        if (!p)
            r.presence = branch_row::leave;
        else if (auto line = presence_line(*p, ui)) {
            r.presence = branch_row::line;
            r.presence_text = *line;
        }
        rows.push_back(std::move(r));
    }
    for (uint32_t id : n.requests) {
        if (id & pending_bit)
            continue;
        auto it = cfg.peer_infos.find(id);
        if (it == cfg.peer_infos.end() || it->second.text.empty())
            api.req_nickname(id);
        branch_row r;
        r.data = id | pending_bit;
        r.label = peer_label(cfg, id, {});
        rows.push_back(std::move(r));
    }
    return rows;
}

int icon_for(const icon_input& in) {
    const bool blink_on = in.counter & 2;
    switch (in.kind) {
    case item_kind::network:
        if (in.attention)
            return blink_on ? 0 : 16;
        if (in.perm & perm_online_allowed)
            return in.online ? 4 : 1;
        return in.own ? 17 : 3;
    case item_kind::pending:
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
    if (!(in.flags & 0x02))
        image += 14;
    return image;
}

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
    if (in.has_peer && in.state == ps_ghost)
        return skin_colour(in.zombi ? 0x88dcdc : 0x3fffff);
    if (!in.in_online_set)
        return skin_colour(0xbfbfbf);
    return skin_colour(0xffffff);
}

QString peer_status_text(const peer* p, bool blocked, bool show_blocked) {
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
    const uint32_t st = p->state;
    if ((st == 2 || st == 3 || st == 5 || st == 6 || st == 7) && !p->status.empty()) {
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
void append_bounded(QString& tip, const QString& piece) {
    if (tip.size() < tip_bound)
        tip += piece.left(tip_bound - tip.size());
}
} // namespace

QString network_tip(const network& n, uint32_t identity, uint32_t default_capacity) {
    QString tip;
    append_bounded(tip, from_utf8(n.name) + "\n\n");
    append_bounded(
        tip, QString("Owner: %1\n").arg(n.owner == identity ? QString("You") : dotted_q(n.owner)));
    append_bounded(tip, QString("Status: %1 members, %2 online")
                            .arg(n.members.size())
                            .arg(n.online_members.size()));
    if (n.capacity != 0xFFFFFFFFu) {
        const int64_t cap = int64_t(n.capacity ? n.capacity : default_capacity) - 1;
        append_bounded(tip, QString("\nCapacity: %1 members").arg(cap));
    }
    if (!(n.bits & netbit_encrypted))
        append_bounded(tip, "\n" + ui_text(txt::enc_is_off));
    return tip;
}

QString peer_tip(const peer& p, const QString& label, bool blocked, bool have_traffic,
                 const traffic_block& tx, const traffic_block& rx) {
    QString tip;
    append_bounded(tip, label);
    append_bounded(tip,
                   "\n\n" + ui_text(txt::inf_status) + " " + peer_status_text(&p, blocked, false));
    if (p.state > ps_refused) {
        QString t = "\n" + ui_text(txt::inf_tunnel) + " " +
                    QString("%1:%2").arg(dotted_q(p.udp_addr)).arg(p.udp_port);
        if (p.tcp)
            t += ", TCP";
        t += "\n" + ui_text(txt::inf_crypto) + (p.negotiated & 0x02 ? " AES-256-SHA1" : " -");
        if (p.negotiated & 0x04)
            t += ", P2P";
        append_bounded(tip, t);
    }
    if (have_traffic)
        append_bounded(tip, QString("\nTx: %1 p / %2\nRx: %3 p / %4")
                                .arg(qlonglong(tx.packets))
                                .arg(size_text(int64_t(tx.payload_bytes)))
                                .arg(qlonglong(rx.packets))
                                .arg(size_text(int64_t(rx.payload_bytes))));
    return tip;
}

QString size_text(int64_t b) {
    if (b < 0)
        return QString("%1 B").arg(b);
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // A unit holds up to 16383 of itself before the next one takes over.
    while (b >= 16384 && u < 4) {
        b /= 1024;
        ++u;
    }
    return QString("%1 %2").arg(b).arg(units[u]);
}

uint32_t presence_mark(const std::string& status) {
    if (status.empty())
        return cmd_avail;
    if (status == "%busy")
        return cmd_busy;
    if (status == "%away")
        return cmd_away;
    return cmd_custom;
}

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
        ui.custom_status = custom;
        cfg.status = custom;
        break;
    default:
        return false;
    }
    ui.presence_override = 0;
    return true;
}

away_change check_auto_away(config_store& cfg, ui_settings& ui, uint64_t idle_ms) {
    if (!ui.presence || (!ui.auto_away && !ui.presence_override))
        return away_change::none;
    const uint64_t idle_s = idle_ms / 1000;
    const bool exceeded = idle_s > ui.auto_away_sec;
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
        log_printf("network chat line that runs short dropped\n");
        return {};
    }
}

int tray_icon_for(uint32_t state) {
    if (state >= 14)
        return 0;
    if (state >= 12)
        return 1;
    if (state >= 3)
        return 2;
    return state == 2 ? 3 : 4;
}

QString tray_tip(const QString& status_text, uint32_t state) {
    QString t = state == 14 ? ui_text(txt::s_ready) : status_text;
    if (!t.isEmpty())
        t[0] = t[0].toUpper();
    return "Tervane -- " + t;
}

int join_request_answer(const bytes& name, uint32_t state) {
    if (name.size() < 4 || name.size() > 64)
        return 4;
    return state == 14 ? 1 : 5;
}

QRect clamp_to_work_area(QRect r, const QRect& work) {
    int w = std::max(r.width(), min_width);
    int h = std::max(r.height(), min_height);
    w = std::min(w, work.width());
    h = std::min(h, work.height());
    int left = r.left(), top = r.top();
    const int work_right = work.left() + work.width(), work_bottom = work.top() + work.height();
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
