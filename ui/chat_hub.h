// The chat windows of the main window: one per peer and one per network, made on first use and
// kept (hidden when closed) until the main window goes. It turns the main window's chat events into
// lines, sends the user's lines and typing notices through the engine on the path the peer takes,
// marks unseen lines in the tree (or pops the window up), and announces membership changes in the
// open windows. Owned by the main window; user-interface thread.
#pragma once

#include "foundation/bytes.h"
#include "ui/chat_text.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tv {

class network;
class ChatWindow;
class main_window;

class chat_hub final : public QObject {
    Q_OBJECT
public:
    explicit chat_hub(main_window& w);
    ~chat_hub() override;

    // The window of a peer or a network, made when missing; show brings it forward.
    ChatWindow* open_peer_chat(uint32_t peer_id, bool show);
    ChatWindow* open_network_chat(const bytes& name, bool show);
    // The window when one is open, else null.
    ChatWindow* peer_window(uint32_t peer_id) const;
    ChatWindow* network_window(const bytes& name) const;

    // Online, offline, joined and left lines in every open window.
    void announce();
    // ImEnable for every window: a taskbar button of its own or none.
    void set_taskbar_buttons(bool on);

    // The "Chat Logs" folder: under the configuration folder of this process's user (the
    // service's folder in service mode belongs to the service, not to the person chatting).
    std::string log_folder;
    // Opens links (the desktop's opener unless set) and plays the notification sound.
    std::function<bool(const QUrl&)> open_url;
    std::function<void()> play_sound;

private:
    enum class peer_seen { online, offline, gone };
    // seen: the engine listed the peer or network since the session last logged in. Until then
    // its absence is the list not being complete yet, not a change.
    struct peer_entry {
        QPointer<ChatWindow> w;
        peer_seen kept = peer_seen::offline;
        bool seen = false;
    };
    struct network_entry {
        QPointer<ChatWindow> w;
        member_sets sets;
        bool filled = false; // sets hold the members as the window first saw them
        bool seen = false;
    };
    // Takes the network's members as they stand, without a note: the window opened, or first
    // saw the network, after they joined.
    static void take_members(network_entry& e, const network& n, uint32_t own_id);

    void peer_line(uint32_t peer_id, const QString& text, qint64 time);
    void peer_typing(uint32_t peer_id, bool on);
    void network_line(const bytes& name, uint32_t sender, const QString& text, qint64 time);
    void network_message(const bytes& name, const QString& text);
    uint32_t send_to_peer(uint32_t peer_id, const QString& text);
    uint32_t send_to_network(const bytes& name, const QString& text);
    bool typing_notice(uint32_t peer_id);
    void place(uint32_t peer_id, const QRect& r);
    // A line the user has not seen: the tree's mark and a notice, or the window pops up.
    void unseen(ChatWindow* w, bool has_item, const std::function<void()>& mark);
    QString label(uint32_t peer_id) const;
    bool peer_has_item(uint32_t peer_id) const;

    main_window& m_w;
    std::map<uint32_t, peer_entry> m_peers;
    std::map<bytes, network_entry> m_networks;
};

} // namespace tv
