// Header-only fake of the session's side of the tunnels, for tests and checks that drive the
// tunnels' packet path over a real shared UDP socket.
#pragma once

#include "engine/tunnels.h"

#include <functional>
#include <map>
#include <memory>

namespace tv::test {

// Holds the tap lock (no adapter), the peer records and the session's reference on the shared
// socket; every other request is answered with "no".
struct socket_tunnels_host : tunnels_host {
    tap_lock lock;
    std::map<uint32_t, std::unique_ptr<peer>> peers;
    udp_ref udp;

    peer* tn_find_peer(uint32_t id) override {
        auto it = peers.find(id);
        return it == peers.end() ? nullptr : it->second.get();
    }
    void tn_for_each_peer(const std::function<void(peer&)>& fn) override {
        for (auto& [id, p] : peers)
            fn(*p);
    }
    tap_lock& tn_lock() override { return lock; }
    tap* tn_tap() override { return nullptr; }
    const udp_ref& tn_udp() override { return udp; }
    uint32_t tn_own_flags() override { return 0; }
    bool tn_sign(std::string_view, bytes&) override { return false; }
    const rsa_public_key* tn_peer_key(uint32_t) override { return nullptr; }
    void tn_request_key(uint32_t) override {}
    void tn_refresh(peer&) override {}
    void tn_changed(peer&) override {}
    void tn_resolve_ghost(uint32_t) override {}
    void tn_send_bits(peer&) override {}
    void tn_deactivate(peer&) override {}
    void tn_peer_message(peer&, uint8_t, std::string_view) override {}
    void tn_unpeered(const dg_event&) override {}
    bool tn_log_traffic() override { return false; }
    bool tn_no_udp() override { return false; }
};

// Applies the server's record of a direct UDP tunnel to the peer (the primary association keyed
// with 60 bytes of 0x42), as message 28 does.
inline void apply_udp_record(tunnels& t, uint32_t id, uint32_t addr, uint16_t port,
                             uint32_t local_spi, uint32_t remote_spi) {
    bytes m;
    put_u32(m, id);
    put_u8(m, 1);
    put_u32(m, addr);
    put_u16(m, port);
    put_u32(m, local_spi);
    put_u32(m, remote_spi);
    put_blob(m, bytes(60, '\x42'));
    put_blob(m, "");
    put_u32(m, 0x100000);
    msg_reader r(m);
    t.on_h2_peer(r);
}

// Adds a peer record and applies the server's record of a direct UDP tunnel to it. The peer,
// bound to host.udp.
inline peer* add_udp_peer(socket_tunnels_host& host, tunnels& t, uint32_t id, uint32_t addr,
                          uint16_t port, uint32_t local_spi, uint32_t remote_spi) {
    auto rec = std::make_unique<peer>();
    rec->id = id;
    rec->state = ps_reachable;
    peer* p = rec.get();
    host.peers[id] = std::move(rec);
    apply_udp_record(t, id, addr, port, local_spi, remote_spi);
    return p;
}

} // namespace tv::test
