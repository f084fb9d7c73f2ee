// What the buttons, the menus, a double-click and the tray do to the engine: one object that the
// main window, its button menus, the tree's context menus and the tray share. It holds no view; it
// asks through the window's prompter and tells the views what changed through its signals.
#pragma once

#include "engine/session_api.h"
#include "engine/session_state.h"
#include "foundation/bytes.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tv {

class config_store;
class ui_settings;
class window_prompter;
class SessionModel;

class window_commands final : public QObject, public result_cb {
    Q_OBJECT
public:
    // Everything must outlive the commands.
    window_commands(session_api& api, config_store& cfg, ui_settings& ui, window_prompter& prompter,
                    SessionModel& model, QObject* parent = nullptr);
    ~window_commands() override;

    // Power: online (enrolling first when there is no identity yet) or offline (asking first
    // while a ghost tunnel works and the session is not logged in).
    void power();
    // A presence command (available, busy, away, custom); false for any other command.
    bool set_presence(uint32_t cmd);
    // Auto-away with the time since the last input; true when the status changed.
    bool check_auto_away(uint64_t idle_ms);
    // The computer is about to sleep: a session on its way or online goes offline and comes back
    // 60 to 119 s later, keeping the user's auto-login choice.
    void suspend();
    // F5 on a member: restarts its tunnel when the setting allows it and the peer is reachable.
    void reset_tunnel(uint32_t peer_id);

    // The tree's commands (command ids of the context menus), carried out at once. A network
    // or peer that is gone does nothing. Every one ends with a configuration save.
    void network_command(uint32_t cmd, const bytes& network);
    void peer_command(uint32_t cmd, const bytes& network, uint32_t peer_id);
    void request_command(uint32_t cmd, const bytes& network, uint32_t peer_id);
    // A double-click: a network goes online or offline (or opens its unread chat); a member runs
    // the configured action.
    void network_default(const bytes& network);
    void peer_default(const bytes& network, uint32_t peer_id);

    // Starts an outside program from an argument vector (no shell); replaceable by tests.
    std::function<bool(const QStringList& argv)> start_program;
    // Opens a URL of a scheme this program formats itself (the file-share browser).
    std::function<bool(const QString& url)> open_url;
    // Puts a text on the clipboard.
    std::function<void(const QString& text)> copy_text;

    // Whether a peer chat window is open (the chat hub answers; none by default).
    std::function<bool(uint32_t peer_id)> chat_open;

    // result_cb: the server's answer to a network command.
    void on_result(uint8_t code) override;

signals:
    // The session or the presence changed: the window redraws its status and buttons.
    void status_changed();
    // Open or raise a chat window.
    void peer_chat_requested(uint32_t peer_id);
    void network_chat_requested(const QString& network);
    // Dialogs that live elsewhere; the menus grey their items while nothing is connected.
    void network_details_requested(const QString& network);
    void network_password_requested(const QString& network);
    // Notices to drop from the notification queue: by kind and sub-kind (sub -1: all of the kind),
    // or by kind and payload.
    void unnotify(int kind, int sub);
    void unnotify_payload(int kind, const QString& payload);
    // A member's label type changed (the Quick Guide counts it as a step).
    void guide_step_reached(uint32_t step);

private:
    session_state state() const { return session_state(m_api.state); }
    // The server's answer to the command that was sent last goes to on_result.
    void expect_result();
    void set_label_type(uint32_t peer_id, uint8_t type, const bytes* text);

    session_api& m_api;
    config_store& m_cfg;
    ui_settings& m_ui;
    window_prompter& m_prompter;
    SessionModel& m_model;
    bool m_waiting = false;
};

} // namespace tv
