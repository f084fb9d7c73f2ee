// The chat windows of the main window (see chat_hub.h).
#include "ui/chat_hub.h"

#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/config.h"
#include "foundation/paths.h"
#include "ui/balloon_tip.h"
#include "ui/chat_log.h"
#include "ui/chat_window.h"
#include "ui/main_window.h"
#include "ui/pictures.h"
#include "ui/safe_url.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>

namespace tv {

namespace {

// Texts of the chat windows.
enum : uint32_t {
    // Some of these are results of the send methods, where 0 stands for success, so an id used
    // that way must not be 0.
    ids_im_peer_gone = 177,
    ids_nchat_e_not_a_member = 229,
    ids_nchat_e_offline = 230,
    ids_nchat_e_useless = 231,
    ids_nchat_p_joined = 287,
    ids_nchat_p_online = 288,
    ids_nchat_p_offline = 289,
    ids_nchat_p_left = 290,
    ids_pchat_p_online = 291,
    ids_pchat_p_offline = 292,
    ids_pchat_p_left = 293,
    ids_nchat_u_left = 300,
    ids_nchat_u_joined = 301,
};

// Compared for equality with the session's state; every other state counts as logged out here.
constexpr uint32_t logged_in = 14;

bytes to_bytes(const QString& s) {
    const QByteArray u = s.toUtf8();
    return bytes(u.constData(), size_t(u.size()));
}

QString qs(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

// Accepts null, so callers can pass a look-up's result directly. It relies on the order of the
// states: ps_direct and those after it count as active.
bool peer_active(const peer* p) { return p && p->state >= ps_direct; }

// The rectangle made to fit in work and moved into it, its size kept where it fits.
QRect clamp_into(QRect r, const QRect& work) {
    // The size is fitted first because the position's upper bounds depend on it: in a work area
    // from 0 to 1920, a rectangle 400 wide at 1800 moves to 1520.
    r.setWidth(std::clamp(r.width(), 1, std::max(1, work.width())));
    r.setHeight(std::clamp(r.height(), 1, std::max(1, work.height())));
    r.moveLeft(std::clamp(r.left(), work.left(), work.left() + work.width() - r.width()));
    r.moveTop(std::clamp(r.top(), work.top(), work.top() + work.height() - r.height()));
    return r;
}

} // namespace

// Wires the main window's signals to the hub. The hub is the context object of each connection, so
// they end with it. The signals carry network names as QString; they are turned back into bytes
// here because the windows are looked up by bytes.
chat_hub::chat_hub(main_window& w) : QObject(&w), m_w(w) {
    // The folder from the settings counts only when it is set and the window is not in remote
    // mode.
    const std::string folder =
        w.ui().remote_mode || w.ui().config_folder.empty() ? config_folder() : w.ui().config_folder;
    log_folder = folder + "/Chat Logs";
    play_sound = [] { QApplication::beep(); };
    connect(&w, &main_window::peer_chat, this,
            [this](uint32_t id, const QString& text, qint64 time) { peer_line(id, text, time); });
    connect(&w, &main_window::peer_typing, this,
            [this](uint32_t id, bool on) { peer_typing(id, on); });
    connect(&w, &main_window::network_chat, this,
            [this](const QString& net, uint32_t sender, const QString& text, qint64 time) {
                network_line(to_bytes(net), sender, text, time);
            });
    connect(&w, &main_window::network_message, this, [this](const QString& net, const QString& text) {
        network_message(to_bytes(net), text);
    });
    // The tree changed (a rebuild, a removal, a new state): announce what changed.
    connect(&w, &main_window::model_changed, this, [this] { announce(); });
}

chat_hub::~chat_hub() = default;

QString chat_hub::label(uint32_t peer_id) const {
    return QString::fromStdString(format_peer_label(m_w.cfg(), peer_id));
}

// Tells whether at least one of the peer's networks is in the tree; unseen() needs an item there
// to put a mark on.
bool chat_hub::peer_has_item(uint32_t peer_id) const {
    const peer* p = m_w.api().get_peer(peer_id);
    if (!p)
        return false;
    for (const bytes& name : p->networks)
        if (m_w.model().network_index(name).isValid())
            return true;
    return false;
}

// Looks up without creating. Null means that the peer has no entry or that its window is gone,
// since an entry outlives its window.
ChatWindow* chat_hub::peer_window(uint32_t peer_id) const {
    auto it = m_peers.find(peer_id);
    return it == m_peers.end() ? nullptr : it->second.w.data();
}

ChatWindow* chat_hub::network_window(const bytes& name) const {
    auto it = m_networks.find(name);
    return it == m_networks.end() ? nullptr : it->second.w.data();
}

// Returns the peer's window, building it on first use or after the old one was destroyed. With
// show false it is built but not shown, which lets incoming lines collect in it. The hooks capture
// the peer's id and not its pointer, so each call looks the peer up again and copes with one that
// has gone.
ChatWindow* chat_hub::open_peer_chat(uint32_t peer_id, bool show) {
    peer_entry& e = m_peers[peer_id];
    if (!e.w) {
        ChatWindow::hooks h;
        h.send = [this, peer_id](const QString& t) { return send_to_peer(peer_id, t); };
        h.typing = [this, peer_id] { return typing_notice(peer_id); };
        h.secured = [this, peer_id] {
            const peer* p = m_w.api().get_peer(peer_id);
            return p && (p->negotiated & 0x02);
        };
        // Takes back what peer_line() set for an unseen line: the mark in the tree and the
        // notification, matched by the same kind and peer id.
        h.activated = [this, peer_id] {
            m_w.set_peer_attention(peer_id, false);
            emit m_w.unnotify(1, int(peer_id));
        };
        h.log_chats = [this] { return m_w.ui().log_chats; };
        h.own_name = [this] { return qs(m_w.cfg().nickname); };
        h.placed = [this, peer_id](const QRect& r) { place(peer_id, r); };
        // The hub's own open_url, when set, takes the place of open_link().
        h.open_url = [this](const QUrl& u) { return open_url ? open_url(u) : open_link(u.toString()); };
        auto log = std::make_unique<chat_log>(log_folder, peer_log_name(peer_id));
        e.w = new ChatWindow(ChatWindow::mode::peer, label(peer_id), std::move(h), std::move(log),
                             &m_w);
        e.w->set_taskbar_button(m_w.ui().im_enable);
        auto it = m_w.cfg().peer_infos.find(peer_id);
        // values holds x, y, width and height as place() stored them; a width of 0 means that
        // there is no position to restore. The casts bring negative coordinates back: an x of
        // -1200 is stored as 4294966096.
        if (it != m_w.cfg().peer_infos.end() && it->second.values[2] != 0) {
            const uint32_t* v = it->second.values;
            QRect r{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
            // Where it was, but wholly on the screen it would open on (the screen may have
            // changed since, and the stored values come from a file).
            const QScreen* screen = QGuiApplication::screenAt(r.center());
            if (!screen)
                screen = QGuiApplication::primaryScreen();
            if (screen)
                r = clamp_into(r, screen->availableGeometry());
            e.w->move(r.topLeft());
            e.w->resize(r.size());
        }
        // The opening note and e.kept must say the same, because announce() compares with e.kept
        // and would otherwise repeat or miss a change.
        const peer* p = m_w.api().get_peer(peer_id);
        const bool on = peer_active(p);
        e.w->set_peer_active(on);
        e.kept = on ? peer_seen::online : peer_seen::offline;
        e.w->add_line(ui_format(on ? ids_pchat_p_online : ids_pchat_p_offline, {label(peer_id)}),
                      chat_kind::note, 0);
    }
    if (show)
        e.w->show_chat();
    return e.w;
}

// The network counterpart of open_peer_chat(). Besides the window it sets up the member sets that
// announce() later compares with the engine's.
ChatWindow* chat_hub::open_network_chat(const bytes& name, bool show) {
    network_entry& e = m_networks[name];
    if (!e.w) {
        ChatWindow::hooks h;
        h.send = [this, name](const QString& t) { return send_to_network(name, t); };
        h.activated = [this, name] {
            m_w.set_network_attention(name, false);
            emit m_w.unnotify_payload(1, qs(name));
        };
        h.log_chats = [this] { return m_w.ui().log_chats; };
        h.own_name = [this] { return qs(m_w.cfg().nickname); };
        h.open_url = [this](const QUrl& u) { return open_url ? open_url(u) : open_link(u.toString()); };
        auto log = std::make_unique<chat_log>(log_folder, network_log_name(name));
        e.w = new ChatWindow(ChatWindow::mode::network, qs(name), std::move(h), std::move(log), &m_w);
        e.w->set_taskbar_button(m_w.ui().im_enable);
        const network* n = m_w.api().get_network(name);
        e.w->set_peer_active(n && n->online);
        // The entry may be left from an earlier window, so its sets start afresh. If the network
        // is not listed, is being left or the session is not logged in, filled stays false and
        // announce() takes the members on a later pass.
        e.sets = member_sets{};
        e.filled = false;
        e.seen = false;
        if (n && !n->leaving && m_w.api().state == logged_in) {
            take_members(e, *n, m_w.cfg().identity);
            e.seen = true;
        }
    }
    if (show)
        e.w->show_chat();
    return e.w;
}

// Draws attention to a line in a window that is not visible. With im_blink on it only runs mark
// and leaves the window closed, without a sound; otherwise it opens the window and may play the
// sound. Without an item in the tree it does neither.
void chat_hub::unseen(ChatWindow* w, bool has_item, const std::function<void()>& mark) {
    if (w->isVisible() || !has_item)
        return;
    if (m_w.ui().im_blink) {
        mark();
        return;
    }
    w->showNormal();
    if (m_w.ui().im_sound && play_sound)
        play_sound();
}

// The line is added before unseen() runs, so a window opened there already shows it.
void chat_hub::peer_line(uint32_t peer_id, const QString& text, qint64 time) {
    ChatWindow* w = open_peer_chat(peer_id, false);
    w->add_line(text, chat_kind::peer, time);
    unseen(w, peer_has_item(peer_id), [this, peer_id] {
        m_w.set_peer_attention(peer_id, true);
        emit m_w.notify(1, int(peer_id), {});
    });
}

// A start of typing may build the hidden window; a stop only touches one that exists.
void chat_hub::peer_typing(uint32_t peer_id, bool on) {
    if (on)
        open_peer_chat(peer_id, false)->set_typing(true);
    else if (ChatWindow* w = peer_window(peer_id))
        w->set_typing(false);
}

// A sender the engine does not know gets no name in front of the line. The notification carries
// the network's name as its payload, and the window's activated hook withdraws it by that name.
void chat_hub::network_line(const bytes& name, uint32_t sender, const QString& text, qint64 time) {
    ChatWindow* w = open_network_chat(name, false);
    const QString head = m_w.api().get_peer(sender) ? "[" + label(sender) + "]" : QString();
    w->add_line(text, chat_kind::peer, time, head);
    unseen(w, m_w.model().network_index(name).isValid(), [this, name, sender] {
        m_w.set_network_attention(name, true);
        emit m_w.notify(1, int(sender), qs(name));
    });
}

// A message of the network itself has no sender, so the notification carries 0 in place of a peer
// id.
void chat_hub::network_message(const bytes& name, const QString& text) {
    ChatWindow* w = open_network_chat(name, false);
    w->add_line(text, chat_kind::network, 0);
    unseen(w, m_w.model().network_index(name).isValid(), [this, name] {
        m_w.set_network_attention(name, true);
        emit m_w.notify(1, 0, qs(name));
    });
}

// Picks the path by the peer's present state: through the server without an active tunnel, queued
// if the peer has cap_rdd, and through enqueue_rim otherwise. Returns 0 once the payloads are
// handed over, which does not mean that they arrived, or the id of the text that tells why not.
uint32_t chat_hub::send_to_peer(uint32_t peer_id, const QString& text) {
    session_api& api = m_w.api();
    const peer* p = api.get_peer(peer_id);
    if (!p)
        return ids_im_peer_gone;
    if (!peer_active(p)) {
        for (const bytes& m : peer_chat_payloads(chat_path::server, text))
            api.send_via_server(peer_id, m);
    } else if (p->caps & cap_rdd) {
        for (const bytes& m : peer_chat_payloads(chat_path::queued, text))
            api.queue_peer_message(peer_id, m);
    } else {
        for (const bytes& m : peer_chat_payloads(chat_path::reliable, text))
            api.enqueue_rim(peer_id, m);
    }
    return 0;
}

// Sends the same payloads to each member in turn, leaving out the user, peers without an active
// tunnel and those without cap_rdd. With the user, one active capable peer and one offline peer as
// members, reached ends at 1. A line that reached nobody still returns 0; the balloon reports that
// case.
uint32_t chat_hub::send_to_network(const bytes& name, const QString& text) {
    session_api& api = m_w.api();
    if (api.state != logged_in)
        return ids_nchat_e_offline;
    const network* n = api.get_network(name);
    if (!n)
        return ids_nchat_e_not_a_member;
    const std::vector<bytes> payloads = network_chat_payloads(name, text);
    int reached = 0;
    for (uint32_t id : n->members) {
        const peer* p = id == m_w.cfg().identity ? nullptr : api.get_peer(id);
        // Only a peer with a tunnel takes queued messages; the engine would drop the rest.
        if (!p || !(p->caps & cap_rdd) || !peer_active(p))
            continue;
        for (const bytes& m : payloads)
            api.queue_peer_message(id, m);
        ++reached;
    }
    if (reached == 0) {
        // The line is shown; the balloon says that nobody got it.
        QPointer<ChatWindow> w = network_window(name);
        // Put off until control is back in the event loop: a balloon hides when its control's text
        // changes, so one shown now would be lost if the caller changed the input after this
        // returns. The guarded pointer covers a window destroyed in the meantime.
        QTimer::singleShot(0, this, [w] {
            if (w)
                w->balloon()->show_text(w->input(), ids_nchat_e_useless);
        });
    }
    return 0;
}

// False tells the caller that no notice could go because the peer has no active tunnel; unlike
// chat lines, notices are not sent through the server.
bool chat_hub::typing_notice(uint32_t peer_id) {
    session_api& api = m_w.api();
    const peer* p = api.get_peer(peer_id);
    if (!peer_active(p))
        return false;
    if (m_w.ui().no_typing)
        return true; // nothing goes, but the throttle runs as if it had
    // The payload's flag must match the path it takes: true for the queue, false for enqueue_rim.
    const bool queued = p->caps & cap_rdd;
    if (queued)
        api.queue_peer_message(peer_id, typing_payload(true));
    else
        api.enqueue_rim(peer_id, typing_payload(false));
    return true;
}

// Remembers where a peer's window is, in the order in which open_peer_chat() reads it back.
void chat_hub::place(uint32_t peer_id, const QRect& r) {
    auto& infos = m_w.cfg().peer_infos;
    auto it = infos.find(peer_id);
    if (it == infos.end())
        it = infos.emplace(peer_id, peer_info{}).first;
    uint32_t* v = it->second.values;
    const uint32_t next[4] = {uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()),
                              uint32_t(r.height())};
    // An unchanged rectangle returns here, so that repeated reports do not each request a save.
    if (std::equal(next, next + 4, v))
        return;
    std::copy(next, next + 4, v);
    m_w.cfg().request_save();
    m_w.ui().request_save();
}

// Takes the current members as the starting point without announcing them. The user's own id is
// removed from both sets, so they hold other members only; setting filled makes later passes of
// announce() compare instead of taking them again.
void chat_hub::take_members(network_entry& e, const network& n, uint32_t own_id) {
    e.sets.members = n.members;
    e.sets.online = n.online_members;
    e.sets.members.erase(own_id);
    e.sets.online.erase(own_id);
    e.sets.member_mark = true;
    e.filled = true;
}

// Runs at each model change, so it must say nothing when nothing changed: it compares the engine's
// state with what each entry last recorded and adds a note for the difference. Entries without a
// window are skipped.
void chat_hub::announce() {
    session_api& api = m_w.api();
    const bool in = api.state == logged_in;
    // The notes tell what changed for a peer. The user's own session going out and coming back
    // (the engine forgets every peer and network, then lists them again, their tunnels rebuilt)
    // is no news of the peer: while out nothing is said, and after the login each is compared
    // with what the window last said once the engine lists it again.
    for (auto& [id, e] : m_peers) {
        if (!e.w)
            continue;
        const peer* p = api.get_peer(id);
        const bool on = peer_active(p);
        // Done before the login check, so the window follows the peer's state even while the
        // session is out.
        e.w->set_peer_active(on);
        if (!in) {
            e.seen = false;
            continue;
        }
        // After a login a peer missing from the engine may just not be listed yet. It counts as
        // gone only once it has been seen in this session.
        if (!p && !e.seen)
            continue;
        e.seen = e.seen || p;
        // Online in a network the user shares, its tunnel being built: as it was, unless that
        // was offline or gone.
        const bool building = p && p->state == ps_reachable && e.kept == peer_seen::online;
        // A peer last called online that comes back as ps_reachable stays online and gets no note.
        // One last called offline stays offline in that state and is announced when it reaches
        // ps_direct.
        const peer_seen now = !p                ? peer_seen::gone
                              : on || building ? peer_seen::online
                                               : peer_seen::offline;
        // A peer the engine no longer knows is announced as gone once, not at every pass.
        if (now == e.kept)
            continue;
        e.kept = now;
        const uint32_t text = now == peer_seen::gone     ? ids_pchat_p_left
                              : now == peer_seen::online ? ids_pchat_p_online
                                                         : ids_pchat_p_offline;
        e.w->add_line(ui_format(text, {label(id)}), chat_kind::note, 0);
    }
    for (auto& [name, e] : m_networks) {
        if (!e.w)
            continue;
        const network* n = api.get_network(name);
        e.w->set_peer_active(n && n->online);
        if (!in) {
            e.seen = false;
            continue;
        }
        // A network being left counts as closed although the engine still lists it.
        const bool open = n && !n->leaving;
        if (!open && !e.seen)
            continue;
        e.seen = true;
        // The first pass that finds the network open only takes its members; otherwise everyone
        // already there would be announced as a change. filled survives a logout, so the first
        // pass after the next login compares with the sets from before.
        if (open && !e.filled) {
            take_members(e, *n, m_w.cfg().identity);
            continue;
        }
        // Stands in for the member lists of a network that is no longer listed; being static, it
        // can be passed by reference like the real ones.
        static const std::set<uint32_t> none;
        const auto said =
            announce_members(e.sets, in, open, n ? n->members : none,
                             n ? n->online_members : none, m_w.cfg().identity);
        for (const announcement& a : said) {
            uint32_t text = 0;
            switch (a.kind) {
            case announcement::you_joined: text = ids_nchat_u_joined; break;
            case announcement::you_left: text = ids_nchat_u_left; break;
            case announcement::joined: text = ids_nchat_p_joined; break;
            case announcement::online: text = ids_nchat_p_online; break;
            case announcement::offline: text = ids_nchat_p_offline; break;
            case announcement::left: text = ids_nchat_p_left; break;
            }
            e.w->add_line(ui_format(text, {label(a.id)}), chat_kind::note, 0);
        }
    }
}

// Reaches only the windows that exist now. Those built later read im_enable themselves, so the
// setting must be changed as well.
void chat_hub::set_taskbar_buttons(bool on) {
    for (auto& [id, e] : m_peers)
        if (e.w)
            e.w->set_taskbar_button(on);
    for (auto& [name, e] : m_networks)
        if (e.w)
            e.w->set_taskbar_button(on);
}

} // namespace tv
