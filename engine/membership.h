// The peer and network tables and the handlers of the server's membership and information messages.
#pragma once

#include "engine/network.h"
#include "engine/network_tlv.h"
#include "engine/peer.h"
#include "engine/session_api.h"
#include "foundation/bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>

namespace tv {

class session_settings;
class tap;
class tap_lock;

// What the tables need from their session: the server link, the listeners, the tap lock, the
// adapter and the own flags word. The session implements it; tests and fuzz targets use fakes.
class membership_host {
public:
    virtual ~membership_host() = default;
    virtual bool linked() = 0; // a server connection exists
    virtual uint32_t session_state() = 0;
    virtual void send_to_server(std::string_view message) = 0;
    virtual ses_cb& listener() = 0;
    virtual result_cb& results() = 0;
    virtual session_settings& settings() = 0;
    virtual tap_lock& table_lock() = 0;
    virtual tap* adapter() = 0; // null: no adapter
    virtual uint32_t own_flags() = 0;
    virtual void set_own_flags(uint32_t flags) = 0;
    virtual uint64_t now_ms() = 0;
    // The peer key exchange of a peer whose tunnel and capabilities allow it.
    virtual void start_key_exchange(peer& p) { (void)p; }
    // The datagram path's half of a deactivation (socket reference, index entry); tap lock held.
    virtual void release_tunnel(peer& p) { (void)p; }
};

// The session's peer map (id -> peer) and network map (name -> network), with the handlers that
// keep them. Owned by the session; loop 0 only. Every change of a peer's state and of the maps is
// made under the tap lock, and listener events are raised outside it.
class membership {
public:
    explicit membership(membership_host& h) : m_h(h) {}
    ~membership();
    membership(const membership&) = delete;
    membership& operator=(const membership&) = delete;

    // Server messages; each reader is positioned after the type byte. Malformed input throws
    // parser::err (the session turns it into its malformed-message error).
    void on_network(msg_reader& r);         // 16
    void on_leave(msg_reader& r);           // 18
    void on_system_message(msg_reader& r);  // 23
    void on_peer_info(msg_reader& r);       // 29
    void on_query_answer(msg_reader& r);    // 30
    void on_netop_answer(msg_reader& r);    // 10
    void on_status(msg_reader& r);          // 40
    void on_relayed_payload(msg_reader& r); // 43
    void on_peer_reset(msg_reader& r);      // 44
    // A payload from a peer (reliable channel: way 0; server relay: the way the relay reported).
    // Malformed payloads are logged and dropped here.
    void on_peer_data(peer& p, msg_reader& r, uint32_t way);

    // Member operations.
    void add_member(network& n, uint32_t id);
    void member_online(network& n, uint32_t id);
    void member_offline(network& n, uint32_t id);
    void remove_member(network& n, uint32_t id);
    void purge_network(const bytes& name);
    void deactivate_peer(peer& p);
    void make_ghost(peer& p);
    void resolve_ghost(uint32_t id);
    void refresh_peer(peer& p);
    void refresh_peers(const std::set<uint32_t>& ids);
    void refresh_all_peers();
    // A new login: the networks of the previous connection go (ghosts stay for their timeout).
    void purge_all_networks();
    // A new login that keeps working tunnels: every peer whose tunnel outlives the link (below)
    // becomes a ghost that keeps its tunnel, every ghost remembers its networks, then the
    // networks of the previous connection go. The server's new records decide what happens next:
    // a new peer record (message 28) replaces the tunnel, a first record of a remembered network
    // that no longer lists the peer (and no other network that does) drops it.
    void new_login();
    static constexpr uint64_t kept_heard_ms = 30000; // two peer keepalive intervals
    // The server link is gone: every peer whose tunnel may outlive it becomes a ghost that keeps
    // its tunnel; then every member goes offline in every network, so the others fall to state 2
    // or 1 and lose their tunnels. The networks stay until the next login purges them.
    void ghost_peers();
    // Whether a peer's tunnel may outlive the server link, the one rule of link loss and new
    // login: an active tunnel of a peer the server allows as a ghost, or a direct tunnel heard
    // from within kept_heard_ms.
    bool outlives_link(const peer& p) const;
    // Going offline: every network is purged, then every peer left is resolved, so no record stays.
    void clear_all();

    // Requests whose answers come back here.
    // Sends message 29 asking for the key unless one is already outstanding for the id. A request
    // the server has not answered within key_request_expiry_ms no longer holds back a new one.
    void req_public_key(uint32_t id);
    static constexpr uint64_t key_request_expiry_ms = 30000;
    bool key_requested(uint32_t id) const { return m_key_requests.count(id) != 0; }
    // A request for the key is out and has not expired: until it is answered the key is not here.
    bool key_awaited(uint32_t id) const;
    uint32_t own_bits_mask() const { return m_own_bits_mask; }

    // Tables.
    peer* find_peer(uint32_t id);
    network* find_network(const bytes& name);
    bool is_network(const network* n) const;
    const std::map<uint32_t, std::unique_ptr<peer>>& peers() const { return m_peers; }
    const std::map<bytes, std::unique_ptr<network>>& networks() const { return m_networks; }
    bool any_peer_in(uint32_t state) const;
    bool any_network_marked() const;

private:
    void apply_tlv(network& n, uint8_t tag, msg_reader& r, uint32_t own);
    void own_info(msg_reader& r);
    void send_netop_online(const bytes& name);
    void set_state(peer& p, uint32_t st, bool& changed);
    // Raises on_peer_changed for the peer: at once, or under the tap lock once it is let go.
    void peer_changed(peer& p);
    void settle_kept(const network& n);

    membership_host& m_h;
    std::map<uint32_t, std::unique_ptr<peer>> m_peers;
    std::map<bytes, std::unique_ptr<network>> m_networks;
    std::map<uint32_t, uint64_t> m_key_requests; // peer id -> when its key was asked for (ms)
    uint32_t m_own_bits_mask = 0;
};

} // namespace tv
