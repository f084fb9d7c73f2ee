// The commands of the main window, its menus and the tray (see window_commands.h).
#include "ui/window_commands.h"

#include "engine/network.h"
#include "engine/network_tlv.h"
#include "engine/peer.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "ui/main_rules.h"
#include "ui/main_window.h"
#include "ui/session_model.h"
#include "ui/text_ids.h"
#include "ui/tree_menus.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QUrl>

namespace tv {

namespace {

// The peer id is itself the address; its text form serves ping, the share URL, the clipboard and
// the messages.
QString address_of(uint32_t id) {
    const std::string a = ip_to_str(id);
    return QString::fromUtf8(a.data(), qsizetype(a.size()));
}

QString qs(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

// A peer's record, made from the default record when it has none yet.
peer_info& record_of(config_store& cfg, uint32_t peer_id) {
    peer_info& rec = cfg.peer_infos[peer_id];
    // A nickname the record already holds stays.
    const bytes nickname = rec.text;
    // Filling from the default record may overwrite text, so the nickname saved above is put back.
    // When there was none, the default's text stays.
    if (fill_peer_info(rec, cfg.default_peer_info) && !nickname.empty())
        rec.text = nickname;
    return rec;
}

} // namespace

// Installs working defaults for the replaceable actions. chat_open answers false until someone
// sets it, so a double-click then counts no chat window as open.
window_commands::window_commands(session_api& api, config_store& cfg, ui_settings& ui,
                                 window_prompter& prompter, SessionModel& model, QObject* parent)
    : QObject(parent), m_api(api), m_cfg(cfg), m_ui(ui), m_prompter(prompter), m_model(model) {
    start_program = [](const QStringList& argv) {
        if (argv.isEmpty())
            return false;
        // The first element is the program and the others reach it as separate arguments, so a
        // blank inside one does not split it. True means only that the program started, not that
        // it succeeded.
        const bool ok = QProcess::startDetached(argv.front(), argv.mid(1));
        if (!ok)
            log_printf("ui: cannot start %s\n", argv.front().toUtf8().constData());
        return ok;
    };
    open_url = [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); };
    copy_text = [](const QString& text) {
        if (QClipboard* c = QGuiApplication::clipboard())
            c->setText(text);
    };
    chat_open = [](uint32_t) { return false; };
}

// The engine holds a plain pointer to this object while an answer is awaited, so it must be
// released before the object goes.
window_commands::~window_commands() {
    if (m_waiting)
        m_api.release_result_cb(this);
}

// ---- buttons ----------------------------------------------------------------------------------

void window_commands::power() {
    if (state() == session_state::offline) {
        // Identity 0 means not enrolled. Cancelling the nickname question leaves the session
        // offline and the configuration untouched.
        if (m_cfg.identity == 0) {
            auto nick = m_prompter.enrol_nickname(m_cfg.nickname);
            if (!nick)
                return;
            m_cfg.nickname = *nick;
            m_cfg.request_save();
        }
        m_api.go_online();
        return;
    }
    // Asks only between offline and online: a session that is already online goes offline without
    // a question.
    if (state() < session_state::online && m_api.any_peer_ghost() &&
        !m_prompter.ask(ui_text(txt::purge_ghosts)))
        return;
    m_api.go_offline();
    m_model.clear();
    // Going offline can clear the auto-login choice, which this save keeps for the next start.
    m_cfg.request_save();
}

// The result tells whether cmd was a presence command, not whether anything changed: a cancelled
// custom text returns true and leaves the status as it was.
bool window_commands::set_presence(uint32_t cmd) {
    std::string custom;
    if (cmd == cmd_custom) {
        auto t = m_prompter.custom_status(m_ui.custom_status);
        if (!t)
            return true;
        custom = *t;
    }
    if (!apply_presence(cmd, m_cfg, m_ui, custom))
        return false;
    m_ui.request_save();
    m_api.set_status_text();
    emit status_changed();
    return true;
}

bool window_commands::check_auto_away(uint64_t idle_ms) {
    // The tv:: is needed: without it the name would find this method, which takes other arguments.
    const away_change c = tv::check_auto_away(m_cfg, m_ui, idle_ms);
    if (c == away_change::none)
        return false;
    m_ui.request_save();
    m_cfg.request_save();
    m_api.set_status_text();
    emit status_changed();
    return true;
}

void window_commands::suspend() {
    // Relies on the order of the session_state values: below proxy_detect there is no session to
    // take down and bring back.
    if (state() < session_state::proxy_detect)
        return;
    // Going offline clears the auto-login choice; a sleep is not the user's choice.
    const bool auto_login = m_cfg.auto_login;
    m_api.go_offline();
    // Compared after go_offline, which may have changed the value; the configuration is saved only
    // when the choice had to be put back.
    if (m_cfg.auto_login != auto_login) {
        m_cfg.auto_login = auto_login;
        m_cfg.request_save();
    }
    m_api.reconnect(reconnect_random);
}

void window_commands::reset_tunnel(uint32_t peer_id) {
    if (!m_ui.tun_reset)
        return;
    // A command: the engine's record decides, not the copy.
    const peer* p = m_api.get_peer(peer_id);
    // Relies on the order of the peer states: anything below ps_reachable is left alone, as is a
    // peer the engine no longer knows.
    if (p && p->state >= ps_reachable)
        m_api.reset_peer(p->id);
}

// ---- the tree's commands ----------------------------------------------------------------------

void window_commands::expect_result() {
    // Called just before a command is sent, so that the answer finds the callback in place.
    // m_waiting is a flag, not a count: the first answer clears it, and later ones are ignored
    // until the next call.
    m_api.set_result_cb(this);
    m_waiting = true;
}

// Code 1 is success and passes silently; other codes are logged and shown. The flag and the
// registration are cleared together, so the destructor has nothing to release once an answer has
// come. The queued box is tied to this object and is dropped if the object is destroyed first.
void window_commands::on_result(uint8_t code) {
    if (!m_waiting)
        return;
    m_waiting = false;
    m_api.set_result_cb(nullptr);
    if (code == 1)
        return;
    log_printf("ui: the server refused a network command: %u\n", code);
    // The box opens after the engine's callback has returned.
    QMetaObject::invokeMethod(
        this,
        [this, code] { m_prompter.inform(ui_format(ids::IDS_E_REFUSED, {QString::number(code)})); },
        Qt::QueuedConnection);
}

// Sends the operation codes 1 online, 2 offline, 3 leave and 4 destroy. An unknown command returns
// without a save, while a declined question still reaches the save at the end.
void window_commands::network_command(uint32_t cmd, const bytes& name) {
    if (!m_api.get_network(name))
        return;
    switch (cmd) {
    case ids::ID_ONLINE:
        expect_result();
        m_api.send_netop(name, 1);
        break;
    case ids::ID_OFFLINE:
        expect_result();
        m_api.send_netop(name, 2);
        break;
    case ids::ID_LEAVE:
        expect_result();
        m_api.send_netop(name, 3);
        break;
    case ids::ID_DESTROY:
        if (!m_prompter.ask(ui_format(ids::IDS_DELETE_CONFIRM, {qs(name)})))
            break;
        // The question ran an event loop: the network may have gone meanwhile.
        if (!m_api.get_network(name))
            break;
        // Waiting starts only after the question: begun earlier, a "No" would leave the callback
        // registered for a command that was never sent.
        expect_result();
        m_api.send_netop(name, 4);
        break;
    case ids::ID_CHAT_NET:
        emit unnotify_payload(1, qs(name));
        emit network_chat_requested(qs(name));
        break;
    case ids::ID_DETAILS:
        emit network_details_requested(qs(name));
        break;
    case ids::ID_CHANGE_PASS:
        emit network_password_requested(qs(name));
        break;
    default:
        return;
    }
    m_cfg.request_save();
}

// A null text keeps the stored label_format, so a custom label survives a change to another type
// and back. Type 3 is the custom one and comes with its text.
void window_commands::set_label_type(uint32_t peer_id, uint8_t type, const bytes* text) {
    peer_info& rec = record_of(m_cfg, peer_id);
    const uint8_t before = rec.label_type;
    rec.label_type = type;
    if (text)
        rec.label_format = *text;
    // Type 1 is the one label type for which no nickname is requested from the engine.
    if (type != 1)
        m_api.req_nickname(peer_id);
    // The rows show the new label at the model's next rebuild.
    m_model.on_peer_changed(m_api.get_peer(peer_id));
    // A new text for a label that was already custom keeps type 3 and does not count as a step.
    if (before != type)
        emit guide_step_reached(7);
}

// Checks the network once for all commands; the commands that need the peer's engine record look
// it up themselves, as the peer may be gone while its row is still shown.
void window_commands::peer_command(uint32_t cmd, const bytes& net, uint32_t peer_id) {
    if (!m_api.get_network(net))
        return;
    const QString addr = address_of(peer_id);
    switch (cmd) {
    // A desktop without the program the command needs says so rather than nothing.
    case ids::ID_PING:
        if (!start_program({QStringLiteral("x-terminal-emulator"), QStringLiteral("-e"),
                            QStringLiteral("ping"), addr}))
            m_prompter.inform(ui_format(ids::IDS_E_NO_TERMINAL, {addr}));
        break;
    case ids::ID_BROWSE: {
        const QString url = QStringLiteral("smb://") + addr + QStringLiteral("/");
        if (!open_url(url))
            m_prompter.inform(ui_format(ids::IDS_E_NO_FILE_MANAGER, {url}));
        break;
    }
    case cmd_custom_item: {
        QString line = QString::fromStdString(m_ui.custom_menu_command);
        line.replace(QStringLiteral("$ADDR"), addr);
        const QStringList argv = QProcess::splitCommand(line);
        // A command line that is empty or blank gives no arguments, and then nothing happens, not
        // even a message.
        if (!argv.isEmpty() && !start_program(argv))
            m_prompter.inform(ui_format(ids::IDS_E_NO_PROGRAM, {argv.front()}));
        break;
    }
    case ids::ID_CHAT2:
        emit unnotify(1, int(peer_id));
        emit peer_chat_requested(peer_id);
        break;
    case ids::ID_COPY_IP:
        copy_text(addr);
        break;
    case ids::ID_NODE_BLOCK: {
        peer* p = m_api.get_peer(peer_id);
        if (!p)
            break;
        // Worked out once, before the engine is told, so that the engine and the saved record get
        // the same new value. Reading p->blocked again after set_peer_flag could give the
        // opposite.
        const uint8_t blocked = p->blocked ? 0 : 1;
        m_api.set_peer_flag(peer_id, blocked);
        record_of(m_cfg, peer_id).blocked = blocked != 0;
        m_model.on_peer_changed(m_api.get_peer(peer_id));
        break;
    }
    case ids::ID_PURGE: {
        const peer* p = m_api.get_peer(peer_id);
        // Tests the state at the time of the command, since the peer may have stopped being a
        // ghost after the menu opened.
        if (p && p->state == ps_ghost)
            m_api.resolve_ghost(peer_id);
        break;
    }
    case ids::ID_DEFAULT:
    case ids::ID_ADDRESS:
    case ids::ID_NICKNAME:
        // The label type is the command's distance from ID_DEFAULT, which itself gives 0.
        // Renumbering these ids would change the types that get stored.
        set_label_type(peer_id, uint8_t(cmd - ids::ID_DEFAULT), nullptr);
        break;
    case ids::ID_CUSTOM: {
        // The question starts from the label as it reads now; no value back means cancelled, and
        // the record is left alone.
        auto text = m_prompter.peer_label(format_peer_label(m_cfg, peer_id));
        if (!text)
            break;
        const bytes b(text->begin(), text->end());
        set_label_type(peer_id, 3, &b);
        break;
    }
    case ids::ID_NODE_EVICT:
    case ids::ID_NODE_BAN:
        if (m_ui.confirm_evict && !m_prompter.ask(ui_format(ids::IDS_CONFIRM_EVICT, {addr})))
            break;
        // The question may have run an event loop, so the network is looked up again before
        // anything is sent.
        if (!m_api.get_network(net))
            break;
        expect_result();
        // A ban is the same call as an eviction with the last argument true.
        net_evict_members(m_api, net, {peer_id}, cmd == ids::ID_NODE_BAN);
        break;
    default:
        return;
    }
    m_cfg.request_save();
}

void window_commands::request_command(uint32_t cmd, const bytes& net, uint32_t peer_id) {
    // The id may arrive with pending_bit set; the engine calls below need the plain peer id.
    peer_id &= ~pending_bit;
    if (!m_api.get_network(net))
        return;
    switch (cmd) {
    case ids::ID_APPROVE:
    case ids::ID_REJECT:
        expect_result();
        net_answer_requests(m_api, net, cmd == ids::ID_APPROVE ? request_approve : request_reject,
                            {peer_id});
        // The notice is dropped as soon as the answer is sent; a refusal by the server does not
        // bring it back.
        emit unnotify(5, 0);
        break;
    case ids::ID_REJECT_AND_BAN:
        // One wait covers both calls below, so on_result acts on a single answer for the pair.
        expect_result();
        net_answer_requests(m_api, net, request_reject, {peer_id});
        net_evict_members(m_api, net, {peer_id}, true);
        emit unnotify(5, 0);
        break;
    default:
        return;
    }
    m_cfg.request_save();
}

// Unread chat comes first and opens in any session state. Otherwise the double-click toggles the
// network, which is done only while the session is online.
void window_commands::network_default(const bytes& name) {
    const network* n = m_api.get_network(name);
    if (!n)
        return;
    if (m_model.network_attention(name))
        return network_command(ids::ID_CHAT_NET, name);
    // Going online or offline needs the server.
    if (state() != session_state::online)
        return;
    network_command(n->online ? ids::ID_OFFLINE : ids::ID_ONLINE, name);
}

// Gathers the engine's state, the unread mark and the user's settings for peer_double_click, which
// picks the command; 0 means do nothing. The choice then runs through peer_command, so it gets the
// same checks and the same save as a menu item.
void window_commands::peer_default(const bytes& net, uint32_t peer_id) {
    const peer* p = m_api.get_peer(peer_id);
    if (!p || !m_api.get_network(net))
        return;
    peer_menu_input in;
    in.state = p->state;
    in.caps = p->caps;
    in.engine_flags = m_api.get_flags();
    in.unread = m_model.peer_attention(peer_id);
    in.chat_open = chat_open(peer_id);
    in.dbl_click = m_ui.dbl_click;
    in.custom_command = !m_ui.custom_menu_command.empty();
    in.custom_item = !m_ui.custom_menu_item.empty();
    const uint32_t cmd = peer_double_click(in);
    if (cmd)
        peer_command(cmd, net, peer_id);
}

} // namespace tv
