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

constexpr uint8_t m_peer_info = 29, m_h2_peer = 28, m_reset = 44;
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
    std::map<uint32_t, link*> online;
    for (auto& [key, l] : m_med.m_links) {
        const link_info& i = l->info();
        if (i.at == link_info::phase::online && !l->closing() && i.disc.ip != 0)
            online[i.identity] = l.get();
    }
    // Pairs whose clients left are forgotten: they are paired afresh when both are back.
    for (auto it = m_pairs.begin(); it != m_pairs.end();) {
        auto a = online.find(it->first.first), b = online.find(it->first.second);
        if (a == online.end() || b == online.end() || a->second->key() != it->second.link_a ||
            b->second->key() != it->second.link_b)
            it = m_pairs.erase(it);
        else
            ++it;
    }
    if (mode == pair_mode::none)
        return;
    for (auto a = online.begin(); a != online.end(); ++a)
        for (auto b = std::next(a); b != online.end(); ++b)
            if (!m_pairs.count({a->first, b->first}) && m_med.should_pair(a->first, b->first))
                pair(*a->second, *b->second, mode);
}

void pairing::pair(link& a, link& b, pair_mode mode) {
    const uint32_t ida = a.info().identity, idb = b.info().identity;
    uint32_t sa = 0, sb = 0;
    while (sa == 0 || m_relay.count(sa))
        sa = rng()();
    while (sb == 0 || sb == sa || m_relay.count(sb))
        sb = rng()();
    const bytes keymat = random_bytes(60);
    const bool relayed = mode == pair_mode::udp_relay;
    const bytes ra = relayed ? random_bytes(20) : bytes(),
                rb = relayed ? random_bytes(20) : bytes();
    if (relayed) {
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
    std::string_view body = d.substr(0, d.size() - mac_len);
    bytes mac = hmac_sha0(it->second.mac_key, body, mac_len);
    if (mac != d.substr(d.size() - mac_len)) {
        ++m_stats.bad_mac;
        return true;
    }
    const knobs& k = m_med.m_knobs;
    if (k.relay_drop_every && ++m_relay_seen % k.relay_drop_every == 0) {
        ++m_stats.impaired;
        return true;
    }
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
