// The peer and network tables: network records, presence, peer information and peer payloads.
#include "engine/membership.h"
#include "engine/peer_life.h"

#include "engine/protocol.h"
#include "engine/session_settings.h"
#include "engine/tap.h"
#include "foundation/log.h"
#include "foundation/log_throttle.h"
#include "foundation/peer_info.h"
#include "foundation/text.h"
#include "transport/rsa.h"

#include <ctime>
#include <vector>

namespace tv {

namespace {

std::string dotted(uint32_t id) { return ip_to_str(id); }

// The precision argument of "%.*s" in the log calls has to be an int, so the size is narrowed
// here.
int len(const bytes& b) { return static_cast<int>(b.size()); }

// Nicknames come from other users through the server.
log_throttle g_log_nickname_nul{4};

// A nickname is text: shown, logged and saved as such, it ends at a NUL byte.
bytes nickname_text(bytes name, uint32_t id, uint64_t now_ms) {
    // For a name of the five bytes a, b, NUL, c, d the position found is 2, and the resize below
    // leaves "ab". A name without a NUL is returned unchanged.
    const size_t nul = name.find('\0');
    if (nul == bytes::npos)
        return name;
    // The throttle governs just the log lines; the cut below is made for every such name.
    if (auto v = g_log_nickname_nul.allow(now_ms)) {
        log_printf("ses: nickname for %s holds a NUL byte, cut there\n", dotted(id).c_str());
        log_held("ses: ", v.held);
    }
    name.resize(nul);
    return name;
}

} // namespace

membership::~membership() = default;

// Sets changed on a difference and never clears it, so a caller starts it at false and passes it
// through several steps. A peer that climbs two states in one operation then raises one event. It
// takes no lock itself: callers hold the table lock.
void membership::set_state(peer& p, uint32_t st, bool& changed) {
    if (p.state != st) {
        p.state = st;
        changed = true;
    }
}

// ---- tables
// --------------------------------------------------------------------------------------

peer* membership::find_peer(uint32_t id) {
    // The result is borrowed from the map. It stays valid while other records are added, but not
    // once this id is erased, so look it up again after a call that may remove peers.
    auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second.get();
}

network* membership::find_network(const bytes& name) {
    auto it = m_networks.find(name);
    return it == m_networks.end() ? nullptr : it->second.get();
}

// Compares addresses without dereferencing n, so it can be asked about a record that a listener
// call may have erased in the meantime.
bool membership::is_network(const network* n) const {
    if (!n)
        return false;
    for (const auto& [name, rec] : m_networks)
        if (rec.get() == n)
            return true;
    return false;
}

bool membership::any_peer_in(uint32_t state) const {
    for (const auto& [id, p] : m_peers)
        if (p->state == state)
            return true;
    return false;
}

// A network being purged does not count even if requests are still pending in it.
bool membership::any_network_marked() const {
    for (const auto& [name, n] : m_networks)
        if (!n->leaving && !n->requests.empty())
            return true;
    return false;
}

// ---- message 16
// ----------------------------------------------------------------------------------

void membership::apply_tlv(network& n, uint8_t tag, msg_reader& r, uint32_t own) {
    // The caller has consumed the tag. Each case must read exactly the value that belongs to it,
    // because the next byte is taken as the next tag.
    log_printf("  tlv: %d\n", tag);
    switch (tag) {
    case ntlv::owner:
        n.owner = get_u32(r);
        log_printf("  owner : %08x\n", n.owner);
        break;
    case ntlv::members: {
        id_list l = get_id_list(r);
        for (uint32_t id : l.ids) {
            // The own id is left out, so these lists create no peer record for this client and do
            // not count it as a peer.
            if (id == own)
                continue;
            if (l.op == list_add || l.op == list_add_alt)
                add_member(n, id);
            else if (l.op == list_remove)
                remove_member(n, id);
        }
        break;
    }
    case ntlv::online: {
        id_list l = get_id_list(r);
        for (uint32_t id : l.ids) {
            if (id == own)
                continue;
            if (l.op == list_add) {
                member_online(n, id);
            } else if (l.op == list_remove) {
                member_offline(n, id);
            } else if (l.op == list_remove_ghost) {
                // The ghost must be made before member_offline runs: that call leaves a ghost's
                // state and tunnel alone, but would deactivate any other peer whose last count
                // drops to zero, clearing the caps tested here as well.
                peer* p = find_peer(id);
                if (p && p->state == ps_direct && (p->caps & cap_ghost_ok))
                    make_ghost(*p);
                // This runs for a fresh ghost too, so that its counts and the online set still
                // follow the server.
                member_offline(n, id);
            }
        }
        break;
    }
    case ntlv::bits: {
        uint32_t v = get_u32(r);
        // The transient bit is dropped from the stored word; the log line shows the word as
        // received.
        n.bits = v & ~netbit_transient;
        log_printf("  bits  : %08x\n", v);
        break;
    }
    case ntlv::perm:
        n.perm = get_u32(r);
        log_printf("  perm  : %08x\n", n.perm);
        // Requests are held only while the permission to answer them is. Clearing them here also
        // leaves on_network nothing to report as new.
        if (!(n.perm & perm_answer_requests))
            n.requests.clear();
        break;
    case ntlv::admins:
    case ntlv::banned:
    case ntlv::requests: {
        id_list l = get_id_list(r);
        // Finding the own id is only logged; the list is applied below with it still included.
        for (uint32_t id : l.ids)
            if (id == own)
                log_printf("the_session.assert %d\n", tag == ntlv::admins   ? 160
                                                      : tag == ntlv::banned ? 161
                                                                            : 162);
        if (tag == ntlv::admins) {
            log_printf("got %d admins\n", static_cast<int>(l.ids.size()));
            apply_id_set(n.admins, l);
        } else {
            apply_id_set(tag == ntlv::banned ? n.banned : n.requests, l);
        }
        break;
    }
    case ntlv::admin_perm:
        n.admin_perm = get_u32(r);
        break;
    case ntlv::welcome: {
        // Both values are read before either is stored, so a parse error between them leaves the
        // old flag and text together.
        uint8_t flag = get_u8(r);
        bytes text = get_blob(r);
        n.welcome_flag = flag;
        n.welcome = std::move(text);
        break;
    }
    case ntlv::announcement: {
        uint8_t present = get_u8(r);
        uint32_t word = get_u32(r);
        // This word is read to reach the text behind it and then dropped.
        get_u32(r);
        bytes text;
        // A zero flag means that no text follows in the message, and the stored announcement
        // becomes empty.
        if (present)
            text = get_blob(r);
        n.announcement_word = word;
        n.announcement = std::move(text);
        break;
    }
    default:
        // Without a length field nothing after an unknown tag can be read.
        log_printf("unknown tlv\n");
        throw parser::err{};
    }
}

// Creates or finds the named network, applies the tagged values to it, then reports the outcome: a
// new record as added, a known one as changed, with the differences worked out from values saved
// before parsing.
void membership::on_network(msg_reader& r) {
    bytes name = get_blob(r);
    log_printf("> network %.*s\n", len(name), name.data());
    bool existed = true;
    network* n = find_network(name);
    if (!n) {
        existed = false;
        tap_lock::guard table(m_h.table_lock());
        n = m_networks.emplace(name, std::make_unique<network>(name)).first->second.get();
    }
    // The permissions and requests are copied before the tags overwrite them; the comparisons
    // further down need the old values.
    const uint32_t old_perm = n->perm;
    const std::set<uint32_t> old_requests = n->requests;
    const uint32_t own = m_h.settings().identity();
    try {
        // The link is tested before each tag because the member operations call the listener. If
        // the link has gone, the rest of the message is not applied and nothing more is reported.
        while (!r.at_end() && m_h.linked())
            apply_tlv(*n, get_u8(r), r, own);
    } catch (const parser::err&) {
        // Nobody has been told of a record this message made: it must not linger half-filled and
        // be announced later as "changed".
        if (!existed && n->members.empty()) {
            tap_lock::guard table(m_h.table_lock());
            m_networks.erase(name);
        }
        throw;
    }
    if (!m_h.linked())
        return;
    if (!existed)
        settle_kept(*n);
    ses_cb& cb = m_h.listener();
    if (!existed) {
        cb.on_network_added(n);
        if (m_h.settings().online_net_has(name))
            send_netop_online(name);
        return;
    }
    {
        // The tags may have changed the encryption bit of the network, from which refresh_peer
        // derives each peer's tunnel mode. That call requires the lock.
        tap_lock::guard table(m_h.table_lock());
        refresh_peers(n->online_members);
    }
    // Only the step from not allowed to allowed sends the request, so later records with the same
    // permission do not repeat it.
    if (!(old_perm & perm_online_allowed) && (n->perm & perm_online_allowed) &&
        m_h.settings().online_net_has(name))
        send_netop_online(name);
    cb.on_network_changed(n);
    // The new ids are gathered before any callback, since a callback may change the request set.
    // With old requests {5} and new ones {5, 9}, only 9 is reported.
    std::vector<uint32_t> fresh;
    for (uint32_t id : n->requests)
        if (!old_requests.count(id))
            fresh.push_back(id);
    // Each callback may lead to the network being removed, so the pointer is checked against the
    // table before every call.
    for (uint32_t id : fresh)
        if (is_network(n))
            cb.on_member_unknown(n, id);
}

void membership::send_netop_online(const bytes& name) {
    bytes m(1, static_cast<char>(msg::netop));
    put_blob(m, name);
    put_u8(m, 1);
    m_h.send_to_server(m);
}

// ---- messages 18, 40, 23
// -------------------------------------------------------------------------

void membership::on_leave(msg_reader& r) {
    bytes name = get_blob(r);
    expect_end(r);
    log_printf("leave for %.*s\n", len(name), name.data());
    if (!find_network(name))
        return;
    // The network is struck from the remembered online list, so a later record of the same name
    // does not make on_network bring it online by itself.
    m_h.settings().online_net_set(name, false);
    m_h.settings().request_save();
    purge_network(name);
    tap_lock::guard table(m_h.table_lock());
    // Peers that remain through other networks may have lost the one that required encryption, so
    // their mode is worked out again.
    refresh_all_peers();
}

void membership::on_status(msg_reader& r) {
    bytes name = get_blob(r);
    uint8_t op = get_u8(r);
    expect_end(r);
    log_printf("status.%s.%u\n", name.c_str(), op);
    if (op != 0 && op != 1) {
        log_printf("unknown op\n");
        return;
    }
    network* n = find_network(name);
    if (!n)
        return;
    ses_cb& cb = m_h.listener();
    // A repeated notice must not count the user's presence twice: the reachable counts would drift
    // and peers would never leave (or never reach) state 3.
    const bool repeat = n->online == op;
    n->online = op;
    log_printf("%s for %.*s\n", op ? "online" : "offline", len(name), name.data());
    // A copy is walked because the listener called in the loop may cause changes to the set
    // itself.
    const std::set<uint32_t> online = n->online_members;
    for (uint32_t id : online) {
        if (repeat)
            break;
        peer* p = find_peer(id);
        if (!p) {
            log_printf("unknown peer %08x\n", id);
            continue;
        }
        bool changed = false;
        if (op == 0) {
            // The count is the number of online networks through which the peer can be reached.
            // With two of them, the first going offline gives 1 and the tunnel stays; the second
            // gives 0, and the peer falls to away and loses its tunnel.
            if (p->reachable > 0 && --p->reachable == 0) {
                tap_lock::guard table(m_h.table_lock());
                set_state(*p, ps_away, changed);
                deactivate_peer(*p);
            }
        } else if (p->reachable++ == 0 && p->state < ps_reachable) {
            // The increment in the condition above happens whatever the state is. Only the first
            // count of a peer still below reachable moves its state, so a working tunnel is not
            // set back.
            tap_lock::guard table(m_h.table_lock());
            set_state(*p, ps_reachable, changed);
        }
        if (changed)
            cb.on_peer_changed(p);
    }
    {
        // The network's online flag takes part in the choice of encryption, so its online members
        // are refreshed even after a repeated notice.
        tap_lock::guard table(m_h.table_lock());
        refresh_peers(online);
    }
    cb.on_network_changed(n);
    // The setting is what on_network consults later to bring the network online again.
    m_h.settings().online_net_set(name, op == 1);
    m_h.settings().request_save();
}

void membership::on_system_message(msg_reader& r) {
    sys_message m;
    // The time is that of receipt on this machine; the message carries none that is read here.
    m.time = static_cast<uint32_t>(std::time(nullptr));
    m.kind = get_u8(r);
    switch (m.kind) {
    case 1:
        m.text1 = get_blob(r);
        break;
    case 2:
        m.text1 = get_blob(r);
        m.text2 = get_blob(r);
        break;
    case 4:
        m.text1 = get_blob(r);
        m.flag = get_u8(r);
        break;
    case 5:
        m.value1 = get_u32(r);
        m.value2 = get_u32(r);
        break;
    default:
        // An unknown kind is dropped before the end check, as its layout is not known.
        return;
    }
    expect_end(r);
    // Kind 4 reaches the listener only with a zero flag. The test comes after the end check, so an
    // overlong message still counts as malformed.
    if (m.kind == 4 && m.flag != 0)
        return;
    m_h.listener().on_server_message(m);
}

// ---- messages 29, 30, 10
// -------------------------------------------------------------------------

void membership::req_public_key(uint32_t id) {
    // A server that never answers (the answer was lost, or it does not know the key) must not
    // keep this peer's key from being asked for until the user goes offline.
    if (key_awaited(id))
        return;
    const uint64_t now = m_h.now_ms();
    // An entry found here has expired, since key_awaited returned false. try_emplace leaves its
    // old time in place, so it is stamped anew below; otherwise the next call would send yet
    // another request.
    auto [it, made] = m_key_requests.try_emplace(id, now);
    if (!made) {
        log_printf("public key request for %s unanswered, asking again\n", dotted(id).c_str());
        it->second = now;
    }
    bytes m(1, static_cast<char>(msg::query_peer));
    put_u32(m, id);
    put_u8(m, itag::public_key);
    m_h.send_to_server(m);
}

bool membership::key_awaited(uint32_t id) const {
    auto it = m_key_requests.find(id);
    // A request made at 1000 ms is awaited up to 30999 ms and no longer at 31000 ms. The expired
    // entry stays in the map, so a late answer is still accepted.
    return it != m_key_requests.end() && m_h.now_ms() - it->second < key_request_expiry_ms;
}

void membership::own_info(msg_reader& r) {
    // The id and result code have been consumed by on_peer_info. A tag that throws leaves the
    // earlier ones applied, but skips the save request and the event at the end.
    session_settings& s = m_h.settings();
    while (!r.at_end()) {
        uint8_t tag = get_u8(r);
        switch (tag) {
        case itag::nickname:
            s.set_nickname(nickname_text(get_blob(r), s.identity(), m_h.now_ms()));
            break;
        case itag::bits: {
            uint32_t v = get_u32(r);
            // These flags matter for peers too: on_peer_info starts a key exchange only if the own
            // flags carry cap_pke.
            m_h.set_own_flags(v);
            log_printf("got our own bits %08x\n", v);
            break;
        }
        case itag::bits_mask:
            m_own_bits_mask = get_u32(r);
            log_printf("got our own bits_mask %08x\n", m_own_bits_mask);
            break;
        default:
            throw parser::err{};
        }
    }
    s.request_save();
    m_h.listener().on_state_changed();
}

void membership::on_peer_info(msg_reader& r) {
    uint32_t id = get_u32(r);
    uint8_t rc = get_u8(r);
    // A failed query changes nothing. A key request for the id stays outstanding until it expires
    // and may be repeated.
    if (rc != 1)
        return;
    session_settings& s = m_h.settings();
    if (id == s.identity())
        return own_info(r);
    peer* p = find_peer(id);
    peer_info& info = s.lookup_peer_info(id, p == nullptr);
    while (!r.at_end()) {
        uint8_t tag = get_u8(r);
        switch (tag) {
        case itag::public_key: {
            // The key is parsed to find where it ends and to reject a bad one; what gets stored is
            // the raw record. If it starts at 7 and the reader stops at 140, the 133 bytes between
            // are copied.
            const uint32_t start = r.pos();
            rsa_public_key key;
            get_rsa_public(r, key);
            bytes record(r.buffer().substr(start, r.pos() - start));
            // erase returns 1 only if this client asked for the key. A key that was not asked for
            // is logged and not stored.
            if (m_key_requests.erase(id)) {
                log_printf("got public key for %s\n", dotted(id).c_str());
                s.put_peer_key(id, record);
            } else {
                log_printf("unexpected public key for %s\n", dotted(id).c_str());
            }
            break;
        }
        case itag::nickname:
            // The nickname goes into the stored information, so it is kept for an id without a
            // peer record as well.
            info.text = nickname_text(get_blob(r), id, m_h.now_ms());
            log_printf("got nickname for %s - %s\n", dotted(id).c_str(), info.text.c_str());
            break;
        case itag::bits: {
            uint32_t v = get_u32(r);
            if (p) {
                log_printf("got bits %08x for %s:%08x\n", v, dotted(id).c_str(), p->caps);
                // Worked out before caps is overwritten, because it looks for cap_pke newly
                // appearing. A repeated notice with the bit already set does not start a second
                // exchange.
                bool start_pke = !(p->caps & cap_pke) && (v & cap_pke) &&
                                 (m_h.own_flags() & cap_pke) && p->state >= ps_direct;
                {
                    // The packet thread reads the capabilities (tagged framing, IPX) per packet.
                    tap_lock::guard table(m_h.table_lock());
                    p->caps = v;
                }
                if (start_pke) {
                    // Called after the lock is released and with the new capabilities in place.
                    m_h.start_key_exchange(*p);
                    p = find_peer(id); // a failed key request may have ended the session
                }
            }
            break;
        }
        case itag::status: {
            bytes text = get_blob(r);
            if (p)
                p->status = std::move(text);
            break;
        }
        default:
            throw parser::err{};
        }
    }
    s.request_save();
    // p is null here when the id has no peer record or the key exchange removed it, so listeners
    // can receive a null pointer.
    m_h.listener().on_peer_changed(p);
}

void membership::on_query_answer(msg_reader& r) {
    bytes name = get_blob(r);
    uint8_t rc = get_u8(r);
    network* n = find_network(name);
    if (rc != 1 || !n)
        return;
    while (!r.at_end()) {
        uint8_t tag = get_u8(r);
        switch (tag) {
        case 129:
            // Two words follow this tag: the first sets the default capacity for the session, the
            // second this network's own capacity.
            m_h.settings().set_default_capacity(get_u32(r));
            n->capacity = get_u32(r);
            break;
        case 130:
            // The 16 bytes are not used, but must be passed over for the next byte to be read as a
            // tag.
            r.skip(16);
            break;
        case ntlv::announcement: {
            get_u8(r);
            uint32_t word = get_u32(r);
            get_u32(r);
            bytes text = get_blob(r);
            n->announcement_word = word;
            n->announcement = std::move(text);
            break;
        }
        default:
            throw parser::err{};
        }
    }
    m_h.listener().on_network_changed(n);
}

void membership::on_netop_answer(msg_reader& r) {
    uint8_t op = get_u8(r);
    uint8_t code = get_u8(r);
    expect_end(r);
    log_printf("netop %u.%u\n", op, code);
    // Only the code goes to the result listener; the operation it answers is just logged.
    m_h.results().on_result(code);
}

// ---- messages 43, 44 and peer payloads
// -----------------------------------------------------------

void membership::on_relayed_payload(msg_reader& r) {
    uint32_t id = get_u32(r);
    uint32_t way = get_u32(r);
    bytes payload = get_blob(r);
    expect_end(r);
    // An empty payload is malformed, which also makes the look at its first byte below valid.
    if (payload.empty())
        throw parser::err{};
    peer* p = find_peer(id);
    if (!p || payload[0] != 0)
        return;
    msg_reader pr(payload);
    // Steps over the leading zero byte, so that on_peer_data starts at the kind byte.
    pr.skip(1);
    on_peer_data(*p, pr, way);
}

void membership::on_peer_reset(msg_reader& r) {
    uint8_t flag = get_u8(r);
    uint32_t id = get_u32(r);
    expect_end(r);
    peer* p = find_peer(id);
    // A peer below reachable has no tunnel to reset, and raising it here would disagree with its
    // counts.
    if (flag != 1 || !p || p->state < ps_reachable)
        return;
    {
        tap_lock::guard table(m_h.table_lock());
        // A peer already at reachable needs no deactivation, though the event below is raised for
        // it all the same.
        if (p->state > ps_reachable)
            deactivate_peer(*p);
        p->state = ps_reachable;
    }
    m_h.listener().on_peer_changed(p);
}

void membership::on_peer_data(peer& p, msg_reader& r, uint32_t way) {
    try {
        // The copy is taken before the kind is read, because the listener expects a reader that
        // still stands on the kind byte.
        msg_reader at_kind = r;
        uint8_t kind = get_u8(r);
        if (kind == 1 || kind == 2) {
            m_h.listener().on_peer_payload(&p, at_kind, way);
        } else if (kind == 3) {
            uint32_t bits = get_u32(r);
            expect_end(r);
            log_printf("p2p: received %08x bits from %s (state: %d, p2p_sa: %d)\n", bits,
                       dotted(p.id).c_str(), static_cast<int>(p.state), p.pke_keyed() ? 1 : 0);
            // The bits count only from a peer with an active, keyed tunnel; otherwise they are
            // just logged. They are stored before the refresh, which derives the compression flag
            // from them.
            if (p.state >= ps_direct && p.pke_keyed()) {
                tap_lock::guard table(m_h.table_lock());
                p.p2p_bits = bits;
                refresh_peer(p);
            }
        }
    } catch (const parser::err&) {
        // The peer wrote this data, not the server, so its parse errors stop here and do not
        // become a malformed server message.
        log_printf("p2p: malformed payload from %s dropped\n", dotted(p.id).c_str());
    }
}

// ---- member operations
// ---------------------------------------------------------------------------

void membership::add_member(network& n, uint32_t id) {
    if (!m_h.linked())
        return;
    peer* p = nullptr;
    bool first = false, joined = false;
    {
        tap_lock::guard table(m_h.table_lock());
        // operator[] makes an empty slot for an unknown id, which is how a new record is told from
        // an old one.
        auto& slot = m_peers[id];
        // Only a new record is announced: a repeated add, or a ghost kept without networks that
        // the server lists again, is a record the listener already holds.
        first = !slot;
        if (!slot)
            slot = std::make_unique<peer>();
        p = slot.get();
        // The initial values go only to a record whose id is not yet filled in. A repeated add
        // therefore keeps the flags that refresh_peer has worked out since.
        if (p->id == 0xFFFFFFFFu) {
            p->id = id;
            p->negotiated = 3;
            p->blocked = m_h.settings().lookup_peer_info(id, false).blocked ? 1 : 0;
        }
        joined = p->networks.insert(n.name).second;
        n.members.insert(id);
    }
    if (first)
        m_h.listener().on_peer_added(p);
    else if (joined)
        m_h.listener().on_peer_changed(p); // one more shared network
}

void membership::member_online(network& n, uint32_t id) {
    if (!m_h.linked())
        return;
    peer* p = find_peer(id);
    if (!p) {
        log_printf("?? : unknown the_peer %s went online\n", dotted(id).c_str());
        return;
    }
    // A repeated notice must stop here, or the counts below would take the same network twice.
    if (n.is_online_member(id))
        return;
    bool changed = false;
    {
        tap_lock::guard table(m_h.table_lock());
        n.members.insert(id);
        n.online_members.insert(id);
        // A ghost whose tunnel is still heard keeps it: the server pairs the two again with a new
        // peer record, which replaces the tunnel without a gap.
        if (p->state == ps_ghost && (!p->primary_sa || p->zombi)) {
            // The ghost state is left first, so that the steps below can raise the peer like any
            // other. A ghost that keeps its tunnel has its counts raised as well, ready for when
            // it is resolved.
            set_state(*p, ps_no_network, changed);
            deactivate_peer(*p);
        }
        // present counts the networks in which the peer is online, reachable just those in which
        // this client is online too. Online in two networks, one of them offline here, gives
        // present 2 and reachable 1.
        if (p->present++ == 0 && p->state < ps_away)
            set_state(*p, ps_away, changed);
        if (n.online && p->reachable++ == 0 && p->state != ps_ghost)
            set_state(*p, ps_reachable, changed);
        refresh_peer(*p);
    }
    if (changed)
        m_h.listener().on_peer_changed(p);
}

void membership::member_offline(network& n, uint32_t id) {
    if (!n.is_online_member(id))
        return;
    peer* p = find_peer(id);
    bool changed = false;
    {
        tap_lock::guard table(m_h.table_lock());
        if (!p) {
            log_printf("the_session.assert %d\n", 163);
            n.online_members.erase(id);
            return;
        }
        // The count is lowered only for an online network, matching how it was raised. For a
        // peer's sole network the state passes through away to no network in one call, and the
        // listener hears of it once.
        if (n.online && p->reachable > 0 && --p->reachable == 0 && p->state != ps_ghost) {
            set_state(*p, ps_away, changed);
            deactivate_peer(*p);
        }
        if (p->present > 0 && --p->present == 0 && p->state != ps_ghost) {
            set_state(*p, ps_no_network, changed);
            deactivate_peer(*p);
        }
        // Taken out before the refresh, so that this network no longer argues for encryption.
        n.online_members.erase(id);
        refresh_peer(*p);
    }
    if (changed)
        m_h.listener().on_peer_changed(p);
}

void membership::remove_member(network& n, uint32_t id) {
    if (!n.members.count(id))
        return;
    peer* p = find_peer(id);
    if (!p || !p->networks.count(n.name)) {
        log_printf("the_session.assert %d\n", p ? 165 : 164);
        // The member set is left as it is here; purge_network erases such an id itself so that its
        // loop can end.
        return;
    }
    const bool online = n.is_online_member(id);
    bool purged = false;
    {
        tap_lock::guard table(m_h.table_lock());
        bool changed = false;
        if (n.online && online && p->reachable > 0 && --p->reachable == 0 && p->state != ps_ghost) {
            set_state(*p, ps_away, changed);
            deactivate_peer(*p);
        }
        refresh_peer(*p);
        if (online && p->present > 0 && --p->present == 0 && p->state != ps_ghost) {
            set_state(*p, ps_no_network, changed);
            deactivate_peer(*p);
        }
        n.online_members.erase(id);
        n.members.erase(id);
        p->networks.erase(n.name);
        // Without a shared network the record has no reason to stay, except for a ghost, whose
        // tunnel may still be in use. This is how ghosts survive the purge at a new login.
        if (p->networks.empty() && p->state != ps_ghost) {
            // The stored information is forgotten only for a removal while online. A purge in
            // another session state, such as a teardown, keeps it.
            if (m_h.session_state() == st_online) {
                log_printf("purged %s info\n", dotted(id).c_str());
                m_h.settings().erase_peer_info(id);
                m_h.settings().request_save();
            }
            deactivate_peer(*p);
            purged = true;
        }
    }
    if (!purged) {
        m_h.listener().on_peer_changed(p);
        return;
    }
    // The listener is told while the record still exists; it is erased only afterwards.
    m_h.listener().on_peer_removed(p);
    tap_lock::guard table(m_h.table_lock());
    m_peers.erase(id);
}

void membership::purge_network(const bytes& name) {
    network* n = find_network(name);
    if (!n)
        return;
    // Marked first, so that any_network_marked passes over the network during the callbacks below.
    n->leaving = 1;
    m_h.listener().on_network_removed(n);
    while (!n->members.empty()) {
        // The first member is fetched afresh each round, because remove_member erases from the set
        // being emptied.
        uint32_t id = *n->members.begin();
        remove_member(*n, id);
        // An inconsistent member (no record, or a record that does not list the network) would
        // otherwise stay first for ever.
        n->members.erase(id);
        n->online_members.erase(id);
    }
    tap_lock::guard table(m_h.table_lock());
    m_networks.erase(name);
}

// Drops the tunnel, its keys and everything agreed over it, but leaves the state, the networks and
// the counts to the caller, which sets the state itself. Whatever a caller needs from caps or
// kept_networks must be read before this call.
void membership::deactivate_peer(peer& p) {
    m_h.table_lock().assert_held("membership::deactivate_peer");
    if (tap* t = m_h.adapter())
        t->remove_l3_peers(p.id);
    m_h.release_tunnel(p);
    p.relay_mac.reset();
    p.pke_sa.reset();
    p.primary_sa.reset();
    p.pke_step = 0;
    p.pke_deadline = 0;
    p.pke_send = false;
    p.pke_rtt_from = 0;
    p.pke_own_sig.clear();
    p.kx_digest1.clear();
    p.kx_digest2.clear();
    // With the capabilities cleared, the next bits that carry cap_pke count as new again and can
    // start a key exchange for the next tunnel.
    p.caps = 0;
    p.p2p_bits = 0;
    p.kept_networks.clear();
    reliable_reset(p);
    log_printf("peer %s deactivated\n", dotted(p.id).c_str());
}

void membership::make_ghost(peer& p) {
    log_printf("# peer %s -> ghost\n", dotted(p.id).c_str());
    {
        tap_lock::guard table(m_h.table_lock());
        p.state = ps_ghost;
        p.last_send = m_h.now_ms();
        p.zombi = 0;
        // From here the value lies ahead of the clock and no longer tells when the peer was heard.
        // outlives_link reads it only for a direct peer, so a ghost is not judged by it.
        p.last_receive = m_h.now_ms() + ghost_timeout_ms;
    }
    m_h.listener().on_peer_changed(&p);
}

void membership::resolve_ghost(uint32_t id) {
    peer* p = find_peer(id);
    if (!p || p->state != ps_ghost)
        return;
    // A peer kept across a new login lost its networks without a removal event: the listener
    // still holds it.
    if (p->networks.empty() && !p->kept_networks.empty())
        m_h.listener().on_peer_removed(p);
    {
        tap_lock::guard table(m_h.table_lock());
        if (p->networks.empty()) {
            log_printf("# ghost %s -> recycle bin\n", dotted(id).c_str());
            deactivate_peer(*p);
            m_peers.erase(id);
            return;
        }
        // The state is rebuilt from the counts, which were kept up while the peer was a ghost.
        // present 0 gives no network, present 2 with reachable 1 gives refused, and present 1 with
        // reachable 0 gives away.
        p->state = p->present == 0 ? ps_no_network : p->reachable != 0 ? ps_refused : ps_away;
        log_printf("# ghost %s -> %u\n", dotted(id).c_str(), p->state);
        deactivate_peer(*p);
    }
    m_h.listener().on_peer_changed(p);
}

void membership::refresh_peer(peer& p) {
    m_h.table_lock().assert_held("membership::refresh_peer");
    // Without a primary SA there is no mode to set, and a peer that is online nowhere keeps the
    // mode it has.
    if (p.present == 0 || !p.primary_sa)
        return;
    // A ghost keeps the mode its tunnel already has, since the networks that decided it may be
    // gone.
    bool encrypt = p.state == ps_ghost ? !p.primary_sa->auth_only() : false;
    if (p.state != ps_ghost) {
        for (const bytes& name : p.networks) {
            network* n = find_network(name);
            // One encrypted network is enough, provided both this client and the peer are online
            // in it.
            if (n && n->online && (n->bits & netbit_encrypted) && n->is_online_member(p.id)) {
                encrypt = true;
                break;
            }
        }
    }
    // Encryption with peer keys gives 3 | 4 = 7, and compression on top makes it 15. An
    // unencrypted tunnel with compression alone gives 1 | 8 = 9.
    uint8_t neg = encrypt ? 3 : 1;
    if (p.pke_sa)
        neg |= 4;
    // Compression when both ends allow it: the peer's announced bits and the own PeerBits.
    if ((p.p2p_bits & 1) && (m_h.settings().peer_bits() & 1))
        neg |= 8;
    // The flag byte is part of what the listener mirrors (0x03 -> 0x07 once keys are exchanged).
    const bool flags_changed = p.negotiated != neg;
    p.negotiated = neg;
    const bool auth_only = !encrypt;
    // Both SAs are switched together so that they do not differ in mode. For a ghost the mode is
    // set again and the event raised on every refresh.
    if (auth_only != p.primary_sa->auth_only() || p.state == ps_ghost) {
        log_printf("encryption towards %s is %s\n", dotted(p.id).c_str(), encrypt ? "ON" : "OFF");
        p.primary_sa->set_auth_only(auth_only);
        if (p.pke_sa)
            p.pke_sa->set_auth_only(auth_only);
        peer_changed(p);
    } else if (flags_changed) {
        peer_changed(p);
    }
}

void membership::peer_changed(peer& p) {
    // Looked up again when the event is raised: the record may be gone by then.
    m_h.table_lock().after_release([this, id = p.id] {
        if (peer* q = find_peer(id))
            m_h.listener().on_peer_changed(q);
    });
}

void membership::refresh_peers(const std::set<uint32_t>& ids) {
    for (uint32_t id : ids)
        if (peer* p = find_peer(id))
            refresh_peer(*p);
}

void membership::refresh_all_peers() {
    for (auto& [id, p] : m_peers)
        refresh_peer(*p);
}

void membership::purge_all_networks() {
    // Each call erases the network it is given, even one with inconsistent members, so the loop
    // comes to an end.
    while (!m_networks.empty())
        purge_network(m_networks.begin()->first);
}

bool membership::outlives_link(const peer& p) const {
    if (p.state < ps_direct || p.state > ps_relay_fast || !p.primary_sa)
        return false;
    if (p.caps & cap_ghost_ok)
        return true;
    // Relayed tunnels need the server's relay, which a restarted server no longer runs for them.
    const uint64_t now = m_h.now_ms();
    // A peer last heard at 100000 ms qualifies up to 129999 ms, and zero means it was never heard.
    // Adding to last_receive avoids the unsigned wrap that a subtraction would give if it lay
    // ahead of now.
    return p.state == ps_direct && p.last_receive != 0 && now < p.last_receive + kept_heard_ms;
}

void membership::new_login() {
    for (auto& [id, p] : m_peers) {
        if (outlives_link(*p))
            make_ghost(*p);
        // Copied before the purge below empties the peer's network set. Peers that were ghosts
        // already are covered too, not just those made above.
        if (p->state == ps_ghost)
            p->kept_networks = p->networks;
    }
    purge_all_networks();
}

void membership::ghost_peers() {
    // The ghosts are made before the members go offline, because member_offline would otherwise
    // take their tunnels away.
    for (auto& [id, p] : m_peers)
        if (outlives_link(*p))
            make_ghost(*p);
    // Without the server nobody is online anywhere; ghosts keep their state and tunnel there.
    for (auto& [name, n] : m_networks) {
        if (n->online_members.empty())
            continue;
        // Walked as a copy, since member_offline erases from the set.
        const std::set<uint32_t> online = n->online_members;
        for (uint32_t id : online)
            member_offline(*n, id);
        m_h.listener().on_network_changed(n.get());
    }
}

void membership::settle_kept(const network& n) {
    // The first record of a network in a connection lists all its members.
    std::vector<uint32_t> unlisted;
    for (auto& [id, p] : m_peers) {
        if (!p->kept_networks.erase(n.name))
            continue;
        // A ghost that remembered A and B survives a first record of A without it, as B is still
        // open. When B's first record does not list it either, nothing is left and it is dropped.
        if (p->state == ps_ghost && p->networks.empty() && p->kept_networks.empty())
            unlisted.push_back(id);
    }
    // Done in a second pass because erasing from the map during the walk above would invalidate
    // its iterator.
    for (uint32_t id : unlisted) {
        peer* p = find_peer(id);
        log_printf("# ghost %s -> no longer listed by the server\n", dotted(id).c_str());
        m_h.listener().on_peer_removed(p);
        tap_lock::guard table(m_h.table_lock());
        deactivate_peer(*p);
        m_peers.erase(id);
    }
}

void membership::clear_all() {
    purge_all_networks();
    std::vector<uint32_t> left;
    // The ids are copied because resolve_ghost erases from the map.
    for (const auto& [id, p] : m_peers)
        left.push_back(id);
    for (uint32_t id : left) {
        peer* p = find_peer(id);
        if (!p)
            continue;
        // As a ghost without networks, the peer takes the branch of resolve_ghost that deactivates
        // and erases it, whatever its state was.
        p->state = ps_ghost;
        p->networks.clear();
        resolve_ghost(id);
    }
    // Open key requests are forgotten too, so the next session can ask at once instead of waiting
    // for an old one to expire.
    m_key_requests.clear();
}

} // namespace tv
