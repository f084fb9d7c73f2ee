// Pairing of two clients and the UDP relay of the test mediation server.
#include "tests/mediator/pairing.h"

#include "tests/mediator/link.h"
#include "tests/mediator/med_log.h"
#include "tests/mediator/mediator.h"
#include "tests/mediator/srv_crypto.h"

#include <random>
#include <vector>

namespace tv::med {

namespace {

// Joins online clients in pairs and carries their traffic when it goes through the server. sweep()
// finds unpaired clients and pair() makes fresh SPIs and key material; for UDP the records go out
// at once. For TCP, tcp_start() asks both clients for a socket, on_tunnel() moves the setup on
// with their answers, and tcp_finish() sends the records when both ends are ready. relay()
// forwards UDP datagrams by SPI, while tcp_event() joins two relay connections by the SPI each
// sends first. Setups and relay connections are kept apart, so closing a relay connection leaves
// its setup in place.
constexpr uint8_t m_peer_info = 29, m_h2_peer = 28, m_reset = 44, m_h15_peer = 48;
constexpr uint8_t m_h15_create = 49, m_h15_connect = 50, m_h15_accept = 51, m_h15_close = 52;
constexpr size_t tcp_held_limit = 16u << 20; // a relay connection that falls this far behind is cut
constexpr uint8_t tag_bits = 66;
constexpr size_t mac_len = 12;
constexpr uint32_t relay_rate = 0x100000; // bits per second: a fast relay (the client's state 7)

std::mt19937& rng() {
    static std::mt19937 g{std::random_device{}()};
    return g;
}

bytes random_bytes(size_t n) {
    bytes b(n, '\0');
    for (auto& c : b)
        c = static_cast<char>(rng()() & 0xFF);
    return b;
}

} // namespace

void pairing::sweep() {
    pair_mode mode = m_med.m_knobs.pairing;
    // Ordered by identity, so the loops below meet the lower identity of a pair first, which is
    // the order m_pairs uses for its keys. If an identity has two online links, the one visited
    // last is used.
    std::map<uint32_t, link*> online;
    for (auto& [key, l] : m_med.m_links) {
        const link_info& i = l->info();
        if (i.at == link_info::phase::online && !l->closing() && i.disc.ip != 0)
            online[i.identity] = l.get();
    }
    // Pairs whose clients left are forgotten: they are paired afresh when both are back.
    for (auto it = m_pairs.begin(); it != m_pairs.end();) {
        // A client that came back on another link has the same identity but a different link key,
        // so its pair is dropped and can be made again below.
        auto a = online.find(it->first.first), b = online.find(it->first.second);
        if (a == online.end() || b == online.end() || a->second->key() != it->second.link_a ||
            b->second->key() != it->second.link_b)
            it = m_pairs.erase(it);
        else
            ++it;
    }
    m_behind.store(false, std::memory_order_relaxed);
    if (mode == pair_mode::none)
        return;
    unsigned made = 0;
    for (auto a = online.begin(); a != online.end(); ++a)
        for (auto b = std::next(a); b != online.end(); ++b)
            if (!m_pairs.count({a->first, b->first}) && m_med.should_pair(a->first, b->first)) {
                // The flag is raised when one more pair is wanted after the limit; a sweep that
                // makes exactly the limit and finds nothing further leaves it false.
                if (made == max_pairs_per_sweep) {
                    m_behind.store(true, std::memory_order_relaxed);
                    return;
                }
                pair(*a->second, *b->second, mode);
                ++made;
            }
}

void pairing::pair(link& a, link& b, pair_mode mode) {
    const uint32_t ida = a.info().identity, idb = b.info().identity;
    uint32_t sa = 0, sb = 0;
    // 0 is not used as an SPI, and one that already has a UDP relay entry is drawn again, since a
    // second entry would overwrite the first.
    while (sa == 0 || m_relay.count(sa))
        sa = rng()();
    while (sb == 0 || sb == sa || m_relay.count(sb))
        sb = rng()();
    const bytes keymat = random_bytes(60);
    if (mode == pair_mode::tcp_relay || mode == pair_mode::tcp_direct) {
        tcp_start(a, b, mode, sa, sb, keymat);
        // Recorded before the clients have answered, so the next sweep does not start a second
        // setup. The lower identity goes first: for a = 9 and b = 5 the key is {5, 9}, and the
        // link keys swap along with it.
        const auto key = ida < idb ? std::pair{ida, idb} : std::pair{idb, ida};
        m_pairs[key] = ida < idb ? pair_rec{a.key(), b.key()} : pair_rec{b.key(), a.key()};
        return;
    }
    const bool relayed = mode == pair_mode::udp_relay;
    const bytes ra = relayed ? random_bytes(20) : bytes(),
                rb = relayed ? random_bytes(20) : bytes();
    if (relayed) {
        // sb marks datagrams to B, which A sends, so the entry holds B's address and A's key; the
        // other entry is the mirror image.
        m_relay[sb] = {b.info().disc, ra};
        m_relay[sa] = {a.info().disc, rb};
    }
    struct side {
        link& self;
        link& other;
        uint32_t own_spi, other_spi;
        const bytes& relay_key;
    };
    for (const side& s : {side{a, b, sa, sb, ra}, side{b, a, sb, sa, rb}}) {
        const link_info& o = s.other.info();
        bytes info(1, char(m_peer_info));
        put_u32(info, o.identity);
        put_u8(info, 1);
        put_u8(info, tag_bits);
        put_u32(info, o.sync_bits);
        s.self.send(info);
        bytes rec(1, char(m_h2_peer));
        put_u32(rec, o.identity);
        put_u8(rec, 1);
        endpoint to = relayed ? m_med.m_udp_at : o.disc;
        put_u32(rec, to.ip);
        put_u16(rec, to.port);
        put_u32(rec, s.own_spi);   // spi i: what the peer puts on datagrams to this client
        put_u32(rec, s.other_spi); // spi o: what this client puts on datagrams to the peer
        put_blob(rec, keymat);
        put_blob(rec, s.relay_key);
        put_u32(rec, relayed ? relay_rate : 0);
        s.self.send(rec);
    }
    const auto key = ida < idb ? std::pair{ida, idb} : std::pair{idb, ida};
    m_pairs[key] = ida < idb ? pair_rec{a.key(), b.key()} : pair_rec{b.key(), a.key()};
    ++m_stats.pairs_made;
    med_log("paired %08x (spi %08x) and %08x (spi %08x)%s\n", ida, sa, idb, sb,
            relayed ? " via relay" : "");
}

// Tells the other client about the reset, then pairs the two again with new SPIs and keys. Nothing
// happens unless both identities are online, nor when from and to are equal, since b then stays
// null.
void pairing::reset(uint32_t from, uint32_t to) {
    link* a = nullptr;
    link* b = nullptr;
    for (auto& [key, l] : m_med.m_links) {
        if (l->info().at != link_info::phase::online || l->closing())
            continue;
        if (l->info().identity == from)
            a = l.get();
        else if (l->info().identity == to)
            b = l.get();
    }
    if (!a || !b)
        return;
    bytes m(1, char(m_reset));
    put_u8(m, 1);
    put_u32(m, from);
    b->send(m);
    pair_mode mode = m_med.m_knobs.pairing;
    if (mode != pair_mode::none)
        pair(*a, *b, mode);
}

// ---- TCP tunnels ----

link* pairing::link_by_key(uint64_t key) {
    auto it = m_med.m_links.find(key);
    return it == m_med.m_links.end() || it->second->closing() ? nullptr : it->second.get();
}

void pairing::tcp_start(link& a, link& b, pair_mode mode, uint32_t sa, uint32_t sb,
                        const bytes& keymat) {
    // A pairing made again replaces the one before: its sockets go.
    for (auto it = m_tcp.begin(); it != m_tcp.end();) {
        const tcp_setup& o = it->second;
        if ((o.id_a == a.info().identity && o.id_b == b.info().identity) ||
            (o.id_a == b.info().identity && o.id_b == a.info().identity)) {
            // The number is copied and the iterator moved on first, because tcp_forget() erases
            // this entry.
            const uint32_t c1 = it->first;
            ++it;
            tcp_forget(c1);
        } else {
            ++it;
        }
    }
    const uint32_t c1 = m_next_c1++;
    tcp_setup& s = m_tcp[c1];
    s.mode = mode;
    s.link_a = a.key();
    s.link_b = b.key();
    s.id_a = a.info().identity;
    s.id_b = b.info().identity;
    s.spi_a = sa;
    s.spi_b = sb;
    s.keymat = keymat;
    // Lets the relay look up, from the SPI one connection announces, the SPI its partner must
    // announce.
    m_tcp_partner[sa] = sb;
    m_tcp_partner[sb] = sa;
    for (link* l : {&a, &b}) {
        const link_info& o = (l == &a ? b : a).info();
        bytes info(1, char(m_peer_info));
        put_u32(info, o.identity);
        put_u8(info, 1);
        put_u8(info, tag_bits);
        put_u32(info, o.sync_bits);
        l->send(info);
        bytes c(1, char(m_h15_create));
        put_u32(c, c1);
        put_u32(c, 0);
        // Direct: A listens, B connects.
        put_u8(c, mode == pair_mode::tcp_direct && l == &a ? 1 : 0);
        l->send(c);
    }
    med_log("tcp %u: pairing %08x and %08x %s\n", c1, s.id_a, s.id_b,
            mode == pair_mode::tcp_relay ? "via the tcp relay" : "directly");
}

void pairing::tcp_forget(uint32_t c1) {
    auto it = m_tcp.find(c1);
    if (it == m_tcp.end())
        return;
    const tcp_setup& s = it->second;
    auto close_on = [&](uint64_t key, uint32_t id) {
        link* l = id ? link_by_key(key) : nullptr;
        if (!l)
            return;
        bytes m(1, char(m_h15_close));
        put_u32(m, c1);
        put_u32(m, id);
        l->send(m);
    };
    close_on(s.link_a, s.sock_a);
    close_on(s.link_a, s.conn_a);
    close_on(s.link_b, s.sock_b);
    m_tcp.erase(it);
}

// Advances one setup by one client message, which is read in full and checked for leftover bytes
// before any state changes. In relay mode each side goes from create to connect. In direct mode
// both sides create, then B connects and A reports the accept.
void pairing::on_tunnel(link& l, uint8_t type, msg_reader& r) {
    const uint32_t who = l.info().identity;
    uint8_t status = 1;
    uint32_t c1 = 0, id = 0, lid = 0;
    endpoint at;
    if (type == m_h15_accept) {
        c1 = get_u32(r);
        lid = get_u32(r);
        if (get_u32(r) != c1)
            throw parser::err{};
        id = get_u32(r);
        at.ip = get_u32(r);
        at.port = get_u16(r);
    } else {
        status = get_u8(r);
        c1 = get_u32(r);
        id = get_u32(r);
        if (type == m_h15_create && status == 1) {
            at.ip = get_u32(r);
            at.port = get_u16(r);
        }
    }
    if (!r.at_end())
        throw parser::err{};
    med_log("tcp %u: msg %u from %08x, status %u, socket %u\n", c1, type, who, status, id);
    if (type == m_h15_close)
        return;
    auto it = m_tcp.find(c1);
    // The sender must be one of the two clients of the setup. A finished setup takes no more
    // sockets, so a late successful answer is met with a close for the socket it names.
    if (it == m_tcp.end() || (who != it->second.id_a && who != it->second.id_b) ||
        it->second.done) {
        // A setup that was replaced meanwhile: the socket is of no use.
        if (status == 1 && id != 0) {
            bytes m(1, char(m_h15_close));
            put_u32(m, c1);
            put_u32(m, id);
            l.send(m);
        }
        return;
    }
    tcp_setup& s = it->second;
    const bool side_a = who == s.id_a;
    if (status != 1) {
        med_log("tcp %u: %08x failed msg %u (%u), setup dropped\n", c1, who, type, status);
        tcp_forget(c1);
        return;
    }
    switch (type) {
    case m_h15_create:
        (side_a ? s.sock_a : s.sock_b) = id;
        if (side_a)
            s.listen_a = at;
        if (s.mode == pair_mode::tcp_relay) {
            bytes m(1, char(m_h15_connect));
            put_u32(m, c1);
            put_u32(m, id);
            put_u32(m, m_med.m_relay_at.ip);
            put_u16(m, m_med.m_relay_at.port);
            put_u8(m, 1);
            l.send(m);
        } else if (s.sock_a && s.sock_b) {
            // B can connect only after A's listening address is known. The two answers may come in
            // either order and the second one gets here; it may be A's, so B's link is looked up.
            link* b = link_by_key(s.link_b);
            if (!b)
                return;
            bytes m(1, char(m_h15_connect));
            put_u32(m, c1);
            put_u32(m, s.sock_b);
            put_u32(m, s.listen_a.ip);
            put_u16(m, s.listen_a.port);
            put_u8(m, 1);
            b->send(m);
        }
        return;
    case m_h15_connect:
        (side_a ? s.ready_a : s.ready_b) = true;
        break;
    case m_h15_accept: {
        // One connection is taken, reported by A on its own listening socket; anything else is
        // refused with status 0 and the same ids.
        if (!side_a || lid != s.sock_a || s.conn_a != 0) {
            bytes m(1, char(m_h15_accept));
            put_u8(m, 0);
            put_u32(m, c1);
            put_u32(m, lid);
            put_u32(m, c1);
            put_u32(m, id);
            l.send(m);
            return;
        }
        s.conn_a = id;
        bytes m(1, char(m_h15_accept));
        put_u8(m, 1);
        put_u32(m, c1);
        put_u32(m, lid);
        put_u32(m, c1);
        put_u32(m, id);
        l.send(m);
        s.ready_a = true;
        break;
    }
    default:
        return;
    }
    if (s.ready_a && s.ready_b)
        tcp_finish(s);
}

void pairing::tcp_finish(tcp_setup& s) {
    link* a = link_by_key(s.link_a);
    link* b = link_by_key(s.link_b);
    if (!a || !b)
        return;
    const bool relayed = s.mode == pair_mode::tcp_relay;
    uint32_t c1 = 0;
    // The setup does not hold its own number. Comparing addresses works because s refers to the
    // entry inside m_tcp itself.
    for (auto& [k, v] : m_tcp)
        if (&v == &s)
            c1 = k;
    struct side {
        link& self;
        uint32_t other_id, sock, own_spi, other_spi;
    };
    // In direct mode A's tunnel runs on the accepted connection, not on the listening socket.
    const uint32_t sock_a = relayed ? s.sock_a : s.conn_a;
    for (const side& x : {side{*a, s.id_b, sock_a, s.spi_a, s.spi_b},
                          side{*b, s.id_a, s.sock_b, s.spi_b, s.spi_a}}) {
        bytes rec(1, char(m_h15_peer));
        put_u32(rec, x.other_id);
        put_u8(rec, 1);
        put_u32(rec, c1);
        put_u32(rec, x.sock);
        put_u32(rec, x.own_spi);   // spi i: what the peer puts on datagrams to this client
        put_u32(rec, x.other_spi); // spi o: what this client puts on datagrams to the peer
        put_blob(rec, s.keymat);
        put_u8(rec, relayed ? 1 : 0);
        put_u32(rec, relayed ? relay_rate : 0);
        x.self.send(rec);
    }
    s.done = true;
    ++m_stats.pairs_made;
    med_log("paired %08x (spi %08x) and %08x (spi %08x) over tcp %u%s\n", s.id_a, s.spi_a, s.id_b,
            s.spi_b, c1, relayed ? " via relay" : "");
}

void pairing::tcp_accept_all(int listener) {
    for (;;) {
        endpoint from;
        unique_fd fd = tcp_accept(listener, from);
        if (!fd)
            return;
        // Keys are a fixed base plus a running number, so a higher key means a newer connection;
        // tcp_event() relies on this to pick a partner.
        const uint64_t key = tcp_relay_base + m_next_conn++;
        m_med.m_poll.add(fd.get(), poller::in, key);
        m_tcp_conns[key].fd = std::move(fd);
        med_log("tcp relay: connection %llu from %s\n",
                static_cast<unsigned long long>(key - tcp_relay_base), to_string(from).c_str());
    }
}

void pairing::tcp_send(uint64_t key, std::string_view data) {
    auto it = m_tcp_conns.find(key);
    if (it == m_tcp_conns.end())
        return;
    tcp_conn& c = it->second;
    // Data already waiting must go first, so a direct write is tried only when the queue is empty;
    // otherwise new data joins the end.
    if (c.out.empty()) {
        while (!data.empty()) {
            long n = sock_write(c.fd.get(), data.data(), data.size());
            if (n == io_again)
                break;
            if (n <= 0) {
                tcp_close(key);
                return;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    if (data.empty())
        return;
    c.out.append(data);
    if (c.out.size() > tcp_held_limit) {
        tcp_close(key);
        return;
    }
    m_med.m_poll.modify(c.fd.get(), poller::in | poller::out, key);
}

bool pairing::tcp_event(uint64_t key, uint32_t events) {
    auto it = m_tcp_conns.find(key);
    // An unknown key in the relay's range belongs to a connection closed earlier, perhaps along
    // with its partner, and its event is swallowed. A lower key is not the relay's and returns
    // false.
    if (it == m_tcp_conns.end())
        return key >= tcp_relay_base;
    if (events & poller::out) {
        tcp_conn& c = it->second;
        while (!c.out.empty()) {
            long n = sock_write(c.fd.get(), c.out.data(), c.out.size());
            if (n == io_again)
                break;
            if (n <= 0) {
                tcp_close(key);
                return true;
            }
            c.out.erase(0, static_cast<size_t>(n));
        }
        // Write interest is dropped once the queue is empty; the level-triggered poller would
        // otherwise keep reporting the socket as writable.
        if (c.out.empty())
            m_med.m_poll.modify(c.fd.get(), poller::in, key);
    }
    if (!(events & (poller::in | poller::err)))
        return true;
    char buf[16384];
    for (;;) {
        // Looked up again on each round, since a tcp_send() or tcp_close() below can erase this
        // connection together with its partner.
        it = m_tcp_conns.find(key);
        if (it == m_tcp_conns.end())
            return true;
        tcp_conn& c = it->second;
        long n = sock_read(c.fd.get(), buf, sizeof buf);
        if (n == io_again)
            return true;
        if (n <= 0) {
            tcp_close(key);
            return true;
        }
        std::string_view d(buf, static_cast<size_t>(n));
        // The first four bytes are the big-endian SPI, and they may arrive in pieces: reads of 3
        // and then 10 bytes take 3 and 1, leaving 9 as payload.
        if (c.pre.size() < 4) {
            size_t take = std::min(d.size(), 4 - c.pre.size());
            c.pre.append(d.substr(0, take));
            d.remove_prefix(take);
            if (c.pre.size() == 4) {
                c.spi = load_be32(c.pre.data());
                auto want = m_tcp_partner.find(c.spi);
                if (want == m_tcp_partner.end()) {
                    med_log("tcp relay: unknown spi %08x\n", c.spi);
                    tcp_close(key);
                    return true;
                }
                // A pairing made again may leave an older connection with that SPI: the newest
                // one is joined.
                for (auto o = m_tcp_conns.rbegin(); o != m_tcp_conns.rend(); ++o)
                    if (o->first != key && o->second.other == 0 && o->second.pre.size() == 4 &&
                        o->second.spi == want->second) {
                        // Both ends point at each other, and the search passes over an end that
                        // has a partner, so a connection is joined once.
                        c.other = o->first;
                        o->second.other = key;
                        break;
                    }
                if (c.other) {
                    ++m_stats.tcp_joined;
                    med_log("tcp relay: joined spi %08x and %08x\n", c.spi, want->second);
                    // Taken out of the entries before sending, because tcp_send() can erase both
                    // connections; the second call then finds no entry and does nothing.
                    bytes mine = std::move(c.held), theirs = std::move(m_tcp_conns[c.other].held);
                    const uint64_t other = c.other;
                    if (!theirs.empty())
                        tcp_send(key, theirs);
                    if (!mine.empty())
                        tcp_send(other, mine);
                }
            }
        }
        it = m_tcp_conns.find(key);
        if (it == m_tcp_conns.end() || d.empty())
            continue;
        if (it->second.other == 0) {
            it->second.held.append(d);
            if (it->second.held.size() > tcp_held_limit)
                tcp_close(key);
            continue;
        }
        m_stats.tcp_bytes += d.size();
        tcp_send(it->second.other, d);
    }
}

void pairing::tcp_close(uint64_t key) {
    auto it = m_tcp_conns.find(key);
    if (it == m_tcp_conns.end())
        return;
    const uint64_t other = it->second.other;
    m_med.m_poll.remove(it->second.fd.get());
    // Erased before the partner is closed: the partner's own call looks for this key, finds
    // nothing, and the recursion ends.
    m_tcp_conns.erase(it);
    // One end gone: the tunnel is gone, the other end learns it by its close.
    if (other)
        tcp_close(other);
}

void pairing::kill_tcp_relay() {
    // The keys are collected first because the loop below erases from the map. The SPI table
    // stays, so a new connection can still announce the same SPI.
    std::vector<uint64_t> keys;
    for (auto& [k, c] : m_tcp_conns)
        keys.push_back(k);
    for (uint64_t k : keys) {
        auto it = m_tcp_conns.find(k);
        if (it == m_tcp_conns.end())
            continue;
        m_med.m_poll.remove(it->second.fd.get());
        m_tcp_conns.erase(it);
    }
    ++m_stats.tcp_killed;
    med_log("tcp relay: killed %zu connections\n", keys.size());
}

// False leaves the datagram to the caller: it is too short or its SPI is unknown. True means it
// was dealt with, even if that meant dropping it.
bool pairing::relay(std::string_view d, endpoint, int udp_fd) {
    if (d.size() < 8 || m_relay.empty())
        return false;
    const uint32_t spi = load_be32(d.data());
    auto it = m_relay.find(spi);
    if (it == m_relay.end()) {
        ++m_stats.unknown;
        return false;
    }
    if (d.size() < 8 + mac_len) {
        ++m_stats.bad_mac;
        return true;
    }
    // The MAC in the last 12 bytes covers what precedes it and is cut off before forwarding, so a
    // 112-byte datagram goes out as 100 bytes.
    std::string_view body = d.substr(0, d.size() - mac_len);
    bytes mac = hmac_sha0(it->second.mac_key, body, mac_len);
    if (mac != d.substr(d.size() - mac_len)) {
        ++m_stats.bad_mac;
        return true;
    }
    const knobs& k = m_med.m_knobs;
    // With a setting of 3, the 3rd, 6th and 9th datagrams are dropped; 0 turns this off. Datagrams
    // with a bad MAC are not counted.
    if (k.relay_drop_every && ++m_relay_seen % k.relay_drop_every == 0) {
        ++m_stats.impaired;
        return true;
    }
    // One datagram is kept back and sent right after the next one that gets here, so 1, 2, 3, 4
    // leave as 2, 1, 4, 3. It waits for as long as no other follows.
    if (k.relay_swap && !m_held) {
        m_held = it->second;
        m_held_data.assign(body);
        return true;
    }
    sock_sendto(udp_fd, body, it->second.to);
    ++m_stats.forwarded;
    if (m_held) {
        sock_sendto(udp_fd, m_held_data, m_held->to);
        ++m_stats.forwarded;
        ++m_stats.overtaken;
        m_held.reset();
    }
    return true;
}

} // namespace tv::med
