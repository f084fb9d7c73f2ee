// Two ends of one tunnel in memory: each has the other's peer record, a datagram path and a key
// exchange; datagrams move between them only when a test pumps them, so tests can lose, repeat or
// alter any of them on the way.
#pragma once

#include "engine/datagram.h"
#include "engine/peer_life.h"
#include "engine/pke.h"
#include "engine/udp_sock.h"
#include "foundation/fdl.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

// One RSA key pair per test process (1024 bits: generating is the slow part).
struct rsa_pair {
    rsa_public_key pub;
    rsa_private_key priv;
};
inline const rsa_pair& test_rsa(int which) {
    static std::map<int, rsa_pair> keys;
    auto it = keys.find(which);
    if (it == keys.end()) {
        rsa_pair k;
        if (!rsa_generate(1024, 65537, k.pub, k.priv))
            throw std::runtime_error("rsa_generate");
        it = keys.emplace(which, std::move(k)).first;
    }
    return it->second;
}

inline const dh_group& test_group() {
    static dh_group g;
    return g;
}

// A bare IPv4/ICMP packet from src to dst (header checksum not needed by the path).
inline bytes ip4_packet(uint32_t src, uint32_t dst, size_t len = 84, uint8_t proto = 1,
                        uint16_t sport = 0, uint16_t dport = 0) {
    bytes p(len, '\0');
    p[0] = 0x45;
    store_be16(p.data() + 2, uint16_t(len));
    p[8] = 64;
    p[9] = char(proto);
    store_be32(p.data() + 12, src);
    store_be32(p.data() + 16, dst);
    if (len >= 24) {
        store_be16(p.data() + 20, sport);
        store_be16(p.data() + 22, dport);
    }
    return p;
}

struct tunnel_end : pke_host, dg_output, peer_life_host {
    uint32_t own_id;
    tap_lock lock; // this end's tap lock (the session's)
    peer p;        // the record of the other end
    dg_options opt;
    datagram_path path{*this, opt};
    pke kx{*this};
    const rsa_private_key* own_key;
    std::map<uint32_t, rsa_public_key> keys; // the key cache
    std::deque<bytes> wire;                  // datagrams sent, not yet delivered
    std::vector<bytes> written;              // IPv4 packets written to the adapter
    int key_requests = 0, bits_sent = 0, refreshes = 0, changed = 0, resolved = 0;
    bool has_path = true;
    bool gone = false; // the record has left the tables (pke_find_peer no longer finds it)
    // What the session's other code does while the exchange signs on loop 0.
    std::function<void()> during_sign;
    // Set: the exchange's Diffie-Hellman waits in jobs until run_jobs(), as it waits for the
    // tunnels' key worker; else it runs at once.
    bool defer_keys = false;
    struct job {
        uint64_t ticket;
        std::function<void()> work, done;
        bool ahead;
    };
    std::deque<job> jobs;
    uint64_t tickets = 0;
    std::vector<uint64_t> hurried; // the tickets pke_hurry was given, in order

    tunnel_end(uint32_t own, uint32_t other, uint32_t local_spi, uint32_t remote_spi, int key) {
        own_id = own;
        opt.own_addr = own;
        own_key = &test_rsa(key).priv;
        p.id = other;
        p.state = ps_direct;
        p.primary_sa = std::make_unique<sa>(test_group(), false);
        p.primary_sa->set_keys(bytes(60, '\x42'));
        p.primary_sa->set_local_spi(local_spi);
        p.primary_sa->set_remote_spi(remote_spi);
        // A UDP path (the datagrams themselves go through wire).
        fdl_init();
        p.udp = udp_sock_bind(0x7F000001, 0, false, nullptr);
        path.add_peer(p);
    }

    // pke_host
    void pke_queue(peer& to, bytes payload, bool control) override {
        path.queue(to, std::move(payload), control);
    }
    const rsa_public_key* pke_peer_key(uint32_t id) override {
        auto it = keys.find(id);
        return it == keys.end() ? nullptr : &it->second;
    }
    void pke_request_key(uint32_t) override { ++key_requests; }
    bool pke_sign(std::string_view digest, bytes& sig) override {
        if (during_sign)
            during_sign();
        return rsa_sign(*own_key, digest, sig);
    }
    const dh_group& pke_group() override { return test_group(); }
    void pke_refresh(peer&) override { ++refreshes; }
    void pke_send_bits(peer&) override { ++bits_sent; }
    tap_lock& pke_table_lock() override { return lock; }
    peer* pke_find_peer(uint32_t id) override { return id == p.id && !gone ? &p : nullptr; }
    uint64_t pke_compute(std::function<void()> work, std::function<void()> done,
                         bool ahead) override {
        if (!defer_keys) {
            work();
            done();
            return 0;
        }
        jobs.push_back(job{++tickets, std::move(work), std::move(done), ahead});
        return tickets;
    }
    void pke_hurry(uint64_t ticket) override { hurried.push_back(ticket); }
    // Ends the exchange under the tap lock, as a deactivation does.
    void end_exchange() {
        tap_lock::guard g(lock);
        p.pke_sa.reset();
        pke::clear(p);
    }
    // The key worker's turn, then loop 0 takes up what it finished.
    void run_jobs() {
        auto due = std::exchange(jobs, {});
        for (auto& j : due)
            j.work();
        for (auto& j : due)
            j.done();
    }

    // dg_output
    void dg_send(peer&, std::string_view w) override { wire.emplace_back(w); }
    void dg_write_ip4(uint8_t, const uint8_t* pkt, size_t len, bool) override {
        written.emplace_back(reinterpret_cast<const char*>(pkt), len);
    }
    void dg_write_ipx(uint8_t, const uint8_t*, size_t) override {}
    void dg_wake_session() override {}
    void dg_wake_sender() override {}
    bool dg_can_send(const peer&) override { return has_path; }

    // peer_life_host
    void life_queue(peer& to, bytes payload, bool control) override {
        path.queue(to, std::move(payload), control);
    }
    void life_changed(peer&) override { ++changed; }
    void life_resolve_ghost(peer&) override { ++resolved; }
    bool life_log_traffic() override { return false; }

    // Loop 0's handling of what the packet path found (the session's tick does this).
    void run_events() {
        for (auto& ev : path.take_events()) {
            if (ev.kind == dg_event::message && !ev.data.empty() && uint8_t(ev.data[0]) == dg_p2pke)
                kx.receive(p, std::string_view(ev.data).substr(1));
            else if (ev.kind == dg_event::pke_opened)
                kx.complete(p);
        }
    }

    // Sends an IPv4 packet from the own address to the other end through the adapter path.
    void send_ping(size_t len = 84) {
        bytes pkt = ip4_packet(own_id, p.id, len);
        path.on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), &p);
    }
};

// Two ends; a has local SPI 5 (initiator), b local SPI 3.
struct tunnel_pair {
    tunnel_end a{0x05010001, 0x05010002, 5, 3, 1};
    tunnel_end b{0x05010002, 0x05010001, 3, 5, 2};
    // Called for every datagram on its way; return false to lose it.
    std::function<bool(tunnel_end& from, bytes& d)> filter;

    tunnel_pair() {
        a.keys[b.own_id] = test_rsa(2).pub;
        b.keys[a.own_id] = test_rsa(1).pub;
    }

    // Moves datagrams both ways until nothing is left to move.
    void pump() {
        for (int round = 0; round < 50; ++round) {
            bool moved = false;
            for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
                from->path.flush_queue();
                while (!from->wire.empty()) {
                    bytes d = std::move(from->wire.front());
                    from->wire.pop_front();
                    moved = true;
                    if (filter && !filter(*from, d))
                        continue;
                    to->path.receive(d, 0x0A4D0002, 40000);
                }
                to->run_events();
            }
            if (!moved)
                return;
        }
        FAIL() << "the ends kept talking";
    }

    void start() {
        a.kx.start(a.p);
        b.kx.start(b.p);
    }
};

} // namespace tv::test
