// The notification queue of the main window and the rules of the tray around it: what is waiting
// for the user (chat lines nobody has seen, messages of the server, reminders, members asking to
// join, connectivity hints), the tray's text for it, the tray menu as a model, and how a click on
// the tray icon is read. Plain data and functions, tested without a display.
#pragma once

#include "foundation/bytes.h"
#include "ui/menu_model.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace tv {

// Kinds of notices.
enum : uint32_t {
    notice_chat = 1,            // sub: the sender (0 for a network's message); payload: network
    notice_system = 2,          // sub: what the server said (below)
    notice_master_password = 4, // the account has no master password yet
    notice_member_request = 5,  // a member waits for approval
    notice_hint = 6,            // sub: 1 relayed members, 2 unreachable ones, 4 a request waits
};
// Subs of notice_system.
enum : uint32_t {
    system_new_version = 1,
    system_management = 2,
    system_denied = 4, // payload: the network's name
    system_restart = 5,
    system_updated = 0x80,
};

struct notice {
    uint32_t kind = 0;
    uint32_t sub = 0;
    bytes payload;
    bool operator==(const notice&) const = default;
};

// Plays the notification sound (a recording one in tests).
class sound_sink {
public:
    virtual ~sound_sink() = default;
    virtual void play() = 0;
};

// Oldest first; never two equal notices.
class notify_queue {
public:
    explicit notify_queue(sound_sink* sound = nullptr) : m_sound(sound) {}
    void set_sound(sound_sink* s) { m_sound = s; }

    // Appends the notice unless an equal one waits (then nothing happens at all, no sound
    // either); with sound_on the sound plays for a new one. True when it was added.
    bool post(const notice& n, bool sound_on);
    // Every notice of that kind and sub (any payload); of that kind and payload (any sub); of
    // that kind. True when any went.
    bool remove(uint32_t kind, uint32_t sub);
    bool remove_payload(uint32_t kind, const bytes& payload);
    bool remove_kind(uint32_t kind);
    // Takes the oldest out.
    std::optional<notice> take_front();

    bool empty() const { return m_items.empty(); }
    const std::deque<notice>& items() const { return m_items; }
    // Called after every change of what waits.
    std::function<void()> changed;

private:
    bool erase_if(const std::function<bool(const notice&)>& match);

    sound_sink* m_sound;
    std::deque<notice> m_items;
};

// The tray's text for a notice: "Message from 'label' (network)", the network message, the
// system message or the new member request. label gives a peer's label.
QString notice_title(const notice& n, const std::function<QString(uint32_t)>& label);

// A text from the server or a member made fit for a tray tip or a one-line title: control
// characters become spaces and a text longer than max characters is cut, ending in "..".
QString one_line(const QString& text, int max = 127);
// The same, for a tooltip that Qt would read as HTML when it looks like mark-up: then the text
// is turned into HTML that shows it as it stands.
QString plain_tooltip(const QString& text);

// Each tick of the tray's blink shows the news picture or the state's own, in turn.
class tray_blink {
public:
    // True: the news picture now.
    bool step() {
        const bool news = m_phase;
        m_phase = !m_phase;
        return news;
    }
    void reset() { m_phase = false; }

private:
    bool m_phase = false;
};

// Commands of the tray menu.
enum : uint32_t {
    tray_cmd_unfold = 32771,
    tray_cmd_power = 1010,
    tray_cmd_exit = 1014,
    tray_cmd_system_messages = 32812,
    tray_cmd_stop_service = 32854,
    tray_cmd_hide_window = 32855,
    tray_menu_key = 32823,
};

// What the tray menu depends on.
struct tray_facts {
    bool service_mode = false; // the engine runs in the service; Exit only ends this window
    bool admin = false;        // the user may stop the service
    bool presence = false;     // the presence setting is on
    uint32_t presence_mark = 0; // the presence command that is current
    uint32_t state = 1;
    bool window_visible = true;
    bool queued = false; // notices wait
};
// The tray menu (render_menu shows it).
menu_model tray_menu(const tray_facts& f);

// How the tray reports clicks. A StatusNotifierItem host sends one activation for a left click
// and knows no double click; an XEmbed tray sends both.
enum class tray_press { trigger, double_click, context, middle };
enum class tray_act { none, raise, open };
tray_act tray_action(tray_press press, bool status_notifier);

} // namespace tv
