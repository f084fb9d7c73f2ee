// ARP emulation: answers the system's ARP requests for peers, routed addresses and the server
// address.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/tap_frame.h"

namespace tv {

// What the ARP answer needs from the tap. known() runs under the tap lock and says whether an
// address is a peer or routed through one.
struct arp_context {
    uint32_t own = 0;    // host order
    uint32_t server = 0; // host order
    const uint8_t* adapter_mac = nullptr;
    std::function<bool(uint32_t)> known;
};

// The made-up Ethernet address of an IPv4 address: the adapter MAC's first two bytes, then the
// address in network order.
void made_up_mac(const uint8_t adapter_mac[6], const uint8_t addr[4], uint8_t out[6]);

// Handles one Ethernet II ARP frame read from the adapter. When it is a request to answer, turns
// the frame into the reply in place and returns true; the caller writes it back with the same
// length.
bool arp_answer(frame_class& c, const arp_context& ctx);

} // namespace tv
