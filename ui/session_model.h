// What the user interface shows of the engine's networks and peers: a Qt item model that the
// engine's events fill with copies, so that the tree, the tray, the chat windows and the dialogs
// read one model and never the engine's records.
#pragma once

#include "engine/network.h"
#include "engine/session_api.h"
#include "foundation/bytes.h"
#include "ui/main_rules.h"

#include <QAbstractItemModel>
#include <QByteArray>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tv {

class config_store;
class ui_settings;

// A one-shot timer the model arms for its batched rebuild; replaceable by tests.
class one_shot {
public:
    virtual ~one_shot() = default;
    // Arms (or re-arms) the timer; fire runs once when it runs out.
    virtual void arm(int ms, std::function<void()> fire) = 0;
};

// The rows, one column:
//   network (top level, in the order the engine reported them)
//     member (peer id; shown members by id) ... then pending member (id | pending_bit, by id)
//       presence line (a member's status text; at most one under a member)
// The model is the engine's listener (ses_cb): each event updates the copies and then goes on,
// unchanged, to the next listener (set_next: the main window, for what is not a row). A peer's
// own fields (state, flags, status ...) and a network's are copied at once and their rows
// repainted; which rows a network has (members shown, labels, presence lines) is rebuilt once per
// batch: events within rebuild_delay_ms rebuild each network they touch once.
// Owned by the main window; lives on the user-interface thread (loop 0), where every engine event
// arrives.
class SessionModel final : public QAbstractItemModel, public ses_cb {
    Q_OBJECT
public:
    // Data of every row, besides Qt's display, decoration (the tree's icon), foreground, font
    // (networks bold) and tooltip roles.
    enum Role {
        KindRole = Qt::UserRole + 1, // int(item_kind)
        PeerIdRole,                  // uint: a member's or pending member's peer id; 0 otherwise
        NetworkNameRole,             // QByteArray: the network the row belongs to
        PeerStateRole,               // uint: the member's peer state (ps_*); 0 without a record
        AttentionRole,               // bool: an unseen chat message marks the peer or the network
    };

    // api, cfg and ui must outlive the model; a null timer makes a Qt one.
    SessionModel(session_api& api, config_store& cfg, ui_settings& ui,
                 one_shot* rebuild_timer = nullptr, QObject* parent = nullptr);
    ~SessionModel() override;

    // Where events go after the model has taken its copies (null: nowhere).
    void set_next(ses_cb* next) { m_next = next ? next : &no_ses_cb(); }
    // Takes the networks (and their members) that the engine already has.
    void load();
    // Drops every row and copy (the session went offline).
    void clear();
    // Rebuilds the rows of every network marked since the last rebuild (the timer calls it).
    void rebuild_marked();

    // Finding rows. network_index is invalid for a network the model does not have.
    QModelIndex network_index(const bytes& name) const;
    // The member rows of a peer, one per network that lists it (pending rows not included).
    QModelIndexList peer_indexes(uint32_t peer_id) const;
    // The copies; null when the engine has not reported the peer or network (or removed it).
    const peer_copy* find_peer(uint32_t peer_id) const;
    const network* find_network(const bytes& name) const;
    // The row's kind, peer id and network name (as the roles give them).
    static item_kind kind_of(const QModelIndex& i);
    static uint32_t peer_id_of(const QModelIndex& i);
    static bytes network_of(const QModelIndex& i);

    // Unseen messages: the peer's member rows and the network's row blink.
    void set_peer_attention(uint32_t peer_id, bool on);
    void set_network_attention(const bytes& name, bool on);
    bool peer_attention(uint32_t peer_id) const { return m_peer_attention.count(peer_id) != 0; }
    bool network_attention(const bytes& name) const { return m_net_attention.count(name) != 0; }

    // One animation step (every 325 ms): the blink counter, fresh traffic counters, and a repaint
    // of the rows whose icon may change.
    void tick();
    uint32_t counter() const { return m_counter; }
    // Reads one peer's traffic counters again (before its tip is shown).
    void refresh_traffic(uint32_t peer_id);
    // The clock for the traffic age of icons (tests set it).
    std::function<uint64_t()> now_ms;

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // ses_cb: the row events update the copies; every event then goes to the next listener.
    void on_state_changed() override;
    void on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) override;
    bool on_tap_timeout() override;
    void on_peer_added(peer* p) override;
    void on_peer_changed(peer* p) override;
    void on_peer_removed(peer* p) override;
    void on_network_added(network* n) override;
    void on_network_changed(network* n) override;
    void on_network_removed(network* n) override;
    void on_member_unknown(network* n, uint32_t peer_id) override;
    void on_server_message(const sys_message& m) override;
    void on_message(peer* p, msg_reader& payload, uint32_t age) override;
    void on_peer_payload(peer* p, msg_reader& payload, uint32_t way) override;
    uint32_t on_close_gui() override;

signals:
    // A peer's copy changed (or every peer's, with peer_id 0: the per-peer settings changed).
    void peer_changed(uint32_t peer_id);
    void peer_removed(uint32_t peer_id);
    // A network's copy changed, its rows were rebuilt, or it went.
    void network_changed(const QByteArray& name);
    void network_removed(const QByteArray& name);
    // A batch of rebuilds is done: what the rows show may have changed anywhere.
    void rows_rebuilt();

private:
    struct node;
    node* node_of(const QModelIndex& i) const;
    QModelIndex index_of(const node* n) const;
    void mark_network(const bytes& name);
    void rebuild_network(const bytes& name);
    void apply_branch(node& net, const std::vector<branch_row>& rows);
    void update_peer(const peer& p);
    void repaint(const QModelIndex& i);
    void read_traffic(peer_copy& c);
    QVariant network_data(const node& n, int role) const;
    QVariant member_data(const node& n, int role) const;

    session_api& m_api;
    config_store& m_cfg;
    ui_settings& m_ui;
    std::unique_ptr<one_shot> m_own_timer;
    one_shot* m_rebuild_timer;
    ses_cb* m_next = &no_ses_cb();

    std::vector<std::unique_ptr<node>> m_networks; // the top-level rows
    std::map<bytes, network> m_net_copies;
    std::map<uint32_t, peer_copy> m_peers;
    std::set<bytes> m_rebuild;
    std::set<uint32_t> m_peer_attention;
    std::set<bytes> m_net_attention;
    uint32_t m_counter = 0;
};

} // namespace tv
