// The model of the engine's networks and peers (see session_model.h).
#include "ui/session_model.h"

#include "engine/peer.h"
#include "foundation/config.h"
#include "foundation/clock.h"
#include "ui/tree_art.h"
#include "ui/ui_texts.h"

#include <QBrush>
#include <QFont>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

namespace tv {

namespace {

// Presents networks, their members and an optional presence line under a member as a Qt tree that
// mirrors a session_api. Engine events enter through the on_ handlers, which update the copies in
// m_peers and m_net_copies, change or mark rows where needed, and pass the event on to m_next.
// Marked networks wait in m_rebuild until the one-shot timer fires; rebuild_network then refreshes
// the copies and apply_branch edits the rows to match branch_rows. Views read the rows and copies
// through data(), not the engine's records. m_next is called without a null test, so it must be
// set before load() or the first event.
QString qs(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

// Puts a QTimer behind the one_shot interface. Each arm() replaces both the callback and the
// remaining time, so at most one firing is pending.
class qt_one_shot final : public one_shot {
public:
    qt_one_shot() { m_timer.setSingleShot(true); }
    void arm(int ms, std::function<void()> fire) override {
        // Without this, callbacks of earlier arms would stay connected and run again at the next
        // timeout.
        QObject::disconnect(&m_timer, nullptr, nullptr, nullptr);
        QObject::connect(&m_timer, &QTimer::timeout, std::move(fire));
        m_timer.start(ms);
    }

private:
    QTimer m_timer;
};

// Members first, then pending members, each by peer id.
uint64_t order_key(uint32_t data) {
    // Moves the pending mark up to bit 32: pending id 7 becomes 4294967296 + 7 = 4294967303, which
    // is above any 32-bit member id.
    return data & pending_bit ? (uint64_t(1) << 32) | (data & ~pending_bit) : uint64_t(data);
}

} // namespace

// One row: its kind, where it hangs, what it shows as text, and its rows below.
struct SessionModel::node {
    item_kind kind = item_kind::network;
    // Null for a network row, which m_networks owns; otherwise the node whose children hold this
    // one.
    node* parent = nullptr;
    uint32_t data = 0; // member: peer id; pending member: id | pending_bit
    bytes net;         // the network the row belongs to
    QString text;
    // Held by pointer so that a node keeps its address when siblings come and go. Model indexes
    // carry that address as their internal pointer.
    std::vector<std::unique_ptr<node>> children;
};

SessionModel::SessionModel(session_api& api, config_store& cfg, ui_settings& ui,
                           one_shot* rebuild_timer, QObject* parent)
    : QAbstractItemModel(parent), m_api(api), m_cfg(cfg), m_ui(ui) {
    // A timer passed in stays the caller's and has to live as long as networks can be marked.
    // Without one the model makes and owns its own.
    if (!rebuild_timer) {
        m_own_timer = std::make_unique<qt_one_shot>();
        rebuild_timer = m_own_timer.get();
    }
    m_rebuild_timer = rebuild_timer;
    // Has to run on the same clock as the traffic ticks, because member_data subtracts last_tick
    // from it.
    now_ms = [] { return clock_ms(); };
}

// Defined here because destroying the unique_ptrs needs the complete node type, which this file
// defines.
SessionModel::~SessionModel() = default;

// ---- rows -------------------------------------------------------------------------------------

SessionModel::node* SessionModel::node_of(const QModelIndex& i) const {
    return i.isValid() ? static_cast<node*>(i.internalPointer()) : nullptr;
}

// Finds the row by searching the sibling list, since a node does not store its position. Null
// gives the invalid index, which is Qt's root, so parent() of a network row comes out right.
QModelIndex SessionModel::index_of(const node* n) const {
    if (!n)
        return {};
    const auto& list = n->parent ? n->parent->children : m_networks;
    for (size_t r = 0; r < list.size(); ++r)
        if (list[r].get() == n)
            return createIndex(int(r), 0, const_cast<node*>(n));
    return {};
}

QModelIndex SessionModel::index(int row, int column, const QModelIndex& parent) const {
    // Only column 0 has rows, and only column 0 has children.
    if (column != 0 || row < 0 || (parent.isValid() && parent.column() != 0))
        return {};
    const node* p = node_of(parent);
    const auto& list = p ? p->children : m_networks;
    if (size_t(row) >= list.size())
        return {};
    return createIndex(row, 0, list[size_t(row)].get());
}

QModelIndex SessionModel::parent(const QModelIndex& child) const {
    const node* n = node_of(child);
    return n ? index_of(n->parent) : QModelIndex();
}

int SessionModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0)
        return 0;
    const node* p = node_of(parent);
    return int(p ? p->children.size() : m_networks.size());
}

int SessionModel::columnCount(const QModelIndex&) const { return 1; }

QModelIndex SessionModel::network_index(const bytes& name) const {
    for (size_t r = 0; r < m_networks.size(); ++r)
        if (m_networks[r]->net == name)
            return createIndex(int(r), 0, m_networks[r].get());
    return {};
}

// A peer has one row in each network that lists it as a member, so there can be several. Pending
// rows are left out by their kind.
QModelIndexList SessionModel::peer_indexes(uint32_t peer_id) const {
    QModelIndexList out;
    for (const auto& net : m_networks)
        for (size_t r = 0; r < net->children.size(); ++r)
            if (net->children[r]->kind == item_kind::member && net->children[r]->data == peer_id)
                out.push_back(createIndex(int(r), 0, net->children[r].get()));
    return out;
}

const peer_copy* SessionModel::find_peer(uint32_t peer_id) const {
    auto it = m_peers.find(peer_id);
    return it == m_peers.end() ? nullptr : &it->second;
}

const network* SessionModel::find_network(const bytes& name) const {
    auto it = m_net_copies.find(name);
    return it == m_net_copies.end() ? nullptr : &it->second;
}

// An invalid index yields item_kind(0), so check the index first where that matters.
item_kind SessionModel::kind_of(const QModelIndex& i) {
    return item_kind(i.data(KindRole).toInt());
}

uint32_t SessionModel::peer_id_of(const QModelIndex& i) { return i.data(PeerIdRole).toUInt(); }

// The name travels as raw bytes, not as a QString, so a name that is not valid UTF-8 still matches
// its network.
bytes SessionModel::network_of(const QModelIndex& i) {
    return i.data(NetworkNameRole).toByteArray().toStdString();
}

// ---- what a row shows -------------------------------------------------------------------------

QVariant SessionModel::data(const QModelIndex& index, int role) const {
    const node* n = node_of(index);
    if (!n)
        return {};
    // Roles answered the same way for all kinds come first; those that depend on a row's look go
    // on to the switch by kind.
    switch (role) {
    case Qt::DisplayRole:
        return n->text;
    case KindRole:
        return int(n->kind);
    case PeerIdRole:
        // The pending bit is stripped, so callers get a plain peer id for both kinds. Network and
        // presence rows answer 0.
        return n->kind == item_kind::member || n->kind == item_kind::pending
                   ? n->data & ~pending_bit
                   : 0u;
    case NetworkNameRole:
        return QByteArray::fromStdString(n->net);
    case PeerStateRole: {
        const peer_copy* p = n->kind == item_kind::member ? find_peer(n->data) : nullptr;
        return p ? p->state : 0u;
    }
    case AttentionRole:
        if (n->kind == item_kind::network)
            return network_attention(n->net);
        return n->kind == item_kind::member && peer_attention(n->data);
    default:
        break;
    }
    switch (n->kind) {
    case item_kind::network:
        return network_data(*n, role);
    case item_kind::presence:
        if (role == Qt::ForegroundRole)
            return QBrush(colour_for({item_kind::presence}));
        return {};
    case item_kind::pending: {
        if (role == Qt::DecorationRole) {
            icon_input in;
            in.kind = item_kind::pending;
            in.counter = m_counter;
            return tree_icon(icon_for(in));
        }
        if (role == Qt::ForegroundRole)
            return QBrush(colour_for({item_kind::pending}));
        if (role == Qt::ToolTipRole) {
            // The label is one word to the tip's line breaking: a line breaks beside it, never
            // inside it.
            QString label = peer_label(m_cfg, n->data & ~pending_bit, {});
            label.replace(QLatin1Char(' '), QChar(0x00A0));
            // Conversion to HTML escapes special characters, so a label containing "<" is shown as
            // written and not read as markup.
            return Qt::convertFromPlainText(insert_args(ui_text(txt::inf_pending), {label}),
                                            Qt::WhiteSpaceNormal);
        }
        return {};
    }
    case item_kind::member:
        return member_data(*n, role);
    }
    return {};
}

QVariant SessionModel::network_data(const node& n, int role) const {
    const network* rec = find_network(n.net);
    // Answered before the check for a copy, so the name is bold even when no copy exists.
    if (role == Qt::FontRole) {
        QFont f;
        f.setBold(true);
        return f;
    }
    if (!rec)
        return {};
    if (role == Qt::DecorationRole) {
        icon_input in;
        in.kind = item_kind::network;
        in.attention = network_attention(n.net);
        in.counter = m_counter;
        in.perm = rec->perm;
        in.online = rec->online;
        in.own = rec->owner == m_cfg.identity;
        return tree_icon(icon_for(in));
    }
    if (role == Qt::ForegroundRole)
        return QBrush(colour_for({item_kind::network, rec->online != 0}));
    if (role == Qt::ToolTipRole)
        return Qt::convertFromPlainText(network_tip(*rec, m_cfg.identity, m_cfg.net_capacity),
                                        Qt::WhiteSpaceNormal);
    return {};
}

// A member can be listed before its peer record is known. The row then still gets an icon and a
// colour, with has_peer false, but no tip.
QVariant SessionModel::member_data(const node& n, int role) const {
    const peer_copy* p = find_peer(n.data);
    if (role == Qt::DecorationRole) {
        icon_input in;
        in.kind = item_kind::member;
        in.counter = m_counter;
        in.has_peer = p != nullptr;
        if (p) {
            in.attention = peer_attention(p->id);
            in.blocked = p->blocked;
            in.state = p->state;
            in.flags = p->negotiated;
            if (p->have_traffic) {
                const uint64_t now = now_ms();
                // With now 5000 and last_tick 4200 the age is 800. A tick ahead of now gives 0,
                // where the unsigned subtraction would wrap to a huge age.
                in.traffic_age_ms = now > p->last_tick ? now - p->last_tick : 0;
            } else {
                // No counters count as the greatest possible age.
                in.traffic_age_ms = ~uint64_t(0);
            }
        }
        return tree_icon(icon_for(in));
    }
    if (role == Qt::ForegroundRole) {
        const network* rec = find_network(n.net);
        colour_input c;
        c.kind = item_kind::member;
        c.has_peer = p != nullptr;
        c.state = p ? p->state : 0;
        c.zombi = p && p->zombi;
        c.in_online_set = rec && rec->is_online_member(n.data);
        return QBrush(colour_for(c));
    }
    if (role == Qt::ToolTipRole && p)
        return Qt::convertFromPlainText(peer_tip(*p, n.text), Qt::WhiteSpaceNormal);
    return {};
}

// Ignores an invalid index, so callers can pass a lookup result without testing it.
void SessionModel::repaint(const QModelIndex& i) {
    if (i.isValid())
        emit dataChanged(i, i);
}

// ---- copies -----------------------------------------------------------------------------------

void SessionModel::read_traffic(peer_copy& c) {
    traffic_block tx, rx;
    // On failure the counters below keep their earlier values, so have_traffic has to be checked
    // before using them.
    c.have_traffic = m_api.get_peer_traffic(c.id, tx, rx, 0);
    if (!c.have_traffic)
        return;
    c.tx_packets = tx.packets;
    c.tx_bytes = tx.payload_bytes;
    c.rx_packets = rx.packets;
    c.rx_bytes = rx.payload_bytes;
    // The later of the two directions counts as the last activity.
    c.last_tick = std::max(tx.last_tick, rx.last_tick);
}

// The assignment replaces the whole copy, traffic fields included, so the traffic must be read
// after it.
void SessionModel::update_peer(const peer& p) {
    peer_copy& c = m_peers[p.id] = copy_of(p);
    read_traffic(c);
    for (const QModelIndex& i : peer_indexes(p.id))
        repaint(i);
}

// Updates the copy without repainting; an unknown peer is ignored.
void SessionModel::refresh_traffic(uint32_t peer_id) {
    auto it = m_peers.find(peer_id);
    if (it != m_peers.end())
        read_traffic(it->second);
}

// Goes through the same handler as a live event, so each network is announced to m_next as well. A
// name without a record is skipped.
void SessionModel::load() {
    std::set<bytes> names;
    m_api.list_networks(names);
    for (const bytes& name : names)
        if (network* n = m_api.get_network(name))
            on_network_added(n);
}

// Everything goes between begin and end of the reset, since views may not use old indexes across
// it. A timer already armed still fires; it then finds no names and just emits rows_rebuilt.
void SessionModel::clear() {
    beginResetModel();
    m_networks.clear();
    m_net_copies.clear();
    m_peers.clear();
    m_rebuild.clear();
    m_peer_attention.clear();
    m_net_attention.clear();
    endResetModel();
}

// The set absorbs repeated marks. With the model's own timer each mark also restarts the delay, so
// a burst of events ends in one rebuild.
void SessionModel::mark_network(const bytes& name) {
    m_rebuild.insert(name);
    m_rebuild_timer->arm(rebuild_delay_ms, [this] { rebuild_marked(); });
}

void SessionModel::rebuild_marked() {
    std::set<bytes> names;
    // Swapped out first, so a network marked during the loop lands in the emptied set for the next
    // firing and does not disturb the iteration.
    names.swap(m_rebuild);
    for (const bytes& name : names)
        rebuild_network(name);
    emit rows_rebuilt();
}

void SessionModel::rebuild_network(const bytes& name) {
    network* n = m_api.get_network(name);
    const QModelIndex ni = network_index(name);
    // The network may have gone between the mark and the timer, or have no row.
    if (!n || !ni.isValid())
        return;
    // The copies are refreshed before the rows change, because views may call data() as soon as a
    // row signal arrives.
    m_net_copies.insert_or_assign(name, *n);
    // Members whose record changed without an event of their own (a new login) get a fresh copy.
    for (uint32_t id : n->members) {
        if (const peer* p = m_api.get_peer(id)) {
            peer_copy& c = m_peers[id] = copy_of(*p);
            read_traffic(c);
        }
    }
    node& net = *node_of(ni);
    apply_branch(net, branch_rows(*n, m_api, m_cfg, m_ui));
    repaint(ni);
    // Repaints the member rows even when no label changed, because their icons, colours and tips
    // come from the copies just replaced. The test avoids a range over an empty branch.
    if (!net.children.empty())
        emit dataChanged(index(0, 0, ni), index(int(net.children.size()) - 1, 0, ni));
    emit network_changed(QByteArray::fromStdString(name));
}

// Merges the wanted rows into the existing ones, which keeps selection and expansion for rows that
// stay. Both lists must be in rising order_key order. With children 3, 5, 9 and rows 3, 7, row 3
// stays, 5 is removed, 7 goes in before 9, and 9 is removed at the end.
void SessionModel::apply_branch(node& net, const std::vector<branch_row>& rows) {
    const QModelIndex ni = index_of(&net);
    auto& kids = net.children;
    auto remove_at = [&](const QModelIndex& parent, std::vector<std::unique_ptr<node>>& list,
                         int r) {
        // Qt requires the announcement before the list changes and the end call after it.
        beginRemoveRows(parent, r, r);
        list.erase(list.begin() + r);
        endRemoveRows();
    };
    int ci = 0;
    for (const branch_row& row : rows) {
        const uint64_t key = order_key(row.data);
        // Both lists rise, so a child with a smaller key cannot match a later row either.
        while (size_t(ci) < kids.size() && order_key(kids[size_t(ci)]->data) < key)
            remove_at(ni, kids, ci);
        node* item;
        if (size_t(ci) < kids.size() && order_key(kids[size_t(ci)]->data) == key) {
            item = kids[size_t(ci)].get();
            if (item->text != row.label) {
                item->text = row.label;
                repaint(index(ci, 0, ni));
            }
        } else {
            auto fresh = std::make_unique<node>();
            fresh->kind = row.data & pending_bit ? item_kind::pending : item_kind::member;
            fresh->parent = &net;
            fresh->data = row.data;
            fresh->net = net.net;
            fresh->text = row.label;
            // Taken before the move below empties fresh; the node itself stays where it is.
            item = fresh.get();
            beginInsertRows(ni, ci, ci);
            kids.insert(kids.begin() + ci, std::move(fresh));
            endInsertRows();
        }
        // Made after any insertion, so that it refers to this row and can serve as parent for the
        // presence line.
        const QModelIndex ii = index(ci, 0, ni);
        ++ci;
        // Keeps a presence line as it is; a row just inserted stays without one.
        if (row.presence == branch_row::leave)
            continue;
        if (row.presence == branch_row::no_line) {
            // A member has at most one child, its presence line, so row 0 is the one to remove.
            if (!item->children.empty())
                remove_at(ii, item->children, 0);
        } else if (!item->children.empty()) {
            node& line = *item->children[0];
            if (line.text != row.presence_text) {
                line.text = row.presence_text;
                repaint(index(0, 0, ii));
            }
        } else {
            auto line = std::make_unique<node>();
            line->kind = item_kind::presence;
            line->parent = item;
            line->net = net.net;
            line->text = row.presence_text;
            beginInsertRows(ii, 0, 0);
            item->children.push_back(std::move(line));
            endInsertRows();
        }
    }
    // What remains lies beyond the last wanted row. ci stays put while the list shrinks, and an
    // empty rows list clears the whole branch.
    while (size_t(ci) < kids.size())
        remove_at(ni, kids, ci);
}

// ---- attention and animation ------------------------------------------------------------------

void SessionModel::set_peer_attention(uint32_t peer_id, bool on) {
    if (on)
        m_peer_attention.insert(peer_id);
    else
        m_peer_attention.erase(peer_id);
    // The mark is kept by peer id, so it shows in every network where the peer is a member.
    for (const QModelIndex& i : peer_indexes(peer_id))
        repaint(i);
}

void SessionModel::set_network_attention(const bytes& name, bool on) {
    if (on)
        m_net_attention.insert(name);
    else
        m_net_attention.erase(name);
    repaint(network_index(name));
}

// Advances the counter that is passed to the icons. Traffic is read before the signals go out, so
// icons redrawn in response use fresh ages.
void SessionModel::tick() {
    ++m_counter;
    for (auto& [id, c] : m_peers)
        read_traffic(c);
    // Only rows whose icon may change are repainted.
    for (size_t r = 0; r < m_networks.size(); ++r) {
        const node& net = *m_networks[r];
        const QModelIndex ni = createIndex(int(r), 0, m_networks[r].get());
        if (network_attention(net.net))
            emit dataChanged(ni, ni, {Qt::DecorationRole});
        for (size_t k = 0; k < net.children.size(); ++k) {
            const node& row = *net.children[k];
            bool animated = row.kind == item_kind::pending;
            if (row.kind == item_kind::member) {
                const peer_copy* p = find_peer(row.data);
                // Pending rows are repainted at each tick, members only from ps_reachable upwards
                // except ps_refused, or while they want attention.
                animated = p && ((p->state >= ps_reachable && p->state != ps_refused) ||
                                 peer_attention(p->id));
            }
            if (animated) {
                const QModelIndex i = index(int(k), 0, ni);
                // Naming the one role tells views that text and colour have not changed.
                emit dataChanged(i, i, {Qt::DecorationRole});
            }
        }
    }
}

// ---- engine events ----------------------------------------------------------------------------

void SessionModel::on_state_changed() { m_next->on_state_changed(); }

void SessionModel::on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) {
    m_next->on_session_error(kind, code, retryable);
}

// The answer belongs to the next receiver and is returned unchanged.
bool SessionModel::on_tap_timeout() { return m_next->on_tap_timeout(); }

// The copy is updated before the event is passed on, so a receiver that asks the model finds the
// new state. No network is marked here.
void SessionModel::on_peer_added(peer* p) {
    if (p) {
        update_peer(*p);
        emit peer_changed(p->id);
    }
    m_next->on_peer_added(p);
}

// A null peer stands for all of them. That loop assigns to keys already in m_peers, and the signal
// then carries id 0.
void SessionModel::on_peer_changed(peer* p) {
    if (p) {
        update_peer(*p);
        // The peer's label can appear in each of its networks, so each one needs a rebuild.
        for (const bytes& name : p->networks)
            mark_network(name);
        emit peer_changed(p->id);
    } else {
        // The per-peer settings of every peer changed: labels and blocked flags everywhere.
        for (auto& [id, c] : m_peers)
            if (const peer* rec = m_api.get_peer(id))
                update_peer(*rec);
        std::set<bytes> names;
        m_api.list_networks(names);
        for (const bytes& name : names)
            mark_network(name);
        emit peer_changed(0);
    }
    m_next->on_peer_changed(p);
}

void SessionModel::on_peer_removed(peer* p) {
    if (p) {
        // Erased before the repaint, so rows still listing this peer are drawn as members without
        // a record. The rows themselves stay until their network is rebuilt.
        m_peers.erase(p->id);
        m_peer_attention.erase(p->id);
        for (const QModelIndex& i : peer_indexes(p->id))
            repaint(i);
        emit peer_removed(p->id);
    }
    m_next->on_peer_removed(p);
}

void SessionModel::on_network_added(network* n) {
    if (n) {
        m_net_copies.insert_or_assign(n->name, *n);
        // A repeated add refreshes the copy without making a second row. New networks go at the
        // end, in order of arrival.
        if (!network_index(n->name).isValid()) {
            auto row = std::make_unique<node>();
            row->kind = item_kind::network;
            row->net = n->name;
            row->text = qs(n->name);
            const int at = int(m_networks.size());
            beginInsertRows({}, at, at);
            m_networks.push_back(std::move(row));
            endInsertRows();
        }
        // Rebuilt at once, not marked, so the members are there before m_next hears of the
        // network.
        rebuild_network(n->name);
    }
    m_next->on_network_added(n);
}

void SessionModel::on_network_changed(network* n) {
    if (n) {
        m_net_copies.insert_or_assign(n->name, *n);
        // The network's own row is repainted now from the new copy; its members wait for the
        // timer.
        repaint(network_index(n->name));
        mark_network(n->name);
        emit network_changed(QByteArray::fromStdString(n->name));
    }
    m_next->on_network_changed(n);
}

// Drops the row first, then the copy, the attention mark and any waiting rebuild. Peer copies
// stay, as a peer may belong to other networks; on_peer_removed drops those. n must remain
// readable until m_next has returned.
void SessionModel::on_network_removed(network* n) {
    if (n) {
        const QModelIndex ni = network_index(n->name);
        if (ni.isValid()) {
            beginRemoveRows({}, ni.row(), ni.row());
            m_networks.erase(m_networks.begin() + ni.row());
            endRemoveRows();
        }
        m_net_copies.erase(n->name);
        m_net_attention.erase(n->name);
        m_rebuild.erase(n->name);
        emit network_removed(QByteArray::fromStdString(n->name));
    }
    m_next->on_network_removed(n);
}

void SessionModel::on_member_unknown(network* n, uint32_t peer_id) {
    m_next->on_member_unknown(n, peer_id);
}

void SessionModel::on_server_message(const sys_message& m) { m_next->on_server_message(m); }

// The reader is passed on untouched, so the next receiver starts at the position where it arrived.
void SessionModel::on_message(peer* p, msg_reader& payload, uint32_t age) {
    m_next->on_message(p, payload, age);
}

void SessionModel::on_peer_payload(peer* p, msg_reader& payload, uint32_t way) {
    m_next->on_peer_payload(p, payload, way);
}

uint32_t SessionModel::on_close_gui() { return m_next->on_close_gui(); }

} // namespace tv
