// The virtual adapter seen by the engine: the tap interface, its listener and the two factories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/tap_frame.h"
#include "engine/tap_lock.h"

namespace tv {

class peer;
class crypto_pool;

// Adapter modes for tap::set_mode: TUN waits for the system to take the address over DHCP; any
// other value is TAP, usable at once.
constexpr uint32_t tap_mode_tun = 2;
constexpr uint32_t tap_mode_tap = 1;

// Listener of the adapter, implemented by the session. on_tap_ready and on_tap_fatal are delivered
// on loop 0 (posted there by the device tap); on_tap_ip4 and on_tap_ipx run on loop 1, the packet
// thread, with the tap lock held. The packet is the network-layer packet without its link header; a
// null peer means broadcast or multicast: send to every active peer. The frames of one read round
// come between on_tap_round_begin and on_tap_round_end (loop 1, tap lock not held), so that what
// they send can go out together when the round ends.
class tap_cb {
public:
    virtual ~tap_cb() = default;
    virtual void on_tap_ready() = 0;
    virtual void on_tap_fatal() = 0;
    virtual void on_tap_ip4(uint8_t link, const uint8_t* pkt, size_t len, peer* to) = 0;
    virtual void on_tap_ipx(uint8_t link, const uint8_t* pkt, size_t len, peer* to) = 0;
    virtual void on_tap_round_begin() {}
    virtual void on_tap_round_end() {}
};

// The engine's window onto the virtual Ethernet adapter. One process-wide object, created at engine
// start with new_device_tap or new_null_tap and deleted at engine end. Addresses passed in are
// host-order IPv4 values (first dotted byte most significant). The device tap's peer and route
// tables are guarded by the session's tap lock (engine/tap_lock.h), which the tap is given when it
// is made: the engine holds it around its changes of the tables, and the read path routes under it.
class tap {
public:
    virtual ~tap() = default;
    // Enable or disable the adapter through the adapter tool (blocks until the tool ends).
    virtual bool enable() = 0;
    virtual bool disable() = 0;
    // Open the device and start reading on loop 1; close stops reading and closes it.
    virtual bool open() = 0;
    // Why the last enable or open failed, for a person to read ("" when nobody knows).
    virtual std::string last_error() const { return {}; }
    virtual void close() = 0;
    // Packets may flow: always in TAP mode; in TUN mode once the system holds the own address.
    virtual bool is_ready() = 0;
    virtual void set_mode(uint32_t mode) = 0;
    virtual void set_address(uint32_t own, uint32_t server, uint32_t prefix) = 0;
    // Peer table: address -> peer handed back with every packet routed to it; address 0 purges all.
    virtual void add_l3_peer(uint32_t addr, peer* value) = 0;
    virtual void remove_l3_peers(uint32_t addr) = 0;
    // Deliver a peer's packet to the system, framed in the given link format. tcp_sum_ok: the
    // packet is a TCP segment whose checksum was already found correct (the crypto worker that
    // opened it checked it), so joining it with others need not read it again.
    virtual void write_ip4(uint8_t link, const uint8_t* pkt, size_t len, bool tcp_sum_ok) = 0;
    virtual void write_ipx(uint8_t link, const uint8_t* pkt, size_t len) = 0;
    // Loop 1: the IPv4 packets written between these two calls may reach the system together when
    // the outermost end_writes comes (consecutive segments of one TCP flow as one large frame); the
    // order of the frames is kept. Rounds nest; both take the tap lock themselves.
    virtual void begin_writes() {}
    virtual void end_writes() {}
    // Loop 0, before traffic: a pool whose workers may make the system calls of the joined frames
    // while loop 1 goes on (the pool's job beside its batches); null: loop 1 writes them itself.
    virtual void set_write_pool(crypto_pool*) {}
    // The system's DHCP client has sent at least one valid request since open.
    virtual bool address_ready() = 0;
    // Media state: connected after a successful open, disconnected at engine end.
    virtual void set_media_connected(bool connected) = 0;
    // Give everybody access to the device (on this platform access is the adapter's group).
    virtual void openup() = 0;
    // The made-up Ethernet address that stands for an IPv4 address (4 bytes, network order).
    virtual void peer_mac(const uint8_t addr[4], uint8_t out[6]) = 0;
    virtual void queue_size(uint32_t frames) = 0;
    virtual bool bind_protocols(bool bind) = 0;
    // Route table: packets for dst go to the peer whose address is gw.
    virtual void set_l3_attr(uint32_t dst, uint32_t gw) = 0;
};

// The device tap over the first marked TAP interface, and the tap without a device (DummyTap).
// Both return null only when memory is exhausted; the caller owns the object. The device tap takes
// the tables' lock (the session's, which must outlive it).
tap* new_device_tap(tap_cb* cb, tap_lock& lock);
tap* new_null_tap(tap_cb* cb);

} // namespace tv
