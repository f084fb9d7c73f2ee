// The scripted engine of the user interface's tests and pictures (see fake_engine.h).
#include "tests/ui/fake_engine.h"

#include <cstdio>

namespace tv {

// Networks and peers live in two owning maps, and the scenario steps edit these records and call
// the installed listener directly, on the caller's stack. A new or changed record is in place
// before its callback, so the listener can read it back; a removed one is announced first and
// erased afterwards, while its pointer is still good. The lookups hand out raw pointers that last
// until the entry is erased or replaced. The demo scene at the end is built from these same steps.
std::string fake_engine::hex(uint32_t v) {
    // Eight digits and the terminating zero. The padding gives ids a fixed width in the call log:
    // 0x0A000002 becomes "0a000002".
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

void fake_engine::go_offline() {
    log("go_offline");
    // As the session does: going offline by hand ends the automatic login.
    m_cfg.auto_login = false;
    // The callback needs the live record, so it runs before erase(), which then supplies the next
    // iterator.
    for (auto it = m_networks.begin(); it != m_networks.end();) {
        m_cb->on_network_removed(it->second.get());
        it = m_networks.erase(it);
    }
    // Peers go after the networks, so a listener told of a removed network can still look up its
    // members.
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        m_cb->on_peer_removed(it->second.get());
        it = m_peers.erase(it);
    }
    // Comes last, so the listener finds both maps empty when it hears of the new state.
    set_state(1);
}

// For an unknown id the output blocks are left as they were.
bool fake_engine::get_peer_traffic(uint32_t id, traffic_block& tx, traffic_block& rx, uint32_t) {
    peer* p = get_peer(id);
    if (!p)
        return false;
    tx = p->tx;
    rx = p->rx;
    return true;
}

bool fake_engine::any_peer_ghost() {
    for (auto& [id, p] : m_peers)
        if (p->state == ps_ghost)
            return true;
    return false;
}

// A network being left does not count, even with requests waiting.
bool fake_engine::any_network_marked() {
    for (const auto& [name, n] : m_networks)
        if (!n->leaving && !n->requests.empty())
            return true;
    return false;
}

bool fake_engine::any_peer_in_state_6() {
    for (auto& [id, p] : m_peers)
        if (p->state == ps_relay_slow)
            return true;
    return false;
}

bool fake_engine::any_peer_in_state_4() {
    for (auto& [id, p] : m_peers)
        if (p->state == ps_refused)
            return true;
    return false;
}

// Compares addresses without dereferencing n, so a pointer to a network already removed may be
// asked about.
bool fake_engine::is_network(const network* n) {
    for (auto& [name, rec] : m_networks)
        if (rec.get() == n)
            return true;
    return false;
}

// Adds to the set without clearing it first.
void fake_engine::list_peers(std::set<uint32_t>& out) {
    for (auto& [id, p] : m_peers)
        out.insert(id);
}

void fake_engine::list_networks(std::set<bytes>& out) {
    for (auto& [name, n] : m_networks)
        out.insert(name);
}

peer* fake_engine::get_peer(uint32_t id) {
    auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second.get();
}

network* fake_engine::get_network(const bytes& name) {
    auto it = m_networks.find(name);
    return it == m_networks.end() ? nullptr : it->second.get();
}

// The value is recorded even when the network is unknown, so a test can still read it from
// network_fields.
void fake_engine::set_network_field(const bytes& name, uint32_t v) {
    if (network* n = get_network(name))
        n->ui_word = v;
    network_fields[name] = v;
}

void fake_engine::set_peer_field(uint32_t id, uint32_t v) {
    if (peer* p = get_peer(id))
        p->ui_word = v;
    peer_fields[id] = v;
}

// Notifies even if the state is unchanged; prev_state then equals state.
void fake_engine::set_state(uint32_t s) {
    prev_state = state;
    state = s;
    m_cb->on_state_changed();
}

network& fake_engine::add_network(const bytes& name, uint32_t owner, bool online, uint32_t perm,
                                  uint32_t bits) {
    auto& slot = m_networks[name];
    // A known name gets a new record: the old one is destroyed without a removal callback, and
    // pointers to it go stale.
    slot = std::make_unique<network>(name);
    slot->owner = owner;
    slot->online = online ? 1 : 0;
    slot->perm = perm;
    slot->bits = bits;
    m_cb->on_network_added(slot.get());
    return *slot;
}

peer& fake_engine::add_member(const bytes& net, uint32_t id, uint32_t state_, bool online,
                              const bytes& nick, const bytes& status) {
    network* n = get_network(net);
    auto& slot = m_peers[id];
    // operator[] creates an empty slot for a new id, so a null pointer here means the peer was not
    // known.
    const bool fresh = !slot;
    if (fresh) {
        slot = std::make_unique<peer>();
        slot->id = id;
        slot->negotiated = 3;
    }
    // A known peer is overwritten, so leaving out the status clears it, while an empty nickname
    // below keeps the old one.
    slot->state = state_;
    slot->status = status;
    slot->networks.insert(net);
    if (!nick.empty())
        m_cfg.peer_infos[id].text = nick;
    if (n) {
        n->members.insert(id);
        // Passing false does not take a member out of the online set; set_peer_online does that.
        if (online)
            n->online_members.insert(id);
    }
    // The peer is announced before the network's change, so the listener knows the member when it
    // redraws the network.
    if (fresh)
        m_cb->on_peer_added(slot.get());
    if (n)
        m_cb->on_network_changed(n);
    m_cb->on_peer_changed(slot.get());
    return *slot;
}

network& fake_engine::list_network(const bytes& name, uint32_t owner,
                                   const std::vector<listed_member>& members) {
    // Built aside and stored after the loop, so during on_peer_added get_network() does not yet
    // return this record.
    auto n = std::make_unique<network>(name);
    n->owner = owner;
    n->online = 1;
    n->perm = 0x4;
    n->bits = netbit_encrypted;
    for (const listed_member& m : members) {
        auto& slot = m_peers[m.id];
        const bool fresh = !slot;
        if (fresh) {
            slot = std::make_unique<peer>();
            slot->id = m.id;
            slot->negotiated = 3;
        }
        slot->state = m.state;
        slot->networks.insert(name);
        n->members.insert(m.id);
        if (m.online)
            n->online_members.insert(m.id);
        if (fresh)
            m_cb->on_peer_added(slot.get());
    }
    // Moving the unique_ptr leaves the object where it is, so this reference stays good.
    network& ref = *n;
    m_networks[name] = std::move(n);
    m_cb->on_network_added(&ref);
    return ref;
}

void fake_engine::add_request(const bytes& net, uint32_t id, const bytes& nick) {
    network* n = get_network(net);
    if (!n)
        return;
    // Only the request is noted; no peer record is made, and get_peer() returns null for an id not
    // otherwise known.
    n->requests.insert(id);
    if (!nick.empty())
        m_cfg.peer_infos[id].text = nick;
    m_cb->on_member_unknown(n, id);
    m_cb->on_network_changed(n);
}

void fake_engine::set_peer_state(uint32_t id, uint32_t s) {
    if (peer* p = get_peer(id)) {
        p->state = s;
        m_cb->on_peer_changed(p);
    }
}

// Changes the online set alone; the peer's own state stays as it was.
void fake_engine::set_peer_online(const bytes& net, uint32_t id, bool online) {
    network* n = get_network(net);
    if (!n)
        return;
    if (online)
        n->online_members.insert(id);
    else
        n->online_members.erase(id);
    m_cb->on_network_changed(n);
}

void fake_engine::set_peer_status(uint32_t id, const bytes& status) {
    if (peer* p = get_peer(id)) {
        p->status = status;
        m_cb->on_peer_changed(p);
    }
}

void fake_engine::remove_network(const bytes& name) {
    auto it = m_networks.find(name);
    if (it == m_networks.end())
        return;
    // Set before the callback, so a listener that asks any_network_marked() no longer counts this
    // network.
    it->second->leaving = 1;
    m_cb->on_network_removed(it->second.get());
    m_networks.erase(it);
}

void fake_engine::session_error(uint32_t kind, uint32_t code, uint8_t retryable) {
    m_cb->on_session_error(kind, code, retryable);
}

// Sets totals instead of adding to them, and calls no listener: the numbers show up at the next
// query.
void fake_engine::count_traffic(uint32_t id, uint64_t txp, uint64_t txb, uint64_t rxp, uint64_t rxb,
                                uint64_t last_tick) {
    if (peer* p = get_peer(id)) {
        p->tx.packets = txp;
        p->tx.payload_bytes = txb;
        p->tx.last_tick = last_tick;
        p->rx.packets = rxp;
        p->rx.payload_bytes = rxb;
        p->rx.last_tick = last_tick;
        p->last_send = p->last_receive = last_tick;
    }
}

void play_demo_scenario(fake_engine& eng, fake_config& cfg) {
    // The configuration is filled before the first state change, since that already calls the
    // listener.
    cfg.identity = 0x0A4D0001; // 10.77.0.1
    cfg.nickname = "river";
    cfg.presence = true;
    cfg.status_peer = true;
    cfg.show_offlines = true;
    eng.set_state(3);
    eng.set_state(13);
    eng.set_state(14);

    eng.add_network("river-lan", cfg.identity, true);
    eng.add_member("river-lan", 0x0A4D0001, ps_direct, true, "river");
    peer& a = eng.add_member("river-lan", 0x0A4D0002, ps_direct, true, "alder");
    // add_member has already announced this peer, so these values are seen when the record is next
    // read.
    a.udp_addr = 0xC0A80A02;
    a.udp_port = 12975;
    a.negotiated = 7;
    eng.add_member("river-lan", 0x0A4D0003, ps_relay_fast, true, "birch", "%busy");
    eng.add_member("river-lan", 0x0A4D0004, ps_no_network, false, "cedar");
    eng.add_member("river-lan", 0x0A4D0007, ps_refused, true, "elm");
    eng.add_request("river-lan", 0x0A4D0005, "dogwood");

    eng.add_network("lab", 0x0A4D0020, true, 0x4, 0);
    // The second membership of a known peer: it raises no on_peer_added, only the change
    // callbacks.
    eng.add_member("lab", 0x0A4D0002, ps_direct, true, "alder");
    eng.add_member("lab", 0x0A4D0021, ps_relay_slow, true, "fir", "at the bench");
    eng.add_member("lab", 0x0A4D0022, ps_ghost, false, "gum");
    eng.add_member("lab", 0x0A4D0023, ps_reachable, true, "hazel");
}

} // namespace tv
