// The notification queue and the tray's rules (see notify_queue.h).
#include "ui/notify_queue.h"

#include "ui/main_rules.h"
#include "ui/ui_texts.h"

#include <QTextDocument>

#include <algorithm>

namespace tv {

namespace {

// Mixed numbers: the ids_ values are text ids, one of them also naming the presence submenu,
// presence_menu_key goes into the key of the presence entries, and logged_in is compared with
// tray_facts::state.
enum : uint32_t {
    ids_msg_from = 170,
    ids_msg_system = 171,
    ids_m_set_status = 212,
    ids_msg_network = 286,
    ids_msg_new_mem = 312,
    presence_menu_key = 32828,
    logged_in = 14,
};

QString qs(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

} // namespace

// Equality covers kind, sub and payload, so a second chat notice from sender 7 in the same network
// is dropped, while one from sender 7 in another network is queued.
bool notify_queue::post(const notice& n, bool sound_on) {
    if (std::find(m_items.begin(), m_items.end(), n) != m_items.end())
        return false;
    m_items.push_back(n);
    if (changed)
        changed();
    if (sound_on && m_sound)
        m_sound->play();
    return true;
}

// Compares sizes to learn whether anything matched, so changed runs once however many notices
// went, and not at all when none did. The rest keep their order.
bool notify_queue::erase_if(const std::function<bool(const notice&)>& match) {
    const auto before = m_items.size();
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(), match), m_items.end());
    if (m_items.size() == before)
        return false;
    if (changed)
        changed();
    return true;
}

bool notify_queue::remove(uint32_t kind, uint32_t sub) {
    return erase_if([&](const notice& n) { return n.kind == kind && n.sub == sub; });
}

bool notify_queue::remove_payload(uint32_t kind, const bytes& payload) {
    return erase_if([&](const notice& n) { return n.kind == kind && n.payload == payload; });
}

bool notify_queue::remove_kind(uint32_t kind) {
    return erase_if([&](const notice& n) { return n.kind == kind; });
}

std::optional<notice> notify_queue::take_front() {
    if (m_items.empty())
        return std::nullopt;
    // Moved to a local and popped before changed runs, so the callback sees the queue without this
    // notice and may itself post or remove.
    notice n = std::move(m_items.front());
    m_items.pop_front();
    if (changed)
        changed();
    return n;
}

// The limit counts UTF-16 units and excludes the dots, so a cut result can reach max + 2. With max
// 5, "abcde" stays whole and "abcdef" becomes "abcde..".
QString one_line(const QString& text, int max) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), max + 2));
    for (QChar c : text) {
        const auto cat = c.category();
        const bool control = cat == QChar::Other_Control || cat == QChar::Other_Format ||
                             cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
        out += control ? QChar(' ') : c;
        // One unit beyond max is enough to prove that a cut is needed, so the rest of a long text
        // isn't read.
        if (out.size() > max)
            break;
    }
    if (out.size() > max) {
        out.truncate(max);
        // Never leave half of a surrogate pair at the cut.
        if (!out.isEmpty() && out.back().isHighSurrogate())
            out.chop(1);
        out += "..";
    }
    return out;
}

QString plain_tooltip(const QString& text) {
    // Cutting comes before escaping; the other way round, the cut could split an entity such as
    // &lt; in two.
    const QString t = one_line(text);
    if (!Qt::mightBeRichText(t))
        return t;
    return "<p style='white-space:pre'>" + t.toHtmlEscaped() + "</p>";
}

QString notice_title(const notice& n, const std::function<QString(uint32_t)>& label) {
    switch (n.kind) {
    case notice_chat: {
        // A missing label function leaves the quotes empty instead of being called, which would
        // throw.
        QString t = n.sub ? ui_text(ids_msg_from) + " '" + (label ? label(n.sub) : QString()) + "'"
                          : ui_text(ids_msg_network);
        if (!n.payload.empty())
            t += " (" + qs(n.payload) + ")";
        return one_line(t);
    }
    case notice_member_request:
        return ui_text(ids_msg_new_mem);
    // Kinds without a case of their own, such as the master password reminder and hints, share the
    // system title.
    default:
        return ui_text(ids_msg_system);
    }
}

menu_model tray_menu(const tray_facts& f) {
    menu_model m;
    m.key = tray_menu_key;
    // Waiting notices win over visibility: queued gives 2 even with the window shown; otherwise 0
    // is for shown and 1 for hidden.
    m.items.push_back(menu_command(tray_cmd_unfold, f.queued ? 2 : f.window_visible ? 0 : 1));
    m.default_id = tray_cmd_unfold;
    m.items.push_back(menu_separator());
    m.items.push_back(menu_command(tray_cmd_power, f.state == 1 ? 0 : 1));
    if (f.presence) {
        menu_entry status = menu_submenu(ids_m_set_status, {});
        status.enabled = f.state == logged_in;
        // Relies on the presence commands being consecutive from cmd_avail to cmd_custom. A
        // presence_mark outside that range, like the default 0, leaves every entry unchecked.
        for (uint32_t cmd = cmd_avail; cmd <= cmd_custom; ++cmd) {
            menu_entry p = menu_command(cmd);
            p.key = presence_menu_key;
            p.checkable = p.radio = true;
            p.checked = cmd == f.presence_mark;
            status.items.push_back(p);
        }
        m.items.push_back(status);
        m.items.push_back(menu_separator());
    }
    if (f.service_mode) {
        // Here Exit is a choice: close this window only, or stop the service with it.
        menu_entry stop = menu_command(tray_cmd_stop_service);
        // Set before the next line, which copies stop into the submenu; a later change would not
        // reach the menu.
        stop.enabled = f.admin;
        menu_entry exit = menu_submenu(tray_cmd_exit, {menu_command(tray_cmd_hide_window), stop});
        exit.key = tray_menu_key;
        m.items.push_back(exit);
    } else {
        m.items.push_back(menu_command(tray_cmd_exit));
    }
    return m;
}

tray_act tray_action(tray_press press, bool status_notifier) {
    switch (press) {
    case tray_press::trigger:
        // With a status notifier the single activation must open, as no double click will follow.
        // Elsewhere the first click only raises, and opening is left to the double click.
        return status_notifier ? tray_act::open : tray_act::raise;
    case tray_press::double_click:
        return tray_act::open;
    default:
        return tray_act::none;
    }
}

} // namespace tv
